#pragma once

#include <memory>

#include "ports/Accessibility.h"
#include "ports/AudioInput.h"
#include "ports/Bundle.h"
#include "ports/DocumentText.h"
#include "ports/DragWatch.h"
#include "ports/EventTaps.h"
#include "ports/HttpTransport.h"
#include "ports/KeyMonitor.h"
#include "ports/KeyPoster.h"
#include "ports/LoginItems.h"
#include "ports/Panels.h"
#include "ports/Pasteboard.h"
#include "ports/Paths.h"
#include "ports/SecretStore.h"
#include "ports/Sounds.h"
#include "ports/SpeechRecognizer.h"
#include "ports/SystemSettings.h"
#include "ports/TextMeasurer.h"
#include "ports/UserDefaults.h"
#include "ports/VoiceLinkTransport.h"
#include "ports/WebSocket.h"
#include "ports/Windows.h"
#include "ports/Workspace.h"

namespace qv {

// The ports the shared stores reach the desktop through. The host installs
// them once at start, before the first use of a shared store (the program's
// entry with the Linux implementations; tests with fakes).
struct Platform {
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<Paths> paths;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<LoginItems> loginItems;
  std::shared_ptr<HttpTransport> http;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<DocumentText> documents;
  // The desktop the dictation controller and the overlay work with.
  std::shared_ptr<Panels> panels;
  std::shared_ptr<TextMeasurer> textMeasurer;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Sounds> sounds;
  std::shared_ptr<VoiceLinkTransport> voiceLink;
  // The user's keys: watched for the talk key, caught for Return and the slash chords.
  std::shared_ptr<KeyMonitor> keyMonitor;
  std::shared_ptr<EventTaps> eventTaps;
  // Speaking, and what the words go into.
  std::shared_ptr<AudioInput> audio;
  std::shared_ptr<SpeechRecognizer> speech;
  std::shared_ptr<WebSocketClient> webSockets;
  std::shared_ptr<KeyPoster> keyPoster;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Pasteboard> pasteboard;
  // Mouse presses and drags anywhere, for the drop wing.
  std::shared_ptr<DragWatch> dragWatch;
  // The settings and sign-in windows, and the desktop's own settings they send the user to.
  std::shared_ptr<Windows> windows;
  std::shared_ptr<SystemSettings> systemSettings;
};

void installPlatform(Platform platform);
// Aborts with a message when nothing was installed: a programming error.
const Platform& platform();

}  // namespace qv

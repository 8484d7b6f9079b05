#pragma once

// A whole desktop of fakes around one dictation controller, with the real account client talking to
// a scripted service, for scenario tests and benchmarks:
//
//   FakeWorld world;                          // installs its loop, logger and platform
//   world.service.transcript = "hello there";
//   world.holdTalkKey();
//   world.speak(samples);
//   world.releaseTalkKey();
//   world.settle();
//   EXPECT_EQ(world.desktop.field->text(), "[clean] hello there");
//
// Time: the virtual clock; key events carry its time as their timestamps.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dictation/Dictation.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeAudioInput.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeDocumentText.h"
#include "platform/fake/FakeDragWatch.h"
#include "platform/fake/FakeEventTaps.h"
#include "platform/fake/FakeKeyMonitor.h"
#include "platform/fake/FakePanels.h"
#include "platform/fake/FakeSounds.h"
#include "platform/fake/FakeSpeechRecognizer.h"
#include "platform/fake/FakeStores.h"
#include "platform/fake/FakeTextMeasurer.h"
#include "platform/fake/FakeVoiceLinkTransport.h"
#include "platform/fake/FakeWebSocket.h"
#include "platform/fake/VirtualLoop.h"
#include "stores/History.h"

namespace qv {

// The account service as the dictation meets it. Answers are made from the request, so tests can
// tell each step's work apart: a clean-up answers "[clean] " + the text, a live polish "[live] ", a
// final polish "[final] ", a rewrite "[rewrite] " and a command "[" + instruction + "] " + text.
struct ScriptedService {
  // Seconds before every answer arrives.
  double delay = 0;
  std::string transcript;
  std::string token = "stream-token";
  // Endpoints ("transcribe", "clean", "token") that answer with a server error instead.
  std::vector<std::string> failing;
  // Replaces the answer to one clean-up mode ("clean", "live", "finished", "polish", "command").
  std::map<std::string, std::function<std::string(const Json& body)>> answers;
  // Extra seconds for one clean-up mode.
  std::map<std::string, double> delays;

  FakeHttpAnswer answer(const HttpRequest& request) const;
};

class FakeWorld {
 public:
  explicit FakeWorld(bool signedIn = true);
  ~FakeWorld();
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  ScopedCapturingLogger log;
  std::filesystem::path folder;
  ScriptedService service;
  FakeAccount account;
  FakeDesktop desktop;
  std::shared_ptr<FakeAudioInput> audio = std::make_shared<FakeAudioInput>();
  std::shared_ptr<FakeSpeechRecognizer> speech = std::make_shared<FakeSpeechRecognizer>();
  std::shared_ptr<FakeWebSocketClient> sockets = std::make_shared<FakeWebSocketClient>();
  std::shared_ptr<FakeKeyMonitor> keyMonitor = std::make_shared<FakeKeyMonitor>();
  std::shared_ptr<FakeEventTaps> taps = std::make_shared<FakeEventTaps>();
  std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
  std::shared_ptr<FakeSounds> sounds = std::make_shared<FakeSounds>();
  std::shared_ptr<FakeTextMeasurer> measurer = std::make_shared<FakeTextMeasurer>();
  std::shared_ptr<FakeDragWatch> drags = std::make_shared<FakeDragWatch>();
  std::shared_ptr<FakeDocumentText> documents = std::make_shared<FakeDocumentText>();
  std::shared_ptr<FakeVoiceLinkTransport> link = std::make_shared<FakeVoiceLinkTransport>();
  std::shared_ptr<FolderPaths> paths;
  std::unique_ptr<History> history;
  Settings& settings;
  int signInWindowShown = 0;

  // The controller, made on first use (so a test can change the world before), and started.
  Dictation& dictation();
  const std::shared_ptr<Dictation>& controller();
  Dictation::Services services();

  // The talk key (right Option) and the ask chord (Command+Option), at the virtual clock's time.
  void pressTalkKey();
  void releaseTalkKey();
  void pressAskChord();
  void releaseAskChord();
  // A key pressed and released: through the event taps first, and to the key monitor only when no
  // tap swallowed it.
  void typeKey(uint16_t keyCode, uint64_t flags = 0);

  // Feeds the microphone (16 kHz mono) in 0.064 s blocks, moving the clock along with the audio.
  void speak(std::span<const float> samples);
  // Moves the clock on and runs everything due.
  void advance(double seconds);
  // Runs until nothing is left to do, timers included, for at most `limit` virtual seconds.
  void settle(double limit = 10);

  // The streaming service's side of the newest connection.
  std::shared_ptr<FakeWebSocket> socket() const { return sockets->last(); }
  // A result message of the streaming protocol.
  static std::string streamResult(const std::string& transcript, bool isFinal, bool fromFinalize = false);

  // What the pill shows now, as "hidden", "listening", "working", "message: ..." and so on.
  std::string pill() const;
  std::vector<std::string> speedLines() const;
  // Every message the pill showed, oldest first (messages hide themselves after a while).
  std::vector<std::string> messages;

 private:
  std::shared_ptr<Dictation> dictation_;
  std::optional<Subscription> phaseWatch_;
};

}  // namespace qv

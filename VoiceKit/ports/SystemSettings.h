#pragma once

#include <string_view>

namespace qv {

// The desktop's own settings, where the user grants the program what it needs. Main thread only.
class SystemSettings {
 public:
  // The privacy panes, by the names the program asks for them.
  static constexpr std::string_view microphonePane = "Privacy_Microphone";
  static constexpr std::string_view accessibilityPane = "Privacy_Accessibility";
  static constexpr std::string_view speechRecognitionPane = "Privacy_SpeechRecognition";

  virtual ~SystemSettings() = default;

  // Opens the desktop's settings at the page that matches the privacy pane `pane`. False, and nothing
  // happens, when this desktop has no such page or nothing could open it.
  virtual bool open(std::string_view pane) = 0;
  // Asks the desktop to let this program post keys into other applications and take keys from them
  // (see `KeyPoster::canPost`), prompting the user where the desktop does. Where that needs no
  // permission, as on X11, there is nothing to ask.
  virtual void requestTrust() = 0;
};

}  // namespace qv

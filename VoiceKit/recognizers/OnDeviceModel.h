#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/SpeechRecognizer.h"
#include "support/MainLoop.h"
#include "support/Observable.h"

namespace qv {

class Settings;

// The on-device recognizer, with its model kept in memory only while it is of use: it is loaded
// while the settings choose it (the on-device engine, or live words from it: live words or live
// typing with any engine but the streaming one), and let go once it has gone unused for
// `idleSeconds`, or at once when the settings stop choosing it. A recognition after that loads it
// again. Passes everything else on to the recognizer it wraps. Main thread; make it with `create`.
class OnDeviceModel final : public SpeechRecognizer, public std::enable_shared_from_this<OnDeviceModel> {
 public:
  static constexpr double idleSeconds = 300;

  static std::shared_ptr<OnDeviceModel> create(std::shared_ptr<SpeechRecognizer> speech,
                                               const Settings& settings);
  ~OnDeviceModel() override;
  OnDeviceModel(const OnDeviceModel&) = delete;
  OnDeviceModel& operator=(const OnDeviceModel&) = delete;

  // Whether the settings choose the on-device recognizer.
  static bool chosen(const Settings& settings);

  // Whether the model is meant to be in memory now: asked for and not let go since.
  bool kept() const { return kept_; }

  Authorization authorizationStatus() const override { return speech_->authorizationStatus(); }
  void requestAuthorization(std::function<void(Authorization)> done) override {
    speech_->requestAuthorization(std::move(done));
  }
  std::shared_ptr<Recognizer> recognizer(std::optional<std::string> locale) override;
  void load(std::vector<std::string> words) override;
  void unload() override;

 private:
  class Kept;
  class Use;

  OnDeviceModel(std::shared_ptr<SpeechRecognizer> speech, const Settings& settings);
  void settingsChanged();
  void began();
  void ended();
  void idleFromNow();

  const std::shared_ptr<SpeechRecognizer> speech_;
  const Settings& settings_;
  std::vector<Subscription> watch_;
  Timer idle_;
  bool kept_ = false;
  bool wasChosen_ = false;
  // Recognitions running now: the model is not let go under them.
  int running_ = 0;
};

}  // namespace qv

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SpeechRecognizer.h"

namespace qv {

// Speech recognition on the computer with PocketSphinx and its US-English model. Each recognition
// runs a decoder of its own on a thread of its own: partial hypotheses are the live text, the
// hypothesis at the end of the audio is the final result. There is no punctuation. Vocabulary
// words the pronouncing dictionary knows are added to the language model of that recognition.
// Linux has no speech-recognition permission, so it is always granted.
class PocketSphinxRecognizer final : public SpeechRecognizer {
 public:
  struct Model {
    std::filesystem::path acoustic = "/usr/share/pocketsphinx/model/en-us/en-us";
    std::filesystem::path languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
    std::filesystem::path dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
  };

  PocketSphinxRecognizer();
  explicit PocketSphinxRecognizer(Model model);

  Authorization authorizationStatus() const override { return Authorization::authorized; }
  void requestAuthorization(std::function<void(Authorization)> done) override;
  // A recognizer for US English (or English without a region); none for other locales.
  std::shared_ptr<Recognizer> recognizer(std::optional<std::string> locale) override;

  // The locale of the environment (LC_ALL, LC_MESSAGES, LANG) as an identifier such as "de-DE";
  // the C locale reads as "en-US".
  static std::string systemLocale();
  static bool isUsEnglish(std::string_view locale);

 private:
  Model model_;
};

}  // namespace qv

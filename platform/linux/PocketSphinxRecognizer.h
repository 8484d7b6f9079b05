#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/SpeechRecognizer.h"

namespace qv {

// Speech recognition on the computer with PocketSphinx and its US-English model. A decoder costs
// more than half a second of CPU to load and some 75 MiB to keep, so nothing is loaded until `load`
// asks for one on a thread of its own (or a recognition needs it); it is then kept warm between
// recognitions until `unload`. Each recognition runs on a thread of its own with a decoder to itself
// (the warm one, or one loaded for it when the warm one is busy), decoding the audio as it arrives:
// partial hypotheses are the live text, and the end of the audio only has to finalise. Decoders
// loaded together share one language model and take turns with it. A decoder's dictionary holds
// only the language model's words, the only ones its search can produce. There is no punctuation.
// Vocabulary words the pronouncing dictionary knows are added to the language model. Linux has no
// speech-recognition permission, so it is always granted.
class PocketSphinxRecognizer final : public SpeechRecognizer {
 public:
  struct Model {
    std::filesystem::path acoustic = "/usr/share/pocketsphinx/model/en-us/en-us";
    std::filesystem::path languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
    std::filesystem::path dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
  };

  // The decoder's search. Latency comes from the warm decoder and from decoding while the user
  // speaks, so the end of audio only finalises; the flat-lexicon second pass stays on, because
  // dropping it made one word in seventy more wrong on everyday sentences for about a tenth of a
  // second saved.
  struct Search {
    // Language model weight of the first pass and of the lattice pass.
    double languageWeight = 6.5;
    double latticeLanguageWeight = 9.5;
    bool flatPass = true;
    bool latticePass = true;
  };

  // How many decoders it keeps. The desktop's recognitions come one at a time: one decoder is kept
  // warm, and one that runs beside it loads a decoder of its own. A service fixes the number: it
  // keeps `warm` loaded, and with `most` set a recognition waits for a decoder to come back rather
  // than load one past it.
  struct Decoders {
    int warm = 1;
    int most = 0;  // 0: no limit
  };

  PocketSphinxRecognizer();
  explicit PocketSphinxRecognizer(Model model);
  PocketSphinxRecognizer(Model model, Search search);
  PocketSphinxRecognizer(Model model, Search search, Decoders decoders);
  ~PocketSphinxRecognizer() override;

  Authorization authorizationStatus() const override { return Authorization::authorized; }
  void requestAuthorization(std::function<void(Authorization)> done) override;
  // A recognizer for US English (or English without a region); none for other locales.
  std::shared_ptr<Recognizer> recognizer(std::optional<std::string> locale) override;
  void load(std::vector<std::string> words) override;
  void unload() override;

  // The locale of the environment (LC_ALL, LC_MESSAGES, LANG) as an identifier such as "de-DE";
  // the C locale reads as "en-US".
  static std::string systemLocale();
  static bool isUsEnglish(std::string_view locale);

  // Decoders loaded so far (successfully), by this recognizer and its recognitions: for tests and
  // benchmarks.
  int decodersLoaded() const;
  // Decoders in memory now, idle or busy; after an unload they are freed on a thread of their own.
  int decodersHeld() const;
  // Decoders lent to recognitions now (loading for one included).
  int decodersBusy() const;
  // Language models loaded so far, shared by the decoders loaded with them.
  int languageModelsLoaded() const;

  class Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace qv

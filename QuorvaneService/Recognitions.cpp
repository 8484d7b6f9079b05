#include "QuorvaneService/Recognitions.h"

#include "QuorvaneService/ServiceRequests.h"
#include "support/Text.h"

namespace qv::service {

const std::string& Recognitions::busySentence() {
  static const std::string sentence = "Speech recognition is busy on this computer. Try again in a moment.";
  return sentence;
}

Recognitions::Recognitions(Options options) : options_(options) {}

Recognitions::Place::~Place() {
  std::lock_guard lock(owner_.mutex_);
  --owner_.admitted_;
  owner_.freed_.notify_one();
}

std::unique_ptr<Recognitions::Place> Recognitions::admit() {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, options_.admissionWait, [&] { return admitted_ < options_.places; }))
    throw BadRequest(503, busySentence());
  ++admitted_;
  return std::unique_ptr<Place>(new Place(*this));
}

int Recognitions::admitted() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

std::string Recognitions::transcribe(SpeechRecognizer& speech, const std::vector<int16_t>& samples,
                                     const std::vector<std::string>& words) {
  auto recognizer = speech.recognizer(std::string("en-US"));
  if (!recognizer || !recognizer->isAvailable())
    throw BadRequest(503,
                     "Speech recognition is not available on this computer (its English model is missing).");
  const auto place = admit();
  SpeechRecognizer::Options options;
  options.contextualStrings = words;
  options.requiresOnDevice = true;
  auto request = recognizer->liveRequest(options);
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::string text, error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto recognition = recognizer->recognize(request, [outcome](const SpeechRecognizer::Report& report) {
    std::lock_guard lock(outcome->mutex);
    if (outcome->done) return;
    if (report.error) {
      outcome->error = *report.error;
      outcome->done = true;
    } else if (report.result && report.result->isFinal) {
      outcome->text = report.result->text;
      outcome->done = true;
    }
    if (outcome->done) outcome->changed.notify_all();
  });
  std::vector<float> block;
  for (size_t at = 0; at < samples.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, samples.size() - at);
    block.resize(n);
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<float>(samples[at + i]) / 32767.0f;
    request->append(block.data(), n);
  }
  request->endAudio();
  std::unique_lock lock(outcome->mutex);
  if (!outcome->changed.wait_for(lock, std::chrono::seconds(120), [&] { return outcome->done; }))
    throw BadRequest(503, "Speech recognition took too long.");
  if (!outcome->error.empty()) throw BadRequest(500, outcome->error);
  return text::trimmed(outcome->text);
}

}  // namespace qv::service

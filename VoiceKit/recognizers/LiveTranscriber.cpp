/*
 * Runs one live recognition at a time and mirrors its results into state read on the main thread.
 * `start` drops the previous recognition, builds a request and hands it back for the audio.
 * Reports then travel from the recognizer's thread through the main loop to `update`, which
 * accepts them only while their generation is the current one. The posted work holds the
 * transcriber weakly, so a report that outlives it does nothing.
 */
#include "recognizers/LiveTranscriber.h"

#include <optional>

#include "recognizers/Transcriber.h"
#include "support/MainLoop.h"

namespace qv {

using Authorization = SpeechRecognizer::Authorization;

LiveTranscriber::LiveTranscriber(std::shared_ptr<SpeechRecognizer> speech) : speech_(std::move(speech)) {}

LiveTranscriber::~LiveTranscriber() {
  if (task_) task_->cancel();
}

std::shared_ptr<SpeechRecognizer::LiveRequest> LiveTranscriber::start(const std::vector<std::string>& words,
                                                                      std::string_view language) {
  cancel();
  if (speech_->authorizationStatus() != Authorization::authorized) return nullptr;
  auto recognizer = Transcriber::recognizer(*speech_, language);
  if (!recognizer || !recognizer->isAvailable()) return nullptr;

  SpeechRecognizer::Options options;
  options.partialResults = true;
  options.addsPunctuation = true;
  options.contextualStrings = words;
  options.requiresOnDevice = recognizer->supportsOnDeviceRecognition();
  auto request = recognizer->liveRequest(std::move(options));

  // Reached only once a recognizer is at hand: a `start` that returned null above leaves the
  // previous text and `done` as they were.
  done_ = false;
  text_.clear();
  const uint64_t generation = ++generation_;
  auto task = recognizer->recognize(
      request, [weak = weak_from_this(), generation](const SpeechRecognizer::Report& report) {
        std::optional<std::string> text;
        if (report.result) text = report.result->text;
        const bool end = report.error.has_value() || (report.result && report.result->isFinal);
        // The recognizer reports on its own thread; the transcriber lives on the main one.
        mainLoop().post([weak, generation, text = std::move(text), end] {
          if (auto self = weak.lock()) self->update(generation, text, end);
        });
      });
  recognizer_ = std::move(recognizer);
  request_ = request;
  task_ = std::move(task);
  return request;
}

void LiveTranscriber::update(uint64_t generation, const std::optional<std::string>& text, bool end) {
  if (generation != generation_) return;
  // An empty transcription never wipes earlier words: "hello" followed by an empty final result
  // leaves "hello" in `text_` and still sets `done_`.
  if (text && !text->empty()) {
    text_ = *text;
    if (onText) onText(text_);
  }
  if (end) done_ = true;
}

void LiveTranscriber::cancel() {
  if (task_) task_->cancel();
  task_ = nullptr;
  request_ = nullptr;
  recognizer_ = nullptr;
}

Task<bool> LiveTranscriber::ask(std::shared_ptr<SpeechRecognizer> speech) {
  auto wait = awaitCallback<Authorization>([speech](Resolver<Authorization> resolver) {
    speech->requestAuthorization([resolver](Authorization status) { resolver.resolve(status); });
  });
  co_return co_await wait == Authorization::authorized;
}

}  // namespace qv

/*
 * Limits how many recognitions run at once and lets a stopping service break them off. One mutex
 * guards the count, the stop flag and the list of places; admit() waits for room, and dropping a
 * Place gives room back and wakes one waiter. transcribe() takes a place, registers its cancel
 * with onStop(), feeds the samples and waits for a final text, an error, a stop or the deadline. A
 * Place refers back to its Recognitions, so it must be dropped first.
 */
#include "QuorvaneService/Recognitions.h"

#include "QuorvaneService/ServiceRequests.h"
#include "support/Text.h"

namespace qv::service {

const std::string& Recognitions::busySentence() {
  static const std::string sentence = "Speech recognition is busy on this computer. Try again in a moment.";
  return sentence;
}

const std::string& Recognitions::stoppingSentence() {
  static const std::string sentence = "The service is stopping.";
  return sentence;
}

Recognitions::Recognitions(Options options) : options_(options) {}

Recognitions::Place::~Place() {
  std::lock_guard lock(owner_.mutex_);
  --owner_.admitted_;
  std::erase(owner_.places_, this);
  owner_.freed_.notify_one();
}

// The flag is tested and the cancel stored under one lock, so either stop() finds the cancel in
// its list or the flag is already set and the cancel runs here.
void Recognitions::Place::onStop(std::function<void()> cancel) {
  {
    std::lock_guard lock(owner_.mutex_);
    if (!owner_.stopping_) {
      cancel_ = std::move(cancel);
      return;
    }
  }
  cancel();
}

std::unique_ptr<Recognitions::Place> Recognitions::admit() {
  std::unique_lock lock(mutex_);
  // Stopping ends the wait too, so a false result means that time ran out without room: with 2
  // places taken, a third caller waits 2000 ms by default.
  if (!freed_.wait_for(lock, options_.admissionWait, [&] { return stopping_ || admitted_ < options_.places; }))
    throw BadRequest(503, busySentence());
  if (stopping_) throw BadRequest(503, stoppingSentence());
  ++admitted_;
  auto place = std::unique_ptr<Place>(new Place(*this));
  places_.push_back(place.get());
  return place;
}

void Recognitions::stop() {
  // Copies: a place may be dropped while its cancel runs, and what the cancel holds stays alive.
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A place without a cancel yet is passed over; its later onStop() sees the flag and cancels at
    // once.
    for (Place* place : places_)
      if (place->cancel_) cancels.push_back(place->cancel_);
    freed_.notify_all();
  }
  // Run without the lock, because a place dropped meanwhile takes the mutex in its destructor.
  for (auto& cancel : cancels) cancel();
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
    bool done = false, stopped = false;
    std::string text, error;
  };
  // Shared, since a report may still hold it after this function has thrown.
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
  place->onStop([outcome, recognition] {
    // Cancelled before the outcome is locked, so that a report made during the cancel can take
    // that mutex.
    recognition->cancel();
    std::lock_guard lock(outcome->mutex);
    outcome->stopped = outcome->done = true;
    outcome->changed.notify_all();
  });
  // The recording is fed a little ahead of the decoder, not queued whole (a long one would be held
  // twice); past the deadline the recognition is dropped, which cancels it.
  const auto deadline = std::chrono::steady_clock::now() + options_.longestRecognition;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  const auto tooLong = [] { return BadRequest(503, "Speech recognition took too long."); };
  std::vector<float> block;
  // 10000 samples go out as blocks of 4096, 4096 and 1808; an empty recording goes straight to
  // endAudio().
  for (size_t at = 0; at < samples.size(); at += 4096) {
    if (!request->waitForRoom(aheadSeconds, std::max(left(), std::chrono::milliseconds(0)))) throw tooLong();
    const size_t n = std::min<size_t>(4096, samples.size() - at);
    block.resize(n);
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<float>(samples[at + i]) / 32767.0f;
    request->append(block.data(), n);
  }
  request->endAudio();
  std::unique_lock lock(outcome->mutex);
  if (!outcome->changed.wait_until(lock, deadline, [&] { return outcome->done; })) throw tooLong();
  // Tested before the error, which the cancel itself may have caused.
  if (outcome->stopped) throw BadRequest(503, stoppingSentence());
  if (!outcome->error.empty()) throw BadRequest(500, outcome->error);
  return text::trimmed(outcome->text);
}

}  // namespace qv::service

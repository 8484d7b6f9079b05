#pragma once

// The recognitions the local service runs, uploads and streams alike: at most one per decoder it
// keeps, so that many clients cannot make it load a decoder each. A recognition that finds no place
// free within a short wait is refused as busy. When the service stops, the running ones are cancelled
// and new ones refused.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ports/SpeechRecognizer.h"

namespace qv::service {

class Recognitions {
 public:
  struct Options {
    // Recognitions at once.
    int places = 2;
    // How long a recognition waits for a place before it is refused.
    std::chrono::milliseconds admissionWait{2000};
    // How long a whole recording may take to recognize.
    std::chrono::milliseconds longestRecognition{120000};
  };
  // How much audio a client or a recording may have queued ahead of the decoder: enough that
  // the decoder never waits for it, little enough that many of them fit in memory.
  static constexpr double aheadSeconds = 30;

  static const std::string& busySentence();
  static const std::string& stoppingSentence();

  // One recognition's place, given back when it is dropped.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // What cancels this place's recognition and wakes whoever waits for it when the service stops
    // (at once when it already has); called on the stopping thread.
    void onStop(std::function<void()> cancel);

   private:
    friend class Recognitions;
    explicit Place(Recognitions& owner) : owner_(owner) {}
    Recognitions& owner_;
    std::function<void()> cancel_;
  };

  explicit Recognitions(Options options);

  // A place for a recognition; throws BadRequest (503) when none frees within the wait, or the
  // service is stopping.
  std::unique_ptr<Place> admit();
  // Cancels the running recognitions and refuses new ones; returns once every cancel has run.
  void stop();
  // The words of a whole recording, recognized with `speech` in a place of its own; waits on the
  // calling thread. Throws BadRequest.
  std::string transcribe(SpeechRecognizer& speech, const std::vector<int16_t>& samples,
                         const std::vector<std::string>& words);

  // Recognitions holding a place now.
  int admitted() const;

 private:
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int admitted_ = 0;
  bool stopping_ = false;
  std::vector<Place*> places_;
};

}  // namespace qv::service

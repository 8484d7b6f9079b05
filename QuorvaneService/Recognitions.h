#pragma once

// The recognitions the local service runs, uploads and streams alike: at most one per decoder it
// keeps, so that many clients cannot make it load a decoder each. A recognition that finds no place
// free within a short wait is refused as busy.
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  };

  static const std::string& busySentence();

  // One recognition's place, given back when it is dropped.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class Recognitions;
    explicit Place(Recognitions& owner) : owner_(owner) {}
    Recognitions& owner_;
  };

  explicit Recognitions(Options options);

  // A place for a recognition; throws BadRequest (503) when none frees within the wait.
  std::unique_ptr<Place> admit();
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
};

}  // namespace qv::service

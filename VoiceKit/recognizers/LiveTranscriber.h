#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/SpeechRecognizer.h"
#include "support/Task.h"

namespace qv {

// Recognizes speech on the computer while the user is still talking, from the recorder's blocks, so
// live words can be shown without the streaming service. Main thread; make it with std::make_shared.
class LiveTranscriber : public std::enable_shared_from_this<LiveTranscriber> {
 public:
  explicit LiveTranscriber(std::shared_ptr<SpeechRecognizer> speech);
  // Cancels a recognition still running.
  ~LiveTranscriber();
  LiveTranscriber(const LiveTranscriber&) = delete;
  LiveTranscriber& operator=(const LiveTranscriber&) = delete;

  // Cancels any previous recognition and starts a new one: the request to hand the recorder as its
  // feed, or none when live recognition is not possible (no permission, no recognizer). Never asks
  // for permission.
  std::shared_ptr<SpeechRecognizer::LiveRequest> start(const std::vector<std::string>& words,
                                                       std::string_view language);
  // Stops listening; `text` and `done` keep their values.
  void cancel();

  // Asks for speech-recognition permission; true when it is granted.
  static Task<bool> ask(std::shared_ptr<SpeechRecognizer> speech);

  // The running recognition's request (ending its audio asks for the final result); none when idle.
  const std::shared_ptr<SpeechRecognizer::LiveRequest>& request() const { return request_; }
  // A final result or an error has arrived.
  bool done() const { return done_; }
  // The latest non-empty transcription.
  const std::string& text() const { return text_; }
  // Every new non-empty transcription, on the main thread.
  std::function<void(const std::string&)> onText;

 private:
  void update(uint64_t generation, const std::optional<std::string>& text, bool end);

  const std::shared_ptr<SpeechRecognizer> speech_;
  std::shared_ptr<SpeechRecognizer::Recognizer> recognizer_;
  std::shared_ptr<SpeechRecognizer::LiveRequest> request_;
  std::shared_ptr<SpeechRecognizer::Recognition> task_;
  bool done_ = false;
  std::string text_;
  // Tells a recognition's late updates apart from the current one's.
  uint64_t generation_ = 0;
};

}  // namespace qv

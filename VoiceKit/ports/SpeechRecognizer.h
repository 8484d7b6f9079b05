#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioFeed.h"

namespace qv {

// The desktop's speech recognition: permission, and recognizers for locales that recognize live
// audio or a finished WAV file, on the computer.
class SpeechRecognizer {
 public:
  enum class Authorization { notDetermined, denied, restricted, authorized };

  struct Options {
    // Report the words heard so far while listening, not only the final result.
    bool partialResults = false;
    bool addsPunctuation = true;
    // Words the user expects (names, jargon): hints for the recognizer.
    std::vector<std::string> contextualStrings;
    // Never send the audio off the computer.
    bool requiresOnDevice = false;
  };

  struct Result {
    std::string text;
    bool isFinal = false;
  };
  // One call of a recognition's handler: a result, or an error that ends the recognition.
  struct Report {
    std::optional<Result> result;
    std::optional<std::string> error;  // a description, for the user
  };
  // Called on the recognizer's own thread, never after the recognition was cancelled.
  using Handler = std::function<void(const Report& report)>;

  // A running recognition. It ends after a final result or an error; dropping it cancels it.
  class Recognition {
   public:
    virtual ~Recognition() = default;
    // No report follows once this returns.
    virtual void cancel() = 0;
  };

  // Live audio for a recognition: the recorder appends every 16 kHz mono block (on the capture
  // thread); `endAudio` asks for the final result.
  class LiveRequest : public AudioFeed {
   public:
    virtual void endAudio() = 0;
    // For a source faster than speech (a file, a client sending what it recorded): waits until
    // less than `seconds` of appended audio is still to be recognized, the recognition ended, or
    // `limit` passed; false in the last case. Without it such a source queues without bound.
    virtual bool waitForRoom(double seconds, std::chrono::milliseconds limit) {
      (void)seconds;
      (void)limit;
      return true;
    }
  };

  // A recognizer for one locale.
  class Recognizer {
   public:
    virtual ~Recognizer() = default;
    virtual std::string locale() const = 0;
    // Whether it can recognize right now (its model is installed, ...).
    virtual bool isAvailable() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    virtual std::shared_ptr<LiveRequest> liveRequest(Options options) = 0;
    // Recognizes what is appended to `request` (one of this recognizer's).
    virtual std::shared_ptr<Recognition> recognize(std::shared_ptr<LiveRequest> request, Handler handler) = 0;
    // Recognizes a 16 kHz mono 16-bit WAV file.
    virtual std::shared_ptr<Recognition> recognizeFile(std::filesystem::path file, Options options,
                                                       Handler handler) = 0;
  };

  virtual ~SpeechRecognizer() = default;

  virtual Authorization authorizationStatus() const = 0;
  // Asks the user when they have not decided yet; `done` gets the answer on the main loop (at once
  // when the user already decided).
  virtual void requestAuthorization(std::function<void(Authorization)> done) = 0;
  // The recognizer for a locale identifier ("en-US"), or for the system's locale when none is
  // given; null when there is no recognizer for it.
  virtual std::shared_ptr<Recognizer> recognizer(std::optional<std::string> locale) = 0;

  // A recognizer whose model takes long to load may load it now, in the background, for these
  // vocabulary words, and keep it until `unload`, so the next recognition starts at once. Without
  // it a recognition loads what it needs itself.
  virtual void load(std::vector<std::string> words) { (void)words; }
  // Lets go of what is kept loaded; what running recognitions use goes when they end.
  virtual void unload() {}
};

}  // namespace qv

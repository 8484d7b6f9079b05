/*
 * Turns a finished recording into text by wrapping a callback-based recognizer in one awaitable
 * call. `apple` obtains permission, picks a recognizer, writes the samples to a private WAV file
 * and waits. The recognizer's report, a time limit and the task's cancellation compete to end that
 * wait, and a shared `Once` lets a single one of them settle it. Success and failure then pass
 * through the same cleanup, which removes the file before the text is returned or the error thrown
 * again.
 */
#include "recognizers/Transcriber.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "audio/Audio.h"
#include "recognizers/VoiceError.h"
#include "stores/Settings.h"
#include "support/MainLoop.h"
#include "support/Uuid.h"

namespace qv::Transcriber {

namespace {

using Authorization = SpeechRecognizer::Authorization;

Task<Authorization> authorization(std::shared_ptr<SpeechRecognizer> speech) {
  auto wait = awaitCallback<Authorization>([speech](Resolver<Authorization> resolver) {
    speech->requestAuthorization([resolver](Authorization status) { resolver.resolve(status); });
  });
  co_return co_await wait;
}

// The state of waiting for the recognizer, shared by the wait, its time limit and its cancellation.
struct Waiting {
  std::shared_ptr<Once> once = std::make_shared<Once>();
  // Kept here so that the cancellation hook, which sees only this state, can stop the recognition
  // and reject the wait.
  std::shared_ptr<SpeechRecognizer::Recognition> recognition;
  std::optional<Resolver<std::string>> resolver;
};

// The recording is the user's voice: readable by them alone, and never half written.
void writePrivately(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // `O_EXCL` refuses a name that already exists, symbolic links included, so the recording never
  // lands in another file. The mode applies from creation, leaving no moment with wider access.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  size_t written = 0;
  while (written < bytes.size()) {
    // A write may take fewer bytes than offered: if 60,000 of 100,000 are accepted, the next round
    // offers the remaining 40,000 from that offset.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before `close` and `unlink`, which may overwrite `errno`. A write of zero bytes sets
      // no error, so `EIO` stands in.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on closing, so an error here also discards the
  // file.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
  }
}

}  // namespace

std::shared_ptr<SpeechRecognizer::Recognizer> recognizer(SpeechRecognizer& speech,
                                                         std::string_view language) {
  std::optional<std::string> locale;
  if (!language.empty()) locale = std::string(language);
  auto chosen = speech.recognizer(locale);
  if (!chosen) chosen = speech.recognizer(std::string("en-US"));
  return chosen;
}

// Two seconds of waiting per second of audio on top of two minutes: 960,000 samples are 60 s,
// giving 240 s. An empty recording still gets 120 s.
double waitLimit(size_t samples) { return 120.0 + 2.0 * static_cast<double>(samples) / 16000.0; }

Task<std::string> apple(std::vector<float> samples, std::vector<std::string> words, std::string language,
                        std::shared_ptr<SpeechRecognizer> speech, std::filesystem::path temporaryFolder) {
  auto asking = authorization(speech);
  if (co_await asking != Authorization::authorized) throw VoiceError(std::string(notAllowedMessage));
  auto chosen = recognizer(*speech, language);
  if (!chosen || !chosen->isAvailable()) throw VoiceError(std::string(unavailableMessage));
  // The permission question can stay open for long. A task cancelled meanwhile stops here, before
  // any file exists.
  if (cancelled()) throw Cancelled();

  const auto path = temporaryFolder / ("quorvane-voice-" + Uuid::random().string() + ".wav");
  writePrivately(path, Audio::wav(samples, 16000));

  SpeechRecognizer::Options options;
  options.partialResults = false;
  options.addsPunctuation = true;
  options.contextualStrings = std::move(words);
  options.requiresOnDevice = chosen->supportsOnDeviceRecognition();

  // Only the first final result, error, time-out or cancellation ends the wait; whatever the
  // recognizer says after that is ignored.
  auto waiting = std::make_shared<Waiting>();
  Timer limit;
  std::string text;
  std::exception_ptr failure;
  try {
    auto wait = awaitCallback<std::string>(
        [&](Resolver<std::string> resolver) {
          waiting->resolver.emplace(resolver);
          // Both callbacks below copy `once` and the resolver, because a late report may come
          // after this coroutine and its locals are gone.
          auto once = waiting->once;
          waiting->recognition =
              chosen->recognizeFile(path, options, [once, resolver](const SpeechRecognizer::Report& report) {
                const bool isFinal = report.result && report.result->isFinal;
                if (!isFinal && !report.error) return;
                if (!once->claim()) return;
                // A report carrying both a final result and an error counts as a success.
                if (isFinal) {
                  resolver.resolve(report.result->text);
                } else {
                  resolver.reject(std::make_exception_ptr(
                      VoiceError("Couldn't make out the words (" + *report.error + ").")));
                }
              });
          limit = mainLoop().after(waitLimit(samples.size()), [once, resolver] {
            if (!once->claim()) return;
            resolver.reject(std::make_exception_ptr(
                VoiceError("Couldn't make out the words (the recognizer did not answer in time).")));
          });
        },
        // Held weakly: the hook must not keep the task alive.
        [weak = std::weak_ptr<Waiting>(waiting)] {
          auto w = weak.lock();
          // When a result or the time limit has already claimed the wait, a cancellation changes
          // nothing and that outcome stands.
          if (!w || !w->once->claim()) return;
          if (w->recognition) w->recognition->cancel();
          if (w->resolver) w->resolver->reject(std::make_exception_ptr(Cancelled()));
        });
    text = co_await wait;
  } catch (...) {
    // Held rather than handled here, so that the cleanup below is shared with the successful path.
    failure = std::current_exception();
  }
  limit.cancel();
  // After a time-out the recognizer may still be reading the file, so it is told to stop before
  // the file goes.
  if (failure && waiting->recognition) waiting->recognition->cancel();
  waiting.reset();
  std::error_code ignored;
  // The overload with an error code does not throw for a failed deletion, which would otherwise
  // hide the text or replace the real failure.
  std::filesystem::remove(path, ignored);
  if (failure) std::rethrow_exception(failure);
  co_return text;
}

}  // namespace qv::Transcriber

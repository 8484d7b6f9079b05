/*
 * Plays a speech recognizer under a test's control. Asking for a locale gives a recognizer, whose
 * live or file recognitions are all created by `begin` and kept in a list, where the test finds
 * them and reports results through the stored handler. Live requests count samples instead of
 * keeping audio, and share one room that the test can mark as full. Requests, recognitions, the
 * room and the owner each have their own mutex, since calls may come from several threads.
 */
#include "platform/fake/FakeSpeechRecognizer.h"

#include "support/Files.h"
#include "support/MainLoop.h"

namespace qv {

void FakeSpeechRecognizer::FakeLiveRequest::append(const float*, size_t count) {
  std::lock_guard lock(mutex_);
  // Samples that arrive after `endAudio` are not counted.
  if (!ended_) samples_ += count;
}

void FakeSpeechRecognizer::FakeLiveRequest::endAudio() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

// Returns at once when there is room or no room object was given. Otherwise it sleeps until
// `fallBehind(false)` wakes it, or gives false if the recognizer is still behind when the limit
// runs out.
bool FakeSpeechRecognizer::FakeLiveRequest::waitForRoom(double, std::chrono::milliseconds limit) {
  if (!room_) return true;
  std::unique_lock lock(room_->mutex);
  return room_->changed.wait_for(lock, limit, [&] { return !room_->behind; });
}

void FakeSpeechRecognizer::fallBehind(bool behind) {
  std::lock_guard lock(room_->mutex);
  room_->behind = behind;
  room_->changed.notify_all();
}

size_t FakeSpeechRecognizer::FakeLiveRequest::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

bool FakeSpeechRecognizer::FakeLiveRequest::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// The handler runs with the lock held, so a `cancel` from another thread waits for a running
// report and nothing follows once it returns. The mutex is recursive so that the handler itself
// may call `cancel`.
void FakeSpeechRecognizer::FakeRecognition::report(const Report& report) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || !handler_) return;
  handler_(report);
}

void FakeSpeechRecognizer::FakeRecognition::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool FakeSpeechRecognizer::FakeRecognition::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// Refers back to its owner for availability and new recognitions, so the owner must outlive it.
class FakeSpeechRecognizer::FakeRecognizer final : public Recognizer {
 public:
  FakeRecognizer(FakeSpeechRecognizer& owner, std::string locale)
      : owner_(owner), locale_(std::move(locale)) {}

  std::string locale() const override { return locale_; }
  bool isAvailable() const override { return owner_.available; }
  bool supportsOnDeviceRecognition() const override { return owner_.onDevice; }

  std::shared_ptr<LiveRequest> liveRequest(Options options) override {
    return std::make_shared<FakeLiveRequest>(std::move(options), owner_.room_);
  }

  std::shared_ptr<Recognition> recognize(std::shared_ptr<LiveRequest> request, Handler handler) override {
    auto live = std::dynamic_pointer_cast<FakeLiveRequest>(request);
    // A request of another class leaves `request` null and the options at their defaults.
    auto recognition = owner_.begin(locale_, live ? live->options : Options{}, std::move(handler));
    recognition->request = live;
    return recognition;
  }

  std::shared_ptr<Recognition> recognizeFile(std::filesystem::path file, Options options,
                                             Handler handler) override {
    auto recognition = owner_.begin(locale_, std::move(options), std::move(handler));
    // Read at the start, so a test can still check the contents if the file is deleted later. This
    // has to precede the move of the path below.
    recognition->fileContents = files::read(file);
    recognition->file = std::move(file);
    return recognition;
  }

 private:
  FakeSpeechRecognizer& owner_;
  std::string locale_;
};

void FakeSpeechRecognizer::requestAuthorization(std::function<void(Authorization)> done) {
  ++authorizationRequests;
  if (status == Authorization::notDetermined) status = answer;
  // The answer is captured now but delivered from the main loop, so `done` does not run inside
  // this call. A status already decided is passed on unchanged.
  mainLoop().post([done = std::move(done), status = status] { done(status); });
}

std::shared_ptr<SpeechRecognizer::Recognizer> FakeSpeechRecognizer::recognizer(
    std::optional<std::string> locale) {
  {
    // The local service asks from a thread per connection.
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests for a locale without a recognizer show up too.
    asked.push_back(locale);
  }
  const std::string wanted = locale.value_or(systemLocale);
  if (!locales.contains(wanted)) return nullptr;
  return std::make_shared<FakeRecognizer>(*this, wanted);
}

std::vector<std::shared_ptr<FakeSpeechRecognizer::FakeRecognition>> FakeSpeechRecognizer::recognitions()
    const {
  std::lock_guard lock(mutex_);
  return recognitions_;
}

std::shared_ptr<FakeSpeechRecognizer::FakeRecognition> FakeSpeechRecognizer::lastRecognition() const {
  std::lock_guard lock(mutex_);
  return recognitions_.empty() ? nullptr : recognitions_.back();
}

std::shared_ptr<FakeSpeechRecognizer::FakeRecognition> FakeSpeechRecognizer::begin(std::string locale,
                                                                                   Options options,
                                                                                   Handler handler) {
  auto recognition = std::make_shared<FakeRecognition>();
  recognition->locale = std::move(locale);
  recognition->options = std::move(options);
  recognition->handler_ = std::move(handler);
  // The handler is already in place when the recognition enters the list, where other threads can
  // find it.
  std::lock_guard lock(mutex_);
  loaded = true;
  recognitions_.push_back(recognition);
  return recognition;
}

void FakeSpeechRecognizer::load(std::vector<std::string> words) {
  ++loads;
  loaded = true;
  loadedWords = std::move(words);
}

void FakeSpeechRecognizer::unload() {
  ++unloads;
  loaded = false;
}

}  // namespace qv

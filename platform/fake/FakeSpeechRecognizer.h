#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ports/SpeechRecognizer.h"

namespace qv {

// A recognizer the test plays: it records what was asked and reports what the test says, on the
// test's thread (which stands for the recognizer's own).
class FakeSpeechRecognizer final : public SpeechRecognizer {
 public:
  // Whether the recognizer has fallen behind the audio: then a live request has no room for more.
  struct Room {
    std::mutex mutex;
    std::condition_variable changed;
    bool behind = false;
  };

  class FakeLiveRequest final : public LiveRequest {
   public:
    explicit FakeLiveRequest(Options options, std::shared_ptr<Room> room = nullptr)
        : options(std::move(options)), room_(std::move(room)) {}
    const Options options;
    void append(const float* samples, size_t count) override;
    void endAudio() override;
    bool waitForRoom(double seconds, std::chrono::milliseconds limit) override;
    size_t samples() const;
    bool ended() const;

   private:
    const std::shared_ptr<Room> room_;
    mutable std::mutex mutex_;
    size_t samples_ = 0;
    bool ended_ = false;
  };

  class FakeRecognition final : public Recognition {
   public:
    std::string locale;
    Options options;
    // Live recognitions have a request; file recognitions a file, with what it held when they began.
    std::shared_ptr<FakeLiveRequest> request;
    std::filesystem::path file;
    std::optional<std::string> fileContents;

    // The recognizer's side. Nothing reaches the handler after `cancel`.
    void report(const Report& report);
    void partial(std::string text) { report({Result{std::move(text), false}, std::nullopt}); }
    void final(std::string text) { report({Result{std::move(text), true}, std::nullopt}); }
    void error(std::string description) { report({std::nullopt, std::move(description)}); }

    void cancel() override;
    bool cancelled() const;

   private:
    friend class FakeSpeechRecognizer;
    mutable std::recursive_mutex mutex_;
    Handler handler_;
    bool cancelled_ = false;
  };

  // What the system says and does.
  Authorization status = Authorization::authorized;
  // The user's answer when asked; it becomes the status.
  Authorization answer = Authorization::authorized;
  // The locales that have a recognizer, and the system's own.
  std::set<std::string> locales = {"en-US"};
  std::string systemLocale = "en-US";
  bool available = true;
  bool onDevice = true;

  // The model in memory: loaded when asked, or by a recognition, until let go.
  bool loaded = false;
  int loads = 0;
  int unloads = 0;
  std::vector<std::string> loadedWords;

  // Makes live requests wait for room, until it is called with false.
  void fallBehind(bool behind);

  // What the code asked.
  int authorizationRequests = 0;
  std::vector<std::optional<std::string>> asked;
  std::vector<std::shared_ptr<FakeRecognition>> recognitions() const;
  std::shared_ptr<FakeRecognition> lastRecognition() const;

  Authorization authorizationStatus() const override { return status; }
  void requestAuthorization(std::function<void(Authorization)> done) override;
  std::shared_ptr<Recognizer> recognizer(std::optional<std::string> locale) override;
  void load(std::vector<std::string> words) override;
  void unload() override;

 private:
  class FakeRecognizer;
  std::shared_ptr<FakeRecognition> begin(std::string locale, Options options, Handler handler);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeRecognition>> recognitions_;
  const std::shared_ptr<Room> room_ = std::make_shared<Room>();
};

}  // namespace qv

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ports/UserDefaults.h"
#include "ports/WebSocket.h"
#include "support/Task.h"

namespace qv {

// Streams the microphone to the live speech-to-text service while the user speaks, reports the
// running text on the main thread, and hands over the final transcript when the dictation ends.
// One stream per dictation; make it with std::make_shared.
//
// Threads: `send` runs on the capture thread, results arrive on the network thread, `start`,
// `finish` and `cancel` come from the main thread. Every field below is guarded by `lock_`, and no
// network call or callback is made while holding it.
class DeepgramStream : public std::enable_shared_from_this<DeepgramStream> {
 public:
  static constexpr std::string_view defaultEndpoint = "wss://api.deepgram.com/v1/listen";
  // 20 s of 16 kHz 16-bit mono: the audio kept while the token is fetched and the socket made.
  static constexpr size_t heldLimit = 640'000;
  static constexpr size_t keyTermLimit = 50;
  static constexpr double requestTimeout = 60;

  // Fetches a short-lived access token on the main thread. Its failure reaches `finish` unchanged.
  using TokenProvider = std::function<Task<std::string>()>;

  // `endpoint` is the service's "/v1/listen" address; tests give a local one.
  explicit DeepgramStream(std::shared_ptr<WebSocketClient> sockets,
                          std::string endpoint = std::string(defaultEndpoint));
  // Closes a socket still open.
  ~DeepgramStream();
  DeepgramStream(const DeepgramStream&) = delete;
  DeepgramStream& operator=(const DeepgramStream&) = delete;

  // Resets the stream and connects in the background: fetches a token, then opens the socket.
  // Audio sent meanwhile is held (up to `heldLimit` bytes) and goes out first once it opens.
  // `language` may be empty (the system's language decides).
  void start(TokenProvider token, std::string model, std::string language, std::vector<std::string> words);
  // One block of 16 kHz samples, on the capture thread. Never waits for the network.
  void send(std::span<const float> samples);
  // Asks the service for its last words and returns everything heard (maybe empty). Fails with the
  // token provider's error when the socket never opened, or with a `VoiceError`.
  Task<std::string> finish();
  // Drops the stream: nothing more is sent or kept, the socket is closed.
  void cancel();

  // Receives the running transcript after every result, on the main thread. Set before `start`.
  std::function<void(const std::string&)> onText;

  // The endpoint with its query. An empty `language` means automatic: "en" when the system's
  // language is English, else "multi". Key terms go along only for English.
  static std::string url(std::string_view model, std::string_view language,
                         const std::vector<std::string>& words, std::string_view endpoint = defaultEndpoint,
                         std::string_view systemLanguage = systemLanguageCode());
  // The endpoint for this run: the "streamServer" preference (wss anywhere, ws only on this
  // computer; an http/https address names the same server) with "/v1/listen" as its path, or
  // `defaultEndpoint` when it is absent or unusable.
  static std::string endpoint(const UserDefaults& defaults);
  // Little-endian 16-bit samples, as the socket carries them (and as WAV bodies hold them).
  static std::string pcm(std::span<const float> samples);
  // The language code of the system's locale ("en", "de", ...), empty when there is none.
  static std::string systemLanguageCode();

 private:
  static Task<void> connect(std::weak_ptr<DeepgramStream> weak, TokenProvider provider, std::string url,
                            uint64_t session);
  static Task<std::string> finishing(std::shared_ptr<DeepgramStream> self);
  static void receiveNext(std::weak_ptr<DeepgramStream> weak, std::weak_ptr<WebSocket> socket,
                          uint64_t session);
  void tokenFailed(std::exception_ptr error, uint64_t session);
  void open(const std::string& token, std::string url, uint64_t session);
  void receiveFailed(const std::string& error, uint64_t session);
  void handle(const std::string& text, uint64_t session);
  std::string currentLocked() const;

  const std::shared_ptr<WebSocketClient> sockets_;
  const std::string endpoint_;

  mutable std::mutex lock_;
  std::shared_ptr<WebSocket> task_;
  std::vector<std::string> finals_;
  std::string interim_;
  bool finalized_ = false;
  bool closed_ = false;
  std::exception_ptr failure_;
  std::deque<std::string> held_;
  size_t heldBytes_ = 0;
  bool connecting_ = false;
  // Counts `start`s, so a token or a socket of an earlier start never touches a later one.
  uint64_t session_ = 0;
};

}  // namespace qv

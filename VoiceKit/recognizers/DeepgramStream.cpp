/*
 * Streams microphone samples to a speech service over a WebSocket and gathers the words that come
 * back. A start fetches a token, opens the socket and hands over the audio held meanwhile; from
 * then on frames go straight out, while a chain of receives collects final and interim text.
 * Finishing asks for the last words, waits a bounded time, closes the connection and returns the
 * text or throws. One mutex guards the state shared by the calling, network and main threads, and
 * socket calls are made outside it. A session number, raised by each start, makes late callbacks
 * of an earlier run fall away.
 */
#include "recognizers/DeepgramStream.h"

#include <unicode/locid.h>

#include <stdexcept>
#include <utility>

#include "audio/Audio.h"
#include "recognizers/VoiceError.h"
#include "service/QuorvaneAccount.h"
#include "support/Json.h"
#include "support/MainLoop.h"
#include "support/Text.h"

namespace qv {

namespace {

constexpr std::string_view finalizeMessage = "{\"type\":\"Finalize\"}";
constexpr std::string_view closeStreamMessage = "{\"type\":\"CloseStream\"}";
constexpr int normalClose = 1000;
// Waiting for the socket in `finish`: 80 x 25 ms; for the service's last words: 40 x 25 ms.
constexpr int connectWaits = 80;
constexpr int finalizeWaits = 40;
constexpr double waitStep = 0.025;

constexpr std::string_view unreachable = "Couldn't reach the voice service.";

// Turns the handshake's answer into words for the user. A connection that opened with 101 and
// broke later gets the same text as one with no answer at all.
std::string failureMessage(const std::optional<WebSocket::Response>& response) {
  if (!response) return std::string(unreachable);
  switch (response->status) {
    case 401:
    case 403:
      return "The voice service didn't accept the sign-in - try again.";
    case 402:
      return "Voice typing is out of credit on quorVane right now.";
    case 429:
      return "Deepgram is busy - try again in a moment.";
    default:
      return std::string(unreachable);
  }
}

// Everything but the unreserved characters is escaped, so no word of the vocabulary can break the
// query apart ("&", "=", "+", "#", spaces).
void appendEncoded(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // The unsigned type matters: a UTF-8 byte above 0x7F would otherwise give a negative index into
  // the table. The byte 0xC3 becomes "%C3", from index 12 and then index 3.
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

// A missing key or a value of another type counts as false; the type is tested first because
// reading a non-Boolean as bool would throw.
bool boolAt(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Takes the first alternative of the channel. Each level is checked before it is entered, so a
// message of another shape yields an empty string instead of an exception on the network thread.
std::string transcriptOf(const Json& message) {
  auto channel = message.find("channel");
  if (channel == message.end() || !channel->is_object()) return {};
  auto alternatives = channel->find("alternatives");
  if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty()) return {};
  const Json& first = alternatives->front();
  if (!first.is_object()) return {};
  auto transcript = first.find("transcript");
  if (transcript == first.end() || !transcript->is_string()) return {};
  return transcript->get<std::string>();
}

}  // namespace

DeepgramStream::DeepgramStream(std::shared_ptr<WebSocketClient> sockets, std::string endpoint)
    : sockets_(std::move(sockets)), endpoint_(std::move(endpoint)) {}

DeepgramStream::~DeepgramStream() {
  // Nothing else can hold the lock any more: every other user holds the stream itself.
  if (task_) task_->cancel(normalClose);
}

std::string DeepgramStream::systemLanguageCode() { return icu::Locale::getDefault().getLanguage(); }

// Builds the address with its query. An empty language becomes "en" on an English system and
// "multi" on others, and key terms are added just for languages starting with "en", up to the
// limit.
std::string DeepgramStream::url(std::string_view model, std::string_view language,
                                const std::vector<std::string>& words, std::string_view endpoint,
                                std::string_view systemLanguage) {
  std::string chosen(language);
  if (chosen.empty()) chosen = systemLanguage == "en" ? "en" : "multi";
  // These pairs are views into the arguments and `chosen`, so none of those may change or go away
  // before the loop below has copied them into the result.
  std::vector<std::pair<std::string_view, std::string_view>> query = {
      {"model", model},      {"encoding", "linear16"},    {"sample_rate", "16000"},
      {"channels", "1"},     {"smart_format", "true"},    {"punctuate", "true"},
      {"dictation", "true"}, {"interim_results", "true"}, {"language", chosen},
  };
  if (chosen.starts_with("en")) {
    for (size_t i = 0; i < words.size() && i < keyTermLimit; ++i) query.emplace_back("keyterm", words[i]);
  }
  std::string out(endpoint);
  // An endpoint that already carries a query is continued with "&"; otherwise the first parameter
  // follows "?" and later ones "&".
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    out += separator;
    separator = '&';
    appendEncoded(out, name);
    out += '=';
    appendEncoded(out, value);
  }
  return out;
}

std::string DeepgramStream::endpoint(const UserDefaults& defaults) {
  auto raw = defaults.string("streamServer");
  if (!raw) return std::string(defaultEndpoint);
  std::optional<std::string> server = QuorvaneAccount::usableServer(*raw, "wss", "ws");
  if (!server) {
    // The local service answers HTTP and the stream on one address.
    if (auto web = QuorvaneAccount::usableServer(*raw, "https", "http")) {
      const size_t colon = web->find(':');
      const std::string scheme = text::lowercased(web->substr(0, colon));
      server = (scheme == "https" ? "wss" : scheme == "http" ? "ws" : "ws+unix") + web->substr(colon);
    }
  }
  if (!server) return std::string(defaultEndpoint);
  // The query and fragment are cut first, so that the path can be compared and extended at its
  // end.
  std::string out = server->substr(0, server->find_first_of("?#"));
  if (out.ends_with("/v1/listen")) return out;
  while (out.ends_with("/")) out.pop_back();
  return out + "/v1/listen";
}

// Two bytes per sample, low byte first, whatever the machine's own byte order: the value -2 is
// 0xFFFE and goes out as FE FF.
std::string DeepgramStream::pcm(std::span<const float> samples) {
  std::string out(2 * samples.size(), '\0');
  char* p = out.data();
  for (float x : samples) {
    const auto v = static_cast<uint16_t>(Audio::pcm16(x));
    *p++ = static_cast<char>(v & 0xFF);
    *p++ = static_cast<char>(v >> 8);
  }
  return out;
}

void DeepgramStream::start(TokenProvider token, std::string model, std::string language,
                           std::vector<std::string> words) {
  std::shared_ptr<WebSocket> previous;
  uint64_t session;
  {
    std::lock_guard lock(lock_);
    // Raising the number under the same lock that resets the state means a callback of the
    // previous run can't write into the new one.
    session = ++session_;
    previous = std::move(task_);
    task_ = nullptr;
    finals_.clear();
    interim_.clear();
    finalized_ = false;
    closed_ = false;
    failure_ = nullptr;
    held_.clear();
    heldBytes_ = 0;
    // Set before the token is even requested, so that samples sent from now on are held rather
    // than dropped.
    connecting_ = true;
  }
  if (previous) previous->cancel(normalClose);
  std::string address = url(model, language, words, endpoint_);
  // Tasks are spawned on the main thread; `start` may come from elsewhere.
  auto pending =
      std::make_shared<Task<void>>(connect(weak_from_this(), std::move(token), std::move(address), session));
  mainLoop().post([pending] { spawn(std::move(*pending)); });
}

// Static, with a weak pointer, so that a slow token request doesn't keep an abandoned stream
// alive. The stream is locked again only after the wait.
Task<void> DeepgramStream::connect(std::weak_ptr<DeepgramStream> weak, TokenProvider provider,
                                   std::string url, uint64_t session) {
  std::string token;
  std::exception_ptr error;
  try {
    if (!provider) throw std::logic_error("no token provider");
    Task<std::string> fetch = provider();
    token = co_await fetch;
  } catch (...) {
    error = std::current_exception();
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (error) {
    self->tokenFailed(error, session);
  } else {
    self->open(token, std::move(url), session);
  }
}

// Clearing `connecting_` ends the first wait in `finish`, which then finds no socket and rethrows
// this very exception to its caller.
void DeepgramStream::tokenFailed(std::exception_ptr error, uint64_t session) {
  std::lock_guard lock(lock_);
  if (session != session_) return;
  failure_ = std::move(error);
  finalized_ = true;
  connecting_ = false;
  held_.clear();
  heldBytes_ = 0;
}

void DeepgramStream::open(const std::string& token, std::string url, uint64_t session) {
  {
    std::lock_guard lock(lock_);
    if (session != session_) return;
  }
  WebSocketRequest request;
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = requestTimeout;
  auto socket = sockets_->socket(std::move(request));

  std::deque<std::string> frames;
  {
    std::lock_guard lock(lock_);
    // Checked again because the lock was free while the socket was made: another start or a cancel
    // may have come in between.
    if (session != session_) return;
    if (closed_) {
      // Cancelled while the token was on its way: the socket is never started.
      connecting_ = false;
      return;
    }
    frames.swap(held_);
    heldBytes_ = 0;
  }
  socket->start();
  // The held frames must reach the socket before anything captured later. Until the socket is
  // published `send` keeps holding, so each round hands over what arrived during the previous one,
  // and the socket is published only once nothing is left.
  bool cancelled = false;
  for (;;) {
    for (auto& frame : frames) socket->send(WebSocket::Message{WebSocket::Kind::binary, std::move(frame)});
    frames.clear();
    std::lock_guard lock(lock_);
    if (session != session_) {
      cancelled = true;
      break;
    }
    if (closed_) {
      connecting_ = false;
      held_.clear();
      heldBytes_ = 0;
      cancelled = true;
      break;
    }
    // The empty check and the publishing share one lock, so a concurrent `send` either adds to the
    // held frames before it or sees the socket after it. With A and B held and C arriving while
    // they are handed over, the next round sends C, and the one after that publishes.
    if (held_.empty()) {
      task_ = socket;
      connecting_ = false;
      break;
    }
    frames.swap(held_);
    heldBytes_ = 0;
  }
  if (cancelled) {
    socket->cancel(normalClose);
    return;
  }
  receiveNext(weak_from_this(), socket, session);
}

void DeepgramStream::receiveNext(std::weak_ptr<DeepgramStream> weak, std::weak_ptr<WebSocket> socket,
                                 uint64_t session) {
  auto strong = socket.lock();
  if (!strong) return;
  // The handler captures weak pointers, so a pending receive keeps neither the stream nor the
  // socket alive. Each message asks for the next one; an error ends the chain.
  strong->receive([weak, socket, session](WebSocket::Received received) {
    auto self = weak.lock();
    if (!self) return;
    if (!received.message) {
      self->receiveFailed(received.error, session);
      return;
    }
    if (received.message->kind == WebSocket::Kind::text) self->handle(received.message->data, session);
    receiveNext(weak, socket, session);
  });
}

void DeepgramStream::receiveFailed(const std::string& error, uint64_t session) {
  std::lock_guard lock(lock_);
  if (session != session_) return;
  // An error after our own close is expected and not recorded, and an earlier failure is kept over
  // a later one.
  if (!closed_ && !failure_) failure_ = std::make_exception_ptr(std::runtime_error(error));
  // No more words can come, so `finish` needn't wait out its full time.
  finalized_ = true;
}

void DeepgramStream::handle(const std::string& text, uint64_t session) {
  // With exceptions turned off, malformed JSON comes back as a discarded value and is ignored.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || type->get<std::string>() != "Results") return;
  const std::string transcript = text::trimmedSpacesAndTabs(transcriptOf(message));
  const bool isFinal = boolAt(message, "is_final");
  const bool fromFinalize = boolAt(message, "from_finalize");

  std::string current;
  {
    std::lock_guard lock(lock_);
    if (session != session_) return;
    // A final segment is appended and clears the interim text it replaces; an interim one
    // overwrites the last. Interim "hel", final "Hello." and interim "wor" together read "Hello.
    // wor". An empty final still clears the interim text.
    if (isFinal) {
      if (!transcript.empty()) finals_.push_back(transcript);
      interim_.clear();
    } else {
      interim_ = transcript;
    }
    if (fromFinalize) finalized_ = true;
    current = currentLocked();
  }
  if (onText) {
    // The text is a snapshot taken under the lock, and the callback runs on the main thread, where
    // the stream may be gone by then.
    mainLoop().post([weak = weak_from_this(), current = std::move(current)] {
      auto self = weak.lock();
      if (self && self->onText) self->onText(current);
    });
  }
}

std::string DeepgramStream::currentLocked() const {
  std::string out;
  for (const auto& segment : finals_) {
    if (!out.empty()) out += ' ';
    out += segment;
  }
  if (!interim_.empty()) {
    if (!out.empty()) out += ' ';
    out += interim_;
  }
  return out;
}

// Sends directly once the socket is published, and holds frames while connecting. A frame that
// would push the held bytes past the limit is dropped, as is anything sent after closing or a
// failed token. 1600 samples count as 3200 bytes.
void DeepgramStream::send(std::span<const float> samples) {
  if (samples.empty()) return;
  std::string frame = pcm(samples);
  std::shared_ptr<WebSocket> socket;
  {
    std::lock_guard lock(lock_);
    if (closed_) return;
    if (task_) {
      socket = task_;
    } else if (connecting_ && heldBytes_ + frame.size() <= heldLimit) {
      heldBytes_ += frame.size();
      held_.push_back(std::move(frame));
      return;
    } else {
      return;
    }
  }
  socket->send(WebSocket::Message{WebSocket::Kind::binary, std::move(frame)});
}

Task<std::string> DeepgramStream::finish() { return finishing(shared_from_this()); }

// Holds the stream strongly: the caller is waiting for this very stream's words, and the wait is
// bounded (at most three seconds).
Task<std::string> DeepgramStream::finishing(std::shared_ptr<DeepgramStream> self) {
  for (int i = 0; i < connectWaits; ++i) {
    {
      std::lock_guard lock(self->lock_);
      if (self->task_ || !self->connecting_) break;
    }
    co_await sleep(waitStep);
  }
  std::shared_ptr<WebSocket> socket;
  std::exception_ptr failure;
  {
    std::lock_guard lock(self->lock_);
    socket = self->task_;
    if (!socket) {
      // Giving up here also tells an `open` still under way to cancel its socket instead of
      // publishing it.
      self->closed_ = true;
      self->held_.clear();
      self->heldBytes_ = 0;
      failure = self->failure_;
    }
  }
  if (!socket) {
    if (failure) std::rethrow_exception(failure);
    throw VoiceError(std::string(unreachable));
  }

  // Messages leave in the order of the calls, so this request follows the audio already sent.
  socket->send(WebSocket::Message{WebSocket::Kind::text, std::string(finalizeMessage)});
  for (int sleeps = 0;; ++sleeps) {
    {
      std::lock_guard lock(self->lock_);
      if (self->finalized_) break;
    }
    // Tested after the flag, so the flag is looked at once more after the fortieth sleep.
    if (sleeps == finalizeWaits) break;
    co_await sleep(waitStep);
  }

  std::string text;
  {
    std::lock_guard lock(self->lock_);
    // Set before the socket is closed, so that the closing isn't recorded as a failure and later
    // samples are dropped.
    self->closed_ = true;
    text = self->currentLocked();
    failure = self->failure_;
  }
  socket->send(WebSocket::Message{WebSocket::Kind::text, std::string(closeStreamMessage)});
  const auto response = socket->response();
  socket->cancel(normalClose);

  // Words already heard win over a failure. Silence without a failure gives an empty string, and a
  // failure without words is reported by the handshake's status.
  if (!text.empty()) co_return text;
  if (!failure) co_return std::string();
  throw VoiceError(failureMessage(response));
}

// Drops the audio still held and closes the socket if one is published. During connecting there is
// none yet, and `open` sees `closed_` and stops by itself.
void DeepgramStream::cancel() {
  std::shared_ptr<WebSocket> socket;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    held_.clear();
    heldBytes_ = 0;
    socket = std::move(task_);
    task_ = nullptr;
  }
  if (socket) socket->cancel(normalClose);
}

}  // namespace qv

// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "QuorvaneService/ServiceSite.h"
#include "support/Percent.h"
#include "support/Text.h"

namespace qv::service {

namespace websocket = beast::websocket;

namespace {

// How long Finalize waits for the recognizer's last words: it has the audio still queued to decode
// (a few seconds at most) and the end of the utterance, whose second pass grows with its length.
constexpr auto finalWait = std::chrono::seconds(120);

struct Listening {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> interim;  // result messages to send
  std::string lastInterim;
  std::optional<std::string> final;
  std::optional<std::string> error;  // the recognizer's, which ended the recognition
  bool stopping = false;             // the service is stopping
};

// What the service's stop reaches: the recognition under way and whoever waits for its words.
struct Current {
  std::mutex mutex;
  bool stopping = false;
  std::shared_ptr<Listening> state;
  std::shared_ptr<SpeechRecognizer::Recognition> recognition;

  void stop() {
    std::shared_ptr<Listening> s;
    std::shared_ptr<SpeechRecognizer::Recognition> r;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      s = state;
      r = recognition;
    }
    if (r) r->cancel();
    if (s) {
      std::lock_guard lock(s->mutex);
      s->stopping = true;
      s->changed.notify_all();
    }
  }
};

// The connection with what was read past the upgrade request in front of it: a client may send
// its first frames in the same write as the request.
class Prefixed {
 public:
  using executor_type = Socket::executor_type;
  Prefixed(Socket& socket, beast::flat_buffer& prefix) : socket_(socket), prefix_(prefix) {}
  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (prefix_.size() == 0) return socket_.read_some(buffers, ec);
    ec = {};
    const size_t n = asio::buffer_copy(buffers, prefix_.data());
    prefix_.consume(n);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return socket_.write_some(buffers);
  }

 private:
  Socket& socket_;
  beast::flat_buffer& prefix_;
};

// Closing the WebSocket closes the connection under it.
void teardown(beast::role_type role, Prefixed& stream, beast::error_code& ec) {
  websocket::teardown(role, stream.socket(), ec);
}

std::string results(const std::string& transcript, bool isFinal, bool fromFinalize, double start,
                    double duration) {
  return dumped({{"type", "Results"},
                 {"channel_index", {0, 1}},
                 {"start", start},
                 {"duration", duration},
                 {"is_final", isFinal},
                 {"speech_final", isFinal},
                 {"from_finalize", fromFinalize},
                 {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 1.0}}}}}}});
}

void refuse(Socket& socket, int status, std::string_view message) {
  HttpServer::writeAnswer(socket, {status, errorBody(message)}, false);
}

// A close frame's reason has room for 123 bytes; a sentence longer than that is cut at a character.
std::string closeReason(std::string sentence) {
  if (sentence.size() <= 123) return sentence;
  size_t end = 123;
  while (end > 0 && (static_cast<unsigned char>(sentence[end]) & 0xC0) == 0x80) --end;
  return sentence.substr(0, end);
}

}  // namespace

void Service::Impl::serveStream(Socket& socket, beast::flat_buffer& buffer,
                                http::request<http::string_body> req) {
  const std::string target(req.target());
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
  if (path != "/v1/listen") return refuse(socket, 404, "This service has nothing at that address.");
  auto token = bearer(std::string(req[http::field::authorization]));
  if (!token ||
      !store->tokenAccount(ServiceStore::TokenKind::voice, secrets::tokenHash(*token), wallSeconds()))
    return refuse(socket, 401, "The voice token is missing, wrong or expired.");
  if (queryValue(query, "encoding") != "linear16" || queryValue(query, "sample_rate") != "16000" ||
      queryValue(query, "channels") != "1")
    return refuse(socket, 400, "The stream must be linear16 audio at 16000 Hz, one channel.");
  std::vector<std::string> words;
  for (size_t at = 0; (at = query.find("keyterm=", at)) != std::string::npos; at += 8) {
    if (at != 0 && query[at - 1] != '&') continue;
    size_t end = query.find('&', at);
    std::string raw = query.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    std::replace(raw.begin(), raw.end(), '+', ' ');
    const auto word = percent::decoded(raw);
    if (word && text::isValidUtf8(*word) && !word->empty() && words.size() < 50) words.push_back(*word);
  }
  auto recognizer = speech->recognizer(std::string("en-US"));
  if (!recognizer || !recognizer->isAvailable())
    return refuse(socket, 503, "Speech recognition is not available on this computer.");
  // The stream keeps its place until it ends: a client is told at once that it must wait, not
  // after it has spoken.
  std::unique_ptr<Recognitions::Place> place;
  try {
    place = recognitions->admit();
  } catch (const BadRequest& e) {
    return refuse(socket, e.status, e.what());
  }

  const auto current = std::make_shared<Current>();
  place->onStop([current] { current->stop(); });

  websocket::stream<Prefixed> ws(socket, buffer);
  ws.read_message_max(1u << 20);
  beast::error_code ec;
  ws.accept(req, ec);
  if (ec) return;

  SpeechRecognizer::Options options;
  options.partialResults = true;
  options.contextualStrings = words;
  options.requiresOnDevice = true;
  std::shared_ptr<Listening> state;
  std::shared_ptr<SpeechRecognizer::LiveRequest> request;
  std::shared_ptr<SpeechRecognizer::Recognition> recognition;
  double heard = 0, segmentStart = 0;  // seconds of audio
  auto begin = [&] {
    state = std::make_shared<Listening>();
    request = recognizer->liveRequest(options);
    recognition = recognizer->recognize(request, [state = state](const SpeechRecognizer::Report& report) {
      std::lock_guard lock(state->mutex);
      if (state->final || state->error) return;
      if (report.error) {
        state->error = *report.error;
      } else if (report.result && report.result->isFinal) {
        state->final = report.result->text;
      } else if (report.result && report.result->text != state->lastInterim) {
        state->lastInterim = report.result->text;
        state->interim.push_back(report.result->text);
      }
      state->changed.notify_all();
    });
    bool stopping;
    {
      std::lock_guard lock(current->mutex);
      current->state = state;
      current->recognition = recognition;
      stopping = current->stopping;
    }
    if (stopping) current->stop();
  };
  std::string carry;  // an odd byte left from a frame
  std::vector<float> block;
  // Ends the stream with the reason in its close frame: a client is never left with an empty final
  // in place of words it did not get.
  auto fail = [&](const std::string& sentence) {
    log("stream: " + sentence);
    ws.close(websocket::close_reason(websocket::close_code::internal_error, closeReason(sentence)), ec);
  };
  auto leave = [&] {
    ws.close(websocket::close_reason(websocket::close_code::going_away, Recognitions::stoppingSentence()), ec);
  };
  auto failure = [](const std::string& error) {
    return "Speech recognition failed on this computer (" + error + ").";
  };
  // Sends the interim results that came; false when the stream has ended.
  auto flushInterim = [&] {
    std::deque<std::string> pending;
    std::optional<std::string> error;
    bool stopping;
    if (!state) return true;
    {
      std::lock_guard lock(state->mutex);
      pending.swap(state->interim);
      error = state->error;
      stopping = state->stopping;
    }
    if (stopping) {
      leave();
      return false;
    }
    if (error) {
      fail(failure(*error));
      return false;
    }
    for (const auto& t : pending) {
      ws.text(true);
      ws.write(asio::buffer(results(text::trimmed(t), false, false, segmentStart, heard - segmentStart)), ec);
      if (ec) return false;
    }
    return true;
  };
  beast::flat_buffer frames;
  for (;;) {
    frames.clear();
    ws.read(frames, ec);
    if (ec) {
      // The service's stop ends reading; the client still hears why.
      bool stopping;
      {
        std::lock_guard lock(current->mutex);
        stopping = current->stopping;
      }
      if (stopping) {
        // The failed read ended the WebSocket's own side; the close frame goes out by hand.
        const std::string& why = Recognitions::stoppingSentence();
        const auto code = static_cast<uint16_t>(websocket::close_code::going_away);
        std::string frame = {'\x88', static_cast<char>(2 + why.size()), static_cast<char>(code >> 8),
                             static_cast<char>(code & 0xff)};
        boost::system::error_code ignored;
        asio::write(socket, asio::buffer(frame + why), ignored);
      }
      break;
    }
    const std::string data = beast::buffers_to_string(frames.data());
    if (!ws.got_text()) {
      std::string bytes = carry + data;
      carry = bytes.size() % 2 ? bytes.substr(bytes.size() - 1) : std::string();
      const size_t n = bytes.size() / 2;
      block.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(
            static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        block[i] = static_cast<float>(v) / 32767.0f;
      }
      if (n && !request) begin();
      // A client sending faster than speech waits here, and its socket fills: the audio queued
      // for the decoder stays bounded.
      if (n && !request->waitForRoom(Recognitions::aheadSeconds, finalWait)) {
        fail("Speech recognition took too long.");
        break;
      }
      if (n) request->append(block.data(), n);
      heard += static_cast<double>(n) / 16000.0;
      if (!flushInterim()) break;
      continue;
    }
    Json control = Json::parse(data, nullptr, false);
    const std::string type = control.is_object() && control.contains("type") && control["type"].is_string()
                                 ? control["type"].get<std::string>()
                                 : std::string();
    if (type == "Finalize") {
      std::string finalText;
      if (request) {
        request->endAudio();
        std::unique_lock lock(state->mutex);
        state->changed.wait_for(lock, finalWait,
                                [&] { return state->final || state->error || state->stopping; });
        const std::optional<std::string> final = state->final, error = state->error;
        const bool stopping = state->stopping;
        lock.unlock();
        recognition->cancel();
        request = nullptr;
        if (stopping) {
          leave();
          break;
        }
        if (!final) {
          fail(error ? failure(*error) : "Speech recognition took too long.");
          break;
        }
        finalText = *final;
      }
      ws.text(true);
      ws.write(
          asio::buffer(results(text::trimmed(finalText), true, true, segmentStart, heard - segmentStart)),
          ec);
      if (ec) break;
      segmentStart = heard;
    } else if (type == "CloseStream") {
      ws.text(true);
      ws.write(asio::buffer(dumped({{"type", "Metadata"}, {"duration", heard}, {"channels", 1}})), ec);
      ws.close(websocket::close_code::normal, ec);
      break;
    }
    // KeepAlive and anything else: nothing to do.
  }
  if (recognition) recognition->cancel();
}

}  // namespace qv::service

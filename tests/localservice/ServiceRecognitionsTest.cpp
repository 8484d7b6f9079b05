// The service's recognitions under pressure: a fixed number at once with a clear "busy" past them,
// with a recognizer the test plays.
// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "audio/Audio.h"
#include "localservice/LocalService.h"
#include "platform/fake/FakeSpeechRecognizer.h"
#include "recognizers/DeepgramStream.h"

namespace qv::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

const std::string busy = R"({"error":"Speech recognition is busy on this computer. Try again in a moment."})";


// A client of the stream with blocking calls, on a connection of its own.
struct StreamClient {
  // Over TCP, with the user's secret the service asks there.
  StreamClient(uint16_t port, const std::string& voiceToken, const std::string& secret) {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return;
    ws.set_option(websocket::stream_base::decorator([voiceToken, secret](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + voiceToken);
      req.set(std::string(usersockets::secretHeader), secret);
    }));
    ws.handshake(response, "127.0.0.1:" + std::to_string(port),
                 DeepgramStream::url("nova-3", "en", {}, "/v1/listen"), ec);
  }
  bool open() const { return !ec; }
  void send(std::span<const float> samples) {
    ws.binary(true);
    ws.write(net::buffer(DeepgramStream::pcm(samples)), ec);
  }
  void control(const std::string& type) {
    ws.text(true);
    ws.write(net::buffer(R"({"type":")" + type + R"("})"), ec);
  }
  // The next message; none once the connection has closed (`closeReason` then says how).
  std::optional<Json> next() {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }
  // Reads up to the answer to Finalize; none when the stream ended without one.
  std::optional<Json> finalizeAnswer() {
    while (auto message = next())
      if (message->is_object() && message->value("from_finalize", false)) return message;
    return std::nullopt;
  }
  websocket::close_reason closeReason() const { return ws.reason(); }

  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type response;
  beast::error_code ec;
};

// The request that opens a stream, as it goes over the wire.
std::string opening(uint16_t port, const std::string& voiceToken, const std::string& secret) {
  beast::http::request<beast::http::empty_body> req{
      beast::http::verb::get, DeepgramStream::url("nova-3", "en", {}, "/v1/listen"), 11};
  req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(std::string(usersockets::secretHeader), secret);
  req.set(beast::http::field::upgrade, "websocket");
  req.set(beast::http::field::connection, "upgrade");
  req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(beast::http::field::sec_websocket_version, "13");
  req.set(beast::http::field::authorization, "Bearer " + voiceToken);
  std::ostringstream out;
  out << req;
  return out.str();
}

// A client's binary frame (masked, as a client's must be).
std::string binaryFrame(const std::string& payload) {
  std::string frame = "\x82";
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  const std::string mask = "\x11\x22\x33\x44";
  frame += mask;
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// The service's answer to an opening of the stream, read as plain HTTP; `after` goes in the same
// write as the opening.
beast::http::response<beast::http::string_body> openingAnswer(uint16_t port, const std::string& voiceToken,
                                                              const std::string& secret,
                                                              const std::string& after = {}) {
  net::io_context io;
  tcp::socket socket(io);
  beast::http::response<beast::http::string_body> answer;
  beast::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return answer;
  net::write(socket, net::buffer(opening(port, voiceToken, secret) + after), ec);
  beast::flat_buffer buffer;
  if (!ec) beast::http::read(socket, buffer, answer, ec);
  return answer;
}

std::string transcriptOf(const Json& results) {
  return results["channel"]["alternatives"][0]["transcript"].get<std::string>();
}

std::string wavOf(const std::vector<float>& samples) {
  const auto bytes = Audio::wav(samples, 16000);
  return std::string(bytes.begin(), bytes.end());
}

class ServiceRecognitionsTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    options.speech = fake;
    options.decoders = 1;
    options.decoderWaitMs = 0;
    start();
    signIn();
    voiceToken = run((*client)->voiceToken());
  }
  std::unique_ptr<StreamClient> stream() {
    return std::make_unique<StreamClient>(service->port(), voiceToken, secret());
  }
  // A stream once the one before it has given its place back.
  std::unique_ptr<StreamClient> nextStream() {
    auto out = stream();
    EXPECT_TRUE(test::eventually([&] {
      if (!out->open()) out = stream();
      return out->open();
    }, 30));
    return out;
  }
  httplib::Result upload(const std::vector<float>& samples) {
    return raw().Post("/desktop-api/voice/transcribe", bearer(client->token()),
                      R"(--B)"
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                      "Content-Type: audio/wav\r\n\r\n" +
                          wavOf(samples) + "\r\n--B--\r\n",
                      "multipart/form-data; boundary=B");
  }
  // The recognition of the stream or upload that began last, once its audio has arrived.
  std::shared_ptr<FakeSpeechRecognizer::FakeRecognition> heard(size_t count = 1) {
    std::shared_ptr<FakeSpeechRecognizer::FakeRecognition> out;
    EXPECT_TRUE(test::eventually([&] {
      auto all = fake->recognitions();
      if (all.size() < count) return false;
      out = all[count - 1];
      return out->request && out->request->samples() > 0;
    }, 30));
    return out;
  }

  std::shared_ptr<FakeSpeechRecognizer> fake = std::make_shared<FakeSpeechRecognizer>();
  std::string voiceToken;
  const std::vector<float> tenth = std::vector<float>(1600, 0.1f);
};

TEST_F(ServiceRecognitionsTest, PastItsDecodersAStreamOrUploadIsToldTheRecognizerIsBusy) {
  auto first = stream();
  ASSERT_TRUE(first->open()) << first->ec.message();

  const auto second = openingAnswer(service->port(), voiceToken, secret());
  EXPECT_EQ(second.result_int(), 503);
  EXPECT_EQ(second.body(), busy);
  auto refused = upload(tenth);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, busy);
  EXPECT_EQ(fake->recognitions().size(), 0u) << "nothing was recognized for them";

  // The place comes back with the end of the first stream.
  first->control("CloseStream");
  while (first->next()) {
  }
  auto third = nextStream();
  ASSERT_TRUE(third->open());
  third->send(tenth);
  heard()->final("hello there");
  third->control("Finalize");
  auto answer = third->finalizeAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(transcriptOf(*answer), "hello there");
}

// Under load the recognizer's last words come late; the stream waits for them, and when there are
// none it says why instead of answering with an empty final.
TEST_F(ServiceRecognitionsTest, FinalizeWaitsForTheLastWordsOrSaysWhyThereAreNone) {
  using Recognition = FakeSpeechRecognizer::FakeRecognition;
  struct Case {
    std::string name;
    std::function<void(Recognition&)> answer;
    std::optional<std::string> transcript;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"late words", [](Recognition& r) { r.final("hello there"); }, "hello there", ""},
      {"a failure", [](Recognition& r) { r.error("the speech model could not be loaded"); }, std::nullopt,
       "Speech recognition failed on this computer (the speech model could not be loaded)."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto s = nextStream();
    ASSERT_TRUE(s->open());
    s->send(tenth);
    auto recognition = heard(i + 1);
    ASSERT_TRUE(recognition);
    recognition->partial("hello");
    s->control("Finalize");
    // Later than the client's own wait, as when the decoders are busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.answer(*recognition);
    const auto answer = s->finalizeAnswer();
    if (c.transcript) {
      ASSERT_TRUE(answer) << s->ec.message();
      EXPECT_EQ(transcriptOf(*answer), *c.transcript);
      s->control("CloseStream");
      while (s->next()) {
      }
    } else {
      EXPECT_FALSE(answer) << answer->dump();
      EXPECT_EQ(s->closeReason().code, websocket::close_code::internal_error);
      EXPECT_EQ(std::string(s->closeReason().reason.data(), s->closeReason().reason.size()), c.reason);
    }
  }
}

// A client may send its first audio in the same write as the opening request.
TEST_F(ServiceRecognitionsTest, AudioSentWithTheOpeningIsHeard) {
  const std::string pcm = DeepgramStream::pcm(tenth);
  std::future<unsigned> status = std::async(std::launch::async, [&] {
    return openingAnswer(service->port(), voiceToken, secret(), binaryFrame(pcm)).result_int();
  });
  auto recognition = heard();
  ASSERT_TRUE(recognition);
  EXPECT_TRUE(test::eventually([&] { return recognition->request->samples() == tenth.size(); }, 30))
      << recognition->request->samples();
  EXPECT_EQ(status.get(), 101u);
}

// A client sending faster than the recognizer decodes is held back (its socket fills) instead of
// the service queueing its audio without bound.
TEST_F(ServiceRecognitionsTest, AClientAheadOfTheRecognizerWaitsForIt) {
  fake->fallBehind(true);
  auto s = stream();
  ASSERT_TRUE(s->open());
  for (int i = 0; i < 10; ++i) s->send(tenth);
  ASSERT_TRUE(test::eventually([&] { return fake->recognitions().size() == 1; }, 30));
  auto recognition = fake->recognitions()[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recognition->request->samples(), 0u) << "audio was queued while the recognizer was behind";

  fake->fallBehind(false);
  EXPECT_TRUE(test::eventually([&] { return recognition->request->samples() == 10 * tenth.size(); }, 30));
  s->control("Finalize");
  recognition->final("all of it");
  const auto answer = s->finalizeAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(transcriptOf(*answer), "all of it");
}

// Stopping the service (TERM) cancels the recognitions under way and tells their clients why,
// rather than waiting for words that would come minutes later.
TEST_F(ServiceRecognitionsTest, StoppingCancelsRecognitionsUnderWayAndTellsTheirClients) {
  for (const bool finalizing : {true, false}) {
    SCOPED_TRACE(finalizing ? "a stream waiting for its last words" : "a stream between two frames");
    start();
    signIn();
    voiceToken = run((*client)->voiceToken());
    const size_t before = fake->recognitions().size();
    auto s = stream();
    ASSERT_TRUE(s->open());
    s->send(tenth);
    auto recognition = heard(before + 1);
    ASSERT_TRUE(recognition);
    if (finalizing) {
      s->control("Finalize");
      ASSERT_TRUE(test::eventually([&] { return recognition->request->ended(); }, 30));
    }
    service->stop();
    EXPECT_TRUE(recognition->cancelled());
    EXPECT_FALSE(s->finalizeAnswer());
    EXPECT_EQ(s->closeReason().code, websocket::close_code::going_away);
    EXPECT_EQ(std::string(s->closeReason().reason.data(), s->closeReason().reason.size()),
              "The service is stopping.");
  }
  {
    SCOPED_TRACE("an upload being transcribed");
    start();
    signIn();
    const size_t before = fake->recognitions().size();
    std::future<httplib::Result> answer = std::async(std::launch::async, [&] { return upload(tenth); });
    auto recognition = heard(before + 1);
    ASSERT_TRUE(recognition);
    ASSERT_TRUE(test::eventually([&] { return recognition->request->ended(); }, 30));
    service->stop();
    EXPECT_TRUE(recognition->cancelled());
    const auto result = answer.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 503);
    EXPECT_EQ(result->body, R"({"error":"The service is stopping."})");
  }
}

}  // namespace
}  // namespace qv::test

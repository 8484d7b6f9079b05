// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/BeastWebSocket.h"
#include "support/WebSocketTestServer.h"

namespace qv {
namespace {

using test::TestCertificate;
using test::WebSocketTestServer;
using Kind = WebSocket::Kind;

// Waits (in real time, generously) for the next thing the socket receives.
WebSocket::Received receiveOne(WebSocket& socket) {
  // The callback shares ownership of the promise because it may still run after the wait has given
  // up and this function has returned.
  auto promise = std::make_shared<std::promise<WebSocket::Received>>();
  auto future = promise->get_future();
  socket.receive([promise](WebSocket::Received r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return WebSocket::Received{std::nullopt, "test: nothing received in time"};
  return future.get();
}

// Lowest byte first, so each frame carries its own number: 299 is 0x012B and gives 2B 01 00 00.
std::string bytesOf(int i) {
  std::string s(4, '\0');
  for (int b = 0; b < 4; ++b) s[b] = static_cast<char>((i >> (8 * b)) & 0xFF);
  return s;
}

TEST(WebSocketOverBeast, TalksBothWaysOnLoopbackKeepingTheOrderOfSendsAndClosesAfterThem) {
  constexpr int frames = 300;
  std::promise<std::string> seenTarget, seenAuthorization;
  std::promise<std::vector<WebSocket::Message>> seenMessages;
  std::promise<std::optional<int>> seenClose;
  // The handler runs beside the test body and passes what it saw through the promises. An ASSERT
  // inside it leaves only the handler, not the test.
  WebSocketTestServer server([&](WebSocketTestServer::Connection& c) {
    seenTarget.set_value(c.target());
    seenAuthorization.set_value(c.header("authorization"));
    ASSERT_TRUE(c.accept());
    c.write({Kind::text, "hello"});
    c.write({Kind::binary, std::string("\x00\x01\x02", 3)});
    std::vector<WebSocket::Message> got;
    // Expects 301 messages: the early text one and 300 binary frames. If the connection ends
    // sooner the loop stops, and the size check in the test body reports it.
    while (got.size() < frames + 1) {
      auto m = c.read();
      if (!m) break;
      got.push_back(*m);
    }
    // Must be handed over before the next read: the test body waits for these messages before it
    // sends the last one, so setting them later would leave both sides waiting.
    seenMessages.set_value(got);
    auto last = c.read();
    EXPECT_TRUE(last && last->data == "sent just before closing");
    // The read after the last message must find the end of the connection. A message here would
    // mean that the send made after cancel got through.
    auto end = c.read();
    EXPECT_FALSE(end.has_value());
    seenClose.set_value(c.closeCode());
  });

  BeastWebSocketClient client;
  auto socket = client.socket(
      {server.url("/v1/listen?model=nova-3&language=en"), {{"Authorization", "Bearer secret-token"}}, 10});
  // Sent before the connection opens: must wait, then go first.
  socket->send({Kind::text, "first"});
  socket->start();
  // Another thread stands for the capture thread.
  std::thread capture([&] {
    for (int i = 0; i < frames; ++i) socket->send({Kind::binary, bytesOf(i)});
  });
  // All frames have been handed to the socket before the first receive is asked for.
  capture.join();

  auto one = receiveOne(*socket);
  ASSERT_TRUE(one.message) << one.error;
  EXPECT_EQ(one.message->kind, Kind::text);
  EXPECT_EQ(one.message->data, "hello");
  auto two = receiveOne(*socket);
  ASSERT_TRUE(two.message) << two.error;
  EXPECT_EQ(two.message->kind, Kind::binary);
  EXPECT_EQ(two.message->data, std::string("\x00\x01\x02", 3));

  EXPECT_EQ(seenTarget.get_future().get(), "/v1/listen?model=nova-3&language=en");
  EXPECT_EQ(seenAuthorization.get_future().get(), "Bearer secret-token");
  auto messages = seenMessages.get_future().get();
  ASSERT_EQ(messages.size(), frames + 1u);
  EXPECT_EQ(messages[0].kind, Kind::text);
  EXPECT_EQ(messages[0].data, "first");
  for (int i = 0; i < frames; ++i) {
    // Index 0 holds the text message sent before the start, so frame i is found at i + 1.
    EXPECT_EQ(messages[i + 1].kind, Kind::binary);
    ASSERT_EQ(messages[i + 1].data, bytesOf(i)) << "frame " << i << " out of order";
  }

  ASSERT_TRUE(socket->response());
  // 101 is the HTTP status for switching protocols, which accepts a WebSocket upgrade.
  EXPECT_EQ(socket->response()->status, 101);

  // A receive waiting when the socket is cancelled ends with an error.
  auto pending = std::make_shared<std::promise<WebSocket::Received>>();
  // The server writes nothing more, so only the cancel can complete this receive.
  socket->receive([pending](WebSocket::Received r) { pending->set_value(std::move(r)); });
  socket->send({Kind::text, "sent just before closing"});
  socket->cancel(1000);
  socket->send({Kind::text, "sent after closing: dropped"});
  auto ended = pending->get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(ended.get().message);
  EXPECT_EQ(seenClose.get_future().get(), 1000);
}

TEST(WebSocketOverBeast, RefusedHandshakeGivesItsStatusAndHeaders) {
  for (int status : {401, 402, 429}) {
    SCOPED_TRACE(status);
    WebSocketTestServer server([status](WebSocketTestServer::Connection& c) {
      c.refuse(status, {{"dg-error", "refused for the test"}}, "{\"err_code\":\"REFUSED\"}");
    });
    BeastWebSocketClient client;
    auto socket = client.socket({server.url("/v1/listen"), {}, 10});
    socket->start();
    auto received = receiveOne(*socket);
    EXPECT_FALSE(received.message);
    EXPECT_FALSE(received.error.empty());
    auto response = socket->response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, status);
    // The server wrote the name as dg-error; finding it in another case shows that the lookup
    // ignores case, as HTTP requires.
    EXPECT_EQ(response->header("DG-Error"), "refused for the test");
    // Later receives fail at once too.
    EXPECT_FALSE(receiveOne(*socket).message);
  }
}

// One combination of certificate, trust and URL host, with the expected outcome in `connects`.
struct TlsCase {
  const char* name;
  const char* certifiedName;  // what the server's certificate is issued for
  bool trusted;               // whether the client trusts that certificate
  const char* host;           // the host in the URL
  bool connects;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class WebSocketOverBeastTls : public testing::TestWithParam<TlsCase> {};

TEST_P(WebSocketOverBeastTls, VerifiesTheChainAndTheName) {
  const TlsCase& c = GetParam();
  auto certificate = TestCertificate::make(c.certifiedName);
  // Atomic because the server's handler sets it while the test body reads it.
  std::atomic<bool> upgraded{false};
  WebSocketTestServer server(
      [&](WebSocketTestServer::Connection& connection) {
        if (!connection.accept()) return;
        upgraded = true;
        connection.write({Kind::text, "over tls"});
        // Holds the connection open until the client closes it, which makes read come back empty.
        while (connection.read()) {
        }
      },
      certificate);
  BeastWebSocketClient::Options options;
  // The server's own certificate serves as the trust root, so a trusted case can still fail, but
  // on the name alone.
  if (c.trusted) options.extraTrustPem = certificate.certificatePem;
  BeastWebSocketClient client(options);
  auto socket = client.socket({server.url("/", c.host), {}, 10});
  socket->start();
  auto received = receiveOne(*socket);
  if (c.connects) {
    ASSERT_TRUE(received.message) << received.error;
    EXPECT_EQ(received.message->data, "over tls");
    socket->cancel(1000);
  } else {
    EXPECT_FALSE(received.message);
    // The same OpenSSL wording is expected for an untrusted chain and for a wrong name.
    EXPECT_NE(received.error.find("certificate verify failed"), std::string::npos) << received.error;
    EXPECT_FALSE(upgraded);
    EXPECT_FALSE(socket->response()) << "no HTTP answer may be read over an unverified connection";
  }
}

// Each failing row differs from the passing one in a single respect: the trust, the certified name
// or the URL's host. The lambda turns `name` into the test's suffix, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    WebSocketOverBeastTls, WebSocketOverBeastTls,
    testing::Values(TlsCase{"TrustedAndRightName", "localhost", true, "localhost", true},
                    TlsCase{"SelfSignedNotTrusted", "localhost", false, "localhost", false},
                    TlsCase{"TrustedButWrongName", "voice.example.test", true, "localhost", false},
                    TlsCase{"TrustedButAddressNotInCertificate", "localhost", true, "127.0.0.1", false}),
    [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

TEST(WebSocketOverBeast, FailsWithoutAnAnswerWhenNothingCanBeReached) {
  // A port that was free a moment ago: nothing listens there.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. It is read back before the close, after which a
  // connection to it finds no listener.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();

  BeastWebSocketClient client;
  // In turn: a port with no listener, plain ws to a host that is not loopback, a scheme that is
  // not WebSocket, and a URL with an empty host. Each must give an error and no HTTP response.
  for (std::string url :
       {"ws://127.0.0.1:" + std::to_string(port) + "/", std::string("ws://example.com/v1/listen"),
        std::string("https://example.com/"), std::string("ws:///nohost")}) {
    SCOPED_TRACE(url);
    auto socket = client.socket({url, {}, 10});
    socket->start();
    auto received = receiveOne(*socket);
    EXPECT_FALSE(received.message);
    EXPECT_FALSE(received.error.empty());
    EXPECT_FALSE(socket->response());
  }
}

TEST(WebSocketOverBeast, GivesUpWhenTheHandshakeIsNotAnsweredInTime) {
  std::promise<void> release;
  // A shared future can be copied into the handler's lambda, which a plain future cannot.
  auto released = release.get_future().share();
  // Accepts the TCP connection and reads the request, then says nothing.
  WebSocketTestServer server([released](WebSocketTestServer::Connection&) { released.wait(); });
  BeastWebSocketClient client;
  // The last field is the time allowed in seconds, 0.2 here against 10 in the other tests, so the
  // wait ends quickly.
  auto socket = client.socket({server.url("/"), {}, 0.2});
  socket->start();
  auto received = receiveOne(*socket);
  // Lets the handler return; until then it sits waiting on the connection.
  release.set_value();
  EXPECT_FALSE(received.message);
  EXPECT_EQ(received.error, "timed out");
  EXPECT_FALSE(socket->response());
}

TEST(WebSocketOverBeast, CancelBeforeOpeningNeverConnects) {
  WebSocketTestServer server([](WebSocketTestServer::Connection& c) { c.accept(); });
  BeastWebSocketClient client;
  auto socket = client.socket({server.url("/"), {}, 10});
  // The cancel comes before the start on purpose: the later start must not open a connection, and
  // a receive must still end with an error.
  socket->cancel(1000);
  socket->start();
  EXPECT_FALSE(receiveOne(*socket).message);
  EXPECT_EQ(server.connections(), 0);
}

// For a row that is not valid only the refusal is compared; its other fields are ignored.
struct UrlCase {
  std::string url;
  bool valid;
  bool secure;
  std::string host, port, target;
};

TEST(WebSocketOverBeast, ParsesUrls) {
  const std::vector<UrlCase> cases = {
      {"wss://api.example.com/v1/listen?model=a&b=c", true, true, "api.example.com", "443",
       "/v1/listen?model=a&b=c"},
      {"ws://127.0.0.1:8080/x", true, false, "127.0.0.1", "8080", "/x"},
      {"WS://[::1]:9000?q=1", true, false, "::1", "9000", "/?q=1"},
      {"wss://host.example", true, true, "host.example", "443", "/"},
      {"wss://host.example:99999999/", false, true, "", "", ""},
      {"http://host.example/", false, false, "", "", ""},
      {"wss://user@host.example/", false, true, "", "", ""},
      {"wss://[::1/", false, true, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    BeastWebSocketClient::Url url;
    ASSERT_EQ(BeastWebSocketClient::parseUrl(c.url, url), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(url.secure, c.secure);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
  }
  // Any of the 127.x.x.x addresses listed counts as loopback, while localhost.evil shows that a
  // name merely beginning with localhost does not. The first element spells out std::pair to fix
  // the list's type.
  for (auto [host, loopback] : {std::pair{"localhost", true},
                                {"127.0.0.1", true},
                                {"127.8.9.1", true},
                                {"::1", true},
                                {"10.0.0.1", false},
                                {"example.com", false},
                                {"localhost.evil", false}}) {
    EXPECT_EQ(BeastWebSocketClient::isLoopback(host), loopback) << host;
  }
}

}  // namespace
}  // namespace qv

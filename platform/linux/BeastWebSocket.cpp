// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "platform/linux/BeastWebSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/linux/UserSockets.h"
#include "support/Log.h"

namespace qv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
// TCP, or the Unix socket of a "ws+unix" address.
using Lowest = beast::basic_stream<net::generic::stream_protocol>;

struct BeastWebSocketClient::Tls {
  ssl::context context{ssl::context::tls_client};
};

namespace {

// The one thread every connection of the process runs on. Made on first use and kept for the life
// of the process, so no connection can outlive the loop that serves it. It is stopped when the
// process exits, before OpenSSL tears itself down: a connection ending on this thread meanwhile
// would free TLS state under OpenSSL's feet.
class NetworkThread {
 public:
  static net::io_context& context() { return instance().io_; }

 private:
  static NetworkThread& instance() {
    static NetworkThread* thread = [] {
      auto* made = new NetworkThread();
      // Registered after OpenSSL's own exit handler (the TLS context of the first client set
      // OpenSSL up), so it runs before it.
      std::atexit([] { instance().stop(); });
      return made;
    }();
    return *thread;
  }

  NetworkThread() : guard_(net::make_work_guard(io_)) {
    thread_ = std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          errorLog(std::string("websocket thread: ") + e.what());
        }
      }
    });
  }

  void stop() {
    io_.stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

// How long the closing handshake may take before the connection is simply dropped.
constexpr auto closeTimeout = std::chrono::seconds(5);

std::string describe(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return "the server closed the connection";
  return ec.message();
}

template <bool Secure>
class BeastSocket final : public WebSocket, public std::enable_shared_from_this<BeastSocket<Secure>> {
  using Stream =
      std::conditional_t<Secure, websocket::stream<beast::ssl_stream<Lowest>>, websocket::stream<Lowest>>;

 public:
  BeastSocket(WebSocketRequest request, BeastWebSocketClient::Url url,
              std::shared_ptr<BeastWebSocketClient::Tls> tls, std::string problem)
      : io_(NetworkThread::context()),
        request_(std::move(request)),
        url_(std::move(url)),
        tls_(std::move(tls)),
        problem_(std::move(problem)),
        resolver_(io_),
        deadline_(io_) {
    if constexpr (Secure) {
      stream_.emplace(io_, tls_->context);
    } else {
      stream_.emplace(io_);
    }
  }

  void start() override {
    net::post(io_, [self = this->shared_from_this()] { self->doStart(); });
  }

  void send(Message message) override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      outbox_.push_back(std::move(message));
      // One wake-up of the network thread drains everything queued until it runs.
      if (pumpPosted_) return;
      pumpPosted_ = true;
    }
    net::post(io_, [self = this->shared_from_this()] {
      {
        std::lock_guard lock(self->mutex_);
        self->pumpPosted_ = false;
      }
      self->pump();
    });
  }

  void receive(ReceiveHandler handler) override {
    net::post(io_, [self = this->shared_from_this(), handler = std::move(handler)]() mutable {
      self->doReceive(std::move(handler));
    });
  }

  void cancel(int closeCode) override {
    {
      // What was queued before still goes out ahead of the close frame; nothing after it does.
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    net::post(io_, [self = this->shared_from_this(), closeCode] { self->doCancel(closeCode); });
  }

  std::optional<Response> response() const override {
    std::lock_guard lock(mutex_);
    return response_;
  }

 private:
  enum class State { idle, connecting, open, closing, ended };

  // Everything below runs on the network thread.

  void doStart() {
    if (state_ != State::idle) return;
    if (!problem_.empty()) {
      fail(problem_);
      return;
    }
    state_ = State::connecting;
    auto self = this->shared_from_this();
    deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(request_.timeout)));
    deadline_.async_wait([self](beast::error_code ec) {
      if (!ec && self->state_ == State::connecting) self->fail("timed out");
    });
    if (!url_.unixSocket.empty()) {
      const net::generic::stream_protocol::endpoint endpoint(
          net::local::stream_protocol::endpoint(url_.unixSocket));
      beast::get_lowest_layer(*stream_).async_connect(endpoint,
                                                      [self](beast::error_code ec) { self->onConnect(ec); });
      return;
    }
    resolver_.async_resolve(
        url_.host, url_.port,
        [self](beast::error_code ec, tcp::resolver::results_type results) { self->onResolve(ec, results); });
  }

  void onResolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (state_ != State::connecting) return;
    if (ec) return fail(describe(ec));
    std::vector<net::generic::stream_protocol::endpoint> endpoints;
    for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
    beast::get_lowest_layer(*stream_).async_connect(
        endpoints,
        [self = this->shared_from_this()](beast::error_code ec, const auto&) { self->onConnect(ec); });
  }

  void onConnect(beast::error_code ec) {
    if (state_ != State::connecting) return;
    if (ec) return fail(describe(ec));
    const int fd = beast::get_lowest_layer(*stream_).socket().native_handle();
    // A server on this computer must be this user's: another user may hold the port or have left
    // a socket, and the audio and the token must not reach them.
    if ((!Secure && BeastWebSocketClient::isLoopback(url_.host)) || !url_.unixSocket.empty()) {
      if (!usersockets::peerIsMe(fd)) {
        warningLog("the server at " + request_.url.substr(0, request_.url.find('?')) +
                   " belongs to another user of this computer: nothing was sent");
        return fail("the server there belongs to another user of this computer");
      }
    }
    if (url_.unixSocket.empty()) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if constexpr (Secure) {
      auto& tls = stream_->next_layer();
      beast::error_code notAnAddress;
      net::ip::make_address(url_.host, notAnAddress);
      // SNI carries names only; the certificate check below covers both names and addresses.
      if (notAnAddress && !SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str()))
        return fail("could not set the TLS server name");
      tls.set_verify_mode(ssl::verify_peer);
      // Peer verification alone accepts any trusted certificate, whatever name it was issued for.
      tls.set_verify_callback(ssl::host_name_verification(url_.host));
      tls.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
        if (self->state_ != State::connecting) return;
        if (ec) return self->fail(describe(ec));
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  std::string secretFor() const {
    if (Secure || !url_.unixSocket.empty() || !BeastWebSocketClient::isLoopback(url_.host)) return {};
    return usersockets::readSecret(usersockets::serviceSecretFile());
  }

  void upgrade() {
    stream_->set_option(websocket::stream_base::decorator(
        [headers = request_.headers, secret = secretFor()](websocket::request_type& req) {
          req.set(http::field::user_agent, "quorvane-voice");
          for (const auto& [name, value] : headers) req.set(name, value);
          // The local service asks TCP clients for its user's secret (the server was checked above).
          if (!secret.empty()) req.set(std::string(usersockets::secretHeader), secret);
        }));
    stream_->read_message_max(BeastWebSocketClient::maxMessage);
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    const bool defaultPort = url_.port == (Secure ? "443" : "80");
    if (!defaultPort) host += ":" + url_.port;
    // Zero marks "no answer read yet": the handshake fills it in only when the server answered.
    handshakeResponse_.result(0);
    // The asynchronous handshake fills the response also when the server refuses the upgrade, which
    // is how a refusal's status (401, 402, 429) and headers reach the caller.
    stream_->async_handshake(
        handshakeResponse_, host, url_.target,
        [self = this->shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
  }

  void onHandshake(beast::error_code ec) {
    if (handshakeResponse_.result_int() != 0) {
      Response response;
      response.status = static_cast<int>(handshakeResponse_.result_int());
      for (const auto& field : handshakeResponse_)
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      std::lock_guard lock(mutex_);
      response_ = std::move(response);
    }
    if (state_ != State::connecting) return;
    if (ec) return fail(describe(ec));
    state_ = State::open;
    deadline_.cancel();
    websocket::stream_base::timeout timeouts{closeTimeout, websocket::stream_base::none(), false};
    stream_->set_option(timeouts);
    pump();
    if (handler_ && !reading_) read();
  }

  void doReceive(ReceiveHandler handler) {
    if (state_ == State::ended || state_ == State::closing) {
      handler(Received{std::nullopt, error_.empty() ? "cancelled" : error_});
      return;
    }
    if (handler_) {
      handler(Received{std::nullopt, "a receive is already waiting"});
      return;
    }
    handler_ = std::move(handler);
    if (state_ == State::open && !reading_) read();
  }

  void read() {
    reading_ = true;
    stream_->async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      if (ec) return self->fail(describe(ec));
      Message message{self->stream_->got_text() ? Kind::text : Kind::binary,
                      beast::buffers_to_string(self->buffer_.data())};
      self->buffer_.consume(self->buffer_.size());
      auto handler = std::exchange(self->handler_, nullptr);
      if (handler) handler(Received{std::move(message), {}});
    });
  }

  void pump() {
    if ((state_ != State::open && state_ != State::closing) || writing_) return;
    {
      std::unique_lock lock(mutex_);
      if (outbox_.empty()) {
        lock.unlock();
        if (state_ == State::closing) close();
        return;
      }
      current_ = std::move(outbox_.front());
      outbox_.pop_front();
    }
    writing_ = true;
    stream_->text(current_.kind == Kind::text);
    stream_->async_write(net::buffer(current_.data),
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                           self->writing_ = false;
                           if (ec) return self->fail(describe(ec));
                           self->pump();
                         });
  }

  void doCancel(int closeCode) {
    switch (state_) {
      case State::idle:
      case State::connecting:
        fail("cancelled");
        break;
      case State::open:
        state_ = State::closing;
        closeCode_ = closeCode;
        if (auto handler = std::exchange(handler_, nullptr)) handler(Received{std::nullopt, "cancelled"});
        // Beast allows one write at a time: the close frame follows the messages still queued.
        pump();
        break;
      case State::closing:
      case State::ended:
        break;
    }
  }

  void close() {
    if (closeStarted_) return;
    closeStarted_ = true;
    websocket::close_reason reason(static_cast<websocket::close_code>(closeCode_));
    stream_->async_close(reason, [self = this->shared_from_this()](beast::error_code ec) {
      self->fail(ec ? describe(ec) : "closed");
    });
  }

  // Ends the connection for good and tells a waiting receiver why.
  void fail(const std::string& reason) {
    if (state_ == State::ended) return;
    state_ = State::ended;
    error_ = reason;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      outbox_.clear();
    }
    deadline_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
    if (auto handler = std::exchange(handler_, nullptr)) handler(Received{std::nullopt, error_});
  }

  net::io_context& io_;
  const WebSocketRequest request_;
  const BeastWebSocketClient::Url url_;
  const std::shared_ptr<BeastWebSocketClient::Tls> tls_;
  const std::string problem_;

  // Shared with the callers' threads.
  mutable std::mutex mutex_;
  std::deque<Message> outbox_;
  bool pumpPosted_ = false;
  bool stopped_ = false;
  std::optional<Response> response_;

  // The network thread's own.
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  std::optional<Stream> stream_;
  websocket::response_type handshakeResponse_;
  beast::flat_buffer buffer_;
  State state_ = State::idle;
  std::string error_;
  ReceiveHandler handler_;
  bool reading_ = false;
  bool writing_ = false;
  Message current_;
  int closeCode_ = 1000;
  bool closeStarted_ = false;
};

bool startsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

BeastWebSocketClient::BeastWebSocketClient() : BeastWebSocketClient(Options{}) {}

BeastWebSocketClient::BeastWebSocketClient(Options options)
    : options_(std::move(options)), tls_(std::make_shared<Tls>()) {
  auto& context = tls_->context;
  // OpenSSL trusts nothing and checks nothing until told to.
  context.set_default_verify_paths();
  context.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (!options_.extraTrustPem.empty()) context.add_certificate_authority(net::buffer(options_.extraTrustPem));
}

BeastWebSocketClient::~BeastWebSocketClient() = default;

bool BeastWebSocketClient::parseUrl(const std::string& given, Url& out) {
  std::string url = given;
  out.unixSocket.clear();
  if (auto viaSocket = usersockets::splitUnixUrl(given); viaSocket && viaSocket->url.starts_with("ws:")) {
    url = viaSocket->url;
    out.unixSocket = viaSocket->socket.string();
  }
  size_t rest;
  if (startsWithNoCase(url, "wss://")) {
    out.secure = true;
    rest = 6;
  } else if (startsWithNoCase(url, "ws://")) {
    out.secure = false;
    rest = 5;
  } else {
    return false;
  }
  const size_t end = url.find_first_of("/?#", rest);
  std::string authority = url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return false;
  if (port.empty()) port = out.secure ? "443" : "80";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  out.port = port;
  out.target = end == std::string::npos ? "/" : url.substr(end);
  if (const size_t hash = out.target.find('#'); hash != std::string::npos) out.target.erase(hash);
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return true;
}

bool BeastWebSocketClient::isLoopback(const std::string& host) {
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

std::shared_ptr<WebSocket> BeastWebSocketClient::socket(WebSocketRequest request) {
  Url url;
  std::string problem;
  if (!parseUrl(request.url, url)) {
    problem = "not a WebSocket URL";
  } else if (!url.secure && !isLoopback(url.host)) {
    // Audio and tokens never travel unencrypted beyond this computer.
    problem = "plain ws is allowed only to this computer";
  }
  if (url.secure && problem.empty())
    return std::make_shared<BeastSocket<true>>(std::move(request), std::move(url), tls_, std::string());
  return std::make_shared<BeastSocket<false>>(std::move(request), std::move(url), tls_, std::move(problem));
}

}  // namespace qv

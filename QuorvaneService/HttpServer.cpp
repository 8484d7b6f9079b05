// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "QuorvaneService/HttpServer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/Text.h"

namespace qv::service {

namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string errorBody(std::string_view message) { return dumped(Json{{"error", message}}); }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> bearer(std::string_view authorization) {
  if (authorization.size() <= 7 || lowerAscii(authorization.substr(0, 7)) != "bearer ") return std::nullopt;
  std::string token = text::trimmedSpacesAndTabs(authorization.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

std::string queryValue(std::string_view query, std::string_view name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    at = end + 1;
  }
  return {};
}

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(Options options, Site& site) : options(std::move(options)), site(site) {}

  const Options options;
  Site& site;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  uint16_t boundPort = 0;

  std::mutex mutex;
  std::condition_variable allEnded;
  std::set<int> openSockets;
  int active = 0;
  bool stopping = false;

  std::string tooLarge() const {
    return errorBody("The upload is too large (over " + std::to_string(options.maxBody >> 20) + " MiB).");
  }

  void listen() {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(options.address, ec), options.port);
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      throw ListenError("Cannot listen on " + options.address + " port " + std::to_string(options.port) +
                        ": " + ec.message());
    boundPort = acceptor.local_endpoint(ec).port();
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      Socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      if (ec) {
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors, say
        continue;
      }
      // Streamed answers go out in small pieces that must not wait for one another.
      socket.set_option(tcp::no_delay(true), ec);
      const int fd = socket.native_handle();
      bool tooMany = false;
      {
        std::lock_guard lock(mutex);
        tooMany = active >= options.maxConnections;
        if (!tooMany) {
          ++active;
          openSockets.insert(fd);
        }
      }
      if (tooMany) {
        writeAnswer(socket, {503, errorBody("The service is busy. Try again in a moment.")}, false);
        continue;
      }
      std::thread([self = shared_from_this(), s = std::move(socket), fd]() mutable {
        self->serve(s);
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        std::lock_guard lock(self->mutex);
        self->openSockets.erase(fd);
        s.close(ignored);
        if (--self->active == 0) self->allEnded.notify_all();
      }).detach();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      // Wakes the blocked accept and every blocked read.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptThread.joinable()) acceptThread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::unique_lock lock(mutex);
    allEnded.wait(lock, [&] { return active == 0; });
  }

  // After refusing a body before reading it, lets the client see the answer: its remaining bytes
  // are read and dropped for a moment, never kept.
  static void drainBriefly(Socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    timeval wait{0, 200 * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char scrap[65536];
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until && ::recv(socket.native_handle(), scrap, sizeof scrap, 0) > 0) {
    }
  }

  void serve(Socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(options.maxBody);
      beast::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) {  // the announced length alone is over the limit
        writeAnswer(socket, {413, tooLarge()}, false);
        drainBriefly(socket);
        return;
      }
      if (ec) return;
      if (websocket::is_upgrade(parser.get())) {
        site.upgrade(socket, buffer, parser.release());
        return;
      }
      if (auto length = parser.content_length(); length && *length > options.maxBody) {
        writeAnswer(socket, {413, tooLarge()}, false);
        drainBriefly(socket);
        return;
      }
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        writeAnswer(socket, {413, tooLarge()}, false);
        drainBriefly(socket);
        return;
      }
      if (ec) return;
      auto req = parser.release();
      Request r;
      r.method = req.method();
      const std::string target(req.target());
      const size_t q = target.find('?');
      r.path = target.substr(0, q);
      r.query = q == std::string::npos ? "" : target.substr(q + 1);
      r.contentType = std::string(req[http::field::content_type]);
      r.authorization = std::string(req[http::field::authorization]);
      r.body = std::move(req.body());
      const bool keepAlive = req.keep_alive();
      if (site.respond(socket, r, keepAlive) || !keepAlive) return;
    }
  }
};

HttpServer::HttpServer(Options options, Site& site)
    : state_(std::make_shared<State>(std::move(options), site)) {
  state_->listen();
}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return state_->boundPort; }

void HttpServer::stop() { state_->stop(); }

void HttpServer::writeAnswer(Socket& socket, const Answer& answer, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keepAlive);
  res.body() = answer.body;
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, res, ec);
}

}  // namespace qv::service

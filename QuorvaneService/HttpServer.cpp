// Boost.Asio orders its handlers with atomic fences, which ThreadSanitizer cannot follow (g++
// warns about each); the locks Asio takes as well are what the sanitizer checks the code against.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "QuorvaneService/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "QuorvaneService/ServiceStore.h"
#include "platform/linux/UserSockets.h"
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

std::string Peer::key() const {
  return overTcp ? "tcp " + address : "unix " + std::to_string(uid) + " " + std::to_string(pid);
}

namespace {

using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

// Whether a client is already served at `socket`.
bool answering(const std::filesystem::path& socket) {
  asio::io_context io;
  asio::local::stream_protocol::socket probe(io);
  boost::system::error_code ec;
  probe.connect(asio::local::stream_protocol::endpoint(socket.string()), ec);
  return !ec;
}

}  // namespace

// When the server stops, how long answers already under way have to be written.
constexpr auto answersWithin = std::chrono::seconds(1);

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(Options options, Site& site) : options(std::move(options)), site(site) {}

  const Options options;
  Site& site;
  asio::io_context io;
  Acceptor unixAcceptor{io};
  Acceptor tcpAcceptor{io};
  std::vector<std::thread> acceptThreads;
  uint16_t boundPort = 0;
  bool socketMade = false;

  // One open connection: whose it is, and when it is broken off unless it gets further.
  struct Open {
    bool overTcp = false;
    std::string client;   // its share's key
    bool proven = false;  // over TCP: it showed the secret
    Clock::time_point since;
    std::optional<Clock::time_point> deadline;
  };
  std::mutex mutex;
  std::condition_variable allEnded;
  std::condition_variable deadlinesChanged;
  std::map<int, Open> open;
  int active = 0;
  bool stopping = false;
  std::thread reaper;

  std::string tooLarge() const {
    return errorBody("The upload is too large (over " + std::to_string(options.maxBody >> 20) + " MiB).");
  }

  void listen() {
    boost::system::error_code ec;
    if (!options.socket.empty()) {
      const auto& path = options.socket;
      if (path.string().size() >= sizeof(sockaddr_un::sun_path))
        throw ListenError("The socket's path is too long: " + path.string());
      struct stat folder {};
      if (::lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
          folder.st_uid != ::geteuid() || (folder.st_mode & 077) != 0)
        throw ListenError(path.parent_path().string() + " is not a folder of this user's alone");
      if (answering(path)) throw ListenError("A service already answers at " + path.string());
      // What is left there is the socket of a service that ended.
      ::unlink(path.c_str());
      const asio::generic::stream_protocol::endpoint endpoint(
          asio::local::stream_protocol::endpoint(path.string()));
      unixAcceptor.open(endpoint.protocol(), ec);
      if (!ec) unixAcceptor.bind(endpoint, ec);
      if (!ec) socketMade = true;
      if (!ec) ::chmod(path.c_str(), 0600);
      if (!ec) unixAcceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) throw ListenError("Cannot listen at " + path.string() + ": " + ec.message());
    }
    if (options.port) {
      const tcp::endpoint endpoint(asio::ip::make_address(options.address, ec), *options.port);
      const asio::generic::stream_protocol::endpoint generic(endpoint);
      if (!ec) tcpAcceptor.open(generic.protocol(), ec);
      if (!ec) tcpAcceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) tcpAcceptor.bind(generic, ec);
      if (!ec) tcpAcceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        closeListeners();
        throw ListenError("Cannot listen on " + options.address + " port " + std::to_string(*options.port) +
                          ": " + ec.message());
      }
      sockaddr_storage bound{};
      socklen_t size = sizeof bound;
      ::getsockname(tcpAcceptor.native_handle(), reinterpret_cast<sockaddr*>(&bound), &size);
      boundPort = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    }
    reaper = std::thread([this] { reap(); });
    if (unixAcceptor.is_open()) acceptThreads.emplace_back([this] { acceptLoop(unixAcceptor, false); });
    if (tcpAcceptor.is_open()) acceptThreads.emplace_back([this] { acceptLoop(tcpAcceptor, true); });
  }

  void closeListeners() {
    boost::system::error_code ignored;
    unixAcceptor.close(ignored);
    tcpAcceptor.close(ignored);
    if (socketMade) ::unlink(options.socket.c_str());
    socketMade = false;
  }

  void acceptLoop(Acceptor& acceptor, bool overTcp) {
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
      const int fd = socket.native_handle();
      Peer peer;
      peer.overTcp = overTcp;
      if (overTcp) {
        // Streamed answers go out in small pieces that must not wait for one another.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_storage remote{};
        socklen_t size = sizeof remote;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size);
        const auto& in = reinterpret_cast<const sockaddr_in&>(remote);
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        peer.address = std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
      } else {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // Another user of this computer gets nothing, not even an answer.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.uid != ::geteuid())
          continue;
        peer.uid = credentials.uid;
        peer.pid = credentials.pid;
      }
      if (!admitConnection(fd, peer)) {
        writeAnswer(socket, {503, errorBody("The service is busy. Try again in a moment.")}, false);
        continue;
      }
      std::thread([self = shared_from_this(), s = std::move(socket), fd, peer = std::move(peer)]() mutable {
        self->serve(s, peer);
        boost::system::error_code ignored;
        s.shutdown(Socket::shutdown_both, ignored);
        std::lock_guard lock(self->mutex);
        self->open.erase(fd);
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
      // Wakes the blocked accepts and every blocked read.
      if (unixAcceptor.is_open()) ::shutdown(unixAcceptor.native_handle(), SHUT_RDWR);
      if (tcpAcceptor.is_open()) ::shutdown(tcpAcceptor.native_handle(), SHUT_RDWR);
      // Reading ends at once; an answer under way still gets written, for a moment.
      for (const auto& entry : open) ::shutdown(entry.first, SHUT_RD);
      deadlinesChanged.notify_all();
    }
    for (auto& thread : acceptThreads) thread.join();
    acceptThreads.clear();
    if (reaper.joinable()) reaper.join();
    closeListeners();
    std::unique_lock lock(mutex);
    if (!allEnded.wait_for(lock, answersWithin, [&] { return active == 0; }))
      for (const auto& entry : open) ::shutdown(entry.first, SHUT_RDWR);
    allEnded.wait(lock, [&] { return active == 0; });
  }

  // Each listener has the whole cap, and one client (a process on the socket) a quarter of it. TCP
  // connections that have not shown the secret yet have a quarter too, and past it the oldest of
  // them makes way: strangers holding half-sent requests never keep the user's own client out.
  bool admitConnection(int fd, const Peer& peer) {
    std::lock_guard lock(mutex);
    const int share = std::max(1, options.maxConnections / 4);
    int onListener = 0, sameClient = 0;
    const std::string client = peer.overTcp ? std::string("unproven") : peer.key();
    std::optional<int> oldest;
    for (const auto& [other, o] : open) {
      if (o.overTcp != peer.overTcp) continue;
      ++onListener;
      if (o.client != client || o.proven) continue;
      ++sameClient;
      if (!oldest || o.since < open[*oldest].since) oldest = other;
    }
    if (peer.overTcp && sameClient >= share && oldest) {
      ::shutdown(*oldest, SHUT_RDWR);
      open[*oldest].client = "leaving";
      --sameClient;
    }
    if (onListener >= options.maxConnections || sameClient >= share) return false;
    Open entry;
    entry.overTcp = peer.overTcp;
    entry.client = client;
    entry.since = Clock::now();
    entry.deadline = entry.since + options.headWithin;
    open[fd] = entry;
    ++active;
    deadlinesChanged.notify_all();
    return true;
  }

  // Sets (or, with none, lifts) the time by which a connection must have got further.
  void expect(int fd, std::optional<Clock::duration> within) {
    std::lock_guard lock(mutex);
    auto it = open.find(fd);
    if (it == open.end()) return;
    it->second.deadline = within ? std::optional(Clock::now() + *within) : std::nullopt;
    deadlinesChanged.notify_all();
  }

  void proven(int fd) {
    std::lock_guard lock(mutex);
    if (auto it = open.find(fd); it != open.end()) {
      it->second.proven = true;
      it->second.client = "proven";
    }
  }

  // Breaks off the connections past their deadline: their blocked reads return.
  void reap() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      std::optional<Clock::time_point> next;
      const auto now = Clock::now();
      for (auto& [fd, o] : open) {
        if (!o.deadline) continue;
        if (*o.deadline <= now) {
          ::shutdown(fd, SHUT_RDWR);
          o.deadline.reset();
        } else if (!next || *o.deadline < *next) {
          next = o.deadline;
        }
      }
      if (next)
        deadlinesChanged.wait_until(lock, *next);
      else
        deadlinesChanged.wait(lock);
    }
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

  // Over TCP anyone on this computer, and any web page in a browser, can connect: a request there
  // must show the user's secret, name this computer as its Host (a page's rebound name does not)
  // and carry no Origin (a page's requests do). Nothing when the request may go on.
  std::optional<Answer> refusal(const Peer& peer, const http::request<http::string_body>& req) const {
    if (!peer.overTcp) return std::nullopt;
    const std::string port = ":" + std::to_string(boundPort);
    const std::string host = lowerAscii(std::string(req[http::field::host]));
    if (host != "127.0.0.1" + port && host != "localhost" + port)
      return Answer{421, errorBody("This service answers requests for this computer only.")};
    if (req.find(http::field::origin) != req.end())
      return Answer{403, errorBody("This service does not answer web pages.")};
    const auto secret = req.find(std::string(usersockets::secretHeader));
    if (options.secret.empty() || secret == req.end() ||
        !secrets::sameSecret(std::string(secret->value()), options.secret))
      return Answer{403,
                    errorBody("This service answers its own user only: the secret is missing or wrong.")};
    return std::nullopt;
  }

  static Request requestOf(const Peer& peer,
                           const http::request_parser<http::string_body>::value_type& head) {
    Request r;
    r.peer = peer;
    r.method = head.method();
    const std::string target(head.target());
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.contentType = std::string(head[http::field::content_type]);
    r.authorization = std::string(head[http::field::authorization]);
    return r;
  }

  // A request that is not HTTP gets a 400; one the client broke off or the deadline ended, nothing.
  static bool malformed(const beast::error_code& ec) {
    return ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void serve(Socket& socket, const Peer& peer) {
    const int fd = socket.native_handle();
    beast::flat_buffer buffer;
    const auto refuse = [&](const Answer& answer) {
      writeAnswer(socket, answer, false);
      drainBriefly(socket);
    };
    for (bool first = true;; first = false) {
      // A connection that sends nothing, or half a request, is not kept waiting for.
      expect(fd, first ? options.headWithin : options.idleWithin);
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(options.maxBody);
      beast::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) return refuse({413, tooLarge()});
      if (ec) {
        if (malformed(ec)) refuse({400, errorBody("The request is not valid HTTP.")});
        return;
      }
      if (auto refused = refusal(peer, parser.get())) return refuse(*refused);
      if (peer.overTcp) proven(fd);
      if (websocket::is_upgrade(parser.get())) {
        expect(fd, std::nullopt);
        site.upgrade(socket, buffer, parser.release());
        return;
      }
      Request r = requestOf(peer, parser.get());
      size_t limit = options.maxJsonBody;
      if (auto refused = site.admit(r, limit)) return refuse(*refused);
      limit = std::min(limit, options.maxBody);
      const Answer overLimit{
          413, limit == options.maxBody
                   ? tooLarge()
                   : errorBody("The request is too large (over " + std::to_string(limit >> 10) + " KiB).")};
      if (auto length = parser.content_length(); length && *length > limit) return refuse(overLimit);
      parser.body_limit(limit);
      expect(fd, options.bodyWithin);
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) return refuse(overLimit);
      if (ec) {
        if (malformed(ec)) refuse({400, errorBody("The request is not valid HTTP.")});
        return;
      }
      expect(fd, std::nullopt);
      auto req = parser.release();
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

#pragma once

// The local service's HTTP side: the listening socket, one thread per connection with its limits,
// reading requests and writing answers. What an answer says is the site's business.
#include <sys/types.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/Json.h"

namespace qv::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// A connection over the Unix socket or over loopback TCP.
using Socket = asio::generic::stream_protocol::socket;

// Who is at the other end of a connection. Only this user reaches the routes: over the Unix socket
// the kernel says who the peer is; over TCP the peer showed the user's secret.
struct Peer {
  bool overTcp = false;
  uid_t uid = 0;  // over the Unix socket
  pid_t pid = 0;
  std::string address;  // over TCP: address and port
  // A key for limits per client.
  std::string key() const;
};

// A request as the routes see it.
struct Request {
  Peer peer;
  http::verb method;
  std::string path;
  std::string query;
  std::string contentType;
  std::string authorization;
  std::string body;
};

// What a route answers when it does not stream.
struct Answer {
  int status = 200;
  std::string body;
};

std::string dumped(const Json& j);
std::string errorBody(std::string_view message);
inline Answer ok(const Json& j) { return {200, dumped(j)}; }
std::string lowerAscii(std::string_view s);
// The token of an "Authorization: Bearer ..." header.
std::optional<std::string> bearer(std::string_view authorization);
// The raw value of `name` in a query string ("" when absent).
std::string queryValue(std::string_view query, std::string_view name);

class HttpServer {
 public:
  // What the server serves.
  class Site {
   public:
    virtual ~Site() = default;
    // Answers one request; true when the answer ended the connection (a streamed one).
    virtual bool respond(Socket& socket, const Request& request, bool keepAlive) = 0;
    // Before a request's body is read: an answer refusing it, or nothing; `bodyLimit` (the JSON
    // limit when left alone) may be raised for a request that may upload.
    virtual std::optional<Answer> admit(const Request& head, size_t& bodyLimit) = 0;
    // Takes over a connection that asks for a WebSocket; `buffer` holds what was read past the head.
    virtual void upgrade(Socket& socket, beast::flat_buffer& buffer,
                         http::request<http::string_body> request) = 0;
    virtual void log(const std::string& line) = 0;
  };
  struct Options {
    // The Unix socket to listen on (none when empty), in a folder of this user's alone; only this
    // user's processes are served there.
    std::filesystem::path socket;
    // Loopback TCP, for clients that cannot use the socket (0 picks a free port; none: no TCP).
    // There a request must carry `secret` in the secret header, name this computer as its Host and
    // come from no web page (no Origin).
    std::optional<uint16_t> port;
    std::string address = "127.0.0.1";
    std::string secret;
    // Per listener; one client gets a quarter.
    int maxConnections = 64;
    // The largest upload, and the largest body of any other request.
    size_t maxBody = 100u << 20;
    size_t maxJsonBody = 64u << 10;
    // A connection's first request head must arrive within `headWithin`, a later one within
    // `idleWithin`, a body within `bodyWithin` once its head is in; else it is broken off.
    std::chrono::steady_clock::duration headWithin = std::chrono::seconds(10);
    std::chrono::steady_clock::duration idleWithin = std::chrono::seconds(30);
    std::chrono::steady_clock::duration bodyWithin = std::chrono::seconds(120);
  };
  // The server could not listen.
  struct ListenError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Listens and starts accepting; throws ListenError.
  HttpServer(Options options, Site& site);
  // Stops: no new connections, the open ones are broken off, their threads ended.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The TCP port listened on; 0 without TCP.
  uint16_t port() const;
  void stop();

  static void writeAnswer(Socket& socket, const Answer& answer, bool keepAlive);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::service

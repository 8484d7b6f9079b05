#pragma once

// The local service's HTTP side: the listening socket, one thread per connection with its limits,
// reading requests and writing answers. What an answer says is the site's business.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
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
using Socket = tcp::socket;

// A request as the routes see it.
struct Request {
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
    // Takes over a connection that asks for a WebSocket; `buffer` holds what was read past the head.
    virtual void upgrade(Socket& socket, beast::flat_buffer& buffer,
                         http::request<http::string_body> request) = 0;
    virtual void log(const std::string& line) = 0;
  };
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    int maxConnections = 64;
    size_t maxBody = 100u << 20;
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

  uint16_t port() const;
  void stop();

  static void writeAnswer(Socket& socket, const Answer& answer, bool keepAlive);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::service

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ports/WebSocket.h"

namespace qv::test {

// A self-signed certificate (usable as its own authority) and its key, in PEM.
struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
  // Issued for one DNS name.
  static TestCertificate make(const std::string& dnsName);
};

// A WebSocket server on 127.0.0.1 for tests. Every connection runs `handler` on a thread of its own
// with blocking calls, so a handler reads like the conversation it has with the client.
class WebSocketTestServer {
 public:
  // One accepted TCP connection whose opening request has been read.
  class Connection {
   public:
    virtual ~Connection() = default;
    // The request line's target ("/v1/listen?model=...") and its headers.
    virtual const std::string& target() const = 0;
    virtual std::string header(std::string_view name) const = 0;
    // Answers the opening request with `status` instead of upgrading, then hangs up.
    virtual void refuse(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = {}) = 0;
    // Completes the upgrade; false when the client went away.
    virtual bool accept() = 0;
    // The next message; none once the client closed the connection or it broke.
    virtual std::optional<WebSocket::Message> read() = 0;
    virtual bool write(const WebSocket::Message& message) = 0;
    virtual void close(int code = 1000) = 0;
    // The code of the client's close frame, once `read` saw it.
    virtual std::optional<int> closeCode() const = 0;
  };
  using Handler = std::function<void(Connection&)>;

  // Plain ws, or wss with `tls`.
  explicit WebSocketTestServer(Handler handler, std::optional<TestCertificate> tls = std::nullopt);
  // Breaks every connection still open and waits for the handlers to return.
  ~WebSocketTestServer();
  WebSocketTestServer(const WebSocketTestServer&) = delete;
  WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:port/path" (or wss, and another host name when given).
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  // How many connections were accepted at the TCP level so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test

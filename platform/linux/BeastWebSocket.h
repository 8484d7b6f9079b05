#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ports/WebSocket.h"

namespace qv {

// WebSocket connections over Boost.Beast, all served by one process-wide network thread. "wss" is
// checked fully: the chain against the system's trust store, the server's name against the
// certificate, and the name sent as SNI. Plain "ws" is refused unless the host is a loopback one.
class BeastWebSocketClient final : public WebSocketClient {
 public:
  struct Options {
    // Certificate authorities in PEM trusted besides the system's store (tests use their own).
    std::string extraTrustPem;
  };

  // The largest message read: far above any answer of the speech service, far below what would
  // strain the memory. A larger one ends the connection with an error.
  static constexpr size_t maxMessage = 1u << 20;

  BeastWebSocketClient();
  explicit BeastWebSocketClient(Options options);
  ~BeastWebSocketClient() override;

  std::shared_ptr<WebSocket> socket(WebSocketRequest request) override;

  // Splits a ws/wss URL (or a "ws+unix" one, the local service's socket); false when it is not
  // one. Exposed for tests.
  struct Url {
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    std::string target;      // path and query, at least "/"
    std::string unixSocket;  // a "ws+unix" address's socket, asked for host "localhost"
  };
  static bool parseUrl(const std::string& url, Url& out);
  // "localhost", 127.0.0.0/8 and ::1.
  static bool isLoopback(const std::string& host);

  // The TLS settings every connection of this client shares.
  struct Tls;

 private:
  Options options_;
  std::shared_ptr<Tls> tls_;
};

}  // namespace qv

#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// One WebSocket connection. It is made idle by `WebSocketClient::socket` and connects on `start`;
// messages sent before the connection is open wait and go out, in order, once it opens.
class WebSocket {
 public:
  enum class Kind { text, binary };
  struct Message {
    Kind kind = Kind::text;
    std::string data;
  };

  // The HTTP answer to the opening handshake: 101 when the connection opened, the server's refusal
  // (401, 402, 429, ...) otherwise. Header names are kept as the server wrote them.
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                    [&](char a, char b) { return lower(a) == lower(b); }))
          return value;
      }
      return {};
    }
  };

  // What one `receive` produced: a message, or, when the connection failed or was closed, no
  // message and a description of why (for the log, not for the user).
  struct Received {
    std::optional<Message> message;
    std::string error;
  };
  using ReceiveHandler = std::function<void(Received)>;

  virtual ~WebSocket() = default;

  // Begins connecting. Harmless when called again.
  virtual void start() = 0;
  // Queues one message. Any thread, never waits for the network; messages go out in the order of
  // the calls. Failures are not reported: a broken connection shows up in `receive`.
  virtual void send(Message message) = 0;
  // Asks for the next message; `handler` is called once, on the network thread, with the message or
  // with the reason the connection ended. One request at a time; call again from the handler to
  // keep reading. Messages that arrive in between are kept.
  virtual void receive(ReceiveHandler handler) = 0;
  // Closes the connection with `closeCode` once the messages already sent have gone out, or abandons
  // the attempt while still connecting. Later messages are dropped; a pending `receive` ends with an
  // error. Any thread.
  virtual void cancel(int closeCode = 1000) = 0;
  // The handshake's answer, once one arrived; none while connecting or when no HTTP answer came
  // (no route, refused TCP connection, failed certificate check, timeout).
  virtual std::optional<Response> response() const = 0;
};

struct WebSocketRequest {
  // "wss://host[:port]/path?query"; plain "ws://" is accepted for loopback hosts only.
  std::string url;
  // Extra headers of the opening handshake, such as "Authorization".
  std::vector<std::pair<std::string, std::string>> headers;
  // Seconds allowed for reaching the server and completing the opening handshake.
  double timeout = 60;
};

// Makes WebSocket connections.
class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;
  // A connection for `request`, not started yet.
  virtual std::shared_ptr<WebSocket> socket(WebSocketRequest request) = 0;
};

}  // namespace qv

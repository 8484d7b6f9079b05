#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ports/WebSocket.h"

namespace qv {

// A connection the test plays the server of. Whatever the test delivers reaches the code's pending
// `receive` synchronously, on the test's thread, which stands for the network thread.
class FakeWebSocket final : public WebSocket {
 public:
  explicit FakeWebSocket(WebSocketRequest request) : request(std::move(request)) {}

  const WebSocketRequest request;

  // What the code did. `sent` keeps every call, also those after the connection ended.
  bool started() const;
  std::vector<Message> sent() const;
  std::vector<std::string> sentTexts() const;
  // The binary messages, joined.
  std::string sentAudio() const;
  std::optional<int> cancelledWith() const;
  bool receiving() const;

  // The server's side. Messages delivered while nobody is receiving wait for the next `receive`.
  void deliver(Message message);
  void deliverText(std::string text) { deliver(Message{Kind::text, std::move(text)}); }
  // Ends the connection: the pending and every later `receive` get `error`. A refused handshake
  // also sets its `response`.
  void fail(std::string error, std::optional<Response> response = std::nullopt);
  void setResponse(Response response);

  // Called on the code's thread, outside the lock, once `start` or a `send` has been recorded: a
  // test acts there at exactly that point of the code's work (another thread captures a block, say).
  // Set them before the code can call.
  std::function<void()> afterStart;
  std::function<void(const Message&)> afterSend;

  void start() override;
  void send(Message message) override;
  void receive(ReceiveHandler handler) override;
  void cancel(int closeCode) override;
  std::optional<Response> response() const override;

 private:
  // Hands what is waiting to the handler, outside the lock.
  void flush(std::unique_lock<std::mutex> lock);

  mutable std::mutex mutex_;
  bool started_ = false;
  std::vector<Message> sent_;
  std::optional<int> cancelledWith_;
  std::deque<Message> inbox_;
  std::optional<std::string> ended_;
  ReceiveHandler handler_;
  std::optional<Response> response_;
};

// Makes fake connections and keeps them for the test to play with.
class FakeWebSocketClient final : public WebSocketClient {
 public:
  // Called with each new connection before the code gets it, on the code's thread.
  std::function<void(FakeWebSocket&)> onSocket;

  std::shared_ptr<WebSocket> socket(WebSocketRequest request) override;

  std::vector<std::shared_ptr<FakeWebSocket>> sockets() const;
  // The newest connection; null when none was made.
  std::shared_ptr<FakeWebSocket> last() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWebSocket>> sockets_;
};

}  // namespace qv

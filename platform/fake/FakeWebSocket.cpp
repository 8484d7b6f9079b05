/*
 * A scripted web socket: the program's sends are recorded, and the test's messages wait in an
 * inbox until the program asks for one. `deliver`, `fail`, `receive` and `cancel` each change the
 * state under the lock and then pass that lock to `flush`, which pairs a waiting handler with the
 * next message or the ending, whichever side came first.
 */
#include "platform/fake/FakeWebSocket.h"

#include <utility>

namespace qv {

bool FakeWebSocket::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<WebSocket::Message> FakeWebSocket::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> FakeWebSocket::sentTexts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& m : sent_)
    if (m.kind == Kind::text) out.push_back(m.data);
  return out;
}

std::string FakeWebSocket::sentAudio() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& m : sent_)
    if (m.kind == Kind::binary) out += m.data;
  return out;
}

std::optional<int> FakeWebSocket::cancelledWith() const {
  std::lock_guard lock(mutex_);
  return cancelledWith_;
}

bool FakeWebSocket::receiving() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

void FakeWebSocket::deliver(Message message) {
  std::unique_lock lock(mutex_);
  // Messages arriving after the end are dropped.
  if (ended_) return;
  inbox_.push_back(std::move(message));
  flush(std::move(lock));
}

void FakeWebSocket::fail(std::string error, std::optional<Response> response) {
  std::unique_lock lock(mutex_);
  if (response) response_ = std::move(response);
  // The first ending wins. Messages already in the inbox are still handed out before the error.
  if (!ended_) ended_ = std::move(error);
  flush(std::move(lock));
}

void FakeWebSocket::setResponse(Response response) {
  std::lock_guard lock(mutex_);
  response_ = std::move(response);
}

void FakeWebSocket::start() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  if (afterStart) afterStart();
}

void FakeWebSocket::send(Message message) {
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
  }
  // Runs after the lock is released, so the hook can call back into the socket, for instance to
  // deliver a reply.
  if (afterSend) afterSend(message);
}

void FakeWebSocket::receive(ReceiveHandler handler) {
  std::unique_lock lock(mutex_);
  handler_ = std::move(handler);
  flush(std::move(lock));
}

void FakeWebSocket::cancel(int closeCode) {
  std::unique_lock lock(mutex_);
  if (!cancelledWith_) cancelledWith_ = closeCode;
  if (!ended_) ended_ = "cancelled";
  // Unlike `fail`, cancelling discards unread messages, so the next receive gets the error.
  inbox_.clear();
  flush(std::move(lock));
}

std::optional<WebSocket::Response> FakeWebSocket::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

void FakeWebSocket::flush(std::unique_lock<std::mutex> lock) {
  if (!handler_) return;
  Received received;
  if (!inbox_.empty()) {
    received.message = std::move(inbox_.front());
    inbox_.pop_front();
  } else if (ended_) {
    received.error = *ended_;
  } else {
    return;
  }
  // Each `receive` is answered once. The handler is taken out and the lock released before the
  // call, because handlers may call `receive` again and this mutex is not recursive. The ending is
  // copied, not consumed, so later receives get it too.
  auto handler = std::exchange(handler_, nullptr);
  lock.unlock();
  handler(std::move(received));
}

std::shared_ptr<WebSocket> FakeWebSocketClient::socket(WebSocketRequest request) {
  auto socket = std::make_shared<FakeWebSocket>(std::move(request));
  {
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
  }
  // The test can prepare the socket here before the program gets it.
  if (onSocket) onSocket(*socket);
  return socket;
}

std::vector<std::shared_ptr<FakeWebSocket>> FakeWebSocketClient::sockets() const {
  std::lock_guard lock(mutex_);
  return sockets_;
}

std::shared_ptr<FakeWebSocket> FakeWebSocketClient::last() const {
  std::lock_guard lock(mutex_);
  return sockets_.empty() ? nullptr : sockets_.back();
}

}  // namespace qv

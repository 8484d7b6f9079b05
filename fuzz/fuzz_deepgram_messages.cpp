// The streaming service's messages arrive from the network: any sequence of them must keep the
// running text well formed, end in the same words `finish` returns, and never crash. Messages are
// separated by the byte 0x1E; the first byte chooses whether the connection breaks before the end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeWebSocket.h"
#include "recognizers/DeepgramStream.h"
#include "recognizers/VoiceError.h"
#include "support/Text.h"

namespace {

qv::Task<std::string> readyToken() { co_return "fuzz-token"; }

bool wellFormed(const std::string& text) {
  if (!qv::text::isValidUtf8(text)) return false;
  if (text.empty()) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(text.front()) && !blank(text.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool breaks = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  qv::VirtualLoop loop;
  qv::ScopedMainLoop scope{loop};
  auto sockets = std::make_shared<qv::FakeWebSocketClient>();
  auto stream = std::make_shared<qv::DeepgramStream>(sockets, "ws://127.0.0.1:9/v1/listen");
  std::vector<std::string> texts;
  stream->onText = [&texts](const std::string& text) { texts.push_back(text); };
  stream->start(readyToken, "nova-3", "en", {});
  loop.runUntilIdle();
  auto socket = sockets->last();
  if (!socket || !socket->started()) std::abort();

  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('\x1e', at);
    if (end == std::string_view::npos) end = rest.size();
    socket->deliverText(std::string(rest.substr(at, end - at)));
    at = end + 1;
  }
  if (breaks) socket->fail("connection reset");
  loop.runUntilIdle();
  for (const auto& text : texts)
    if (!wellFormed(text)) std::abort();

  auto out = qv::runToEnd(loop, stream->finish());
  if (out->error) {
    // Only a broken connection with no words fails, and then with a sentence for the user.
    if (!breaks || (!texts.empty() && !texts.back().empty())) std::abort();
    try {
      std::rethrow_exception(out->error);
    } catch (const qv::VoiceError& e) {
      if (e.message().empty()) std::abort();
    } catch (...) {
      std::abort();
    }
  } else if (*out->value != (texts.empty() ? std::string() : texts.back())) {
    std::abort();
  }
  return 0;
}

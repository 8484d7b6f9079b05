// A streamed answer is cut into lines as its bytes arrive and each line read
// as an event: any bytes, in any chunks, must give the same lines and end in a
// Done or a Failure, never a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/FakeAccount.h"

namespace {

std::vector<std::string> linesOf(std::string_view bytes, size_t chunk) {
  qv::LineSplitter splitter(4096);
  std::vector<std::string> out;
  try {
    for (size_t at = 0; at < bytes.size(); at += chunk) splitter.push(bytes.substr(at, chunk), out);
    if (auto last = splitter.finish()) out.push_back(*last);
  } catch (const qv::HttpError& e) {
    if (e.kind() != qv::HttpError::Kind::tooLarge) std::abort();
    out.push_back("<too long>");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = linesOf(bytes, bytes.size() + 1);
  if (linesOf(bytes, chunk) != whole) std::abort();
  for (const auto& line : whole)
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos) std::abort();

  qv::VirtualLoop loop;
  qv::ScopedMainLoop scope{loop};
  qv::FakeAccount fake;
  std::vector<std::pair<double, std::string>> timed;
  for (const auto& line : whole) timed.emplace_back(0.5, line);
  auto answer = qv::FakeHttpAnswer::stream(timed);
  answer.breaksAfterLines = (data[0] & 0x80) != 0;
  fake.http->enqueue(answer);
  auto out = qv::runToEnd(loop, fake->handle("q", {}, nullptr));
  if (!out->finished) std::abort();
  if (out->error) {
    try {
      std::rethrow_exception(out->error);
    } catch (const qv::QuorvaneAccount::Failure&) {
    } catch (...) {
      std::abort();
    }
  } else if (out->value->reply.empty()) {
    std::abort();
  }
  return 0;
}

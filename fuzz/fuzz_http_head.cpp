// The head of every answer is read line by line as the server sends it: any bytes must give a
// status of three digits (or 0) and headers with trimmed, non-empty names and trimmed values, never a
// crash. The input is cut into lines after each LF, as libcurl hands them over.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/CurlTransport.h"

namespace {

bool trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qv::HttpResponse head;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    const bool complete = qv::CurlTransport::headerLine(bytes.substr(0, length), head);
    bytes.remove_prefix(length);
    if (complete && head.status < 200) std::abort();
    if (head.status != 0 && (head.status < 100 || head.status > 999)) std::abort();
    for (const auto& header : head.headers) {
      if (header.name.empty() || !trimmed(header.name) || !trimmed(header.value)) std::abort();
      if (header.name.find(':') != std::string::npos) std::abort();
    }
  }
  return 0;
}

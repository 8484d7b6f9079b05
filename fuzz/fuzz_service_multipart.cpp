// The local service's upload reading: any content type and body must give parts, a BadRequest with
// a 4xx status, or samples of a 16 kHz mono 16-bit WAV, never a crash. The input's first line is
// the content type, the rest the body. A form the parser accepts must hold each part's data inside
// the body, and a recording's samples must come from bytes the body has.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuorvaneService/ServiceRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view type = eol == std::string_view::npos ? input : input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  using namespace qv::service;
  try {
    const std::string boundary = formBoundary(type);
    if (boundary.empty() || boundary.size() > 70) std::abort();
    for (const auto& part : parseForm(body, boundary)) {
      if (part.data.size() > body.size() || body.find(part.data) == std::string_view::npos) std::abort();
      try {
        const auto samples = readRecording(part.data);
        if (samples.size() * 2 > part.data.size()) std::abort();
      } catch (const BadRequest& e) {
        if (e.status != 400) std::abort();
      }
    }
  } catch (const BadRequest& e) {
    if (e.status < 400 || e.status > 499) std::abort();
  }
  try {
    const auto request = decodeTranscribe(type, body);
    if (request.words.size() > 50) std::abort();
  } catch (const BadRequest& e) {
    if (e.status < 400 || e.status > 499) std::abort();
  }
  return 0;
}

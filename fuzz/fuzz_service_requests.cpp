// The local service's JSON request decoders and clean-up rules: any body must decode or be refused
// with a 400, never crash or let through text that is not UTF-8; whatever decodes must survive the
// clean-up rules in every mode and style. The first byte picks the decoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuorvaneService/CleanRules.h"
#include "QuorvaneService/ServiceRequests.h"
#include "support/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace qv::service;
  auto utf8 = [](const std::string& s) {
    if (!qv::text::isValidUtf8(s)) std::abort();
  };
  try {
    switch (data[0] % 5) {
      case 0: {
        auto r = decodeSignIn(body);
        utf8(r.email), utf8(r.password), utf8(r.name);
        break;
      }
      case 1: {
        auto r = decodeCode(body);
        utf8(r.email), utf8(r.code), utf8(r.ticket);
        break;
      }
      case 2: {
        auto r = decodeClean(body);
        if (r.words.size() > 50) std::abort();
        utf8(r.text);
        const std::string out = CleanRules::apply(r.text, r.mode, r.style, r.corrections);
        utf8(out);
        break;
      }
      case 3: {
        auto r = decodeAsk(body);
        if (r.history.size() > 20) std::abort();
        for (const auto& [role, content] : r.history)
          if (role != "user" && role != "assistant") std::abort();
        break;
      }
      default:
        utf8(decodeSave(body).text);
        break;
    }
  } catch (const BadRequest& e) {
    if (e.status != 400) std::abort();
  }
  // The rules on raw text, in every mode and style.
  const std::string text(body);
  if (qv::text::isValidUtf8(text)) {
    for (const char* mode : {"clean", "live"})
      for (const char* style : {"chat", "code", "general"})
        utf8(CleanRules::apply(text, mode, style, data[0] & 1));
  }
  return 0;
}

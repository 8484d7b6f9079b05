// RTF comes from dropped files and from other programs' drags: any bytes must give UTF-8 text within
// the bound, or no text, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/RtfText.h"
#include "support/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr size_t kMax = 16u << 10;
  if (auto text = qv::rtf::plainText(bytes, kMax)) {
    if (text->size() > kMax || !qv::text::isValidUtf8(*text)) std::abort();
  }
  return 0;
}

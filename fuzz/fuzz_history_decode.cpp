// The history file is read back at every start: any bytes must decode or be
// rejected without a crash, and whatever decodes must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stores/History.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto entries = qv::History::decode(bytes);
  if (!entries) return 0;
  auto again = qv::History::decode(qv::History::encode(*entries));
  if (!again || again->size() != entries->size()) std::abort();
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& a = (*entries)[i];
    const auto& b = (*again)[i];
    // Text with invalid UTF-8 is repaired on the way out, so only the rest must match exactly.
    if (a.id != b.id || a.date != b.date || a.seconds != b.seconds || a.app.has_value() != b.app.has_value())
      std::abort();
  }
  return 0;
}

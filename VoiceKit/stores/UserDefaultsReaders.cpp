/*
 * Reads a stored preference as a Boolean leniently, accepting Booleans, numbers and some texts; a
 * missing value or another type is false.
 */
#include <cstdlib>

#include "ports/UserDefaults.h"
#include "support/Text.h"

namespace qv {

bool UserDefaults::boolean(std::string_view key) const {
  auto v = object(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = text::lowercased(text::trimmed(v->get<std::string>()));
    if (s == "true" || s == "yes") return true;
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    // The whole text must be a number other than zero: "2" is true, "0" and "2x" are false.
    return !s.empty() && end != nullptr && *end == '\0' && n != 0;
  }
  return false;
}

}  // namespace qv

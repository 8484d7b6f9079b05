#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/Json.h"

namespace qv {

// The application's preference store. Values keep their JSON type (strings,
// Booleans and numbers stay apart), which the settings readers rely on.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The stored value, whatever its type; nothing when the key is absent.
  virtual std::optional<Json> object(std::string_view key) const = 0;
  // Stores the value and writes the store through at once.
  virtual void set(std::string_view key, Json value) = 0;
  virtual void remove(std::string_view key) = 0;

  // A stored string; nothing when absent or of another type.
  std::optional<std::string> string(std::string_view key) const {
    auto v = object(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  }
  // The store's Boolean reader: a Boolean as it is, a number is true unless
  // zero, a string is true when it reads "true"/"yes" or a non-zero integer;
  // anything else, or nothing, is false.
  bool boolean(std::string_view key) const;
};

}  // namespace qv

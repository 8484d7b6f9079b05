#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A 128-bit identifier. random() makes RFC 4122 version 4 values; parse() accepts any version so that
// identifiers written elsewhere round-trip unchanged.
class Uuid {
 public:
  // The nil UUID (all zero bits).
  Uuid() = default;
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Fresh kernel randomness on every call.
  static Uuid random();
  // Canonical 8-4-4-4-12 hex form, upper or lower case; anything else gives nullopt.
  static std::optional<Uuid> parse(std::string_view text);

  // Canonical form, upper-case hex.
  std::string string() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool isNil() const;

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace qv

template <>
struct std::hash<qv::Uuid> {
  size_t operator()(const qv::Uuid& id) const noexcept;
};

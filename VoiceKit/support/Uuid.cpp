/*
 * Creates, parses, prints and hashes 16-byte identifiers. Random bytes come from getrandom, with
 * std::random_device filling whatever it could not supply, and the version and variant bits are
 * then set over them. Parsing and printing use the same byte order and dash places, so parsed text
 * prints back the same except for letter case.
 */
#include "support/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace qv {
namespace {

void fillRandom(uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from got and gives up only on other errors.
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == size) return;
  // Only on kernels without getrandom (ENOSYS) or under a seccomp filter that forbids it.
  std::random_device device;
  for (; got < size; ++got) out[got] = static_cast<uint8_t>(device());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::random() {
  std::array<uint8_t, 16> bytes;
  fillRandom(bytes.data(), bytes.size());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hexValue(text[i]);
    if (v < 0) return std::nullopt;
    // Two digits share a byte, high half first: "3F" stores 0x30 and then ORs in 0x0F. This relies
    // on bytes starting at zero.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return Uuid(bytes);
}

std::string Uuid::string() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the places
    // isDashPosition expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

bool Uuid::isNil() const {
  for (const uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace qv

size_t std::hash<qv::Uuid>::operator()(const qv::Uuid& id) const noexcept {
  // The bytes are already uniformly random for generated ids; fold them FNV-1a style so that
  // hand-made ids with structure still spread.
  uint64_t h = 1469598103934665603ull;
  for (const uint8_t b : id.bytes()) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

// What another program puts on a drag is outside input: URI lists, file: URLs to decode, links in
// UTF-16 or UTF-8, RTF. Any pasteboard must give no payload, local paths, or valid UTF-8 text, and
// reading that payload must end in a Dropped or a Failure, never a crash.
//
// The input is a list of entries: a byte choosing the type, a byte choosing the item (one of three),
// two bytes of length (little-endian), then that many bytes of data.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assistant/Dropped.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/linux/RtfText.h"
#include "ports/DocumentText.h"
#include "support/Text.h"

namespace {

constexpr std::array<std::string_view, 8> kTypes = {
    "text/uri-list", "text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "text/x-moz-url",
    "text/rtf",      "application/rtf",          "image/png",
};

// RTF converted in this process, as the reader would; no files are known.
struct InProcessRtf final : qv::DocumentText {
  std::optional<Facts> facts(const std::string&) override { return std::nullopt; }
  std::optional<std::string> text(const std::string&, Kind) override { return std::nullopt; }
  std::optional<std::string> rtfText(std::string_view rtf) override {
    return qv::rtf::plainText(rtf, 16u << 10);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::FakePasteboard pasteboard;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (in.size() >= 4) {
    const auto type = kTypes[static_cast<uint8_t>(in[0]) % kTypes.size()];
    const size_t item = static_cast<uint8_t>(in[1]) % 3;
    const size_t length =
        std::min<size_t>(in.size() - 4, static_cast<uint8_t>(in[2]) | (static_cast<uint8_t>(in[3]) << 8));
    if (pasteboard.items.size() <= item) pasteboard.items.resize(item + 1);
    pasteboard.items[item].emplace_back(std::string(type), std::string(in.substr(4, length)));
    in.remove_prefix(4 + length);
  }

  const auto payload = qv::Dropped::payload(pasteboard);
  if (!payload) return 0;
  if (payload->kind == qv::Dropped::Payload::Kind::files) {
    if (payload->files.empty()) std::abort();
    for (const auto& path : payload->files)
      if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) std::abort();
  } else if (payload->kind == qv::Dropped::Payload::Kind::text && !qv::text::isValidUtf8(payload->text)) {
    std::abort();
  }

  // No file can be read here, so a files payload must fail, naming the first file or the count;
  // rich text is converted in this process, as the reader would.
  InProcessRtf documents;
  try {
    const qv::Dropped dropped = qv::Dropped::read(*payload, documents);
    if (payload->kind == qv::Dropped::Payload::Kind::files || dropped.text.empty()) std::abort();
  } catch (const qv::Dropped::Failure& failure) {
    if (failure.description().empty()) std::abort();
  }
  return 0;
}

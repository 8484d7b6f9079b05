#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::office {

// How far a word-processor archive may expand before it is refused as unreadable. They are checked
// against the sizes the archive declares before anything is inflated, and again against the bytes
// actually inflated, chunk by chunk.
struct Bounds {
  size_t maxEntries = 10'000;
  // Unpacked bytes of the one entry that holds the text.
  uint64_t maxUnpacked = 64ull << 20;
  // Entries that unpack to more than `ratioFrom` bytes may be at most `maxRatio` times their packed size.
  // Word-processor XML is repetitive (a long table packs well past 100:1), so this only stops what
  // no document does; `maxUnpacked` and the reader's memory limit bound the rest.
  uint64_t ratioFrom = 1ull << 20;
  uint64_t maxRatio = 1000;
  // Text past this many bytes is left out (cut at a character boundary).
  size_t maxText = 4u << 20;
};

enum class Format { docx, odt };

// The plain text of a DOCX or ODT archive held in memory: paragraphs become lines, tabs and line
// breaks are kept. Nothing when the archive is malformed, lacks its text part, or is over a bound.
// Pure: no files, no processes.
std::optional<std::string> archiveText(std::string_view bytes, Format format, const Bounds& bounds = {});

// The same for the XML of the text part alone (word/document.xml, content.xml).
std::optional<std::string> xmlText(std::string_view xml, Format format, size_t maxText = Bounds{}.maxText);

}  // namespace qv::office

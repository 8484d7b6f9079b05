// Dropped DOCX and ODT files are untrusted archives of untrusted XML. The reader must turn any bytes
// into text within its bounds or refuse them, never crash, hang or run out of memory.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/OfficeZipText.h"
#include "support/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::office;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Bounds bounds;
  bounds.maxUnpacked = 8u << 20;
  bounds.maxText = 64u << 10;
  for (Format format : {Format::docx, Format::odt}) {
    if (auto text = archiveText(bytes, format, bounds)) {
      if (text->size() > bounds.maxText) std::abort();
    }
    // The same bytes as the XML part itself, which is what a fuzzer mostly reaches.
    if (auto text = xmlText(bytes, format, bounds.maxText)) {
      if (text->size() > bounds.maxText) std::abort();
    }
  }
  return 0;
}

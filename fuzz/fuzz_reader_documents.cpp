// The document reader's own paths for PDF, DOC and plain text, run in this process on a file that
// holds the input: whatever a dropped file holds must give valid UTF-8 within the bound or no text,
// never a crash. The first byte chooses the kind.
#include <fcntl.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "platform/linux/ChildDocumentText.h"
#include "platform/linux/OfficeZipText.h"
#include "platform/linux/RtfText.h"
#include "support/Text.h"

// The reader is a program: its parsing functions come in with it, its entry under another name.
#define main readerMain
#include "QuorvaneVoice/reader/main.cpp"
#undef main

namespace {

// One in-memory file, rewritten for every input, named by its /proc path like any other file. It is
// inherited, so the DOC converter the reader runs opens the same file under the same name.
const std::string& inputPath() {
  static const std::string path = [] {
    const int fd = ::memfd_create("fuzz-document", 0);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void writeInput(std::string_view bytes) {
  const int fd = std::stoi(inputPath().substr(std::string_view("/proc/self/fd/").size()));
  if (::ftruncate(fd, 0) != 0) std::abort();
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  writeInput(bytes);
  std::optional<std::string> text;
  try {
    switch (data[0] % 3) {
      case 0:
        text = pdfText(inputPath());
        break;
      case 1:
        text = docText(inputPath());
        break;
      default:
        text = utf8Text(inputPath());
        if (text && (!qv::text::isValidUtf8(bytes) || text->size() + 3 < bytes.size())) std::abort();
        break;
    }
  } catch (const std::bad_alloc&) {
    // The reader runs under a memory limit and gives up the same way.
    return 0;
  }
  if (!text) return 0;
  // What the reader does before writing the text out.
  *text = qv::text::sanitizedUtf8(*text);
  cutAtCharacter(*text, kMaxText);
  if (text->size() > kMaxText || !qv::text::isValidUtf8(*text)) std::abort();
  return 0;
}

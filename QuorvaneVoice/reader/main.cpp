// quorvane-voice-reader: writes the plain text of one dropped document to standard output.
//
//   quorvane-voice-reader <pdf|rtf|doc|docx|odt|text> <path, or "-" for standard input>
//
// Exit status 0 with the text (valid UTF-8), anything else when the document cannot be read as that
// kind. The program runs it as a child under resource limits and a time limit, because this is
// where untrusted bytes meet parsers; it keeps no state and opens nothing but the one document (and,
// for DOC, the converter it runs). Before it looks at the document it confines itself (see
// Confinement.h), so a parser taken over by a hostile file can do little more than write text.
#include <fcntl.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Confinement.h"
#include "platform/linux/ChildDocumentText.h"
#include "platform/linux/OfficeZipText.h"
#include "platform/linux/RtfText.h"
#include "support/Text.h"

#ifdef QV_READER_PROBE
namespace qv::reader {
void probeConfinement(const std::string& document);
}
#endif

namespace {

constexpr std::array<std::string_view, 6> kKinds = {"pdf", "rtf", "doc", "docx", "odt", "text"};

// Bigger inputs are refused rather than read; the program itself drops files over 20 MiB earlier.
constexpr size_t kMaxInput = 64u << 20;
// Never more than the program reads back.
const size_t kMaxText = qv::ChildDocumentText::Limits{}.outputBytes;

// The first `limit` bytes, never ending inside a UTF-8 sequence.
void cutAtCharacter(std::string& s, size_t limit) {
  if (s.size() <= limit) return;
  size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  s.resize(keep);
}

// Reads all of `fd`, at most `limit` bytes; nothing past that or on an error.
std::optional<std::string> readAll(int fd, size_t limit) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

std::optional<std::string> readInput(const std::string& path) {
  if (path == "-") return readAll(0, kMaxInput);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  auto bytes = readAll(fd, kMaxInput);
  ::close(fd);
  return bytes;
}

void ignorePopplerMessages(const std::string&, void*) {}

std::optional<std::string> pdfText(const std::string& path) {
  poppler::set_debug_error_function(ignorePopplerMessages, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc || doc->is_locked()) return std::nullopt;
  std::string out;
  for (int i = 0; i < doc->pages() && out.size() <= kMaxText; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (i > 0) out += '\n';
    // Pages end in a form feed; a line break is what a reader of plain text expects.
    for (char c : utf8) out += c == '\f' ? '\n' : c;
  }
  return out;
}

std::optional<std::string> officeText(const std::string& path, qv::office::Format format) {
  const auto bytes = readInput(path);
  if (!bytes) return std::nullopt;
  qv::office::Bounds bounds;
  bounds.maxText = kMaxText;
  return qv::office::archiveText(*bytes, format, bounds);
}

std::optional<std::string> rtfText(const std::string& path) {
  const auto bytes = readInput(path);
  if (!bytes) return std::nullopt;
  return qv::rtf::plainText(*bytes, kMaxText);
}

// Word 97-2003 documents go through catdoc, run like this reader: argv only, in this process group,
// under the same limits. catdoc prints anything that is not a Word file as it is, so only compound
// files (the container every .doc is) are handed to it.
std::optional<std::string> docText(const std::string& path) {
  static constexpr std::string_view kCompoundFile = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    char magic[8] = {};
    const ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof magic) || std::string_view(magic, sizeof magic) != kCompoundFile)
      return std::nullopt;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // UTF-8 out, no line wrapping.
  std::string program = "catdoc", charset = "-dutf-8", noWrap = "-w", end = "--", file = path;
  char* argv[] = {program.data(), charset.data(), noWrap.data(), end.data(), file.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    if (::dup2(fds[1], 1) < 0) ::_exit(127);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Enough text: stop the converter rather than wait for the rest.
    if (out.size() > kMaxText) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out.size() > kMaxText) return qv::text::sanitizedUtf8(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return qv::text::sanitizedUtf8(out);
}

std::optional<std::string> utf8Text(const std::string& path) {
  auto bytes = readInput(path);
  if (!bytes || !qv::text::isValidUtf8(*bytes)) return std::nullopt;
  if (bytes->rfind("\xEF\xBB\xBF", 0) == 0) bytes->erase(0, 3);
  return bytes;
}

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view kind = argv[1];
  const std::string path = argv[2];
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return 2;
  if (!qv::reader::confine(path == "-" ? std::nullopt : std::optional<std::string>(path))) return 1;
#ifdef QV_READER_PROBE
  if (path != "-") qv::reader::probeConfinement(path);
#endif
  std::optional<std::string> text;
  try {
    if (kind == "pdf") {
      text = pdfText(path);
    } else if (kind == "docx") {
      text = officeText(path, qv::office::Format::docx);
    } else if (kind == "odt") {
      text = officeText(path, qv::office::Format::odt);
    } else if (kind == "rtf") {
      text = rtfText(path);
    } else if (kind == "doc") {
      text = docText(path);
    } else if (kind == "text") {
      text = utf8Text(path);
    } else {
      return 2;
    }
  } catch (...) {
    // Out of memory under the limits, or a parser giving up: the document is unreadable.
    return 1;
  }
  if (!text) return 1;
  // Sanitising may lengthen the text, so it comes before the cut.
  *text = qv::text::sanitizedUtf8(*text);
  cutAtCharacter(*text, kMaxText);
  return writeAll(*text) ? 0 : 1;
}

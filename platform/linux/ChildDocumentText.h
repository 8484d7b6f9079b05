#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/DocumentText.h"

namespace qv {

// Reads documents in a child process, our own small reader program, so that a parser crashing,
// looping or eating memory on a hostile file harms only that child. The child runs in its own
// process group under resource limits; past the wall-clock limit the whole group is killed. File
// facts come from the file system here, without opening the file.
//
// The reader is run as `<reader> <kind> <path>`, kind one of pdf, rtf, doc, docx, odt, text; for RTF
// bytes the path is "-" and its standard input holds them (otherwise /dev/null). It answers with exit
// status 0 and the text on standard output, or any other status for "cannot read".
class ChildDocumentText final : public DocumentText {
 public:
  struct Limits {
    // Wall-clock time for one read, after which the reader's whole process group is killed.
    double seconds = 30;
    // Address space of the reader (and of the converters it starts).
    uint64_t addressSpace = 512ull << 20;
    // Processor seconds.
    uint64_t cpuSeconds = 20;
    // Largest file the reader may write; it writes none.
    uint64_t fileSize = 1ull << 20;
    // Bytes of text read back; a reader that writes more has failed.
    size_t outputBytes = 4u << 20;
  };

  // The reader shipped with the running program (Installation::reader).
  ChildDocumentText();
  // Another reader program, e.g. one built elsewhere or a stand-in that misbehaves.
  explicit ChildDocumentText(std::string reader);
  ChildDocumentText(std::string reader, Limits limits);

  // The running program's reader: beside its executable, or in the installed tree's libexec folder.
  static std::string installedReader();
  const std::string& reader() const { return reader_; }

  std::optional<Facts> facts(const std::string& path) override;
  std::optional<std::string> text(const std::string& path, Kind kind) override;
  std::optional<std::string> rtfText(std::string_view rtf) override;

  // The content type an extension stands for, e.g. "pdf" → "application/pdf"; nothing for unknown.
  static std::optional<std::string> typeForExtension(std::string_view extension);

 private:
  // Runs the reader with `args`; stdin holds `input` when given, else /dev/null.
  std::optional<std::string> run(const std::vector<std::string>& args, std::optional<std::string_view> input);

  std::string reader_;
  Limits limits_;
};

}  // namespace qv

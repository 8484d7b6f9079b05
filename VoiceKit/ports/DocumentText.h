#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Reads the plain text of documents the user dropped. Their bytes are untrusted: an implementation
// must keep a malformed or hostile file from harming the program (the Linux one reads in a child
// process under limits). Any thread; calls may take seconds.
class DocumentText {
 public:
  // The kinds of document whose text can be read.
  enum class Kind { pdf, rtf, doc, docx, odt, text };

  // What the file system says about a path, without opening the file.
  struct Facts {
    bool regularFile = false;
    // Bytes; none when unknown.
    std::optional<uint64_t> size;
    // A MIME type such as "application/pdf" or "text/plain": the one recorded in the file's metadata,
    // else the one its extension stands for; none when neither says.
    std::optional<std::string> contentType;
    bool operator==(const Facts&) const = default;
  };

  virtual ~DocumentText() = default;

  // Nothing when the path cannot be examined (missing, no permission). Symbolic links are followed.
  virtual std::optional<Facts> facts(const std::string& path) = 0;
  // The plain text of the file read as `kind` (untrimmed, valid UTF-8); nothing when it cannot be
  // read as that kind, has no text layer, or is over the reader's bounds.
  virtual std::optional<std::string> text(const std::string& path, Kind kind) = 0;
  // The plain text of RTF bytes, e.g. from the pasteboard; nothing when they cannot be converted.
  virtual std::optional<std::string> rtfText(std::string_view rtf) = 0;
};

}  // namespace qv

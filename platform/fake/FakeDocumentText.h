#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/DocumentText.h"

namespace qv {

// Documents in memory: the test says what each path is and what text each read gives; the fake
// records every question it was asked, in order.
class FakeDocumentText final : public DocumentText {
 public:
  struct File {
    Facts facts;
    // The text per kind; a kind left out cannot be read as that kind.
    std::map<Kind, std::string> texts;
  };

  // Paths not listed here cannot be examined.
  std::map<std::string, File> files;
  // RTF bytes and the plain text they convert to; others cannot be converted.
  std::map<std::string, std::string, std::less<>> rtf;

  // What was asked: facts of paths, reads of (path, kind), RTF conversions.
  std::vector<std::string> factsAsked;
  std::vector<std::pair<std::string, Kind>> textsAsked;
  std::vector<std::string> rtfAsked;

  // A regular file of `size` bytes with `contentType`, readable as `kind` giving `text`.
  void addFile(const std::string& path, std::optional<std::string> contentType, Kind kind, std::string text,
               uint64_t size = 1000);
  // A folder at `path`.
  void addFolder(const std::string& path);

  std::optional<Facts> facts(const std::string& path) override;
  std::optional<std::string> text(const std::string& path, Kind kind) override;
  std::optional<std::string> rtfText(std::string_view rtf) override;
};

}  // namespace qv

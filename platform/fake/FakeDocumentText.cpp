/*
 * Answers document queries from maps that the test fills. Each query is logged before its lookup,
 * so tests also see the ones that found nothing.
 */
#include "platform/fake/FakeDocumentText.h"

namespace qv {

void FakeDocumentText::addFile(const std::string& path, std::optional<std::string> contentType, Kind kind,
                               std::string text, uint64_t size) {
  // An existing entry is reused: adding a path again with another kind keeps the earlier text but
  // replaces the facts.
  File& file = files[path];
  file.facts = Facts{true, size, std::move(contentType)};
  file.texts[kind] = std::move(text);
}

void FakeDocumentText::addFolder(const std::string& path) {
  // Replaces the whole entry, so texts added earlier for this path are gone.
  files[path] = File{Facts{false, 4096, std::nullopt}, {}};
}

std::optional<DocumentText::Facts> FakeDocumentText::facts(const std::string& path) {
  factsAsked.push_back(path);
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second.facts;
}

std::optional<std::string> FakeDocumentText::text(const std::string& path, Kind kind) {
  textsAsked.emplace_back(path, kind);
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  auto text = it->second.texts.find(kind);
  if (text == it->second.texts.end()) return std::nullopt;
  return text->second;
}

std::optional<std::string> FakeDocumentText::rtfText(std::string_view bytes) {
  rtfAsked.emplace_back(bytes);
  // The map's transparent comparator lets a string_view be looked up directly.
  auto it = rtf.find(bytes);
  if (it == rtf.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv

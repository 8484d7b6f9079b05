#include "platform/linux/OfficeZipText.h"

#include <zip.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <pugixml.hpp>

namespace qv::office {

namespace {

constexpr size_t kChunk = 64 * 1024;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string_view localName(const char* qualified) {
  std::string_view name(qualified);
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view prefixOf(const char* qualified) {
  std::string_view name(qualified);
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The prefix the document binds to `uri` on its root element, or `usual` when it binds none.
std::string prefixFor(const pugi::xml_document& doc, std::initializer_list<std::string_view> uris,
                      std::string_view usual) {
  for (const pugi::xml_attribute& attr : doc.document_element().attributes()) {
    const std::string_view name = attr.name();
    if (name != "xmlns" && name.substr(0, 6) != "xmlns:") continue;
    for (std::string_view uri : uris)
      if (uri == attr.value()) return std::string(name == "xmlns" ? std::string_view() : name.substr(6));
  }
  return std::string(usual);
}

// Whether `node` is the element `local` in the namespace written with `prefix`.
bool is(const pugi::xml_node& node, std::string_view prefix, std::string_view local) {
  return node.type() == pugi::node_element && prefixOf(node.name()) == prefix &&
         localName(node.name()) == local;
}

// Collects text up to a byte limit; once full, the walk stops.
class Collector {
 public:
  explicit Collector(size_t limit) : limit_(limit) {}
  bool full() const { return full_; }
  void add(std::string_view s) {
    if (full_) return;
    if (out_.size() + s.size() <= limit_) {
      out_.append(s);
      return;
    }
    size_t keep = limit_ - out_.size();
    // Never end inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    out_.append(s.substr(0, keep));
    full_ = true;
  }
  // For ASCII only: a lone byte never splits a character.
  void add(char c) {
    if (full_) return;
    if (out_.size() < limit_) {
      out_.push_back(c);
    } else {
      full_ = true;
    }
  }
  std::string take() { return std::move(out_); }

 private:
  size_t limit_;
  std::string out_;
  bool full_ = false;
};

// Visits the tree without recursion, so deeply nested markup cannot exhaust the stack. `enter`
// answers whether to look inside a node; `leave` runs once its inside is done.
template <typename Enter, typename Leave>
void walk(const pugi::xml_node& root, const Collector& out, Enter enter, Leave leave) {
  pugi::xml_node node = root.first_child();
  while (node && !out.full()) {
    if (enter(node) && node.first_child()) {
      node = node.first_child();
      continue;
    }
    leave(node);
    while (!node.next_sibling()) {
      node = node.parent();
      if (!node || node == root) return;
      leave(node);
    }
    node = node.next_sibling();
  }
}

bool isText(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

void docxText(const pugi::xml_document& doc, Collector& out) {
  const std::string w = prefixFor(doc,
                                  {"http://schemas.openxmlformats.org/wordprocessingml/2006/main",
                                   "http://purl.oclc.org/ooxml/wordprocessingml/main"},
                                  "w");
  const std::string mc =
      prefixFor(doc, {"http://schemas.openxmlformats.org/markup-compatibility/2006"}, "mc");
  walk(
      doc, out,
      [&](const pugi::xml_node& node) {
        if (isText(node)) {
          // Only the runs' text elements hold words; field codes and deleted text live elsewhere.
          if (is(node.parent(), w, "t")) out.add(node.value());
          return false;
        }
        if (node.type() != pugi::node_element) return false;
        if (is(node, w, "tab") || is(node, w, "ptab")) out.add('\t');
        if (is(node, w, "br") || is(node, w, "cr")) out.add('\n');
        if (is(node, w, "noBreakHyphen")) out.add('-');
        // The same drawing is stored twice, once for older readers: keep one copy.
        return !is(node, mc, "Fallback");
      },
      [&](const pugi::xml_node& node) {
        if (is(node, w, "p")) out.add('\n');
      });
}

void odtText(const pugi::xml_document& doc, Collector& out) {
  const std::string text = prefixFor(doc, {"urn:oasis:names:tc:opendocument:xmlns:text:1.0"}, "text");
  const std::string office = prefixFor(doc, {"urn:oasis:names:tc:opendocument:xmlns:office:1.0"}, "office");
  const std::string countAttribute = text.empty() ? "c" : text + ":c";
  int paragraphs = 0;
  walk(
      doc, out,
      [&](const pugi::xml_node& node) {
        if (isText(node)) {
          if (paragraphs == 0) return false;
          // Runs of white space in the markup read as one space; real spacing is spelled out.
          std::string collapsed;
          bool space = false;
          for (const char* c = node.value(); *c; ++c) {
            if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') {
              if (!space) collapsed += ' ';
              space = true;
            } else {
              collapsed += *c;
              space = false;
            }
          }
          out.add(collapsed);
          return false;
        }
        if (node.type() != pugi::node_element) return false;
        if (is(node, text, "p") || is(node, text, "h")) ++paragraphs;
        if (is(node, text, "tab")) out.add('\t');
        if (is(node, text, "line-break")) out.add('\n');
        if (is(node, text, "s")) {
          // The count is the file's word; never let it run past what may be collected.
          const unsigned count = node.attribute(countAttribute.c_str()).as_uint(1);
          for (unsigned i = 0; i < count && !out.full(); ++i) out.add(' ');
        }
        // Footnotes, comments and deleted text are not part of the running text.
        return !(is(node, text, "note") || is(node, text, "tracked-changes") ||
                 is(node, office, "annotation"));
      },
      [&](const pugi::xml_node& node) {
        if (is(node, text, "p") || is(node, text, "h")) {
          --paragraphs;
          out.add('\n');
        }
      });
}

// Inflates one entry, refusing it past the bounds: first by what the archive declares, then by
// what actually comes out.
std::optional<std::string> entryBytes(zip_t* archive, const char* name, const Bounds& bounds) {
  const zip_int64_t index = zip_name_locate(archive, name, 0);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return std::nullopt;
  if (!(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_COMP_SIZE)) return std::nullopt;
  const uint64_t declared = stat.size, packed = stat.comp_size;
  auto tooExpanded = [&](uint64_t unpacked) {
    return unpacked > bounds.maxUnpacked ||
           (unpacked > bounds.ratioFrom && unpacked / bounds.maxRatio > packed);
  };
  if (tooExpanded(declared)) return std::nullopt;

  std::unique_ptr<zip_file_t, EntryCloser> file(
      zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(declared));
  char chunk[kChunk];
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), chunk, sizeof chunk);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
    if (bytes.size() > declared || tooExpanded(bytes.size())) return std::nullopt;
  }
  if (bytes.size() != declared) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> xmlText(std::string_view xml, Format format, size_t maxText) {
  pugi::xml_document doc;
  // Whitespace-only runs matter inside text elements ("<w:t> </w:t>" is a space). No DTD is ever
  // read and no entity beyond XML's own is expanded.
  const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                      pugi::encoding_auto);
  if (!parsed) return std::nullopt;
  Collector out(maxText);
  if (format == Format::docx) {
    docxText(doc, out);
  } else {
    odtText(doc, out);
  }
  return out.take();
}

std::optional<std::string> archiveText(std::string_view bytes, Format format, const Bounds& bounds) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return std::nullopt;
  }
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0 || static_cast<uint64_t>(entries) > bounds.maxEntries) return std::nullopt;
  const auto xml =
      entryBytes(archive.get(), format == Format::docx ? "word/document.xml" : "content.xml", bounds);
  if (!xml) return std::nullopt;
  return xmlText(*xml, format, bounds.maxText);
}

}  // namespace qv::office

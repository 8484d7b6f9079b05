#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::rtf {

// The plain text of an RTF document: paragraphs and line breaks become "\n", tabs and table cells
// "\t"; font tables, pictures, fields' instructions and other hidden groups are left out. Characters
// written as \uN or as code-page bytes (\'hh, decoded by the document's code page or its fonts'
// character sets) become UTF-8. Text past `maxText` bytes is left out. Nothing when the bytes are
// not RTF. Pure apart from the character-set tables.
std::optional<std::string> plainText(std::string_view rtf, size_t maxText = 4u << 20);

}  // namespace qv::rtf

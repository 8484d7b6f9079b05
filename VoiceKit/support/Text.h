#pragma once

// Text helpers shared by the whole system. Strings are UTF-8 std::string; lengths and offsets are
// counted in user-perceived characters (extended grapheme clusters) unless a function says otherwise.
//
// Every function accepts arbitrary bytes: a byte that does not belong to a well-formed UTF-8 sequence
// is read as U+FFFD, and every string returned is well-formed UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

// Grapheme clusters (root-locale rules: emoji ZWJ sequences, flags, Hangul syllables, CR LF, ...).
size_t graphemeCount(std::string_view utf8);
// The first `count` clusters; all of the text if it has fewer.
std::string graphemePrefix(std::string_view utf8, size_t count);
// The last `count` clusters; all of the text if it has fewer.
std::string graphemeSuffix(std::string_view utf8, size_t count);
std::vector<std::string> graphemes(std::string_view utf8);

// Unicode White_Space: spaces (including NBSP and the other Zs), tabs, line breaks (LF, CR, VT, FF,
// NEL, LS, PS). Zero-width space is not white space.
bool isWhiteSpace(char32_t c);

// Words are maximal runs of clusters whose first code point is not white space, so a combining mark
// always stays with the character it sits on.
std::vector<std::string> words(std::string_view utf8);
size_t wordCount(std::string_view utf8);

// Strips white space and line breaks from both ends.
std::string trimmed(std::string_view utf8);
// Strips horizontal spaces (Unicode Zs, e.g. space, NBSP, ideographic space) and tab from both ends;
// line breaks are kept.
std::string trimmedSpacesAndTabs(std::string_view utf8);
// Strips the code points in `set` from both ends.
std::string trimmed(std::string_view utf8, std::u32string_view set);

// ICU full case mapping in the root locale (so "ß" upper-cases to "SS" and a word-final capital
// sigma lower-cases to "ς"; no Turkish dotless-i rules).
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);

// UTF-16 is what accessibility interfaces count in. Unpaired surrogates read as U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);
// The length of toUtf16(utf8), without building it.
size_t utf16Length(std::string_view utf8);

// Surrogates and values above U+10FFFF read as U+FFFD.
std::u32string toUtf32(std::string_view utf8);
std::string fromUtf32(std::u32string_view s);

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s);
// Each byte that is not part of a well-formed sequence becomes U+FFFD.
std::string sanitizedUtf8(std::string_view s);

}  // namespace qv::text

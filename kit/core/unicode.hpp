#pragma once
// Unicode helpers over ICU. All texts are UTF-8 in std::string.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wayferry::unicode {

// Decodes bytes as UTF-8, replacing each malformed sequence (maximal subpart) by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

// Full Unicode lower-case mapping, locale independent.
std::string lowercased(std::string_view utf8);

// Byte offset of the first user-perceived character (extended grapheme cluster) that is exactly
// `character`. An "=" that a following combining mark joins into one cluster does not count.
// `utf8` must be valid UTF-8.
std::optional<std::size_t> findGrapheme(std::string_view utf8, std::string_view character);

// Number of user-perceived characters.
std::size_t graphemeCount(std::string_view utf8);

// `text` without the white space and line breaks at either end: Unicode space, line and paragraph
// separators, tab to carriage return and U+0085. Bytes that are not valid UTF-8 stop the trimming
// and are kept as they are.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// The ordering used for names shown in lists: the user's locale collation, ignoring case but not
// accents, with runs of digits compared by numeric value ("iPad 2" before "iPad 10").
std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b);

// Unicode order: the texts' Unicode scalar values compared after canonical normalisation (NFC),
// letter case significant. For ASCII it is byte order (upper case before lower case); a decomposed
// "e" + U+0301 sorts as the precomposed U+00E9, after "f". Texts that normalise alike are
// equivalent. Invalid UTF-8 compares as if each malformed sequence were U+FFFD.
std::weak_ordering canonicalCompare(std::string_view a, std::string_view b);
inline bool canonicalLess(std::string_view a, std::string_view b) { return canonicalCompare(a, b) < 0; }

}  // namespace wayferry::unicode

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// Upper case by Unicode's default (locale-independent) case mapping: "ß" gives "SS".
std::string unicode_upper(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// Why `bytes` is not UTF-8, in the decoder's usual words ("invalid utf-8 sequence of 1 bytes
// from index 3", "incomplete utf-8 byte sequence from index 5"); nullopt when it is.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// The text between double quotation marks with the escapes of a debug listing: \" \\ \t \r \n
// \0, \u{…} for control, format, separator (other than the space), private-use and unassigned
// characters and for combining marks, \xNN for each byte that is not UTF-8. Used for paths in
// diagnostics and failure texts, where a blank or a control character must stay visible.
std::string debug_quoted(std::string_view bytes);
// The first run of characters without the White_Space property, leading white space skipped;
// empty when there is none.
std::string_view first_non_whitespace_run(std::string_view text);

}  // namespace velkora

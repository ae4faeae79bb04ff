#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// Upper case by Unicode's default (locale-independent) case mapping: "ß" gives "SS".
std::string unicode_upper(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);
// Removes only the trailing ones.
std::string_view trim_trailing_unicode_whitespace(std::string_view text);

// Why `bytes` is not UTF-8, in the decoder's usual words ("invalid utf-8 sequence of 1 bytes
// from index 3", "incomplete utf-8 byte sequence from index 5"); nullopt when it is.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// The text between double quotation marks with the escapes of a debug listing: \" \' \\ \t \r \n
// \0, \u{…} for control, format, separator (other than the space), private-use and unassigned
// characters and for combining marks, \xNN for each byte that is not UTF-8. Used for paths in
// diagnostics and failure texts, where a blank or a control character must stay visible.
std::string debug_quoted(std::string_view bytes);
// The first run of characters without the White_Space property, leading white space skipped;
// empty when there is none.
std::string_view first_non_whitespace_run(std::string_view text);
// The words of `text` between runs of Unicode White_Space, in order; none for a blank text.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The position of the first White_Space character at or after byte `from`, or npos.
size_t find_unicode_whitespace(std::string_view text, size_t from = 0);

// The number of characters (code points) of `text`; each byte of an invalid sequence counts
// as one.
size_t utf8_char_count(std::string_view text);

// `text` with every occurrence of `secret` replaced by `shown_as`, for texts that may quote a
// secret back (a service's message, a child's output). A secret shorter than 8 characters is no
// real secret and is left alone.
std::string hide_secret(std::string text, std::string_view secret, std::string_view shown_as);

// The first `count` characters of `text` (all of it when it is shorter), never cutting a
// character in two.
std::string_view utf8_first_chars(std::string_view text, size_t count);

}  // namespace velkora

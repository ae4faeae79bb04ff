#pragma once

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

}  // namespace velkora

#pragma once

// The application/x-www-form-urlencoded forms of text, by the WHATWG URL standard: what a
// browser sends for a form and what it puts in a query string.

#include <map>
#include <string>
#include <string_view>

namespace velkora {

// One name or value: ASCII letters, digits and "*-._" kept, a space written as "+", every
// other byte as "%XX" with upper-case digits. (libcurl's escaping differs: "%20" for a space,
// "~" kept.)
std::string form_urlencode(std::string_view text);

// The pairs as "name=value" joined by "&", each side encoded as above.
std::string form_urlencode(const std::map<std::string, std::string>& pairs);

// "%" and two hexadecimal digits (either case) become the byte they encode; any other "%"
// stays as it is, and "+" stays "+". The result is bytes, not necessarily UTF-8.
std::string percent_decode_keeping_invalid(std::string_view text);

// One query value decoded: "+" is a space, "%" and two hexadecimal digits (either case) the
// byte they encode, any other "%" stays as it is; the bytes are read as UTF-8 with malformed
// sequences replaced by U+FFFD.
std::string form_urldecode(std::string_view text);

}  // namespace velkora

#pragma once

// Text in the character encodings of the web (the WHATWG Encoding Standard): labels as
// servers write them in a Content-Type charset, decoded to UTF-8 the way a browser would.

#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// The encoding that a label names, as its WHATWG name ("latin1", "ISO-8859-1" and "ascii"
// name "windows-1252"; "utf8" names "UTF-8"), or none for a label the standard does not know.
// Surrounding ASCII white space and letter case do not matter.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes `bytes` of the encoding named by its WHATWG name (or any label of it) to UTF-8, as
// the standard's "decode": a byte order mark (UTF-8, UTF-16LE/BE) overrides the encoding and is
// dropped; malformed or unmapped bytes become U+FFFD. An unknown name decodes as UTF-8.
std::string decode_to_utf8(std::string_view bytes, std::string_view encoding);

}  // namespace velkora

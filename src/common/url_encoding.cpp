/*
 * Encodes text byte by byte for form bodies and query strings, and decodes single values back. The
 * map overload relies on the single-text encoder for both sides of each pair. Decoding handles
 * plus signs first, then percent escapes, and repairs malformed UTF-8 last, once the bytes are
 * whole.
 */
#include "common/url_encoding.h"

#include <algorithm>

#include "common/text_codec.h"
#include "common/utf8.h"

namespace velkora {

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and index
    // kHex out of range.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string form_urlencode(const std::map<std::string, std::string>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair adds at least "=", so an empty out can only mean the first pair.
    if (!out.empty())
      out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::string percent_decode_keeping_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string spaced(text);
  // This must come before the percent decoding so that an encoded plus survives: "a+b%2Bc" gives
  // "a b+c".
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return utf8_lossy(percent_decode_keeping_invalid(spaced));
}

}  // namespace velkora

#include "common/utf8.h"

#include <unicode/ustring.h>

#include <cstdint>

namespace velkora {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 with `invalid_len` set to the length of
// the maximal subpart that has to be replaced by one U+FFFD.
size_t valid_sequence_length(std::string_view s, size_t pos, size_t& invalid_len) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  invalid_len = 1;
  if (b0 < 0x80)
    return 1;
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) {
      invalid_len = k;
      return 0;
    }
    const uint8_t b = byte(pos + k);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      invalid_len = k;
      return 0;
    }
  }
  return need + 1;
}

char32_t decode_at(std::string_view s, size_t pos, size_t len) {
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(s[pos + i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(bytes, pos, invalid_len);
    if (len > 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += invalid_len;
    }
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(bytes, pos, invalid_len);
    if (len == 0)
      return false;
    pos += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Scan forward over leading white space.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(text, begin, invalid_len);
    if (len == 0 || !is_white_space(decode_at(text, begin, len)))
      break;
    begin += len;
  }
  // Walk every sequence and remember where the last non-space one ends.
  size_t end = begin;
  size_t pos = begin;
  while (pos < text.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(text, pos, invalid_len);
    const size_t step = len > 0 ? len : invalid_len;
    if (len == 0 || !is_white_space(decode_at(text, pos, len)))
      end = pos + step;
    pos += step;
  }
  return text.substr(begin, end - begin);
}

std::string unicode_upper(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units_length = 0;
  u_strFromUTF8(nullptr, 0, &units_length, valid.data(), static_cast<int32_t>(valid.size()),
                &status);
  std::u16string units(static_cast<size_t>(units_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(units.data()), units_length, nullptr, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  // Upper case may grow a text: "ß" becomes "SS", "ŉ" two characters as well.
  std::u16string upper(units.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t upper_length =
      u_strToUpper(reinterpret_cast<UChar*>(upper.data()), static_cast<int32_t>(upper.size()),
                   reinterpret_cast<const UChar*>(units.data()), units_length, "", &status);
  if (U_FAILURE(status))
    return valid;
  std::string out(static_cast<size_t>(upper_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length,
              reinterpret_cast<const UChar*>(upper.data()), upper_length, &status);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

}  // namespace velkora

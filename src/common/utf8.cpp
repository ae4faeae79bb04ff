/*
 * Walks byte strings as UTF-8 to check, repair, quote, trim, split, count and upper-case them
 * without failing on malformed input. The functions share valid_sequence_length, directly or
 * through one another: it gives either the length of a well-formed sequence or the extent of a
 * malformed one, and the position then moves on by at least one byte, so the loops end. decode_at
 * is called only on sequences already found valid. The functions that return views point into the
 * caller's text, which must outlive them.
 */
#include "common/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <algorithm>

#include <cstdint>

#include "common/number_text.h"
#include "common/text_codec.h"

namespace velkora {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 with `invalid_len` set to the length of
// the maximal subpart that has to be replaced by one U+FFFD.
size_t valid_sequence_length(std::string_view s, size_t pos, size_t& invalid_len) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  // A byte that cannot start a sequence is malformed on its own, hence 1; the loop below
  // overwrites this when a good lead byte is followed by too few good bytes.
  invalid_len = 1;
  if (b0 < 0x80)
    return 1;
  size_t need = 0;
  // Range of the second byte, narrowed below for four lead bytes: after 0xE0 and 0xF0 a lower
  // value would be an overlong form, after 0xED a higher one a surrogate, and after 0xF4 a higher
  // one a code point above U+10FFFF.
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
    // Lone continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1, which could only start overlong
    // forms, and 0xF5 upwards end here.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // The text ends inside the sequence; the k bytes present, lead included, form one malformed
    // unit.
    if (pos + k >= s.size()) {
      invalid_len = k;
      return 0;
    }
    const uint8_t b = byte(pos + k);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    // The offending byte is not part of the malformed unit, because it may start a character
    // itself: in E2 82 41 the check fails at k = 2, so two bytes are replaced and "A" is kept.
    if (b < l || b > h) {
      invalid_len = k;
      return 0;
    }
  }
  return need + 1;
}

// Joins the payload bits without any checks, so `len` must be a non-zero result of
// valid_sequence_length for the same position. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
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

bool shown_as_escape(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Combining marks need this test of their own, since the categories below do not list them;
  // printed raw, one would merge with the character before it.
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND))
    return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      // Other blanks, such as U+00A0, look like a space in a listing and are therefore escaped.
      return c != U' ';
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(bytes, pos, invalid_len);
    if (len == 0) {
      // A good lead byte whose sequence runs into the end of the text is incomplete (more
      // bytes could still make it whole) rather than invalid.
      const auto lead = static_cast<uint8_t>(bytes[pos]);
      // With a bad following byte, pos + invalid_len is the index of that byte and so lies inside
      // the text; reaching the end means that the bytes ran out. E2 82 at the end is incomplete,
      // E2 41 is invalid.
      if (lead >= 0xC2 && lead <= 0xF4 && pos + invalid_len >= bytes.size())
        return "incomplete utf-8 byte sequence from index " + int_text(pos);
      return "invalid utf-8 sequence of " + int_text(invalid_len) + " bytes from index " +
             int_text(pos);
    }
    pos += len;
  }
  return std::nullopt;
}

std::string debug_quoted(std::string_view bytes) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(bytes, pos, invalid_len);
    if (len == 0) {
      // Each byte of the malformed unit is written separately, so the original bytes can be read
      // back from the listing.
      for (size_t k = 0; k < invalid_len; ++k) {
        out += "\\x";
        out += hex_number(static_cast<uint8_t>(bytes[pos + k]), 2, HexCase::upper);
      }
      pos += invalid_len;
      continue;
    }
    const char32_t c = decode_at(bytes, pos, len);
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\'':
        out += "\\'";
        break;
      default:
        if (shown_as_escape(c)) {
          out += "\\u{";
          out += hex_number(static_cast<uint32_t>(c));
          out += '}';
        } else {
          out.append(bytes.substr(pos, len));
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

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
      // The three bytes are U+FFFD in UTF-8. One stands for the whole malformed unit, so the
      // result can be longer than the input: a single bad byte becomes three.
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

std::string_view trim_trailing_unicode_whitespace(std::string_view text) {
  // Walk every sequence and remember where the last non-space one ends.
  size_t end = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(text, pos, invalid_len);
    const size_t step = len > 0 ? len : invalid_len;
    // Malformed bytes count as text and are kept. For "a b  " the end moves to 1 and then to 3,
    // and the two last spaces leave it there; a blank text leaves it at 0.
    if (len == 0 || !is_white_space(decode_at(text, pos, len)))
      end = pos + step;
    pos += step;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Scan forward over leading white space.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(text, begin, invalid_len);
    // Stopping at a malformed sequence also keeps `begin` from standing still, as its length is 0.
    if (len == 0 || !is_white_space(decode_at(text, begin, len)))
      break;
    begin += len;
  }
  return trim_trailing_unicode_whitespace(text.substr(begin));
}

std::string_view first_non_whitespace_run(std::string_view text) {
  const std::string_view rest = trim_unicode_whitespace(text);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(rest, pos, invalid_len);
    if (len > 0 && is_white_space(decode_at(rest, pos, len)))
      break;
    pos += len > 0 ? len : invalid_len;
  }
  return rest.substr(0, pos);
}

std::string unicode_upper(std::string_view text) {
  // ICU's strict conversion fails on malformed UTF-8, so the text is repaired first; the same
  // repaired copy is the result if the case mapping fails.
  const std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units_length = 0;
  // This call only measures: with no buffer, ICU reports the needed length and sets an overflow
  // error for non-empty text. The status must be reset before the next call, as ICU functions
  // return at once when it already holds a failure.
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
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so this buffer is large enough; it is cut to the real length below.
  std::string out(static_cast<size_t>(upper_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length,
              reinterpret_cast<const UChar*>(upper.data()), upper_length, &status);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

size_t find_unicode_whitespace(std::string_view text, size_t from) {
  size_t pos = from;
  while (pos < text.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(text, pos, invalid_len);
    // A `from` inside a character is harmless: its remaining continuation bytes are malformed on
    // their own and are stepped over.
    if (len > 0 && is_white_space(decode_at(text, pos, len)))
      return pos;
    pos += len > 0 ? len : invalid_len;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::string_view rest = trim_unicode_whitespace(text);
  while (!rest.empty()) {
    // The last word has no white space after it, so npos is clamped to the end of the text. As
    // rest is trimmed and not empty, end is at least 1, which keeps empty words out and the loop
    // moving.
    const size_t end = std::min(find_unicode_whitespace(rest), rest.size());
    words.push_back(rest.substr(0, end));
    rest = trim_unicode_whitespace(rest.substr(end));
  }
  return words;
}

size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(text, pos, invalid_len);
    // The step is one byte here, not invalid_len: a truncated E2 82 counts as two, although
    // utf8_lossy makes one U+FFFD of it.
    pos += len > 0 ? len : 1;
    ++count;
  }
  return count;
}

std::string_view utf8_first_chars(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    size_t invalid_len = 0;
    const size_t len = valid_sequence_length(text, pos, invalid_len);
    // Steps exactly as utf8_char_count does, so a text whose count is at most `count` comes back
    // whole.
    pos += len > 0 ? len : 1;
  }
  return text.substr(0, pos);
}

std::string hide_secret(std::string text, std::string_view secret, std::string_view shown_as) {
  // The limit is in characters, not bytes. It also keeps out an empty secret, which find would
  // match at every position.
  if (utf8_char_count(secret) < 8)
    return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), shown_as);
    // The search resumes behind the inserted text, so a `shown_as` that contains the secret is not
    // replaced again without end.
    at += shown_as.size();
  }
  return text;
}

}  // namespace velkora

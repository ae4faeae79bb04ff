/*
 * Turns numbers into text and back through std::to_chars and std::from_chars, so the locale never
 * changes the result. Two parsing styles need the whole text to be a number and differ in
 * reporting failure by exception or by nullopt; a third takes digits off the front of a view. The
 * integer templates are defined here, so other sources can link only against the types
 * instantiated below them.
 */
#include "common/number_text.h"

#include <charconv>
#include <system_error>

namespace velkora {

std::string fixed_text(double value, int decimals) {
  char buf[512];
  // The largest doubles have 309 integer digits, so with sign and point 201 decimals still fit;
  // longer text comes back as "0".
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc())
    return "0";
  return std::string(buf, r.ptr);
}

std::string shortest_text(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Widening to double first would lengthen the text: 0.1f gives "0.1" here, but
// "0.10000000149011612" as a double.
std::string shortest_text(float value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

namespace {

std::string with_fraction(std::string s) {
  // The 'n' leaves "nan" and "inf" alone, and 'e' leaves "1e+20" alone; "3" becomes "3.0".
  if (s.find_first_of(".eEn") == std::string::npos)
    s += ".0";
  return s;
}

}  // namespace

std::string float_text(double value) {
  return with_fraction(shortest_text(value));
}

std::string float_text(float value) {
  return with_fraction(shortest_text(value));
}

std::string plain_decimal_text(double value) {
  // The smallest double, 5e-324, takes "0." and 324 digits, so 400 characters are enough.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

template <class T>
requires std::is_integral_v<T> T parse_integer(std::string_view text) {
  if (text.empty())
    throw ParseIntError("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  if (negative && std::is_unsigned_v<T>)
    throw ParseIntError("invalid digit found in string");
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty())
    throw ParseIntError("invalid digit found in string");
  // Checking every digit first makes "99999999999x" an invalid digit rather than an out-of-range
  // number; a leading '+' is refused as well.
  for (char c : digits) {
    if (c < '0' || c > '9')
      throw ParseIntError("invalid digit found in string");
  }
  T value{};
  // The sign is parsed with the digits, so the minimum of a signed type is accepted: 2147483648
  // alone would not fit int32_t.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    throw ParseIntError(negative ? "number too small to fit in target type"
                                 : "number too large to fit in target type");
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    throw ParseIntError("invalid digit found in string");
  }
  return value;
}

template int32_t parse_integer<int32_t>(std::string_view);
template int64_t parse_integer<int64_t>(std::string_view);
template uint32_t parse_integer<uint32_t>(std::string_view);
template uint64_t parse_integer<uint64_t>(std::string_view);

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, empty text and out-of-range values such as "1e999" all give nullopt.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    return std::nullopt;
  return value;
}

template <class T>
requires std::is_integral_v<T> std::optional<T> parse_integer_text(std::string_view text) {
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    return std::nullopt;
  return value;
}

template std::optional<int32_t> parse_integer_text<int32_t>(std::string_view);
template std::optional<int64_t> parse_integer_text<int64_t>(std::string_view);
template std::optional<uint32_t> parse_integer_text<uint32_t>(std::string_view);
template std::optional<uint64_t> parse_integer_text<uint64_t>(std::string_view);

// Turns "12px" into 12 and leaves "px" in `text`; on failure, overflow included, `text` is
// unchanged.
template <class T>
requires std::is_integral_v<T> std::optional<T> take_leading_integer(std::string_view& text) {
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return std::nullopt;
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc())
    return std::nullopt;
  text.remove_prefix(static_cast<size_t>(r.ptr - text.data()));
  return value;
}

template std::optional<uint32_t> take_leading_integer<uint32_t>(std::string_view&);
template std::optional<uint64_t> take_leading_integer<uint64_t>(std::string_view&);

}  // namespace velkora

#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace velkora {

// Number text that is independent of the process locale.

// Fixed notation with exactly `decimals` digits after the point, rounded exactly from the
// binary value ("{:.3}" style): fixed_text(3.25, 3) == "3.250".
std::string fixed_text(double value, int decimals);

// The shortest text that reads back to the same value ("0.1", "2", "1e+21" style of
// std::to_chars). Integral values have no fraction part.
std::string shortest_text(double value);
std::string shortest_text(float value);

// A float written in its shortest form, always with a fraction or exponent ("2.0", "0.5").
std::string float_text(double value);
std::string float_text(float value);

// The shortest decimal that reads back as `value`, never with an exponent: 65 -> "65",
// 62.5 -> "62.5", 1e21 -> "1000000000000000000000".
std::string plain_decimal_text(double value);

template <class T>
requires std::is_integral_v<T> std::string int_text(T value) {
  return std::to_string(value);
}

// Converts a finite double to an integer type, saturating at the type's bounds; NaN gives 0.
template <class T>
requires std::is_integral_v<T> T saturating_cast(double value) {
  if (std::isnan(value))
    return 0;
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(value);
}

template <class T>
requires std::is_integral_v<T> std::optional<T> checked_add(T a, T b) {
  T out;
  if (__builtin_add_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

template <class T>
requires std::is_integral_v<T> std::optional<T> checked_sub(T a, T b) {
  T out;
  if (__builtin_sub_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

template <class T>
requires std::is_integral_v<T> std::optional<T> checked_mul(T a, T b) {
  T out;
  if (__builtin_mul_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

template <class T>
requires std::is_integral_v<T> T saturating_add(T a, T b) {
  T out;
  if (!__builtin_add_overflow(a, b, &out))
    return out;
  return (b > 0) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <class T>
requires std::is_integral_v<T> T saturating_sub(T a, T b) {
  T out;
  if (!__builtin_sub_overflow(a, b, &out))
    return out;
  return (b < 0) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// Parses a whole decimal integer of type T (optional leading '-' for signed types, no spaces,
// no '+'). Errors read "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type", "number too small to fit in target type".
template <class T>
requires std::is_integral_v<T> T parse_integer(std::string_view text);

class ParseIntError : public std::exception {
 public:
  explicit ParseIntError(const char* text) : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

// Parses a decimal floating-point number (as written by to_chars or a user), or nullopt.
std::optional<double> parse_double(std::string_view text);

// The whole of `text` as a decimal integer of type T (a leading '-' for signed types only; no
// '+', no spaces), or nullopt when it is anything else or out of range.
template <class T>
requires std::is_integral_v<T> std::optional<T> parse_integer_text(std::string_view text);

// The decimal digits at the start of `text` as a T, removed from `text`; nullopt (and `text`
// as it was) when there are none or they are out of range: "10.2" gives 10 and leaves ".2".
template <class T>
requires std::is_integral_v<T> std::optional<T> take_leading_integer(std::string_view& text);

}  // namespace velkora

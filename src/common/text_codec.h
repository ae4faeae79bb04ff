#pragma once

// Byte and ASCII text forms: hexadecimal, Base64 (standard alphabet, padded) and ASCII case.
// ASCII case rules leave every other byte as it is, whatever the process locale says.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkora {

// Two lowercase hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const uint8_t> bytes);

enum class HexCase { lower, upper };

// `value` in hexadecimal, zero-padded to at least `min_digits` digits: (0x1F600) is "1f600",
// (0xE9, 2, upper) is "E9".
std::string hex_number(uint64_t value, size_t min_digits = 1, HexCase letters = HexCase::lower);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// The bytes of an even-length run of hexadecimal digits (either case), or nullopt.
std::optional<std::string> hex_decode(std::string_view text);

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool ascii_iends_with(std::string_view text, std::string_view suffix);

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const uint8_t> bytes);

// The bytes of padded standard Base64 text, or nullopt when any character is out of place.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velkora

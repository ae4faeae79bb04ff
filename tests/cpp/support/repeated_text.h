/*
 * Builds a string by appending one piece repeatedly into storage reserved once for the final size.
 */
#pragma once

#include <string>
#include <string_view>

namespace velkora::testing {

// `piece` written `count` times.
inline std::string repeated(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i)
    out += piece;
  return out;
}

}  // namespace velkora::testing

#pragma once

// Local files for the upload tests: bytes that differ at every offset (so a part read from the
// wrong place shows), written to and read from disk.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace velkora::testing {

// `size` bytes of a xorshift sequence: no two 2 MiB pieces alike.
inline std::string varied_bytes(size_t size, uint64_t seed = 0x9E3779B97F4A7C15ULL) {
  std::string out(size, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velkora::testing

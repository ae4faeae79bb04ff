/*
 * Builds the bytes of stored downloads for tests and reads them back, using the store's own
 * ciphers from offset 0. A version 2 file carries its IV in front of the content, so `open_v2`
 * needs only the key, while a legacy file has no header at all. Because both sides share one
 * cipher, a round trip alone cannot prove the format; that takes an independent reference.
 */
#pragma once

// Building and reading stored downloads in tests, with the format's own cipher.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "common/fd_io.h"
#include "secure_store/store_format.h"
#include "support/test_files.h"

namespace velkora::testing {

inline std::string random_bytes(size_t size, uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere.
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out)
    c = static_cast<char>(rng());
  return out;
}

// A version 2 file: the IV, then the content encrypted.
inline std::string seal_v2(const secure_store::FileKey& key, const secure_store::ContentIv& iv,
                           std::string_view content) {
  std::string body(content);
  secure_store::ContentCipher(key, iv, 0).apply(body.data(), body.size());
  return std::string(reinterpret_cast<const char*>(iv.data()), iv.size()) + body;
}

// The content of a version 2 file.
inline std::string open_v2(const secure_store::FileKey& key, std::string_view file) {
  // The file must have at least 16 bytes.
  secure_store::ContentIv iv{};
  std::copy(file.begin(), file.begin() + 16, iv.begin());
  std::string body(file.substr(16));
  secure_store::ContentCipher(key, iv, 0).apply(body.data(), body.size());
  return body;
}

// The result is as long as the content.
inline std::string seal_v1(const secure_store::FileKey& key, std::string_view content) {
  std::string body(content);
  secure_store::xor_apply(body.data(), body.size(), key, 0);
  return body;
}

inline secure_store::ContentIv iv_of(uint64_t high, uint64_t low) {
  secure_store::ContentIv iv{};
  // Big-endian halves: i = 0 puts the lowest bytes at 7 and 15, so iv_of(0, 1) ends in 01.
  for (int i = 0; i < 8; ++i) {
    iv[7 - i] = static_cast<uint8_t>(high >> (8 * i));
    iv[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  }
  return iv;
}

inline void write_text(const std::filesystem::path& path, std::string_view bytes) {
  // Anything but 0 is a failure, and throwing stops the test.
  if (write_file_atomically(path, bytes) != 0)
    throw std::runtime_error("cannot write " + path.string());
}

}  // namespace velkora::testing

#pragma once

// Digests and message authentication over OpenSSL, for code that must not see its headers.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace velkora {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// The MD5 digest (RFC 1321) of `bytes`. Not for security: object stores use it to check that a
// body arrived intact (Content-MD5, RFC 1864).
Md5Digest md5_digest(std::string_view bytes);

Sha256Digest sha256(std::string_view bytes);

// The MD5 digest of bytes given piece by piece (as md5_digest). Throws std::runtime_error when
// the library cannot provide it.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the object takes nothing more afterwards.
  Md5Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 over bytes given piece by piece. Throws std::runtime_error when the library
// cannot provide it.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(std::string_view bytes);
  // The code of everything given so far; the object takes nothing more afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velkora

/*
 * Computes the keyed 64-bit SipHash-1-3 of a byte string and writes 64-bit values as fixed-width
 * hex text. Input is absorbed as little-endian words with one round each, and three more rounds
 * finish the state, so the result does not depend on the machine's byte order.
 */
#include "common/siphash.h"

#include <cstring>

#include "common/text_codec.h"

namespace velkora {
namespace {

// b must lie from 1 to 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  const size_t whole = len - len % 8;
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le64(data + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below:
  // "abc" gives 0x0300000000636261. It is absorbed even when nothing is left over.
  uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
  for (size_t i = 0; i < len % 8; ++i)
    last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string hex16(uint64_t value) {
  std::string big_endian(8, '\0');
  // Filling from the end puts the most significant byte first and keeps leading zeros: 1 becomes
  // 0000000000000001.
  for (int i = 7; i >= 0; --i) {
    big_endian[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return hex_encode(big_endian);
}

}  // namespace velkora

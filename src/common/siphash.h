#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkora {

// SipHash-1-3 with both key words zero: the hash behind every cache name.
uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

// 16 lowercase hexadecimal digits.
std::string hex16(uint64_t value);

}  // namespace velkora

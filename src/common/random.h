#pragma once

#include <cstddef>
#include <string>

namespace velkora {

// Fills `out` from the system's random source. 0 or the errno of the failure.
int fill_random(void* out, size_t size) noexcept;

// `bytes` random bytes as lowercase hexadecimal (twice as many digits). Throws
// std::runtime_error("the system's random source failed").
std::string random_hex(size_t bytes);

}  // namespace velkora

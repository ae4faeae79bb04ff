#pragma once

// Message digests of bytes held in memory, computed in one pass.

#include <array>
#include <cstdint>
#include <string_view>

namespace velkora {

// The 16-byte MD5 digest (RFC 1321) of `bytes`. Not for security: object stores use it to check
// that a body arrived intact (Content-MD5, RFC 1864).
std::array<uint8_t, 16> md5_digest(std::string_view bytes);

}  // namespace velkora

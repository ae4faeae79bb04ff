#include "common/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace velkora {

std::array<uint8_t, 16> md5_digest(std::string_view bytes) {
  std::array<uint8_t, 16> digest{};
  unsigned int length = 0;
  // Fails only when the library cannot provide the algorithm at all.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("MD5 is not available");
  }
  return digest;
}

}  // namespace velkora

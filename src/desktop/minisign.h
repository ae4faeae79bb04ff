#pragma once

// Verification of minisign signatures (Ed25519, with or without the BLAKE2b-512 prehash), the
// file formats read by hand.

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkora::desktop {

// A key, signature or file that cannot be read, or a signature that does not verify; what() says
// which.
class MinisignError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // covers `signature` and the trusted comment
};

// Reads a public-key file (its comment line and its key line) or the key line alone.
MinisignPublicKey parse_minisign_public_key(std::string_view text);
// Reads a public key given as standard Base64 of the whole public-key file.
MinisignPublicKey minisign_public_key_from_base64(std::string_view base64);

// Reads a signature file: untrusted comment, signature line, trusted comment, global signature.
MinisignSignature parse_minisign_signature(std::string_view text);

// Both check the key id, the signature over the data and the signature over the trusted
// comment, and throw MinisignError when any of them fails.
void verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view data);
void verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                          const std::filesystem::path& file);

// Standard Base64 (with padding; surrounding white space ignored) to bytes; throws
// MinisignError naming `what` when the text is not Base64.
std::string decode_base64(std::string_view text, std::string_view what);

// Eight key-id bytes as minisign prints them: the little-endian number in uppercase
// hexadecimal, without leading zeros.
std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id);

}  // namespace velkora::desktop

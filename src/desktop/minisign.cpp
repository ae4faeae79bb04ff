/*
 * Parses minisign public keys and signatures from text and verifies data or a file against them
 * with libsodium. The parsers check line layout, decoded sizes and algorithm letters before they
 * copy fixed byte ranges into the structs, so the verifiers work on arrays of known length. Both
 * verifiers initialise libsodium first, then match the key ids and check the signature over the
 * trusted comment, and last the signature over the data. A prehashed package file is hashed piece
 * by piece, so its size does not matter for memory; without the prehash it is loaded whole.
 */
#include "desktop/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/fd_io.h"
#include "common/text_codec.h"

namespace velkora::desktop {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static local runs sodium_init once, even when threads race here. It returns 1 when the
// library was already initialised, hence the test for >= 0; a failure is remembered and throws on
// each later call as well.
void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    throw MinisignError("the signature library could not be initialised");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The lines of a text without their line ends; empty lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The results are views into `text`, which must outlive them. Only the line end is cut off:
  // other white space stays, because the trusted comment is signed byte for byte. "a\r\n\nb" gives
  // "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (!trim(line).empty())
      out.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// There is no bounds check here: the caller must have made sure that `bytes` holds at least offset
// + N bytes, which the parsers do by comparing the exact size first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const std::string& bytes, size_t offset) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

std::string decode_base64(std::string_view text, std::string_view what) {
  // Blank text is refused before decoding, so a missing value is reported as an error and not
  // taken as zero bytes.
  text = trim(text);
  std::optional<std::string> bytes = text.empty() ? std::nullopt : base64_decode(text);
  if (!bytes)
    throw MinisignError(std::string(what) + " is not valid Base64");
  return std::move(*bytes);
}

std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id) {
  // The id is a little-endian number; minisign prints it most significant digit first, in
  // uppercase and without leading zeros.
  std::array<uint8_t, 8> number;
  std::reverse_copy(key_id.begin(), key_id.end(), number.begin());
  std::string out = hex_encode(number);
  for (char& digit : out) {
    if (digit >= 'a')
      digit = static_cast<char>(digit - 'a' + 'A');
  }
  // For the id bytes 2A 01 00 00 00 00 00 00 the digits are now "000000000000012A" and the result
  // is "12A". An id of zeros has no other digit and gives "0".
  const size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

MinisignPublicKey parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::string_view key_line;
  // Two lines must be comment and key, one line must be the key alone; a comment without a key, or
  // any further line, is an error.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else if (lines.size() == 1 && !lines[0].starts_with(kUntrusted)) {
    key_line = lines[0];
  } else {
    throw MinisignError("the update public key is not a minisign public key");
  }
  const std::string bytes = decode_base64(key_line, "the update public key");
  // 42 bytes are 2 algorithm letters, 8 bytes of key id and 32 bytes of key, which gives the
  // offsets 2 and 10 below.
  if (bytes.size() != 42 || bytes.compare(0, 2, "Ed") != 0)
    throw MinisignError("the update public key is not a minisign Ed25519 public key");
  MinisignPublicKey key;
  copy_into(key.key_id, bytes, 2);
  copy_into(key.key, bytes, 10);
  return key;
}

// The Base64 is doubled: the outer layer gives the text of the key file, whose key line is Base64
// again. The decoded temporary lives until the parser returns, and the parser copies what it
// keeps.
MinisignPublicKey minisign_public_key_from_base64(std::string_view base64) {
  return parse_minisign_public_key(decode_base64(base64, "the update public key"));
}

MinisignSignature parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    throw MinisignError("the update signature is not a minisign signature");
  const std::string sig = decode_base64(lines[1], "the update signature");
  // 74 bytes are 2 algorithm letters, 8 bytes of key id and a 64-byte signature. The letters
  // differ only in the case of the second one, which selects the prehash below.
  if (sig.size() != 74 || (sig.compare(0, 2, "Ed") != 0 && sig.compare(0, 2, "ED") != 0))
    throw MinisignError("the update signature uses an unknown signature algorithm");
  const std::string global = decode_base64(lines[3], "the update signature's trusted comment");
  if (global.size() != 64)
    throw MinisignError("the update signature's trusted comment signature has the wrong size");
  MinisignSignature out;
  out.prehashed = sig[1] == 'D';
  copy_into(out.key_id, sig, 2);
  copy_into(out.signature, sig, 10);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, global, 0);
  return out;
}

namespace {

void check_key_and_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) {
    throw MinisignError("the update was signed with another key (key id " +
                        minisign_key_id_text(signature.key_id) + ", expected " +
                        minisign_key_id_text(key.key_id) + ")");
  }
  // The global signature covers the 64 raw signature bytes followed directly by the comment text
  // without its prefix; a comment of 10 bytes makes a message of 74. Any other order or a trimmed
  // comment would not verify.
  std::string signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    throw MinisignError("the update signature's trusted comment does not verify");
  }
}

void check_data_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                          const unsigned char* data, size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0)
    throw MinisignError("the update package does not match its signature");
}

}  // namespace

void verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view data) {
  init_sodium();
  check_key_and_comment(key, signature);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!signature.prehashed)
    return check_data_signature(key, signature, bytes, data.size());
  // The full 64 bytes are required: BLAKE2b mixes the output length into the hash, so a shorter
  // digest would not be a prefix of this one.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  check_data_signature(key, signature, hash.data(), hash.size());
}

void verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                          const std::filesystem::path& file) {
  init_sodium();
  const std::string unreadable = "cannot read the update package " + file.string();
  if (!signature.prehashed) {
    // Without the prehash the signature covers the data itself, so it has to be in memory.
    std::string data;
    if (read_file(file, data) != 0)
      throw MinisignError(unreadable);
    return verify_minisign(key, signature, data);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw MinisignError(unreadable);
  // Checked before hashing, so a package signed with another key is refused without reading it
  // through.
  check_key_and_comment(key, signature);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 20);
  // The last read usually comes up short and sets the end-of-file state, but gcount still tells
  // what arrived, so that piece is hashed before the loop ends. A file of 2.5 MiB takes reads of
  // 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(got));
    }
  }
  // End of file and a read error both end the loop; only bad() tells them apart. Without this test
  // a failing disk would be reported as a signature mismatch.
  if (in.bad())
    throw MinisignError(unreadable);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  check_data_signature(key, signature, hash.data(), hash.size());
}

}  // namespace velkora::desktop

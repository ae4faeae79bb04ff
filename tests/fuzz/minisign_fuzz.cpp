// minisign keys, signatures and their Base64 on any text: each is read or refused with
// MinisignError, and a signature is only ever accepted over the data it was made for.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/minisign.h"

using namespace velkora::desktop;

namespace {

// The next part of the input, up to a NUL byte (the last part takes the rest).
std::string_view next_part(std::string_view& rest) {
  const size_t end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

// Input: public-key text NUL signature text NUL data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    std::abort();
  std::string_view rest(reinterpret_cast<const char*>(bytes), size);
  const std::string_view key_text = next_part(rest);
  const std::string_view signature_text = next_part(rest);
  const std::string_view data = rest;

  try {
    decode_base64(key_text, "the fuzzed text");
  } catch (const MinisignError&) {
  }
  try {
    minisign_public_key_from_base64(signature_text);
  } catch (const MinisignError&) {
  }
  MinisignPublicKey key;
  MinisignSignature signature;
  try {
    key = parse_minisign_public_key(key_text);
    signature = parse_minisign_signature(signature_text);
  } catch (const MinisignError&) {
    return 0;
  }
  minisign_key_id_text(key.key_id);
  bool verified = true;
  try {
    verify_minisign(key, signature, data);
  } catch (const MinisignError&) {
    verified = false;
  }
  if (verified && !data.empty()) {
    // The same signature over other data never verifies.
    std::string changed(data);
    changed.back() = static_cast<char>(changed.back() ^ 1);
    try {
      verify_minisign(key, signature, changed);
      std::abort();
    } catch (const MinisignError&) {
    }
  }
  return 0;
}

/*
 * Wraps OpenSSL's digest and MAC calls so that each failure becomes a std::runtime_error and each
 * result a fixed-size array. The one-shot functions share a single template, while Md5 and
 * HmacSha256 keep an OpenSSL context between calls: the constructor readies it, update feeds it
 * and finish closes the computation. The contexts sit in State structs defined here, which keeps
 * OpenSSL types out of the header.
 */
#include "common/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

#include "common/unique_handle.h"

namespace velkora {
namespace {

using UniqueMac = UniqueHandle<EVP_MAC*, &EVP_MAC_free>;
using UniqueMacCtx = UniqueHandle<EVP_MAC_CTX*, &EVP_MAC_CTX_free>;
using UniqueMdCtx = UniqueHandle<EVP_MD_CTX*, &EVP_MD_CTX_free>;

// The step ends up in the text, as in "HMAC-SHA256: init failed".
[[noreturn]] void fail(const char* step) {
  throw std::runtime_error(std::string("HMAC-SHA256: ") + step + " failed");
}

// Fails only when the library cannot provide the algorithm at all.
template <class Digest>
Digest digest_of(std::string_view bytes, const EVP_MD* algorithm, const char* failure) {
  Digest out{};
  unsigned int length = 0;
  // The array type fixes the expected length, 16 bytes for Md5Digest and 32 for Sha256Digest, so
  // pairing it with a different-sized algorithm throws. The check comes after the write, though,
  // so the array must never be smaller than the algorithm's output.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithm, nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error(failure);
  }
  return out;
}

}  // namespace

Md5Digest md5_digest(std::string_view bytes) {
  return digest_of<Md5Digest>(bytes, EVP_md5(), "MD5 is not available");
}

Sha256Digest sha256(std::string_view bytes) {
  return digest_of<Sha256Digest>(bytes, EVP_sha256(), "SHA-256 failed");
}

struct Md5::State {
  UniqueMdCtx ctx;
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available");
}

// Defaulted here and not in the header, because unique_ptr can delete State only where the type is
// complete.
Md5::~Md5() = default;

void Md5::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("MD5 failed");
}

Md5Digest Md5::finish() {
  Md5Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length) != 1 || length != out.size())
    throw std::runtime_error("MD5 failed");
  return out;
}

struct HmacSha256::State {
  UniqueMacCtx ctx;
};

HmacSha256::HmacSha256(std::span<const uint8_t> key) : state_(std::make_unique<State>()) {
  // Needed only during construction: the context takes its own reference to the algorithm, so
  // `mac` may be freed on return.
  const UniqueMac mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac)
    fail("fetch");
  state_->ctx.reset(EVP_MAC_CTX_new(mac.get()));
  if (!state_->ctx)
    fail("context");
  // A writable array because the parameter constructor takes a non-const char*; the length 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  if (EVP_MAC_init(state_->ctx.get(), key.data(), key.size(), params) != 1)
    fail("init");
}

HmacSha256::~HmacSha256() = default;

void HmacSha256::update(std::string_view bytes) {
  if (EVP_MAC_update(state_->ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    fail("update");
  }
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out{};
  size_t length = 0;
  // Unlike the digest calls, this one is told the buffer's size, and the length check then insists
  // on all 32 bytes.
  if (EVP_MAC_final(state_->ctx.get(), out.data(), &length, out.size()) != 1 ||
      length != out.size()) {
    fail("final");
  }
  return out;
}

}  // namespace velkora

/*
 * Computes SHA-256 through OpenSSL's EVP interface, in pieces with Sha256 or in one call with
 * sha256_hex; both format the result with hex_encode. The constructor and finish_hex each
 * initialise the context, so update may follow either. A moved-from object holds no context and
 * must be assigned to before further use.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "base/hex.hpp"

namespace halcyra::base {
namespace {

// Fetched once: the implicit fetch behind EVP_sha256() costs a provider lookup on every init.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  // When this throws, ctx_ is already constructed, so its destructor still frees the context.
  if (!ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->ctx, md, &len);
  EVP_DigestInit_ex(ctx_->ctx, sha256_md(), nullptr);
  return hex_encode(std::as_bytes(std::span(md, len)));
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty span may carry a null pointer; kEmpty supplies a valid address, and with length 0 it
  // is not read.
  if (EVP_Digest(bytes.empty() ? &kEmpty : static_cast<const void*>(bytes.data()), bytes.size(), md, &len,
                 sha256_md(), nullptr) != 1)
    throw std::bad_alloc();
  return hex_encode(std::as_bytes(std::span(md, len)));
}

}  // namespace halcyra::base

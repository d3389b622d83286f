#include "manifest/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/hex.hpp"
#include "base/text.hpp"

namespace halcyra::manifest {
namespace {

struct BnCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// The field prime p = 2^255 - 19 and the curve constant d, built once.
struct CurveConstants {
  Bn p = bn(), d = bn();
  bool ok = false;
  CurveConstants() {
    BIGNUM* pp = p.get();
    BIGNUM* dp = d.get();
    ok = p && d && BN_hex2bn(&pp, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") &&
         BN_hex2bn(&dp, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  }
};

}  // namespace

bool is_ed25519_point(const Ed25519PublicKey& key) {
  // Little-endian y with the sign of x in the top bit. The curve is -x^2 + y^2 = 1 + d x^2 y^2 over
  // p, so x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (never 0, d is not a square). x exists when
  // u / v is a square, that is when u v is a square: its Legendre symbol is 1 (the same answer as
  // Euler's (u v)^((p-1)/2) = 1, for a fraction of the work); x = 0 (u = 0) must not carry a sign. OpenSSL's raw key import does not check this; verification would only fail later without
  // saying why.
  static const CurveConstants c;
  if (!c.ok) return false;
  std::array<unsigned char, 32> be{};
  std::transform(key.rbegin(), key.rend(), be.begin(), [](std::byte b) { return std::to_integer<unsigned char>(b); });
  const bool x_negative = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn y = bn(), y2 = bn(), u = bn(), v = bn(), t = bn();
  if (!ctx || !y || !y2 || !u || !v || !t || !BN_bin2bn(be.data(), static_cast<int>(be.size()), y.get()))
    return false;
  if (BN_cmp(y.get(), c.p.get()) >= 0) return false;  // not the canonical encoding
  if (!BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get()) ||
      !BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx.get()))
    return false;
  if (BN_is_zero(u.get())) return !x_negative;
  if (!BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get()) ||
      !BN_mod_mul(t.get(), u.get(), v.get(), c.p.get(), ctx.get()))
    return false;
  return BN_kronecker(t.get(), c.p.get(), ctx.get()) == 1;
}

std::string describe(const PublicKeyFault& fault) {
  switch (fault.kind) {
    case PublicKeyFault::Kind::BadHex: return "bad public key hex: " + base::describe(fault.hex);
    case PublicKeyFault::Kind::WrongLength: return "public key must be 32 or 44 bytes";
    case PublicKeyFault::Kind::NotAPoint: return "invalid ed25519 public key";
  }
  return "invalid ed25519 public key";  // unreachable: -Wswitch names a new fault
}

std::expected<Ed25519PublicKey, PublicKeyFault> parse_ed25519_public_key(std::string_view text) {
  using Kind = PublicKeyFault::Kind;
  auto bytes = base::hex_decode(base::trim_unicode_space(text));
  if (!bytes) return std::unexpected(PublicKeyFault{Kind::BadHex, bytes.error()});
  if (bytes->size() != 44 && bytes->size() != 32) return std::unexpected(PublicKeyFault{Kind::WrongLength, {}});
  Ed25519PublicKey key;
  std::copy(bytes->end() - 32, bytes->end(), key.begin());
  if (!is_ed25519_point(key)) return std::unexpected(PublicKeyFault{Kind::NotAPoint, {}});
  return key;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::byte> message,
                    std::span<const std::byte, 64> signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  static const unsigned char kEmpty = 0;
  const auto* msg = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), msg, message.size()) == 1;
  // A failed check leaves OpenSSL's per-thread error queue filled; nobody else should see it.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace halcyra::manifest

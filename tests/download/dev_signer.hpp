// Detached Ed25519 signatures for test artifacts, made with the repository's development key (whose
// public half is the build's default pinned key) or with any other seed.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/test_support.hpp"

namespace halcyra::download::testing {

inline std::string hex_decode(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// 64 raw signature bytes over `message` with the 32-byte seed.
inline std::string sign_detached(std::string_view seed, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ADD_FAILURE() << "signing failed";
  }
  return sig;
}

inline std::string dev_seed() {
  std::string text = halcyra::testing::read_file(halcyra::testing::source_path("tests/fixtures/dev-release-key.seed"));
  return hex_decode(text.substr(0, 64));
}

inline std::string sign_with_dev_key(std::string_view message) { return sign_detached(dev_seed(), message); }

}  // namespace halcyra::download::testing

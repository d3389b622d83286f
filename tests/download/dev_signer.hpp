// Detached signatures for test artifacts: the repository's development key (whose public half is the
// build's default pinned key) or another key.
#pragma once

#include <string>
#include <string_view>

#include "release_signing.hpp"
#include "support/test_support.hpp"

namespace halcyra::download::testing {

inline std::string as_text(const std::array<std::byte, 64>& signature) {
  return std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
}

inline std::string sign_with_dev_key(std::string_view message) {
  static const auto key =
      tools::SigningKey::from_seed_file(halcyra::testing::source_path("tests/fixtures/dev-release-key.seed"));
  return as_text(key->sign(message));
}

inline std::string sign_with_other_key(std::string_view message) {
  static const auto key = tools::SigningKey::from_seed_hex(std::string(64, '4'));
  return as_text(key->sign(message));
}

}  // namespace halcyra::download::testing

// halcyra-sign: the publisher's release signing, for examples, fixtures and development releases.
//
//   halcyra-sign manifest --seed SEED [-o OUT] MANIFEST   inline-sign (or re-sign) a manifest
//   halcyra-sign artifact --seed SEED -o SIG FILE          detached 64-byte raw signature of FILE
//   halcyra-sign pubkey --seed SEED [--raw]                the public key as the installer takes it
//
// The example manifest is signed in place with the development seed; after editing it, run
//   build/tools/halcyra-sign manifest --seed tests/fixtures/dev-release-key.seed -o examples/halcyra.json examples/halcyra.json
// (the same as `cmake --build build --target sign-example`).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "base/text.hpp"
#include "release_signing.hpp"

namespace {

int fail(const halcyra::InstallerError& error) {
  std::cerr << "halcyra-sign: " << error.message() << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halcyra::tools;
  CLI::App app("Sign Halcyra release manifests and artifacts with an Ed25519 seed", "halcyra-sign");
  app.require_subcommand(1);
  std::string seed_path, input, output;
  bool raw = false;

  auto* manifest = app.add_subcommand("manifest", "Write the manifest with its inline signature as the last member");
  manifest->add_option("--seed", seed_path, "File holding the 64 hex digits of the Ed25519 seed")->required();
  manifest->add_option("-o,--out", output, "Output file (standard output when absent); may be the input");
  manifest->add_option("MANIFEST", input, "The manifest to sign")->required();

  auto* artifact = app.add_subcommand("artifact", "Write the detached 64-byte signature of a file");
  artifact->add_option("--seed", seed_path, "File holding the 64 hex digits of the Ed25519 seed")->required();
  artifact->add_option("-o,--out", output, "Signature file")->required();
  artifact->add_option("FILE", input, "The artifact to sign")->required();

  auto* pubkey = app.add_subcommand("pubkey", "Print the public key (88 hex digits DER SPKI)");
  pubkey->add_option("--seed", seed_path, "File holding the 64 hex digits of the Ed25519 seed")->required();
  pubkey->add_flag("--raw", raw, "Print the 64 hex digits of the raw key instead");

  CLI11_PARSE(app, argc, argv);

  try {
    auto key = SigningKey::from_seed_file(seed_path);
    if (!key) return fail(key.error());
    if (pubkey->parsed()) {
      std::cout << (raw ? key->public_key_raw_hex() : key->public_key_spki_hex()) << '\n';
      return 0;
    }
    auto bytes = read_whole_file(input);
    if (!bytes) return fail(bytes.error());
    if (artifact->parsed()) {
      const auto signature = key->sign(*bytes);
      auto written = replace_file(output, std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
      return written ? 0 : fail(written.error());
    }
    auto signed_text = sign_manifest(*bytes, *key);
    if (!signed_text) return fail(signed_text.error());
    if (output.empty()) {
      std::cout << *signed_text << std::flush;
      return std::cout ? 0 : 1;
    }
    auto written = replace_file(output, *signed_text);
    return written ? 0 : fail(written.error());
  } catch (const std::exception& e) {
    std::cerr << "halcyra-sign: " << e.what() << '\n';
    return 1;
  }
}

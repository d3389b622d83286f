/*
 * Signs manifests and artifacts with a seed from the test fixtures and checks the results with the
 * manifest library's verifying functions, so signer and verifier must agree on which bytes a
 * signature covers. Most tests call the signing functions in process and share the key from
 * dev_key. The last one starts the built binary through run_tool, hands it the same seed by path,
 * and inspects the files it writes to a temporary directory. The checks against pinned_release_key
 * hold only while the pinned key is the public half of that seed.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "release_signing.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace halcyra::tools {
namespace {

const std::string kSeed = testing::source_path("tests/fixtures/dev-release-key.seed");

// The key is a function-local static, so the seed file is read on the first call and later calls
// return the same object.
const SigningKey& dev_key() {
  static const auto key = *SigningKey::from_seed_file(kSeed);
  return key;
}

struct Unsigned {
  const char* name;
  std::string text;
};

class SignManifest : public ::testing::TestWithParam<Unsigned> {};

// Whatever its layout, a manifest signed by the tool verifies with the pinned key, reads with the
// signature last, and cutting the signature out gives back the unsigned text byte for byte.
TEST_P(SignManifest, CutRecoversTheUnsignedText) {
  auto out = sign_manifest(GetParam().text, dev_key());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(manifest::signed_bytes(*out), GetParam().text);
  EXPECT_EQ(manifest::signature_status(*out, manifest::pinned_release_key()), manifest::SignatureStatus::verified);
  auto read = manifest::read_json_value(*out);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::prev(read->end()).key(), "signature");
  // Re-signing is idempotent (Ed25519 is deterministic).
  auto again = sign_manifest(*out, dev_key());
  ASSERT_TRUE(again) << again.error().message();
  // Equal output means the old signature is neither covered by the new one nor left beside it.
  EXPECT_EQ(*again, *out);
}

// The rows vary line endings, indentation and text after the closing brace, all of which must
// survive the cut. In "{}" the signature becomes the only member, so no comma is involved; in
// {"a":1} one has to be added with it and cut with it.
INSTANTIATE_TEST_SUITE_P(
    Table, SignManifest,
    ::testing::Values(Unsigned{"pretty_lf", "{\n  \"latest_version\": \"1.0\",\n  \"download_urls\": {\n    \"t\": {}\n  }\n}\n"},
                      Unsigned{"pretty_crlf", "{\r\n    \"latest_version\": \"1.0\",\r\n    \"x\": [\r\n      1\r\n    ]\r\n}\r\n"},
                      Unsigned{"compact", R"({"latest_version":"1.0","a":{"b":null}})"},
                      Unsigned{"empty_object", "{}"},
                      Unsigned{"empty_object_pretty", "{\n}\n"},
                      Unsigned{"trailing_space", "{ \"a\" : 1 }  \n\n"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SignManifest, RefusesTextTheVerifierWouldCutElsewhere) {
  // The array has no members to put a signature among, and the last text has a stray x after its
  // object, so it is not a single JSON value.
  for (const char* text : {R"({"m":{"signature":"x"},"a":1})",          // an earlier "signature" would be cut
                           R"({"a":1,"signature":"00","b":2})",          // cutting it leaves no valid document
                           R"([1])", R"({"a":1} x)"}) {
    auto out = sign_manifest(text, dev_key());
    EXPECT_FALSE(out) << text;
  }
}

TEST(SignManifest, SignatureInTheMiddleOfCrlfTextVerifies) {
  // A publisher that placed the member between others signs the text with both commas cut.
  const std::string unsigned_text = "{\r\n  \"a\": 1\r\n  \"b\": 2\r\n}\r\n";
  // The key signs this text directly because, with no comma between "a" and "b", it is not valid
  // JSON by itself.
  const auto sig = base::hex_encode(dev_key().sign(unsigned_text));
  const std::string text = "{\r\n  \"a\": 1,\r\n  \"signature\": \"" + sig + "\",\r\n  \"b\": 2\r\n}\r\n";
  // The cut runs from the comma after 1 through the comma after the signature value, so "1" is
  // followed directly by the CRLF and the "b" line.
  EXPECT_EQ(manifest::signed_bytes(text), unsigned_text);
  EXPECT_TRUE(manifest::verify_manifest_signature(text, dev_key().public_key_raw_hex()));
  EXPECT_TRUE(manifest::parse_manifest(text));
}

TEST(SigningKey, RefusesMalformedSeeds) {
  // An Ed25519 seed is 32 bytes, hence 64 hex digits. The first two inputs are too short, the
  // third has the right length but no hex digits, and the last shows that surrounding whitespace
  // is ignored.
  EXPECT_FALSE(SigningKey::from_seed_hex("00"));
  EXPECT_FALSE(SigningKey::from_seed_hex(std::string(63, '0')));
  EXPECT_FALSE(SigningKey::from_seed_hex(std::string(64, 'x')));
  EXPECT_TRUE(SigningKey::from_seed_hex("  " + std::string(64, '0') + "\n"));
}

// Runs the built tool; returns its exit status.
int run_tool(std::vector<std::string> args) {
  const std::string tool = testing::binary_path("tools/halcyra-sign");
  args.insert(args.begin(), tool);
  std::vector<char*> argv;
  // The pointers refer into the strings held by args, so they are taken after the tool path is
  // inserted, which can move those strings. posix_spawn needs the null pointer that ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives -1, as do a failed spawn or wait, and no real exit status has
  // that value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HalcyraSignTool, SignsManifestsAndArtifactsForTheVerifier) {
  testing::TempDir dir;
  const std::string unsigned_text = "{\r\n  \"latest_version\": \"2.0\"\r\n}\r\n";
  testing::write_file(dir / "halcyra.json", unsigned_text);
  ASSERT_EQ(run_tool({"manifest", "--seed", kSeed, "-o", dir / "signed.json", dir / "halcyra.json"}), 0);
  const std::string signed_text = testing::read_file(dir / "signed.json");
  EXPECT_EQ(manifest::signed_bytes(signed_text), unsigned_text);
  EXPECT_TRUE(manifest::verify_manifest_signature(signed_text, manifest::pinned_release_key()));

  const std::string artifact(1 << 20, '\x5A');
  testing::write_file(dir / "agentd", artifact);
  ASSERT_EQ(run_tool({"artifact", "--seed", kSeed, "-o", dir / "agentd.sig", dir / "agentd"}), 0);
  const std::string sig = testing::read_file(dir / "agentd.sig");
  // An artifact signature is stored as the 64 raw bytes of Ed25519, with no newline, whereas a
  // manifest carries its signature in hex.
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(manifest::verify_artifact_signature("agentd", artifact, sig));

  EXPECT_NE(run_tool({"manifest", "--seed", dir / "missing.seed", dir / "halcyra.json"}), 0);
  // The comma before the closing brace makes this invalid JSON, and the tool has to report that
  // through its exit status.
  testing::write_file(dir / "bad.json", "{\"a\":1,}");
  EXPECT_NE(run_tool({"manifest", "--seed", kSeed, "-o", dir / "out.json", dir / "bad.json"}), 0);
}

}  // namespace
}  // namespace halcyra::tools

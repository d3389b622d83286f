/*
 * Checks the manifest signature from the cutting of the text up to the decision to install, and
 * then artifact signatures and the hash. A manifest carries its signature inside itself, so
 * signed_bytes first removes that member from the raw text, and the rest is what gets verified.
 * The tests sign their own texts with the development key and expect the pinned key to match it.
 * The status that results, along with whether the pinned key was used, is what the install gate
 * decides on. The constants build on each other and on dev_key, so their order in the file
 * matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "release_signing.hpp"
#include "support/test_support.hpp"

namespace halcyra::manifest {
namespace {

using errors::ErrorKind;

// The key is a local static because constants such as kSigned and kRaw need it while the program's
// static objects are still being set up. The seed file is read once, at the first call.
const tools::SigningKey& dev_key() {
  static const auto key = *tools::SigningKey::from_seed_file(testing::source_path("tests/fixtures/dev-release-key.seed"));
  return key;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The text with `signature_hex` in place of SIG, signed over `message` with the dev key.
std::string signed_text(std::string_view unsigned_message, std::string text_with_placeholder) {
  // The signature covers the text without the member, as the caller spells it out. The search is
  // case sensitive, so the lower-case name "signature" does not match, and the three letters are
  // replaced by 128 hex digits.
  const auto sig = base::hex_encode(dev_key().sign(unsigned_message));
  return text_with_placeholder.replace(text_with_placeholder.find("SIG"), 3, sig);
}

// The tests below sign with the development key and verify with the pinned one. If the two differ,
// this test names the cause behind the other failures.
TEST(PinnedKey, IsTheDevelopmentKeyOfThisBuild) {
  EXPECT_EQ(pinned_release_key(), dev_key().public_key_spki_hex());
}

struct Cut {
  const char* name;
  std::string text;
  std::string signed_part;
};

class SignatureCut : public ::testing::TestWithParam<Cut> {};

TEST_P(SignatureCut, RecoversTheSignedBytes) { EXPECT_EQ(signed_bytes(GetParam().text), GetParam().signed_part); }

// 128 hex digits stand for 64 bytes, the size of an ed25519 signature. The cutting does not depend
// on it, since other cases use just "x".
const std::string kS = std::string(128, 'a');

// A comma before the member goes together with the white space between them, and a comma after it
// goes with the white space in front of that comma. Other white space stays: one space before the
// cut comma and two after the member leave three in "space_kept_on_uncut_side". In the middle both
// commas go, so the result {"a":1"b":2} is no longer JSON; the signer must sign just those bytes.
// The first occurrence is cut even when nested, and text whose member cannot be matched comes back
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureCut,
    ::testing::Values(
        Cut{"last", R"({"a":1,"signature":")" + kS + R"("})", R"({"a":1})"},
        Cut{"first", R"({"signature":")" + kS + R"(","a":1})", R"({"a":1})"},
        Cut{"middle_cuts_both_commas", R"({"a":1,"signature":")" + kS + R"(","b":2})", R"({"a":1"b":2})"},
        Cut{"only_member", R"({"signature":")" + kS + R"("})", "{}"},
        Cut{"pretty_last", "{\n  \"a\": 1,\n  \"signature\" :\t\"x\"\n}\n", "{\n  \"a\": 1\n}\n"},
        Cut{"crlf_last", "{\r\n  \"a\": 1,\r\n  \"signature\": \"x\"\r\n}\r\n", "{\r\n  \"a\": 1\r\n}\r\n"},
        Cut{"space_kept_on_uncut_side", "{\"a\":1 ,  \"signature\":\"x\"  }", "{\"a\":1   }"},
        Cut{"space_before_without_comma", "{  \"signature\":\"x\" , \"a\":1}", "{   \"a\":1}"},
        Cut{"unicode_space_before_comma", "{\"a\":1,\xC2\xA0\xE3\x80\x80\"signature\":\"x\"}", "{\"a\":1}"},
        Cut{"first_occurrence_wins", R"({"m":{"signature":"x"},"signature":"y"})", R"({"m":{},"signature":"y"})"},
        Cut{"value_not_text", R"({"signature": 5,"a":"b"})", R"({"signature": 5,"a":"b"})"},
        Cut{"no_member", R"({"a":"signature"})", R"({"a":"signature"})"},
        Cut{"unterminated", R"({"a":1,"signature":"abc)", R"({"a":1,"signature":"abc)"},
        Cut{"no_colon", R"(x"signature")", R"(x"signature")"}),
    [](const auto& test) { return std::string(test.param.name); });

const std::string kUnsigned = R"({"latest_version":"1.0"})";
// kUnsigned must be defined above this line, because constants in one source file are initialised
// in the order they are written.
const std::string kSigned = signed_text(kUnsigned, R"({"latest_version":"1.0","signature":"SIG"})");

struct KeyForm {
  const char* name;
  std::string key;
  std::string detail;  // empty: verifies
};

class ManifestKeyForms : public ::testing::TestWithParam<KeyForm> {};

// Each key is tried on the same correctly signed text, so a failure can only come from the key. An
// unusable key leaves the status at unverified, not absent, since the manifest does have a
// signature.
TEST_P(ManifestKeyForms, VerifyOrNameTheProblem) {
  auto verified = verify_manifest_signature(kSigned, GetParam().key);
  if (GetParam().detail.empty()) {
    EXPECT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(signature_status(kSigned, GetParam().key), SignatureStatus::verified);
    return;
  }
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), ErrorKind::SignatureVerification);
  EXPECT_EQ(verified.error().message(), "manifest signature verification failed: " + GetParam().detail);
  EXPECT_EQ(signature_status(kSigned, GetParam().key), SignatureStatus::unverified);
}

const std::string kRaw = dev_key().public_key_raw_hex();

// A key is 32 raw bytes or 44 with a header, and the twelve zero bytes in "foreign_44_byte_header"
// show that the header's content is not compared. The coordinate y is stored with its low byte
// first: thirty-one ff bytes and 7f make 2^255-1, which is above the prime 2^255-19. In
// "x_zero_with_sign" y is 1, so x is 0 and cannot carry the sign bit set by 80. The last key is
// well formed but did not sign the text, hence the E01 message.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestKeyForms,
    ::testing::Values(
        KeyForm{"spki", dev_key().public_key_spki_hex(), ""},
        KeyForm{"spki_upper_case", upper(dev_key().public_key_spki_hex()), ""},
        KeyForm{"raw", kRaw, ""},
        KeyForm{"raw_upper_with_white_space", "\t " + upper(kRaw) + "\n\xC2\xA0", ""},
        KeyForm{"foreign_44_byte_header", std::string(24, '0') + kRaw, ""},
        KeyForm{"odd_digits", kRaw.substr(1), "bad public key hex: odd number of digits"},
        KeyForm{"not_hex", "zz" + kRaw.substr(2), "bad public key hex: invalid character 'z' at position 0"},
        KeyForm{"33_bytes", kRaw + "00", "public key must be 32 or 44 bytes"},
        KeyForm{"empty", "", "public key must be 32 or 44 bytes"},
        KeyForm{"not_a_point", "02" + std::string(62, '0'), "invalid ed25519 public key"},
        KeyForm{"y_not_below_prime", std::string(62, 'f') + "7f", "invalid ed25519 public key"},
        KeyForm{"x_zero_with_sign", "01" + std::string(60, '0') + "80", "invalid ed25519 public key"},
        KeyForm{"another_key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                "E01: halcyra.json signature verification failed"}),
    [](const auto& test) { return std::string(test.param.name); });

struct Inline {
  const char* name;
  std::string text;
  std::string detail;  // empty: verifies
  SignatureStatus status;
};

class InlineSignatures : public ::testing::TestWithParam<Inline> {};

TEST_P(InlineSignatures, StatusAndDetail) {
  // The same text goes to both functions, so a status and its detail cannot drift apart.
  // "verified" has to come with an empty detail.
  const std::string key(pinned_release_key());
  EXPECT_EQ(signature_status(GetParam().text, key), GetParam().status);
  auto verified = verify_manifest_signature(GetParam().text, key);
  if (GetParam().detail.empty()) {
    EXPECT_TRUE(verified) << verified.error().message();
  } else {
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "manifest signature verification failed: " + GetParam().detail);
  }
}

// A run reads the manifest once and takes the status from what it read; both ways must agree on
// every text that reads as a manifest (a text that does not never gets a status in a run).
TEST_P(InlineSignatures, ReadManifestGivesTheSameStatus) {
  const auto manifest = parse_manifest(GetParam().text);
  // Texts that do not read as a manifest, such as the "array" and "repeated" cases, end here
  // without a check.
  if (!manifest) return;
  EXPECT_EQ(signature_status(*manifest, GetParam().text, pinned_release_key()), GetParam().status);
}

// There is no comma between the two members because both are cut along with the signature. The
// line break after the signature's comma stays, with its CR, and separates what is left.
const std::string kMiddleUnsigned = "{\r\n  \"a\": 1\r\n  \"b\": [2]\r\n}\r\n";
const std::string kMiddle = signed_text(kMiddleUnsigned, "{\r\n  \"a\": 1,\r\n  \"signature\": \"SIG\",\r\n  \"b\": [2]\r\n}\r\n");

std::string with_signature(std::string signature) {
  // Cutting the member from this text leaves exactly kUnsigned, so a signature made for kSigned
  // also fits here.
  return R"({"latest_version":"1.0","signature":")" + signature + R"("})";
}

// The offset 13 is the length of "signature":" with its quotes and colon, and the 128 digits
// follow it. 126 digits decode to 63 bytes and fail on size, while 127 fail earlier as an odd
// number. A blank signature counts as present and is unverified, but an empty one counts as
// absent. In "earlier_signature_text_cut_first" the signer left the nested member in, whereas the
// cut removes that one and keeps the outer, so the bytes differ.
INSTANTIATE_TEST_SUITE_P(
    Table, InlineSignatures,
    ::testing::Values(
        Inline{"verified", kSigned, "", SignatureStatus::verified},
        Inline{"upper_case_signature", with_signature(upper(kSigned.substr(kSigned.find("\"signature\":\"") + 13, 128))), "",
               SignatureStatus::verified},
        Inline{"signature_in_the_middle_crlf", kMiddle, "", SignatureStatus::verified},
        Inline{"tampered", R"({"latest_version":"1.1")" + kSigned.substr(kSigned.find(',')), "E01: halcyra.json signature verification failed",
               SignatureStatus::unverified},
        Inline{"126_digits", with_signature(std::string(126, 'a')), "signature must be 64 bytes", SignatureStatus::unverified},
        Inline{"127_digits", with_signature(std::string(127, 'a')), "bad signature hex: odd number of digits",
               SignatureStatus::unverified},
        Inline{"blank", with_signature("   "), "signature must be 64 bytes", SignatureStatus::unverified},
        Inline{"earlier_signature_text_cut_first",
               signed_text(R"({"m":{"signature":"x"}})", R"({"m":{"signature":"x"},"signature":"SIG"})"),
               "E01: halcyra.json signature verification failed", SignatureStatus::unverified},
        Inline{"no_member", R"({"latest_version":"1.0"})", "manifest has no signature field", SignatureStatus::absent},
        Inline{"empty", with_signature(""), "manifest has no signature field", SignatureStatus::absent},
        Inline{"null", R"({"signature":null})", "manifest has no signature field", SignatureStatus::absent},
        Inline{"number", R"({"signature":7})", "manifest has no signature field", SignatureStatus::absent},
        Inline{"nested_only", R"({"m":{"signature":"ab"}})", "manifest has no signature field", SignatureStatus::absent},
        Inline{"array", R"(["signature"])", "manifest has no signature field", SignatureStatus::absent},
        Inline{"repeated", R"({"signature":"aa","signature":"bb"})",
               "invalid manifest JSON: duplicate field `signature` at the top level", SignatureStatus::absent}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(InlineSignatures, NotJsonNamesTheReadersProblem) {
  // The closing brace is missing, so the text fails as JSON before the signature is looked at, and
  // the reader's own message has to come through.
  auto verified = verify_manifest_signature("{\"signature\":\"ab\"", pinned_release_key());
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().message().find("invalid manifest JSON: parse error at line 1"), std::string::npos)
      << verified.error().message();
}

TEST(InlineSignatures, ExampleManifestVerifiesWithThePinnedKey) {
  const auto text = testing::read_file(testing::source_path("examples/halcyra.json"));
  EXPECT_EQ(signature_status(text, pinned_release_key()), SignatureStatus::verified);
}

TEST(PinnedKeyFlag, OnlyThe88DigitFormOfThePinnedKey) {
  const std::string pinned(pinned_release_key());
  // No key given means that the pinned one is used. Case and surrounding white space do not
  // matter.
  EXPECT_TRUE(is_pinned(std::nullopt));
  EXPECT_TRUE(is_pinned(pinned));
  EXPECT_TRUE(is_pinned(" " + upper(pinned) + "\n"));
  // The raw form of the same key verifies signatures just as well, but it does not count as
  // pinned: the comparison is with the 88-digit text and not with the key inside it.
  EXPECT_FALSE(is_pinned(kRaw));
  EXPECT_FALSE(is_pinned(pinned.substr(0, 86) + "00"));
  EXPECT_FALSE(is_pinned(""));
}

struct Gate {
  const char* name;
  // The gate is filled by position. As the rows below show, the first value is true for a dry run,
  // the second is false for repair or uninstall, then comes the signature status, and the last
  // tells whether the key is the pinned one.
  InstallGate gate;
  std::string refused_status;  // empty: passes
};

class RealInstallGate : public ::testing::TestWithParam<Gate> {};

TEST_P(RealInstallGate, RefusesOnlyUnverifiedRealInstalls) {
  auto result = real_install_gate(GetParam().gate);
  if (GetParam().refused_status.empty()) {
    EXPECT_TRUE(result) << result.error().message();
    return;
  }
  ASSERT_FALSE(result);
  // Callers see this exit status, so it is checked along with the full message.
  EXPECT_EQ(result.error().exit_status(), 4);
  EXPECT_EQ(result.error().message(),
            "refusing to install without --dry-run: manifest signature is " + GetParam().refused_status +
                "; a real install requires a manifest that verifies against the pinned release key (use --dry-run "
                "to preview a plan)");
}

using S = SignatureStatus;
// The status is judged before the key: an unverified signature under another key is reported as
// "unverified", and the non-pinned key is named only when the signature did verify. Dry runs pass
// even with no signature at all.
INSTANTIATE_TEST_SUITE_P(
    Table, RealInstallGate,
    ::testing::Values(Gate{"dry_run", {true, true, S::absent, true}, ""},
                      Gate{"repair_or_uninstall", {false, false, S::unverified, false}, ""},
                      Gate{"verified_pinned", {false, true, S::verified, true}, ""},
                      Gate{"absent", {false, true, S::absent, true}, "absent"},
                      Gate{"unverified", {false, true, S::unverified, true}, "unverified"},
                      Gate{"unverified_other_key", {false, true, S::unverified, false}, "unverified"},
                      Gate{"verified_other_key", {false, true, S::verified, false}, "verified against a non-pinned key"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ArtifactSignature, DetachedRawSignatureWithThePinnedKey) {
  // The explicit length is needed because the text contains a zero byte, at which a plain C string
  // would end: 23 letters and spaces, the zero and FF make 25.
  const std::string artifact("agentd executable bytes\0\xFF", 25);
  const auto sig = dev_key().sign(artifact);
  // This view points into sig, which therefore has to stay alive for as long as sig_text is used.
  // An artifact signature is 64 raw bytes, not hex as in the manifest.
  const std::string_view sig_text(reinterpret_cast<const char*>(sig.data()), sig.size());
  EXPECT_TRUE(verify_artifact_signature("agentd", artifact, sig_text));
  // The temporary signature lives until the end of the full expression, so the view into it stays
  // valid during the call. Empty input can be signed and verified like any other.
  EXPECT_TRUE(verify_artifact_signature("empty", "", std::string_view(reinterpret_cast<const char*>(dev_key().sign("").data()), 64)));

  auto tampered = verify_artifact_signature("agentd", artifact + "x", sig_text);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(), "ed25519 signature verification failed for agentd: ed25519 verification failed");

  // One byte too many gives 65, and the size is reported as the problem instead of a failed
  // verification.
  auto long_sig = verify_artifact_signature("halcyra-desktop", artifact, std::string(sig_text) + "x");
  ASSERT_FALSE(long_sig);
  EXPECT_EQ(long_sig.error().kind(), ErrorKind::ArtifactSignature);
  EXPECT_EQ(long_sig.error().message(),
            "ed25519 signature verification failed for halcyra-desktop: signature must be 64 bytes, got 65");
}

TEST(Sha256, KnownDigestsInOneGoAndInPieces) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These 56 bytes fill most of a 64-byte block, and the padding needs at least 9 more, so the
  // hash has to process a second block.
  const std::string abc = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  EXPECT_EQ(base::sha256_hex(abc), expected);
  base::Sha256 pieces;
  // Feeding one byte at a time makes the hash gather a block over many calls, and the digest must
  // not depend on how the input was divided.
  for (char c : abc) pieces.update(std::string_view(&c, 1));
  EXPECT_EQ(pieces.finish_hex(), expected);
  pieces.update("abc");  // starts over after finish
  EXPECT_EQ(pieces.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace halcyra::manifest

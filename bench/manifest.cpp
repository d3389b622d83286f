// Reading and verifying a release manifest, against the floors of the libraries underneath: the
// plain order-preserving JSON parse of the same text and one Ed25519 verification of its signed
// bytes. Also the artifact paths the download step drives (SHA-256 and detached Ed25519 over a large
// buffer), and the reader's cost on a hostile object of many members (must stay linear).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "manifest/ed25519.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "support/test_support.hpp"

namespace {

using namespace halcyra::manifest;

const std::string& example() {
  static const std::string text = halcyra::testing::read_file(halcyra::testing::source_path("examples/halcyra.json"));
  return text;
}

void BM_ReadManifest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_manifest(example()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * example().size()));
}
BENCHMARK(BM_ReadManifest);

void BM_SignatureStatus(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(signature_status(example(), pinned_release_key()));
}
BENCHMARK(BM_SignatureStatus);

// What a run does with the text: read it, then determine its status against the pinned key.
void BM_ReadAndVerify(benchmark::State& state) {
  for (auto _ : state) {
    auto m = parse_manifest(example());
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(signature_status(example(), pinned_release_key()));
  }
}
BENCHMARK(BM_ReadAndVerify);

void BM_Floor_LibraryParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(example()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * example().size()));
}
BENCHMARK(BM_Floor_LibraryParse);

void BM_Floor_Ed25519Verify(benchmark::State& state) {
  const std::string message = signed_bytes(example());
  const auto value = *read_json_value(example());
  const auto sig = *halcyra::base::hex_decode(value["signature"].get<std::string>());
  const auto key = *parse_ed25519_public_key(pinned_release_key());
  for (auto _ : state)
    benchmark::DoNotOptimize(ed25519_verify(key, std::as_bytes(std::span(message)), std::span<const std::byte, 64>(sig.data(), 64)));
}
BENCHMARK(BM_Floor_Ed25519Verify);

void BM_ParsePublicKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_ed25519_public_key(pinned_release_key()));
}
BENCHMARK(BM_ParsePublicKey);

const std::string& big_buffer() {
  static const std::string bytes = [] {
    std::string b(64 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  }();
  return bytes;
}

void BM_Sha256(benchmark::State& state) {
  const std::string_view bytes(big_buffer());
  for (auto _ : state) benchmark::DoNotOptimize(halcyra::base::sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

// The same bytes through OpenSSL's one-shot digest without our wrapper: the machine's floor.
void BM_Floor_Sha256(benchmark::State& state) {
  const std::string_view bytes(big_buffer());
  unsigned char md[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Floor_Sha256)->Unit(benchmark::kMillisecond);

void BM_ArtifactSignature(benchmark::State& state) {
  const std::string_view bytes(big_buffer());
  // Signed with the development seed, as the publisher signs artifacts.
  const auto seed = *halcyra::base::hex_decode(halcyra::base::trim_unicode_space(
      halcyra::testing::read_file(halcyra::testing::source_path("tests/fixtures/dev-release-key.seed"))));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t sig_len = sig.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!verify_artifact_signature("bench", bytes, sig)) state.SkipWithError("signature did not verify");
  for (auto _ : state) benchmark::DoNotOptimize(verify_artifact_signature("bench", bytes, sig));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ArtifactSignature)->Unit(benchmark::kMillisecond);

void BM_ReadHostileObject(benchmark::State& state) {
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  text += "}";
  for (auto _ : state) benchmark::DoNotOptimize(parse_manifest(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadHostileObject)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

/*
 * Compares an artifact's digest with the signed one and verifies its detached signature. Both
 * digest entry points, over memory or a descriptor, compute a hex digest and leave the decision to
 * check_sha256. The signature path downloads into a bounded buffer, checks the length, and only
 * then hands the bytes to the manifest module.
 */
#include "download/artifact_checks.hpp"

#include <string>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "manifest/signature.hpp"
#include "os/fs/fs_util.hpp"

namespace halcyra::download {

namespace {
constexpr std::size_t kSignatureBytes = 64;
}  // namespace

Result<> check_sha256(std::string_view component, std::string_view computed_hex,
                      std::string_view signed_digest) {
  const std::string_view expected = base::trim_unicode_space(signed_digest);
  if (base::equals_ignore_ascii_case(computed_hex, expected)) return {};
  return std::unexpected(InstallerError::sha256_mismatch(std::string(component), std::string(expected),
                                                         std::string(computed_hex)));
}

Result<> verify_artifact_sha256(std::string_view component, std::span<const std::byte> bytes,
                                std::string_view signed_digest) {
  return check_sha256(component, base::sha256_hex(bytes), signed_digest);
}

Result<> verify_artifact_sha256_file(std::string_view component, int fd, std::string_view path,
                                     std::string_view signed_digest) {
  auto computed = os::fs::sha256_fd(fd);
  // A failed read returns here as an Io error, so it is never reported as a digest mismatch.
  if (!computed) return std::unexpected(InstallerError::io(std::string(path), computed.error()));
  return check_sha256(component, *computed, signed_digest);
}

Result<> check_detached_signature(std::string_view component, const std::string& sig_url,
                                  std::span<const std::byte> message, HttpClient& client,
                                  const RetryPolicy& policy) {
  std::string signature;
  std::size_t received = 0;
  TRY(download_with_retry_to(client, sig_url, policy, [&]() -> Result<BodySink> {
    // Both values restart whenever a sink is made, so bytes from a broken attempt cannot join
    // those of the next.
    signature.clear();
    received = 0;
    return BodySink([&](std::string_view chunk) -> Result<> {
      received += chunk.size();
      // Chunks of 60 and 40 bytes keep 60 and then 4, while received reaches 100.
      if (signature.size() < kSignatureBytes)
        signature.append(chunk.substr(0, kSignatureBytes - signature.size()));
      return {};
    });
  }));
  // Tests the count because signature.size() stops at 64 and would hide an overlong body.
  if (received != kSignatureBytes) {
    return std::unexpected(InstallerError::artifact_signature(
        std::string(component), "signature must be 64 bytes, got " + std::to_string(received)));
  }
  return manifest::verify_artifact_signature(
      std::string(component), message, std::as_bytes(std::span(signature.data(), signature.size())));
}

}  // namespace halcyra::download

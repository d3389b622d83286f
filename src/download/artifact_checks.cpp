#include "download/artifact_checks.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "manifest/signature.hpp"

namespace halcyra::download {

namespace {
constexpr std::size_t kSignatureBytes = 64;
// Large enough that the read calls cost nothing next to the hash, small enough to stay in cache.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;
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
  std::vector<char> buffer(kHashBlock);
  base::Sha256 sha;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(InstallerError::io(std::string(path), errno));
    if (n == 0) break;
    offset += n;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return check_sha256(component, sha.finish_hex(), signed_digest);
}

Result<> check_detached_signature(std::string_view component, const std::string& sig_url,
                                  std::span<const std::byte> message, HttpClient& client,
                                  const RetryPolicy& policy) {
  std::string signature;
  std::size_t received = 0;
  TRY(download_with_retry_to(client, sig_url, policy, [&]() -> Result<BodySink> {
    signature.clear();
    received = 0;
    return BodySink([&](std::string_view chunk) -> Result<> {
      received += chunk.size();
      if (signature.size() < kSignatureBytes)
        signature.append(chunk.substr(0, kSignatureBytes - signature.size()));
      return {};
    });
  }));
  if (received != kSignatureBytes) {
    return std::unexpected(InstallerError::artifact_signature(
        std::string(component), "signature must be 64 bytes, got " + std::to_string(received)));
  }
  return manifest::verify_artifact_signature(
      std::string(component), message, std::as_bytes(std::span(signature.data(), signature.size())));
}

}  // namespace halcyra::download

// The checks every downloaded artifact must pass before anything uses it: its SHA-256 against the
// signed digest, and a detached Ed25519 signature (64 raw bytes fetched from its `sig_url`, always
// checked with the pinned release key). They know nothing of the journal that records the artifacts.
#pragma once

#include <span>
#include <string_view>

#include "download/http_client.hpp"
#include "download/retry.hpp"
#include "errors/installer_error.hpp"

namespace halcyra::download {

// Accepts when the computed digest equals the signed one after trimming (Unicode) white space,
// ignoring ASCII case. Otherwise Sha256Mismatch "sha256 mismatch for {component}: expected {trimmed signed},
// got {computed}".
Result<> check_sha256(std::string_view component, std::string_view computed_hex,
                      std::string_view signed_digest);
// The same check over bytes.
Result<> verify_artifact_sha256(std::string_view component, std::span<const std::byte> bytes,
                                std::string_view signed_digest);
// The same check over the whole contents of the regular file behind `fd` (from its start; `path`
// names it in an Io error). It reads through a small buffer rather than a mapping: SHA-256 over
// page-cache pages mapped one 4 KiB page at a time runs at about half the rate of the same
// bytes read into a cache-resident buffer, and the buffer keeps memory flat in artifact size.
Result<> verify_artifact_sha256_file(std::string_view component, int fd, std::string_view path,
                                     std::string_view signed_digest);

// Fetches the detached signature from `sig_url` (with retry) and verifies it over `message`. Only 64
// bytes are kept whatever the server sends; the rest is only counted, for the message.
Result<> check_detached_signature(std::string_view component, const std::string& sig_url,
                                  std::span<const std::byte> message, HttpClient& client,
                                  const RetryPolicy& policy);

}  // namespace halcyra::download

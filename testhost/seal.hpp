// The simulated code signature. A bundle's seal is "Contents/_CodeSignature/CodeResources": the
// identifier, the team, the notarization flag and a digest of every file of the bundle. A single
// binary carries its seal as a trailer after its own bytes (as a Mach-O carries its signature), with
// the digest of everything before it. Verification recomputes the digests, so a changed, added or
// removed byte or file is caught as codesign catches it on a Mac.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::testhost {

struct SealInfo {
  std::string identifier;
  std::string team_identifier;
  bool notarized = true;
  nlohmann::json extra = nlohmann::json::object();  // free metadata (agentd's version)
};

// Writes the seal; false with a reason when the target cannot be sealed.
bool write_seal(const std::string& path, const SealInfo& info, std::string& error);

struct SealCheck {
  bool signed_at_all = false;
  bool valid = false;
  bool is_bundle = false;
  SealInfo info;
  std::vector<std::string> problems;  // codesign's "file modified: ..." lines
  std::string cdhash;                 // 64 hex digits of the seal record
  std::size_t sealed_files = 0;
  std::string executable;  // the bundle's main executable, or the binary itself
};
// `verify` false reads the seal record only, as `codesign -d` does: `valid` then stays false and no
// file is hashed.
SealCheck check_seal(const std::string& path, bool verify = true);

// Only the seal record of a binary's trailer (for agentd's own metadata), without verification.
std::optional<SealInfo> read_binary_seal(const std::string& path);

}  // namespace halcyra::testhost

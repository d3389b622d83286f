// Release versions in semantic-version precedence: the order in which an installed Halcyra is
// compared with the signed release to decide between upgrade, reinstall and downgrade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::plan {

enum class VersionRelation : std::uint8_t { Less, Equal, Greater };
std::string_view to_text(VersionRelation relation);

struct Version {
  std::vector<std::uint64_t> core;      // "1.2.3" -> {1, 2, 3}
  std::vector<std::string> prerelease;  // "rc.1" -> {"rc", "1"}; empty: a release
};

// Reads a version text: white space trimmed, one leading "v" dropped, build metadata ("+...")
// dropped, core of unsigned 64-bit numbers, optional "-" pre-release. None when it is not one.
std::optional<Version> parse_version(std::string_view text);

// Precedence of a against b: missing core pieces count as 0 (1.2 == 1.2.0); a release is above
// any of its pre-releases; pre-release identifiers compare numerically when both are digits,
// numeric below text, text by bytes, and a prefix list is lower.
VersionRelation compare(const Version& a, const Version& b);

// Both texts parsed and compared; none when either does not parse.
std::optional<VersionRelation> compare_versions(std::string_view installed, std::string_view release);

}  // namespace halcyra::plan

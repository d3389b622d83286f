// What a running agentd says about itself: the JSON object of `{agentd} status --json`. The health
// check trusts a service only when this report, launchd and the kernel all name the same process
// and the same binary, so every member it reads is checked for shape before any comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::macos {

struct AgentdIdentity {
  std::string version;        // "{digits}.{digits}.{digits}"
  std::uint32_t pid = 0;      // 1 to 4294967295
  std::string binary_path;    // not empty
  std::string binary_sha256;  // 64 hexadecimal digits, lowercased

  bool operator==(const AgentdIdentity&) const = default;
};

// Failures, all HostStep ("agentd_health_identity", ...): "status output is not valid JSON:
// {parser message}", "agentd status is not the healthy v1 schema", "invalid agentd version",
// "agentd status has no daemon_identity", "invalid daemon pid", "invalid daemon binary path",
// "invalid daemon binary sha256". A member named twice is not valid JSON here: two answers to one
// question cannot both be believed.
Result<AgentdIdentity> parse_agentd_status(std::string_view text);

// Three non-empty runs of ASCII digits separated by single dots.
bool is_exact_version(std::string_view text);

// Exactly 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);

}  // namespace halcyra::macos

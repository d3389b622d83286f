// The provisional record of a Desktop launch, written durably before the job is handed to launchd
// and rewritten once the launched process is known, so that a later run can tell "nothing was
// started" from "a job may exist" from "exactly this process generation was started".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transaction/journal/journal_strict_json.hpp"

namespace halcyra::macos::desktop {

inline constexpr std::string_view kProvisionalReceiptLeaf = "desktop-launch.provisional.json";
inline constexpr std::string_view kInstallLaunchPrefix = "ai.halcyra.desktop.install-launch.";

struct DesktopLaunchProvisionalReceipt {
  std::string transaction_generation;
  std::string job_identity;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> start_identity;
  std::string executable_path;
  std::string bundle_identifier;
  friend bool operator==(const DesktopLaunchProvisionalReceipt&, const DesktopLaunchProvisionalReceipt&) = default;
};

// Compact JSON, keys in the order of the record; null for an absent pid or start identity.
std::string provisional_receipt_text(const DesktopLaunchProvisionalReceipt& receipt);
// Strict: exactly these members, each once; pid a non-negative 32-bit integer or null. The error
// is the reader's failure.
transaction::strict_json::Read<DesktopLaunchProvisionalReceipt> parse_provisional_receipt(std::string_view text);

// "ai.halcyra.desktop.install-launch." + exactly 64 hexadecimal digits (either case).
bool is_install_launch_label(std::string_view label);
// Such a label followed by ".plist".
bool is_install_launch_plist_name(std::string_view name);
// Exactly 64 hexadecimal digits of either case.
bool is_transaction_generation(std::string_view generation);

}  // namespace halcyra::macos::desktop

// The install/uninstall exclusion fence: no two install or uninstall runs may change one account's
// installation at once, whether they run as root (the package) or as the user. Each run holds an
// exclusive non-blocking flock on a per-account lock file located by the uninstall contract's guards,
// and advances the file's durable generation (generation_slots.hpp) before it goes on:
//   - the shared fence, "{uid}.generation.fence" in a root-owned 0755 folder: root runs create it and
//     hand it to the user; user-mode runs use it when it exists;
//   - the account lock, "halcyra-install-uninstall.{uid}.generation.fence" in the sticky 01777 folder:
//     user-mode runs use it when no shared fence exists.
// A root run and a user-mode run exclude each other by order: each locks its own file and advances its
// generation before it looks at the other's, so whatever the interleaving, at least one fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contract/uninstall_contract.hpp"
#include "errors/installer_error.hpp"
#include "os/host_layout.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::contract {

// Step label of every failure of the fence: each one below is HostStep "install_uninstall_exclusion"
// with its own detail text.
inline constexpr std::string_view kExclusionStep = "install_uninstall_exclusion";

struct FenceRequest {
  std::string parent;  // the folder, as a host path
  std::string leaf;    // the lock file's name in it
  std::uint32_t expected_parent_uid = 0;
  std::uint32_t expected_parent_gid = 0;
  // Compared on all twelve bits when it has a setuid, setgid or sticky bit, else on the nine access bits.
  mode_t expected_parent_mode = 0;
  // Create the folder (0700) if missing, and seal it to expected_parent_mode once the fence is held.
  bool create_and_seal_parent = false;
  bool create_leaf = false;
  // The owner the lock file must have.
  std::uint32_t target_uid = 0;
  std::uint32_t target_gid = 0;
};

// A held fence. Owns the locked descriptor: dropping it (or the process) drops the lock.
struct ExclusionFence {
  std::string path;  // parent joined with leaf
  std::uint64_t generation = 0;
  os::sys::UniqueFd fd;
  bool created = false;  // this acquisition created the lock file
};

// Receives an informational standard-error line, newline included.
using FenceReport = std::function<void(std::string_view line)>;

// Takes the account's fence for a run as the current effective user: root mode (euid 0) the shared
// fence, creating it as needed; user mode the shared fence if the user has one, else the account
// lock. Guard paths are mapped through the layout. Failures are HostStep "install_uninstall_exclusion".
// In root mode, another account's entry at the shared fence folder's name is moved aside before the
// folder is made (claim_root_directory), and `report` gets the line that says so.
Result<ExclusionFence> acquire_install_uninstall_exclusion(const os::HostLayout& layout,
                                                           std::uint32_t console_uid,
                                                           std::uint32_t console_gid,
                                                           const FenceReport& report = {});

// Unlocks and closes; never fails.
void release_install_uninstall_exclusion(ExclusionFence&& fence) noexcept;

// One acquisition: verify the folder and the lock file by identity, lock, advance the generation, and
// seal the folder. None when the folder (or, without create_leaf, the file) does not exist.
// With create_and_seal_parent, another account's entry at the folder's name is moved aside first.
Result<std::optional<ExclusionFence>> acquire_exclusion_fence(const FenceRequest& request,
                                                              const FenceReport& report = {});

enum class AccountLockState : std::uint8_t { NotHeld, Held };

// Whether a user-mode run holds the account lock named by the guard (path as a host path). A lock file
// whose generation is not settled (mid-acquisition) counts as not held.
Result<AccountLockState> probe_account_lock(const ResolvedExclusionGuard& account_guard, std::uint32_t uid);

// The settled generation of an open lock file: exactly 48 bytes with both slots valid and equal.
std::optional<std::uint64_t> read_active_generation(int fd);

// Writes one slot at index * 24 and flushes the file to stable storage; `label` names the write in
// the flush failure ("persist exclusion {label}: {os error}").
Result<> write_generation_slot(int fd, std::size_t index, std::uint64_t generation, std::string_view label);

}  // namespace halcyra::contract

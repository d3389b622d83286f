/*
 * Reads and writes the marker leaves that record the old agent's state and the progress of its
 * takeover. backup_record turns a finished set of leaves into three flags, and takeover_state
 * derives the stage from which later markers exist, validating the backup first. The markers build
 * on each other: backup-complete, then the intent, then the bootout intent or completion. A set
 * that breaks this order, or a leaf with other contents than expected, comes back as an error.
 */
#include "macos/service/launch_agent_markers.hpp"

#include "base/utf8.hpp"
#include "os/fs/fs_util.hpp"
#include "macos/console/command_text.hpp"

namespace halcyra::macos {
namespace {

InstallerError metadata(std::string text) {
  return InstallerError::host_step("service_backup_metadata", std::move(text));
}
InstallerError rollback_metadata(std::string text) {
  return InstallerError::host_step("service_rollback_metadata", std::move(text));
}

Result<bool> exists_checked(const os::fs::PrivateDir& dir, std::string_view name) {
  return os::fs::private_leaf_exists(dir, name);
}

}  // namespace

Result<> expect_marker(const os::fs::PrivateDir& dir, std::string_view name, std::string_view content) {
  const std::string bytes = TRY(os::fs::private_leaf_read(dir, name, os::fs::LeafMode::data));
  if (bytes != content) return std::unexpected(metadata(std::string(name) + " has invalid contents"));
  return {};
}

Result<bool> exactly_one_marker(const os::fs::PrivateDir& dir, std::string_view a, std::string_view a_content,
                                std::string_view b, std::string_view b_content) {
  const bool has_a = TRY(exists_checked(dir, a));
  const bool has_b = TRY(exists_checked(dir, b));
  // Equality catches both bad cases at once: neither marker exists, or both do.
  if (has_a == has_b) {
    return std::unexpected(metadata("exactly one of " + std::string(a) + " and " + std::string(b) + " is required"));
  }
  TRY(expect_marker(dir, has_a ? a : b, has_a ? a_content : b_content));
  return has_a;
}

Result<std::uint32_t> parse_saved_mode(std::string_view bytes) {
  const auto fail = [](std::string text) {
    return std::unexpected(InstallerError::host_step("service_rollback_mode", std::move(text)));
  };
  if (const auto offset = base::utf8_error_offset(bytes)) return fail(base::utf8_error_text(*offset));
  // The backup saves the mode with a newline, which the trim removes: "0644\n" becomes "0644" and
  // parses to 420, which is octal 0644.
  std::string_view text = trim(bytes);
  // Only one sign is dropped. A lone "+" then fails as empty, and "++644" fails on its second
  // plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  // All digits are checked before any arithmetic, so a long text with a bad digit is reported as
  // invalid and not as too large.
  for (const char c : text) {
    if (c < '0' || c > '7') return fail("invalid digit found in string");
  }
  for (const char c : text) {
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from wrapping: it is at most 4294967295
    // before the next multiplication by 8.
    if (value > 0xFFFFFFFFull) return fail("number too large to fit in target type");
  }
  if (value != 0600 && value != 0644) {
    return fail("unsupported saved LaunchAgent mode " + os::fs::octal4(static_cast<std::uint32_t>(value)));
  }
  return static_cast<std::uint32_t>(value);
}

Result<LaunchAgentBackup> backup_record(const os::fs::PrivateDir& dir) {
  TRY(expect_marker(dir, leaf::kBackupComplete, "complete\n"));
  LaunchAgentBackup backup;
  const bool previous = TRY(exists_checked(dir, leaf::kPrevious));
  const bool mode = TRY(exists_checked(dir, leaf::kPreviousMode));
  const bool absent = TRY(exists_checked(dir, leaf::kWasAbsent));
  // Two sets are valid: previous with its mode and no was-absent, or was-absent alone. A mode
  // without a plist is refused as well.
  if (previous ? (!mode || absent) : (!absent || mode)) {
    return std::unexpected(metadata("LaunchAgent previous/previous-mode/was-absent metadata is inconsistent"));
  }
  if (previous) {
    // The contents are discarded here; reading and parsing them shows that a rollback will be able
    // to use them.
    TRY(os::fs::private_leaf_read(dir, leaf::kPrevious, os::fs::LeafMode::data));
    TRY(parse_saved_mode(TRY(os::fs::private_leaf_read(dir, leaf::kPreviousMode, os::fs::LeafMode::data))));
    backup.plist_present = true;
  } else {
    TRY(expect_marker(dir, leaf::kWasAbsent, "absent\n"));
  }
  backup.was_loaded = TRY(exactly_one_marker(dir, leaf::kWasLoaded, "loaded\n", leaf::kWasUnloaded, "unloaded\n"));
  // The helper answers true for the enabled marker, hence the negation.
  backup.was_disabled =
      !TRY(exactly_one_marker(dir, leaf::kWasEnabled, "enabled\n", leaf::kWasDisabled, "disabled\n"));
  // A rollback would have to bootstrap the job from its plist, and there is none.
  if (backup.was_loaded && !backup.plist_present) {
    return std::unexpected(metadata("loaded canonical LaunchAgent has no restorable manifest"));
  }
  return backup;
}

Result<TakeoverState> takeover_state(const os::fs::PrivateDir& dir) {
  const bool backup = TRY(exists_checked(dir, leaf::kBackupComplete));
  const bool intent = TRY(exists_checked(dir, leaf::kTakeoverIntent));
  const bool complete = TRY(exists_checked(dir, leaf::kTakeoverComplete));
  const bool bootout = TRY(exists_checked(dir, leaf::kBootoutIntent));
  if (!backup) {
    if (intent || complete || bootout) {
      return std::unexpected(rollback_metadata("service takeover marker exists before backup metadata is complete"));
    }
    // A backup cut short (a kill between its leaves) changed nothing: the backup only writes these
    // leaves, and every change of the LaunchAgent needs backup-complete first. Refusing here would
    // leave the transaction unrecoverable by every later run; there is simply nothing to undo.
    return TakeoverState::None;
  }
  // Called for its checks alone: a damaged backup is an error even when no takeover has begun.
  TRY(backup_record(dir));
  if (bootout) {
    TRY(expect_marker(dir, leaf::kBootoutIntent, "bootout\n"));
    if (!intent) return std::unexpected(rollback_metadata("service bootout intent exists without a takeover intent"));
  }
  if (complete && !intent) {
    return std::unexpected(rollback_metadata("service takeover completed without a durable intent marker"));
  }
  if (intent) TRY(expect_marker(dir, leaf::kTakeoverIntent, "intent\n"));
  if (complete) TRY(expect_marker(dir, leaf::kTakeoverComplete, "complete\n"));
  // The intent without the completion marker means the takeover was cut off somewhere between the
  // two writes, so changes may have been made.
  if (intent && complete) return TakeoverState::Complete;
  return intent ? TakeoverState::Incomplete : TakeoverState::None;
}

Result<> write_marker(const os::fs::PrivateDir& dir, std::string_view name, std::string_view content,
                      bool& durable_write_failed) {
  auto written = os::fs::private_leaf_write(dir, name, content, os::fs::LeafMode::data);
  // The flag is raised here but not lowered, so one failed write still shows after later writes
  // succeed.
  if (!written) durable_write_failed = true;
  return written;
}

}  // namespace halcyra::macos

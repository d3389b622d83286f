/*
 * Determines which user is logged in at the Mac's screen, and accepts the answer when independent
 * sources agree on it. The dynamic store names a candidate; the owner of the console device, the
 * directory record, the one finished on-console session and the home directory are then compared
 * with it. The first check that fails ends the resolution, and the checks made here report a
 * ConsoleUser error whose step is a code for that check. The order matters, as later steps use
 * values that earlier ones have vetted.
 */
#include "macos/console/console_user.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "os/fs/fs_util.hpp"
#include "macos/console/command_text.hpp"
#include "macos/console/directory_record.hpp"
#include "macos/console/dynamic_store.hpp"
#include "os/process/host_command.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
// Applies to each probe separately, not to the resolution as a whole.
constexpr auto kProbeTimeout = 2000ms;
// The newline belongs to the request: scutil reads its commands line by line.
constexpr std::string_view kScutilRequest = "show State:/Users/ConsoleUser\n";

InstallerError fail(std::string_view code, std::string detail) {
  return InstallerError::console_user(std::string(code), std::move(detail));
}

// Runs one probe; any failure is a ConsoleUser error under `code`.
Result<std::string> probe(std::string_view code, std::string_view tool, const std::string& program,
                          const std::vector<std::string>& args, std::optional<std::string_view> payload) {
  auto out = os::process::run_with_timeout(code, program, args, payload, kProbeTimeout);
  if (!out) {
    const auto ms = static_cast<std::uint64_t>(kProbeTimeout.count());
    // Keeps just the message of the host error, so a probe that times out surfaces as ConsoleUser
    // under `code` and not as HostStepTimeout.
    return std::unexpected(fail(code, os::process::to_host_step_error(out.error(), ms).message()));
  }
  if (!out->succeeded()) return std::unexpected(fail(code, lossy_trimmed(out->stderr_bytes)));
  // Output is refused rather than repaired, because replacement characters could alter a name or
  // path that is compared later. Standard error above is merely shown, so lossy decoding will do
  // there.
  if (const auto bad = base::utf8_error_offset(out->stdout_bytes)) {
    return std::unexpected(fail(code, std::string(tool) + " output was not UTF-8: " + base::utf8_error_text(*bad)));
  }
  return std::move(out->stdout_bytes);
}

// Rejects accounts that macOS itself can have at the console, such as the login window or Setup
// Assistant, and names with characters outside ASCII letters, digits, "-", "." and "_". The name
// later becomes part of a directory-service path and a home path, so a slash must not get in.
bool installable_name(std::string_view name) {
  if (name.empty() || name == "root" || name == "unknown" || name == "loginwindow" || name == "_mbsetupuser") {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<> check_name_and_uid(const DynamicStoreAnswer& store) {
  if (!installable_name(store.name)) {
    return std::unexpected(fail("disallowed_user", "console name " + quoted_text(store.name) + " is not an installable GUI user"));
  }
  // Needed besides the name check, since an account with a different name can still have uid 0.
  if (store.uid == 0) return std::unexpected(fail("root_user", "console uid is root"));
  return {};
}

Result<> check_console_device(const os::HostLayout& layout, const DynamicStoreAnswer& store) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the device's place fails the
  // character-device test below.
  if (::lstat(layout.dev_console.c_str(), &st) != 0) {
    return std::unexpected(fail("console_device_probe", base::os_error_text(errno)));
  }
  if (!S_ISCHR(st.st_mode)) {
    return std::unexpected(fail("console_device_probe", "/dev/console is not a real character device"));
  }
  // macOS gives the console device to the user who logs in, which makes its owner a second
  // witness. A device owned by 501:20 against a store answer of 502:20 is refused.
  if (st.st_uid != store.uid || st.st_gid != store.gid) {
    return std::unexpected(fail("console_device_mismatch",
                                "/dev/console owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                                    " differs from dynamic-store " + std::to_string(store.uid) + ":" +
                                    std::to_string(store.gid)));
  }
  return {};
}

Result<std::string> canonical(const std::string& path) {
  // With a null buffer realpath allocates the result, which the deleter releases on both paths.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(fail("home_probe", base::lossy_utf8(path) + ": " + base::os_error_text(errno)));
  return std::string(resolved.get());
}

// The recorded home must be reachable without a symbolic link anywhere on its way.
Result<> probe_home(const os::HostLayout& layout, const std::string& recorded) {
  struct stat st {};
  if (::lstat(recorded.c_str(), &st) != 0) {
    return std::unexpected(fail("home_probe", base::lossy_utf8(recorded) + ": " + base::os_error_text(errno)));
  }
  const std::string resolved = TRY(canonical(recorded));
  // Under a rooted layout the root itself may lie behind a link (a temporary directory); only
  // what lies below it counts.
  std::string expected = recorded;
  const std::string root_prefix = layout.root + "/";
  if (layout.is_rooted() && recorded.starts_with(root_prefix)) {
    // Swaps the root for its resolved form and keeps the rest as recorded. With root "/tmp/r",
    // where "/tmp" leads to "/private/tmp", the home "/tmp/r/Users/x" is expected at
    // "/private/tmp/r/Users/x".
    expected = TRY(canonical(layout.root)) + recorded.substr(layout.root.size());
  }
  // Any link that was followed changes the text. So does a spelling that is not canonical: a
  // recorded "/Users/x/" resolves to "/Users/x" and is refused.
  if (resolved != expected) {
    return std::unexpected(fail("home_mismatch", "home " + base::lossy_utf8(recorded) + " canonicalizes to " +
                                                     base::lossy_utf8(resolved)));
  }
  return {};
}

// The result points into store.sessions, so the store must outlive it and stay unmodified.
Result<const ConsoleSession*> the_console_session(const DynamicStoreAnswer& store) {
  const ConsoleSession* found = nullptr;
  std::size_t count = 0;
  for (const ConsoleSession& s : store.sessions) {
    // Sessions switched to the background or still logging in are not counted. Two that pass both
    // tests are refused as ambiguous rather than settled by order.
    if (!s.on_console || !s.login_done) continue;
    ++count;
    found = &s;
  }
  if (count == 0) return std::unexpected(fail("no_console_user", "no completed on-console GUI session exists"));
  if (count > 1) {
    return std::unexpected(
        fail("ambiguous_console_user", std::to_string(count) + " completed on-console GUI sessions exist"));
  }
  return found;
}

Result<> check_home_directory(const os::HostLayout& layout, const DynamicStoreAnswer& store,
                              const DirectoryRecord& record) {
  // Derived from the vetted name, not from the record, so a home elsewhere is refused even if it
  // exists and has the right owner.
  const std::string expected = layout.users + "/" + store.name;
  const auto refuse = [&] {
    return std::unexpected(fail("home_mismatch", "home must be a real directory at " + expected + " owned by " +
                                                     std::to_string(store.uid) + ":" + std::to_string(store.gid)));
  };
  if (record.home != expected) return refuse();
  struct stat st {};
  // As lstat is used, a link to a proper directory is refused too. A missing path, a wrong type
  // and a wrong owner share one message.
  if (::lstat(expected.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != store.uid ||
      st.st_gid != store.gid) {
    return refuse();
  }
  return {};
}

}  // namespace

Result<ConsoleUserIdentity> resolve_console_user(const os::HostLayout& layout) {
  const std::string store_text =
      TRY(probe("dynamic_store_probe", "scutil", layout.scutil, {}, kScutilRequest));
  const DynamicStoreAnswer store = TRY(parse_dynamic_store(store_text));
  // Must come before the dscl probe, whose argument contains this name.
  TRY(check_name_and_uid(store));
  TRY(check_console_device(layout, store));

  const std::string record_text =
      TRY(probe("directory_service_probe", "dscl", layout.dscl,
                {".", "-read", "/Users/" + store.name, "RecordName", "UniqueID", "PrimaryGroupID", "NFSHomeDirectory"},
                std::nullopt));
  const DirectoryRecord record = TRY(parse_directory_record(record_text, store.name));
  TRY(probe_home(layout, record.home));

  const ConsoleSession* session = TRY(the_console_session(store));
  // Compares the store's top-level identity with that of the chosen session; a matching name with
  // a different uid or gid is not enough.
  if (session->username != store.name || session->uid != store.uid || session->gid != store.gid) {
    return std::unexpected(
        fail("session_identity_mismatch", "console device/dynamic-store session identity does not match"));
  }
  if (record.name != store.name || record.uid != store.uid || record.gid != store.gid) {
    return std::unexpected(
        fail("directory_identity_mismatch", "directory-service name, uid, or gid does not match the console user"));
  }
  TRY(check_home_directory(layout, store, record));
  // Name, uid and gid are equal in the sources compared by now, and record.home equals the
  // expected path, so mixing the two sources here is consistent.
  return ConsoleUserIdentity{store.name, record.home, store.uid, store.gid};
}

}  // namespace halcyra::macos

/*
 * Proves a Desktop bundle with the host's signing tools and derives its identity from its property
 * list, its signature and a digest of its tree. compute_desktop_identity first consults a memory
 * of one bundle, where a matching seal of the tree spares the whole proof; otherwise it validates
 * tree, owner and signature before it reads any identity field. It does not fill that memory
 * itself: remember_desktop_identity does, from a bundle its caller has proven. One mutex guards
 * the memory and stays held while a seal is taken and compared.
 */
#include "macos/desktop/bundle_identity.hpp"

#include <fcntl.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "os/fs/fs_util.hpp"
#include "macos/desktop/app_tree_digest.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "macos/desktop/host_tool.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos::desktop {

namespace {

using namespace std::chrono_literals;

Result<bool> tool_exists(const std::string& path) {
  auto st = os::fs::stat_at(AT_FDCWD, path.c_str());
  if (st) return true;
  // Only a missing file counts as absence. Another lookup error is reported, so that it cannot
  // silently drop the assessment that depends on this answer.
  if (st.error() == ENOENT) return false;
  return std::unexpected(InstallerError::io(path, st.error()));
}

Result<std::string> plist_value(const std::string& plutil, std::string_view label, const char* key,
                                const std::string& info_plist) {
  // The raw format makes plutil print the bare value, without plist markup around it.
  auto out = TRY(run_tool(label, plutil, {"-extract", key, "raw", info_plist}, 60s));
  return tool_text(out.stdout_bytes);
}

bool has_unicode_space(std::string_view text) {
  // Asks at each byte offset, so no decoding is needed here; the length is filled in by the call
  // and not used.
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t len = 0;
    if (base::is_unicode_space_at(text, i, &len)) return true;
  }
  return false;
}

}  // namespace

// Returns the source only when the output also holds an accepting line: "X.app: accepted" followed
// by "source=Notarized Developer ID" gives "Notarized Developer ID", while the source line alone
// gives none. The two lines may come in either order, so acceptance is judged after the loop.
std::optional<std::string> gatekeeper_source(std::string_view spctl_stderr) {
  constexpr std::string_view kSource = "source=";
  bool accepted = false;
  std::optional<std::string> source;
  std::size_t pos = 0;
  while (pos <= spctl_stderr.size()) {
    // Without a further newline, find returns npos and the minimum turns it into the end of the
    // text, so an unterminated last line is still read. The position then moves past the size and
    // the loop ends.
    const std::size_t end = std::min(spctl_stderr.find('\n', pos), spctl_stderr.size());
    const std::string_view line = base::trim_unicode_space(spctl_stderr.substr(pos, end - pos));
    pos = end + 1;
    if (line.ends_with(": accepted")) accepted = true;
    if (line.starts_with(kSource)) {
      if (source) return std::nullopt;  // two verdicts are none
      source = std::string(line.substr(kSource.size()));
    }
  }
  if (!accepted) return std::nullopt;
  return source;
}

// Notarization is proven by Gatekeeper's own verdict, which every Mac gives: the verbose assessment
// names the source it accepted the app from. `xcrun stapler` is no evidence a Mac can be asked for:
// /usr/bin/xcrun is only a shim that fails without developer tools, which a stock Mac has not.
// syspolicy_check, where macOS ships it (14 on), adds its distribution verdict.
Result<> assess_desktop_signature(const DesktopHost& host, const std::string& root) {
  TRY(validate_desktop_tree(root));
  // Looked up before the tools run, so a failing lookup ends the call before any assessment has
  // been started.
  const bool syspolicy = TRY(tool_exists(host.layout.syspolicy_check));
  TRY(run_assessment(host, "desktop_codesign", host.layout.codesign, {"--verify", "--deep", "--strict", root}));
  // The verbose flag is needed for the source line, and spctl writes its assessment to standard
  // error, which is why that stream is parsed.
  auto gatekeeper = TRY(run_assessment(host, "desktop_gatekeeper", host.layout.spctl,
                                       {"--assess", "--type", "execute", "-v", root}));
  const auto source = gatekeeper_source(base::lossy_utf8(gatekeeper.stderr_bytes));
  // An empty optional compares unequal to the constant, so output without a usable verdict is
  // refused here too and reported as "none".
  if (source != kNotarizedSource) {
    return std::unexpected(InstallerError::host_step(
        "desktop_notarization", root + " is not notarized: Gatekeeper reported source " +
                                    (source ? "\"" + *source + "\"" : std::string("none"))));
  }
  if (syspolicy) {
    TRY(run_assessment(host, "desktop_distribution_assessment", host.layout.syspolicy_check, {"distribution", root}));
  }
  return {};
}

// Structure comes first, then owner, then signature, so the external tools start only on a tree
// that passed both earlier checks.
Result<> validate_desktop_bundle(const DesktopHost& host, const std::string& root) {
  TRY(validate_desktop_tree(root));
  TRY(check_desktop_owner(root, host.console_uid, host.console_gid));
  return assess_desktop_signature(host, root);
}

// "TeamIdentifier=ABCDE12345" gives "ABCDE12345". Two such lines give none even when they agree,
// and so does "not set", which codesign prints for a signature without a team.
std::optional<std::string> unique_team_identifier(std::string_view codesign_stderr) {
  constexpr std::string_view kPrefix = "TeamIdentifier=";
  std::optional<std::string> found;
  int lines = 0;
  std::size_t pos = 0;
  while (pos <= codesign_stderr.size()) {
    const std::size_t end = std::min(codesign_stderr.find('\n', pos), codesign_stderr.size());
    const std::string_view line = base::trim_unicode_space(codesign_stderr.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with(kPrefix)) continue;
    ++lines;
    found = std::string(line.substr(kPrefix.size()));
  }
  // The line count is tested first because the optional holds a value only once a line was found;
  // the dereferences after it rely on that.
  if (lines != 1 || found->empty() || *found == "not set") return std::nullopt;
  return found;
}

namespace {

// Root, uid and gid are the key under which an entry may be reused, the seal is what the bundle is
// compared with, and the identity is the answer handed back.
struct Remembered {
  std::string root;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  BundleSeal seal;
  DesktopInstallIdentity identity;
};

std::mutex g_remembered_mutex;
std::optional<Remembered> g_remembered;

// The remembered identity of `root`, when the bundle there seals exactly as it did when remembered.
// A bundle seen changed is forgotten: it can only be proven again in full.
std::optional<DesktopInstallIdentity> remembered_identity(const DesktopHost& host, const std::string& root) {
  const std::lock_guard lock(g_remembered_mutex);
  // A question about another root or console user is a miss that leaves the entry in place; only a
  // changed bundle clears it.
  if (!g_remembered || g_remembered->root != root || g_remembered->uid != host.console_uid ||
      g_remembered->gid != host.console_gid) {
    return std::nullopt;
  }
  auto now = take_bundle_seal(root);
  // A seal that cannot be taken counts as a change. The caller then goes through the full proof,
  // which reports its own error.
  if (!now || !same_bundle_tree(g_remembered->seal, *now)) {
    g_remembered.reset();
    return std::nullopt;
  }
  const os::sys::TraceScope trace("identity unchanged");
  return g_remembered->identity;
}

}  // namespace

Result<bool> remember_desktop_identity(const DesktopHost& host, const std::string& root, const ProvenBundle& proven) {
  const std::lock_guard lock(g_remembered_mutex);
  // Cleared before any check, so each early return below, errors included, leaves nothing
  // remembered instead of an older entry.
  g_remembered.reset();
  if (!seal_settled(proven.seal)) return false;
  // The bundle is sealed again and compared with the seal that came with the proof. A difference
  // means the identity may not describe what is there now, and the result is false, not an error.
  BundleSeal now = TRY(take_bundle_seal(root));
  if (!same_bundle_tree(proven.seal, now)) return false;
  g_remembered = Remembered{root, host.console_uid, host.console_gid, std::move(now), proven.identity};
  return true;
}

Result<DesktopInstallIdentity> compute_desktop_identity(const DesktopHost& host, const std::string& root) {
  if (auto unchanged = remembered_identity(host, root)) return *unchanged;
  // Must precede the reads below, so that the property list and the team come from a bundle that
  // has passed.
  TRY(validate_desktop_bundle(host, root));
  const std::string info = root + "/Contents/Info.plist";
  std::string executable = TRY(plist_value(host.layout.plutil, "desktop_executable_probe", "CFBundleExecutable", info));
  std::string identifier = TRY(plist_value(host.layout.plutil, "desktop_bundle_identifier_probe", "CFBundleIdentifier", info));
  // The executable has to be a single file name: "Halcyra" passes, "MacOS/Halcyra" does not. An
  // identifier with a space in it is refused as well.
  if (executable.empty() || executable.find('/') != std::string::npos || identifier.empty() ||
      has_unicode_space(identifier)) {
    return std::unexpected(InstallerError::host_step("desktop_identity", "Desktop bundle executable or identifier is malformed"));
  }
  // codesign writes its description to standard error, so the team is looked for there and not in
  // standard output.
  auto shown = TRY(run_tool("desktop_codesign_identity", host.layout.codesign, {"-d", "--verbose=4", root}, 5s, true));
  auto team = unique_team_identifier(base::lossy_utf8(shown.stderr_bytes));
  if (!team) {
    return std::unexpected(InstallerError::host_step("desktop_codesign_identity", "codesign returned no unique TeamIdentifier"));
  }
  // Reads every file of the bundle, so it comes last, after the cheaper refusals.
  std::string digest = TRY(desktop_app_tree_digest(root));
  return DesktopInstallIdentity{"app_tree_v1", std::move(digest), std::move(executable), std::move(identifier),
                                std::move(*team)};
}

}  // namespace halcyra::macos::desktop

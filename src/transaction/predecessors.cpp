#include "transaction/predecessors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "errors/invariant.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/list_dir.hpp"
#include "os/sys/unique_fd.hpp"
#include "transaction/cleanup/cleanup.hpp"
#include "transaction/journal/journal.hpp"
#include "transaction/journal/journal_validate.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

// Finished: committed or rolled back with its evidence gone, but its directory deletion never
// started (the run was killed between the terminal persist and the cleanup ledger). Nothing of it
// is needed any more; left alone it would stay forever, since only its own package ever looks.
enum class Verdict : std::uint8_t { Finished, Stale, Unresolved };

struct Entry {
  std::string name;
  std::string path;
};

Result<std::vector<std::string>> list_names(const std::string& dir_path) {
  const auto dir = os::fs::open_at(AT_FDCWD, dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir) return std::unexpected(InstallerError::io(dir_path, dir.error()));
  auto names = os::fs::list_dir_at(dir->get());
  if (!names) return std::unexpected(InstallerError::io(dir_path, names.error()));
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

bool usable_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

bool shows_mutation_evidence(const TransactionJournal& j) {
  return j.agentd_attempted || j.service_attempted || j.desktop_attempted || j.desktop_launch_attempted ||
         j.record_attempted || j.desktop_launch_receipt || !phase_before(j.phase, TransactionPhase::AgentdSwapped);
}

bool pre_side_effect(const TransactionJournal& j) {
  return j.status == TransactionStatus::Running && !j.phase && j.artifacts.empty() && j.owned_paths.empty();
}

std::set<std::string> implied_components(const TransactionJournal& j) {
  std::set<std::string> out;
  for (const PlannedAction& a : j.planned_actions) {
    if (a && plan::is_agentd_swap(*a)) out.insert("agentd");
    if (a == plan::StepAction::InstallDesktop) out.insert("halcyra-desktop");
  }
  return out;
}

Result<TransactionJournal> read_predecessor_journal(int dir_fd, const std::string& path) {
  const std::string journal_path = path + "/" + std::string(kJournalLeaf);
  const int raw = ::openat(dir_fd, std::string(kJournalLeaf).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::unexpected(InstallerError::io(journal_path, errno));
  os::sys::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(InstallerError::io(journal_path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0600) {
    return invariant("predecessor journal " + journal_path + " is not an expected private single-link file");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(InstallerError::io(journal_path, errno));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = parse_journal(text);
  if (!parsed) {
    return invariant("the unfinished installer transaction in " + path + " cannot be read by this installer build (" +
                     parsed.error().message() +
                     "); it was left by a different build or is damaged. Finish it with the installer build that "
                     "started it, or on a disposable test machine remove this folder and install again");
  }
  return std::move(*parsed);
}

// Steps d to i of the classification for one journal found in directory `path`.
Result<Verdict> classify_journal(const TransactionJournal& j, const Entry& p) {
  // A repair runs in the same leaf as an install of its package and can be left unfinished the
  // same way; it owns only its backup and never carries artifacts.
  const bool repair = j.mode == plan::PlanMode::Repair;
  if (j.schema_version != kJournalSchemaVersion || (j.mode != plan::PlanMode::Install && !repair)) {
    return invariant("predecessor journal schema or mode is unsupported");
  }
  if (!is_canonical_sha256_hex(j.manifest_sha256)) return invariant("predecessor journal manifest digest is malformed");
  TRY(check_planned_actions(j));
  if (!j.target_version || !usable_component(*j.target_version) || !usable_component(j.installer_target)) {
    return invariant("predecessor journal version or target is malformed");
  }
  if (p.name != *j.target_version + "-" + j.installer_target + "-" + j.manifest_sha256.substr(0, 16)) {
    return invariant("predecessor root leaf does not match journal version, target, and manifest digest");
  }
  const bool terminal = is_terminal(j.status);
  if (terminal != j.cleanup_complete) return invariant("predecessor journal status and cleanup_complete are inconsistent");

  TRY(check_owned_paths_within(j, p.path));
  std::vector<std::string> expected_owned = expected_owned_paths(p.path, {}, j.mode);
  std::set<std::string> components;
  for (const auto& [key, a] : j.artifacts) {
    if (repair || key != a.component || (a.component != "agentd" && a.component != "halcyra-desktop") || a.url.empty() ||
        a.sig_url.empty() || !is_canonical_sha256_hex(a.sha256) || !base::path_within(a.downloaded_path, p.path) ||
        !base::path_within(a.verified_path, p.path)) {
      return invariant("predecessor journal artifact identity is malformed");
    }
    components.insert(a.component);
    expected_owned.push_back(a.downloaded_path);
    expected_owned.push_back(a.verified_path);
  }

  const bool active = j.status == TransactionStatus::Running || j.status == TransactionStatus::RecoveryRequired;
  const bool mutation_bound = active && !pre_side_effect(j) && shows_mutation_evidence(j);
  if (!j.planned_actions.empty() && components != implied_components(j)) {
    if (!active && !j.artifacts.empty()) return invariant("predecessor cleanup journal carries a partial original artifact map");
    if (mutation_bound) return invariant("predecessor active journal artifacts do not match original planned_actions");
  }

  std::set<std::string> seen;
  for (const std::string& owned : j.owned_paths) {
    if (!seen.insert(owned).second ||
        std::find(expected_owned.begin(), expected_owned.end(), owned) == expected_owned.end()) {
      return invariant("predecessor journal owned_paths contain a duplicate or unexpected path");
    }
  }
  if (terminal && (!j.artifacts.empty() || !j.owned_paths.empty())) {
    return invariant("terminal predecessor journal still owns transaction evidence");
  }
  if (mutation_bound && std::any_of(expected_owned.begin(), expected_owned.end(),
                                    [&](const std::string& e) { return !seen.contains(e); })) {
    return invariant("predecessor active journal does not own its complete staging and backup set");
  }

  if (terminal) return Verdict::Finished;
  const bool stale = phase_before(j.phase, TransactionPhase::AgentdSwapped) && !j.desktop_launch_receipt &&
                     !j.agentd_attempted && !j.service_attempted && !j.desktop_attempted &&
                     !j.desktop_launch_attempted && !j.record_attempted;
  return stale ? Verdict::Stale : Verdict::Unresolved;
}

Result<Verdict> classify(const Entry& p) {
  const std::string not_private = "predecessor transaction entry " + p.path + " is not an expected private directory";
  struct stat ls {};
  if (::lstat(p.path.c_str(), &ls) != 0 || !S_ISDIR(ls.st_mode) || ls.st_uid != 0 || ls.st_gid != 0 ||
      (ls.st_mode & 07777) != 0700) {
    return invariant(not_private);
  }
  const int raw = ::open(p.path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  struct stat fs {};
  if (raw < 0) return invariant("predecessor transaction directory " + p.path + " changed during validation");
  os::sys::UniqueFd dir(raw);
  if (::fstat(dir.get(), &fs) != 0 || fs.st_dev != ls.st_dev || fs.st_ino != ls.st_ino || fs.st_uid != ls.st_uid ||
      fs.st_gid != ls.st_gid || fs.st_mode != ls.st_mode) {
    return invariant("predecessor transaction directory " + p.path + " changed during validation");
  }
  struct stat js {};
  if (::fstatat(dir.get(), std::string(kJournalLeaf).c_str(), &js, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return Verdict::Unresolved;  // never deleted without a journal that proves it harmless
  }
  const TransactionJournal j = TRY(read_predecessor_journal(dir.get(), p.path));
  return classify_journal(j, p);
}

// Deletes a predecessor through the cleanup ledger, by the identity it has now. False when it is
// already gone.
Result<bool> reap(const Entry& p) {
  struct stat st {};
  if (::lstat(p.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(InstallerError::host_step(
        "transaction_predecessor_reap",
        "stat " + p.path + ": " + InstallerError::io(p.path, errno).as<errors::kinds::Io>()->os_error));
  }
  TRY(retained_tree_cleanup(p.path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0, 0));
  return true;
}

// The console user's own journal of directory `path` of another account's per-user root, when it
// is one of ours: a 0:0 0700 directory, opened without following links, holding a readable journal.
// nullopt for anything else: such an entry proves no change of the shared Desktop.
std::optional<TransactionJournal> other_account_journal(const std::string& path) {
  const auto dir = os::fs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir) return std::nullopt;
  const auto st = os::fs::stat_fd(dir->get());
  if (!st || st->st_uid != 0 || st->st_gid != 0 || (st->st_mode & 07777) != 0700) return std::nullopt;
  auto journal = read_predecessor_journal(dir->get(), path);
  if (!journal) return std::nullopt;
  return std::move(*journal);
}

bool decimal(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "/Applications/Halcyra.app" is one for the whole Mac, while transactions, locks and fences are per
// account. Another account's transaction that was cut after it changed the Desktop can be rolled
// back exactly only while nothing else has been published there since: its backup, its work names
// and its evidence all assume the Desktop it left. A run for this account therefore refuses, before
// it changes anything, while such a transaction is unfinished; it is finished or undone by that
// account's package run (or --macos-pkg-recover-only) at the console, after which this account's
// install goes on. A transaction of another account that never reached the Desktop does not block:
// its rollback leaves /Applications alone.
Result<> refuse_other_accounts_desktop_change(const os::HostLayout& layout, std::uint32_t uid) {
  const std::string own = std::to_string(uid);
  for (const std::string& name : TRY(list_names(layout.transaction_base))) {
    if (name == own || !decimal(name)) continue;
    const std::string root = layout.transaction_base + "/" + name;
    auto leaves = list_names(root);
    if (!leaves) continue;  // not a directory of ours: it holds no transaction
    for (const std::string& leaf : *leaves) {
      if (leaf == kCoordinatorLockLeaf) continue;
      const std::optional<TransactionJournal> j = other_account_journal(root + "/" + leaf);
      if (!j || is_terminal(j->status)) continue;
      if (!j->desktop_attempted && !j->desktop_launch_attempted && !j->desktop_launch_receipt) continue;
      return std::unexpected(InstallerError::host_step(
          "transaction_other_account_desktop",
          "another account (uid " + name + ") has an unfinished installer transaction " +
              (base::is_utf8(leaf) ? leaf : std::string("unknown")) + " that changed " + layout.applications +
              "/Halcyra.app; run the installer package again while that account is at the console to finish or "
              "undo it, then retry this install"));
    }
  }
  return {};
}

}  // namespace

Result<OwnTransaction> scan_predecessors(const os::HostLayout& layout, std::uint32_t uid, const plan::Plan& plan,
                                      std::string_view manifest_bytes, ScanMode mode, const ReportLine& report) {
  TRY(open_private_root(layout.transaction_base));
  const std::string root = per_user_root_path(layout, uid);
  TRY(open_private_root(root));
  const std::vector<std::string> finished_cleanups = TRY(resume_pending_cleanups(root));
  const std::string leaf = TRY(transaction_leaf(plan.manifest.version, plan.platform.installer_target, manifest_bytes));
  const OwnTransaction own{root + "/" + leaf, std::find(finished_cleanups.begin(), finished_cleanups.end(),
                                                        root + "/" + leaf) != finished_cleanups.end()};
  if (mode == ScanMode::Recovery) return own;
  TRY(refuse_other_accounts_desktop_change(layout, uid));

  std::vector<Entry> stale;
  std::vector<Entry> finished;
  std::vector<Entry> unresolved;
  for (std::string& name : TRY(list_names(root))) {
    if (name == leaf || name == kCoordinatorLockLeaf) continue;
    Entry p{name, root + "/" + name};
    switch (TRY(classify(p))) {
      case Verdict::Finished: finished.push_back(std::move(p)); break;
      case Verdict::Stale: stale.push_back(std::move(p)); break;
      case Verdict::Unresolved: unresolved.push_back(std::move(p)); break;
    }
  }
  // Names come sorted by byte value, and all entries share one parent: that is path order.
  for (const Entry& p : finished) TRY(reap(p));
  for (const Entry& p : stale) {
    if (!TRY(reap(p))) continue;
    if (report) {
      report("halcyra-installer-core: reaped stale pre-side-effect predecessor transaction " + p.path +
             " (no host mutation was ever attempted)\n");
    }
  }
  if (!unresolved.empty()) {
    const std::string& first = unresolved.front().name;
    return std::unexpected(InstallerError::host_step(
        "transaction_predecessor_recovery",
        "unresolved predecessor transaction " + (base::is_utf8(first) ? first : std::string("unknown")) +
            " already attempted host mutation and requires its exact signed manifest recovery before a new package "
            "may mutate the host; re-run the exact original installer package to complete recovery, then retry "
            "this install"));
  }
  return own;
}

}  // namespace halcyra::transaction

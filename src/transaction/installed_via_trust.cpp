/*
 * Compares three views of an install: the record an earlier run left, the plan's preview of the
 * new record, and what is measured on disk. The parsed record from the reader feeds the agentd and
 * Desktop checks, each of which stops at its first mismatch with an error. On the commit side the
 * measured Desktop identity must be copied into the preview before the commit files are
 * serialized, because serialization takes the preview as it stands.
 */
#include "transaction/installed_via_trust.hpp"

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "download/artifact_checks.hpp"
#include "errors/invariant.hpp"
#include "plan/paths.hpp"

namespace halcyra::transaction {
Result<plan::InstalledVia> read_installed_via(InstallPlatform& platform, std::string_view path, RecordReader reader) {
  const std::string bytes = TRY(platform.managed_read(path));
  // Checked before parsing, so that badly encoded bytes are reported as an encoding error with its
  // position.
  if (const auto bad = base::utf8_error_offset(bytes)) {
    return invariant("installed-via is not UTF-8: " + base::utf8_error_text(*bad));
  }
  plan::InstalledVia record = TRY(plan::parse_installed_via(bytes));
  // The parse can succeed on a newer schema, so the refusal needs its own test; both readers
  // refuse and only the wording differs.
  if (record.newer_schema()) {
    return invariant(reader == RecordReader::Repair
                                         ? "cannot repair an install written by a newer installed-via schema"
                                         : "cannot trust an install written by a newer installed-via schema");
  }
  return record;
}

// The record is checked completely before the binary is hashed, so a mismatch on paper costs no
// read of the agentd.
Result<std::string> trust_installed_agentd(InstallPlatform& platform, const plan::Plan& plan,
                                           const plan::InstalledVia& existing, bool install) {
  const plan::InstalledEntry* entry = plan::find_agentd_entry(existing.entries);
  if (entry == nullptr) return invariant("installed-via record has no managed agentd");
  const std::string& managed = plan.managed_paths.agentd_bin;
  if (!plan::same_path_components(entry->path, managed)) {
    return invariant("installed-via agentd path " + base::lossy_utf8(entry->path) +
                                     " does not match managed path " + base::lossy_utf8(managed));
  }
  if (!entry->sha256) return invariant("installed-via agentd record has no sha256");
  // Only an install compares with the plan's digest; otherwise the recorded digest alone is what
  // the bytes on disk must match.
  if (install) {
    const plan::InstalledEntry* planned =
        plan.installed_via_preview ? plan::find_agentd_entry(plan.installed_via_preview->entries) : nullptr;
    if (planned == nullptr || !planned->sha256) {
      return invariant("skipped agentd plan has no signed SHA256");
    }
    if (*planned->sha256 != *entry->sha256) {
      return invariant("canonical agentd record does not match the signed plan SHA256");
    }
  }
  // Hashes the file at the plan's path, not at the recorded one. With plan and record both at
  // digest X and the disk at Y, the comparisons above pass and this one fails.
  TRY(download::check_sha256("agentd", TRY(platform.managed_sha256(managed)), *entry->sha256));
  return *entry->sha256;
}

// Compares the digests of the source archives, not of the installed bundle, so it says nothing
// about the bytes now on disk; check_desktop_identity covers those.
Result<> check_desktop_source(const plan::Plan& plan, const plan::InstalledVia& existing) {
  const plan::InstalledEntry* planned =
      plan.installed_via_preview ? plan::find_desktop_entry(plan.installed_via_preview->entries) : nullptr;
  if (planned == nullptr || !planned->source_sha256) {
    return invariant("skipped Desktop plan has no signed source artifact identity");
  }
  const plan::InstalledEntry* installed = plan::find_desktop_entry(existing.entries);
  if (installed == nullptr || !installed->source_sha256) {
    return invariant("canonical installed Desktop has no signed source artifact identity");
  }
  if (*planned->source_sha256 != *installed->source_sha256) {
    return invariant("canonical Desktop source identity does not match the signed plan");
  }
  return {};
}

Result<> check_desktop_identity(const plan::InstalledVia& existing, const DesktopInstallIdentity& measured) {
  const plan::InstalledEntry* e = plan::find_desktop_entry(existing.entries);
  if (e == nullptr) return invariant("installed-via record has no managed Desktop");
  // An optional field missing from the record counts as agreement. A record without a team
  // identifier accepts whatever was measured, while a recorded "A" against a measured "B" is
  // refused. The digest has no such leniency and must be present.
  const auto differs = [](const std::optional<std::string>& recorded, const std::string& now) {
    return recorded && *recorded != now;
  };
  if (!e->sha256 || *e->sha256 != measured.digest || differs(e->digest_kind, measured.digest_kind) ||
      differs(e->executable, measured.executable) || differs(e->bundle_identifier, measured.bundle_identifier) ||
      differs(e->team_identifier, measured.team_identifier)) {
    return invariant("installed-via Desktop identity does not match canonical installed bytes");
  }
  return {};
}

// Changes the plan in place. The source digest of the entry is left alone, as it describes the
// archive and not the measured bundle.
Result<> commit_desktop_identity(plan::Plan& plan, const DesktopInstallIdentity& measured) {
  plan::InstalledEntry* entry = nullptr;
  if (plan.installed_via_preview) {
    for (auto& e : plan.installed_via_preview->entries) {
      // The first entry of this category is the one updated; later ones would stay unchanged.
      if (e.category == "desktop_app") {
        entry = &e;
        break;
      }
    }
  }
  if (entry == nullptr) return invariant("missing Desktop installed-via entry");
  entry->digest_kind = measured.digest_kind;
  entry->sha256 = measured.digest;
  entry->executable = measured.executable;
  entry->bundle_identifier = measured.bundle_identifier;
  entry->team_identifier = measured.team_identifier;
  return {};
}

// Only builds the two texts in memory; writing them is left to the caller. If either serialization
// fails, neither text is returned.
Result<CommitFiles> commit_files(const plan::Plan& plan) {
  if (!plan.installed_via_preview) return invariant("missing Desktop installed-via entry");
  CommitFiles files;
  files.installed_via = TRY(plan::serialize_installed_via(*plan.installed_via_preview));
  files.pointer = TRY(plan::serialize_agentd_pointer(plan.managed_paths.agentd_bin));
  return files;
}

}  // namespace halcyra::transaction

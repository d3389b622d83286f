/*
 * Writes and reads the small records kept in a private backup directory: markers compared byte for
 * byte, and JSON texts of an identity, a directory snapshot and the backup's digests. The writers
 * and parsers work in pairs and must agree on the field names. Parsers return their failures as
 * text instead of throwing, and read_expected_identity turns that text into an error under its
 * caller's step.
 */
#include "macos/desktop/desktop_evidence.hpp"

#include "transaction/journal/journal.hpp"
#include "transaction/journal/journal_strict_json.hpp"

namespace halcyra::macos::desktop {

namespace sj = transaction::strict_json;
using os::fs::LeafMode;

Result<bool> evidence_exists(const os::fs::PrivateDir& backup, std::string_view leaf) {
  return os::fs::private_leaf_exists(backup, leaf);
}

// Writing the same marker twice succeeds, so a repeated step can pass here again. A leaf that
// holds other bytes or cannot be read is refused and left as it is, not overwritten.
Result<> write_marker(const os::fs::PrivateDir& backup, std::string_view leaf, std::string_view bytes) {
  if (TRY(evidence_exists(backup, leaf))) {
    auto current = os::fs::private_leaf_read(backup, leaf, LeafMode::data);
    if (current && *current == bytes) return {};
    return std::unexpected(
        InstallerError::host_step("service_backup_metadata", std::string(leaf) + " has invalid contents"));
  }
  return os::fs::private_leaf_write(backup, leaf, bytes, LeafMode::data);
}

std::string identity_text(const transaction::DesktopInstallIdentity& id) {
  sj::Json j = sj::Json::object();
  j["digest_kind"] = id.digest_kind;
  j["digest"] = id.digest;
  j["executable"] = id.executable;
  j["bundle_identifier"] = id.bundle_identifier;
  j["team_identifier"] = id.team_identifier;
  return j.dump(2);
}

// The fields are read by the journal's own identity reader, so a change to identity_text has to
// keep to what that reader accepts.
sj::Read<transaction::DesktopInstallIdentity> parse_identity(std::string_view text) {
  try {
    const sj::Json j = TRY(sj::parse(text));
    return transaction::read_desktop_identity(j, "desktop identity");
  } catch (const std::exception& e) {  // the library's own, an allocation
    return sj::failure(sj::describe(e));
  }
}

// `present` is not written, and parse_namespace sets it to true for any record it can read. A
// snapshot of something absent would therefore come back as present and must not be recorded
// through this text.
std::string namespace_text(const NamespaceSnapshot& s) {
  sj::Json j = sj::Json::object();
  j["dev"] = s.id.dev;
  j["ino"] = s.id.ino;
  j["uid"] = s.id.uid;
  j["gid"] = s.id.gid;
  j["mode"] = s.id.mode;
  j["nlink"] = s.id.nlink;
  return j.dump();
}

sj::Read<NamespaceSnapshot> parse_namespace(std::string_view text) {
  try {
    const sj::Json j = TRY(sj::parse(text));
    auto r = TRY(sj::ObjectReader::open(j, "desktop namespace"));
    NamespaceSnapshot s;
    s.present = true;
    s.id.dev = TRY(r.u64("dev"));
    s.id.ino = TRY(r.u64("ino"));
    s.id.uid = TRY(r.u32("uid"));
    s.id.gid = TRY(r.u32("gid"));
    s.id.mode = TRY(r.u32("mode"));
    s.id.nlink = TRY(r.u64("nlink"));
    TRY(r.finish());
    return s;
  } catch (const std::exception& e) {  // the library's own, an allocation
    return sj::failure(sj::describe(e));
  }
}

// The two digests answer different questions: one identifies the zip's bytes, the other the tree
// they expand to.
std::string backup_digest_text(const BackupDigest& d) {
  sj::Json j = sj::Json::object();
  j["archive_sha256"] = d.archive_sha256;
  j["app_tree_digest"] = d.app_tree_digest;
  return j.dump();
}

sj::Read<BackupDigest> parse_backup_digest(std::string_view text) {
  try {
    const sj::Json j = TRY(sj::parse(text));
    auto r = TRY(sj::ObjectReader::open(j, "desktop backup digest"));
    BackupDigest d;
    d.archive_sha256 = TRY(r.text("archive_sha256"));
    d.app_tree_digest = TRY(r.text("app_tree_digest"));
    TRY(r.finish());
    return d;
  } catch (const std::exception& e) {  // the library's own, an allocation
    return sj::failure(sj::describe(e));
  }
}

Result<transaction::DesktopInstallIdentity> read_expected_identity(const os::fs::PrivateDir& backup,
                                                                   std::string_view step) {
  const std::string text = TRY(os::fs::private_leaf_read(backup, evidence::kExpectedIdentity, LeafMode::data));
  auto id = parse_identity(text);
  // A record that was read but does not parse is reported under `step`, while a failure to read
  // the leaf keeps its own error from the TRY above.
  if (!id) return std::unexpected(InstallerError::host_step(std::string(step), std::move(id).error().text));
  return *id;
}

}  // namespace halcyra::macos::desktop

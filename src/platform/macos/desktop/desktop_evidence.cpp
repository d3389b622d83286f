/*
 * Keeps the evidence of a desktop installation as small leaves in a private backup directory and
 * converts it to and from JSON. Each text function has a parse function that requires the same
 * keys, so a key must be changed in both. Parse functions return failures as plain text, which
 * read_expected_identity turns into an error of the caller's step.
 */
#include "platform/macos/desktop/desktop_evidence.hpp"

#include "transaction/journal_strict_json.hpp"

namespace halcyra::platform::macos::desktop {

namespace sj = transaction::strict_json;
using fs::LeafMode;

Result<bool> evidence_exists(const fs::PrivateDir& backup, std::string_view leaf) {
  return fs::private_leaf_exists(backup, leaf);
}

// Writing the same marker again succeeds without touching the file, so a step can be repeated. A
// marker with other bytes is never overwritten here.
Result<> write_marker(const fs::PrivateDir& backup, std::string_view leaf, std::string_view bytes) {
  if (TRY(evidence_exists(backup, leaf))) {
    auto current = fs::private_leaf_read(backup, leaf, LeafMode::data);
    // A leaf that cannot be read ends in the same error as one with different bytes, since neither
    // shows that the wanted marker is in place.
    if (current && *current == bytes) return {};
    return std::unexpected(
        InstallerError::host_step("service_backup_metadata", std::string(leaf) + " has invalid contents"));
  }
  return fs::private_leaf_write(backup, leaf, bytes, LeafMode::data);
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

// Exceptions from parsing and field access stop here, so callers only have to check the returned
// value.
std::expected<transaction::DesktopInstallIdentity, std::string> parse_identity(std::string_view text) {
  try {
    const sj::Json j = sj::parse(text);
    sj::ObjectReader r(j, "desktop identity");
    transaction::DesktopInstallIdentity id;
    id.digest_kind = sj::as_string(r.required("digest_kind"), "digest_kind");
    id.digest = sj::as_string(r.required("digest"), "digest");
    id.executable = sj::as_string(r.required("executable"), "executable");
    id.bundle_identifier = sj::as_string(r.required("bundle_identifier"), "bundle_identifier");
    id.team_identifier = sj::as_string(r.required("team_identifier"), "team_identifier");
    r.finish();
    return id;
  } catch (const std::exception& e) {
    return std::unexpected(sj::describe(e));
  }
}

// The presence flag is not written, so this is meant for a snapshot that is present; an absent one
// would read back as present.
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

std::expected<NamespaceSnapshot, std::string> parse_namespace(std::string_view text) {
  try {
    const sj::Json j = sj::parse(text);
    sj::ObjectReader r(j, "desktop namespace");
    NamespaceSnapshot s;
    // Set by hand because the text has no such key: having a text at all stands for presence.
    s.present = true;
    s.id.dev = sj::as_u64(r.required("dev"), "dev");
    s.id.ino = sj::as_u64(r.required("ino"), "ino");
    // The ids and the mode are read as 32-bit numbers, while dev, ino and nlink are read as 64-bit
    // ones.
    s.id.uid = sj::as_u32(r.required("uid"), "uid");
    s.id.gid = sj::as_u32(r.required("gid"), "gid");
    s.id.mode = sj::as_u32(r.required("mode"), "mode");
    s.id.nlink = sj::as_u64(r.required("nlink"), "nlink");
    r.finish();
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(sj::describe(e));
  }
}

Result<transaction::DesktopInstallIdentity> read_expected_identity(const fs::PrivateDir& backup,
                                                                   std::string_view step) {
  // A read error is passed on as it is; only a parse error gets the step's name.
  const std::string text = TRY(fs::private_leaf_read(backup, evidence::kExpectedIdentity, LeafMode::data));
  auto id = parse_identity(text);
  if (!id) return std::unexpected(InstallerError::host_step(std::string(step), id.error()));
  return *id;
}

}  // namespace halcyra::platform::macos::desktop

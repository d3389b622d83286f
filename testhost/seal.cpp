/*
 * Writes and checks a simulated signature in two forms: a JSON file inside a directory, or a
 * trailer appended to a single file. Both records start from info_json; the directory form adds a
 * map of file digests, the single-file form one digest of the body. Checking chooses the form with
 * the same is_directory test as sealing, then rebuilds the map or digest and compares it with the
 * record. trailer_of is the one parser of the trailer, used when resealing, checking and reading,
 * so it must change together with the final write in write_seal.
 */
#include "seal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/sha256.hpp"
#include "host_env.hpp"
#include "launchd_plist.hpp"

namespace halcyra::testhost {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMagic = "HCSEAL01";
constexpr std::string_view kResources = "Contents/_CodeSignature/CodeResources";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// relative path -> "sha256 mode" for files, "link target" for symbolic links.
std::map<std::string, std::string> bundle_files(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string abs = it->path().string();
    // The + 1 skips the slash after root, so root is expected without a trailing one:
    // "/t/X.app/Contents/a" under "/t/X.app" becomes "Contents/a".
    const std::string rel = abs.substr(root.size() + 1);
    // The seal cannot hold its own digest, and left in the map it would be reported as an added
    // file on the next check.
    if (rel == kResources) continue;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link is sealed by its target text, not by what it points to; the iterator does not
      // descend into linked directories by default.
      out[rel] = "link " + fs::read_symlink(abs, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      char mode[8];
      // The permission bits are part of the value, so a chmod from 0755 to 0700 shows up as a
      // modified file even when the bytes are the same.
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out[rel] = sha256_file_hex(abs) + " " + mode;
    }
  }
  return out;
}

nlohmann::json info_json(const SealInfo& info) {
  return {{"format", "halcyra-testhost-seal-v1"},
          {"identifier", info.identifier},
          {"team_identifier", info.team_identifier},
          {"notarized", info.notarized},
          {"extra", info.extra}};
}

SealInfo info_of(const nlohmann::json& j) {
  SealInfo info;
  info.identifier = j.value("identifier", "");
  info.team_identifier = j.value("team_identifier", "");
  // A record without the flag reads as not notarized, although a fresh SealInfo starts out as
  // true.
  info.notarized = j.value("notarized", false);
  if (j.contains("extra")) info.extra = j["extra"];
  return info;
}

struct Trailer {
  std::size_t body_size = 0;
  nlohmann::json record;
};

std::optional<Trailer> trailer_of(const std::string& bytes) {
  // The file ends with the record, 16 hex digits of its length, then the magic. Reading goes
  // backwards from the end, so a file needs at least 8 + 16 bytes to be considered.
  if (bytes.size() < kMagic.size() + 16 || bytes.compare(bytes.size() - kMagic.size(), kMagic.size(), kMagic) != 0) {
    return std::nullopt;
  }
  const std::string len_hex = bytes.substr(bytes.size() - kMagic.size() - 16, 16);
  std::size_t len = 0;
  try {
    len = std::stoul(len_hex, nullptr, 16);
  } catch (...) {
    return std::nullopt;
  }
  // Without this bound the unsigned subtraction below would wrap for a length larger than the
  // file.
  if (len > bytes.size() - kMagic.size() - 16) return std::nullopt;
  Trailer t;
  // For a 1224-byte file with length digits ending in "c8" (200), the body is 1224 - 8 - 16 - 200
  // = 1000 bytes.
  t.body_size = bytes.size() - kMagic.size() - 16 - len;
  // The last argument makes bad JSON a discarded value rather than an exception, and the is_object
  // test then turns it away.
  t.record = nlohmann::json::parse(bytes.substr(t.body_size, len), nullptr, false);
  if (!t.record.is_object()) return std::nullopt;
  return t;
}

}  // namespace

bool write_seal(const std::string& path, const SealInfo& info, std::string& error) {
  if (is_directory(path)) {
    nlohmann::json record = info_json(info);
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [rel, value] : bundle_files(path)) files[rel] = value;
    record["files"] = files;
    std::error_code ec;
    fs::create_directories(path + "/Contents/_CodeSignature", ec);
    if (!write_text(path + "/" + std::string(kResources), record.dump(2) + "\n", 0644)) {
      error = "cannot write the seal of " + path;
      return false;
    }
    return true;
  }
  auto bytes = read_text(path);
  if (!bytes) {
    error = path + ": No such file or directory";
    return false;
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  if (auto old = trailer_of(*bytes)) bytes->resize(old->body_size);  // re-signing replaces the seal
  nlohmann::json record = info_json(info);
  // Taken after the old trailer was cut off, so sealing the same body again gives the same digest.
  record["sha256"] = base::sha256_hex(*bytes);
  const std::string text = record.dump();
  char len[17];
  std::snprintf(len, sizeof len, "%016zx", text.size());
  // The order here is what trailer_of reads back, and the mode taken before the write is passed on
  // so that an executable keeps its execute bits.
  if (!write_text(path, *bytes + text + len + std::string(kMagic), st.st_mode & 07777)) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

SealCheck check_seal(const std::string& path, bool verify) {
  SealCheck c;
  if (is_directory(path)) {
    c.is_bundle = true;
    const auto exe = extract_plist_value(read_text(path + "/Contents/Info.plist").value_or(""), "CFBundleExecutable");
    c.executable = path + "/Contents/MacOS/" + exe.raw.value_or("");
    const auto text = read_text(path + "/" + std::string(kResources));
    if (!text) return c;
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    // A seal file that does not parse or has no file map leaves signed_at_all false, so it is
    // treated like a missing seal.
    if (!record.is_object() || !record.contains("files") || !record["files"].is_object()) return c;
    c.signed_at_all = true;
    c.info = info_of(record);
    // Hashes the seal text itself, which contains each file's digest, so resealing changed content
    // changes cdhash too.
    c.cdhash = base::sha256_hex(*text);
    c.sealed_files = record["files"].size();
    if (!verify) return c;
    const auto now = bundle_files(path);
    // Two passes are needed: this one finds missing and modified files, the next finds added ones.
    // Sealed {a, b} against a changed a and a new c gives "modified a", "missing b", "added c".
    for (const auto& [rel, value] : record["files"].items()) {
      const auto it = now.find(rel);
      if (it == now.end()) {
        c.problems.push_back("file missing: " + path + "/" + rel);
      } else if (!value.is_string() || it->second != value.get<std::string>()) {
        c.problems.push_back("file modified: " + path + "/" + rel);
      }
    }
    for (const auto& [rel, value] : now) {
      if (!record["files"].contains(rel)) c.problems.push_back("file added: " + path + "/" + rel);
    }
    c.valid = c.problems.empty();
    return c;
  }
  c.executable = path;
  const auto bytes = read_text(path);
  if (!bytes) return c;
  const auto t = trailer_of(*bytes);
  if (!t) return c;
  c.signed_at_all = true;
  c.info = info_of(t->record);
  c.cdhash = base::sha256_hex(t->record.dump());
  c.sealed_files = 0;
  // Only the bytes before the trailer count, as the record cannot cover itself. A mismatch just
  // clears valid; problems stays empty for a single file.
  c.valid = t->record.value("sha256", "") == base::sha256_hex(std::string_view(*bytes).substr(0, t->body_size));
  return c;
}

std::optional<SealInfo> read_binary_seal(const std::string& path) {
  const auto bytes = read_text(path);
  if (!bytes) return std::nullopt;
  const auto t = trailer_of(*bytes);
  if (!t) return std::nullopt;
  return info_of(t->record);
}

}  // namespace halcyra::testhost

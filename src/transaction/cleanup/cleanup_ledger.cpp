/*
 * Turns the record of one directory deletion into JSON text and back, and keeps that text durably
 * beside the directory. Both ways of persisting go through render_or_error and write_ledger; they
 * differ only in whether the rendered entries are kept between calls. Loading opens the file,
 * checks the open descriptor, then reads and parses it field by field. The text is assembled by
 * hand, so the rendering and reading functions must agree on every key and type: a field changed
 * in one has to change in the other. Exceptions raised while rendering or parsing are turned into
 * ordinary errors here.
 */
#include "transaction/cleanup/cleanup_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/hex.hpp"
#include "base/path.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/managed_file.hpp"
#include "base/path.hpp"
#include "os/fs/durable_file.hpp"
#include "os/fs/temp_names.hpp"
#include "transaction/journal/journal_strict_json.hpp"

namespace halcyra::transaction {
namespace {

namespace fs = os::fs;
namespace sj = strict_json;
using Json = sj::Json;

constexpr std::string_view kStep = "transaction_cleanup_ledger";
// Positions must match the CleanupCursor values: to_string indexes this table by the enum, and
// read_ledger casts a found position back to it. Reordering one alone would make a stored ledger
// resume from the wrong stage.
constexpr std::string_view kCursorNames[] = {"intent_persisted", "tombstone_renamed",
                                             "snapshot_persisted", "deleting"};


InstallerError ledger_error(std::string message) {
  return InstallerError::host_step(std::string(kStep), std::move(message));
}

// A JSON string literal; throws nlohmann's type_error on invalid UTF-8.
void append_string(std::string& out, const std::string& text) { out += Json(text).dump(); }

// The value goes in verbatim, so the caller passes finished JSON: a number, a quoted literal, null
// or a whole array. The last field of an object must set last, because JSON allows no trailing
// comma.
void append_field(std::string& out, std::string_view indent, std::string_view key,
                  std::string_view value, bool last = false) {
  out += indent;
  out += '"';
  out += key;
  out += "\": ";
  out += value;
  out += last ? "\n" : ",\n";
}

// The opening bracket carries no indentation because the block is placed after its key on the same
// line; the inner lines are indented for their final depth in the ledger.
std::string render_entries(const std::vector<CleanupLedgerEntry>& entries) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  // Only an estimate of the bytes per entry; a longer block still renders correctly, at the cost
  // of a reallocation.
  out.reserve(entries.size() * 330);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CleanupLedgerEntry& e = entries[i];
    const TransactionStatIdentity& id = e.identity;
    out += "    {\n      \"relative_hex\": ";
    append_string(out, e.relative_hex);
    out += ",\n      \"identity\": {\n";
    constexpr std::string_view in = "        ";
    append_field(out, in, "dev", std::to_string(id.dev));
    append_field(out, in, "ino", std::to_string(id.ino));
    append_field(out, in, "uid", std::to_string(id.uid));
    append_field(out, in, "gid", std::to_string(id.gid));
    append_field(out, in, "mode", std::to_string(id.mode));
    append_field(out, in, "nlink", std::to_string(id.nlink));
    append_field(out, in, "rdev", std::to_string(id.rdev));
    append_field(out, in, "size", std::to_string(id.size), true);
    out += "      }\n    }";
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "  ]";
  return out;
}

// The entries come from entries_text and l.entries is not looked at, so the caller must make sure
// that the two describe the same list.
std::string render_ledger(const CleanupLedger& l, std::string_view entries_text) {
  std::string out = "{\n";
  out.reserve(entries_text.size() + 512);
  constexpr std::string_view in = "  ";
  std::string text;
  append_field(out, in, "schema_version", std::to_string(l.schema_version));
  append_string(text, l.original_leaf_hex);
  append_field(out, in, "original_leaf_hex", text);
  // append_string adds to what is there; without the clear, the tombstone field would hold both
  // literals.
  text.clear();
  append_string(text, l.tombstone_leaf);
  append_field(out, in, "tombstone_leaf", text);
  append_field(out, in, "root_dev", std::to_string(l.root_dev));
  append_field(out, in, "root_ino", std::to_string(l.root_ino));
  append_field(out, in, "expected_uid", std::to_string(l.expected_uid));
  append_field(out, in, "expected_gid", std::to_string(l.expected_gid));
  append_field(out, in, "cursor", "\"" + std::string(to_string(l.cursor)) + "\"");
  append_field(out, in, "entries", entries_text);
  append_field(out, in, "next", std::to_string(l.next));
  // An empty in_progress is written as null, which keeps it distinct from 0, the index of the
  // first entry.
  append_field(out, in, "in_progress", l.in_progress ? std::to_string(*l.in_progress) : "null",
               true);
  out += "}";
  return out;
}

// With a null cache the entries are rendered afresh on each call. With a cache they are rendered
// only while it is empty, and a filled one is used without comparing it with the ledger.
Result<std::string> render_or_error(const CleanupLedger& ledger,
                                    std::optional<std::string>* cache) {
  try {
    std::string fresh;
    const std::string* entries = nullptr;
    if (cache != nullptr) {
      // If rendering throws, the assignment never happens and the cache stays empty, so a later
      // call starts over instead of reusing a partial block.
      if (!*cache) *cache = render_entries(ledger.entries);
      entries = &**cache;
    } else {
      fresh = render_entries(ledger.entries);
      entries = &fresh;
    }
    return render_ledger(ledger, *entries);
  } catch (const std::exception& error) {
    return std::unexpected(ledger_error("serialize cleanup ledger: " + sj::describe(error)));
  }
}

// The mode 0600 is the one load_cleanup_ledger insists on; writing any other would make the next
// run refuse its own ledger. A failure is reported against the parent directory, with only the
// error number carried over.
Result<> write_ledger(int parent_fd, std::string_view parent_path, std::string_view name,
                      std::string_view bytes) {
  const std::string parent(parent_path);
  auto written = os::fs::durable_replace(parent_fd, os::fs::temp_name(".cleanup-ledger."),
                                              std::string(name), bytes, 0600, os::sys::SyncKind::full);
  if (!written) return std::unexpected(InstallerError::io(parent, written.error().err));
  return {};
}

sj::Read<TransactionStatIdentity> read_identity(const Json& value) {
  auto r = TRY(sj::ObjectReader::open(value, "identity"));
  TransactionStatIdentity id;
  id.dev = TRY(r.u64("dev"));
  id.ino = TRY(r.u64("ino"));
  id.uid = TRY(r.u32("uid"));
  id.gid = TRY(r.u32("gid"));
  id.mode = TRY(r.u32("mode"));
  id.nlink = TRY(r.u64("nlink"));
  id.rdev = TRY(r.u64("rdev"));
  id.size = TRY(r.i64("size"));
  // Comes after the last read, when every known key has been asked for, so that whatever is left
  // over counts as unknown.
  TRY(r.finish());
  return id;
}

sj::Read<CleanupLedger> read_ledger(const Json& value) {
  auto r = TRY(sj::ObjectReader::open(value, "cleanup ledger"));
  CleanupLedger l;
  l.schema_version = TRY(r.u32("schema_version"));
  l.original_leaf_hex = TRY(r.text("original_leaf_hex"));
  l.tombstone_leaf = TRY(r.text("tombstone_leaf"));
  l.root_dev = TRY(r.u64("root_dev"));
  l.root_ino = TRY(r.u64("root_ino"));
  l.expected_uid = TRY(r.u32("expected_uid"));
  l.expected_gid = TRY(r.u32("expected_gid"));
  const std::string cursor = TRY(r.text("cursor"));
  const auto* found = std::find(std::begin(kCursorNames), std::end(kCursorNames), cursor);
  if (found == std::end(kCursorNames))
    return sj::failure("unknown variant " + Json(cursor).dump() + " for \"cursor\"");
  // The offset in the table is the enum value: "snapshot_persisted" is found at offset 2 and
  // becomes SnapshotPersisted.
  l.cursor = static_cast<CleanupCursor>(found - std::begin(kCursorNames));
  const Json& entries = *TRY(sj::as_array(*TRY(r.required("entries")), "entries"));
  l.entries.reserve(entries.size());
  // Entries keep their order in the array, which is the deletion order that next and in_progress
  // index into.
  for (const Json& item : entries) {
    auto er = TRY(sj::ObjectReader::open(item, "cleanup ledger entry"));
    CleanupLedgerEntry e;
    e.relative_hex = TRY(er.text("relative_hex"));
    e.identity = TRY(read_identity(*TRY(er.required("identity"))));
    TRY(er.finish());
    l.entries.push_back(std::move(e));
  }
  l.next = TRY(r.u64("next"));
  // A null leaves in_progress empty, whereas a 0 sets it to the first entry.
  if (const Json* v = r.nullable("in_progress")) l.in_progress = TRY(sj::as_u64(*v, "in_progress"));
  TRY(r.finish());
  return l;
}

}  // namespace

// For example, a 32-bit dev_t of -2 becomes 18446744073709551614, not 4294967294. Ledger fields
// and tombstone names must both use this conversion, or the same device would compare as
// different.
std::uint64_t device_number(dev_t dev) {
  // dev_t is a signed 32-bit value on macOS and an unsigned 64-bit one on Linux; going through
  // int64 sign-extends the former and leaves the latter unchanged.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(dev));
}

// Recorded and freshly observed identities both come from this conversion, so they can be compared
// field by field without regard to the platform's stat types.
TransactionStatIdentity stat_identity(const struct stat& st) {
  return TransactionStatIdentity{device_number(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<std::uint32_t>(st.st_uid),
                                 static_cast<std::uint32_t>(st.st_gid),
                                 static_cast<std::uint32_t>(st.st_mode),
                                 static_cast<std::uint64_t>(st.st_nlink),
                                 device_number(st.st_rdev),
                                 static_cast<std::int64_t>(st.st_size)};
}

std::string_view to_string(CleanupCursor cursor) {
  return kCursorNames[static_cast<std::size_t>(cursor)];
}

// Built from the directory's identity alone, so any later run derives the same name: device 5 and
// inode 42 give ".halcyra-terminal-cleanup.5.42".
std::string tombstone_name(std::uint64_t dev, std::uint64_t ino) {
  return ".halcyra-terminal-cleanup." + std::to_string(dev) + "." + std::to_string(ino);
}

std::string ledger_name(std::string_view tombstone) {
  return std::string(tombstone) + std::string(kCleanupLedgerSuffix);
}

std::string hex_encode(std::string_view bytes) {
  return base::hex_encode(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// The ledger's own messages name the fault, an odd count before a bad character.
Result<std::string> hex_decode(std::string_view hex, std::string_view what) {
  const auto invalid = [what](std::string fault) {
    return std::unexpected(ledger_error("invalid " + std::string(what) + " encoding: " + fault));
  };
  // Checked before decoding so that "61f" is reported as an odd count, not as a bad character. A
  // valid "612f62" decodes to the three bytes "a/b", and an empty text to an empty string.
  if (hex.size() % 2 != 0) return invalid("odd number of hex digits");
  const auto bytes = base::hex_decode(hex);
  if (!bytes) return invalid("invalid hex character at index " + std::to_string(bytes.error().position));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<std::string> serialize_cleanup_ledger(const CleanupLedger& ledger) {
  return render_or_error(ledger, nullptr);
}

// Syntax errors, field errors and thrown exceptions all end in the same error form. The fields are
// checked for presence and type here; whether their values fit together, such as next against the
// number of entries, is left to the caller.
Result<CleanupLedger> parse_cleanup_ledger(std::string_view text) {
  const auto invalid = [](std::string_view detail) {
    return std::unexpected(ledger_error("invalid cleanup ledger: " + std::string(detail)));
  };
  try {
    auto value = sj::parse(text);
    if (!value) return invalid(value.error().text);
    auto ledger = read_ledger(*value);
    if (!ledger) return invalid(ledger.error().text);
    return std::move(*ledger);
  } catch (const std::exception& error) {  // the library's own, an allocation
    return invalid(sj::describe(error));
  }
}

Result<std::optional<CleanupLedger>> load_cleanup_ledger(int parent_fd,
                                                         std::string_view parent_path,
                                                         std::string_view name, std::uint32_t uid,
                                                         std::uint32_t gid) {
  const std::string leaf(name);
  const std::string path = base::join_path(parent_path, name);
  // O_NONBLOCK: a FIFO planted under the ledger's name must not stall the run before it is refused.
  auto fd = fs::open_at(parent_fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (!fd) {
    // Only a missing file means that there is no ledger. A symbolic link under the name fails to
    // open because of O_NOFOLLOW and is returned as an error, so it can't pass for an absent
    // ledger.
    if (fd.error() == ENOENT) return std::nullopt;
    return std::unexpected(InstallerError::io(std::string(parent_path), fd.error()));
  }
  // Owner and type are checked on the open descriptor, not by name, so the file examined is the
  // one read below even if the name is replaced meanwhile.
  const struct stat st = TRY(os::fs::secure_file(fd->get(), path, uid, gid));
  // The mask takes in the setuid, setgid and sticky bits, so 04600 is refused as well as 0644, and
  // so is the stricter 0400.
  if ((st.st_mode & 07777) != 0600)
    return std::unexpected(ledger_error("cleanup ledger mode is not exactly 0600"));
  auto text = fs::read_all(fd->get());
  if (!text) return std::unexpected(InstallerError::io(path, text.error()));
  return TRY(parse_cleanup_ledger(*text));
}

Result<> persist_cleanup_ledger(int parent_fd, std::string_view parent_path, std::string_view name,
                                const CleanupLedger& ledger) {
  const std::string bytes = TRY(serialize_cleanup_ledger(ledger));
  return write_ledger(parent_fd, parent_path, name, bytes);
}

// The descriptor is borrowed: the caller keeps it open for as long as the writer is used and
// closes it afterwards.
CleanupLedgerWriter::CleanupLedgerWriter(int parent_fd, std::string parent_path, std::string name)
    : parent_fd_(parent_fd), parent_path_(std::move(parent_path)), name_(std::move(name)) {}

// The first call fills entries_text_ and later ones reuse it. If the entries were replaced without
// entries_changed(), the new cursor would be written beside the old entries.
Result<> CleanupLedgerWriter::persist(const CleanupLedger& ledger) {
  const std::string bytes = TRY(render_or_error(ledger, &entries_text_));
  return write_ledger(parent_fd_, parent_path_, name_, bytes);
}

// ".cleanup-ledger.412.7" matches. ".cleanup-ledger.412" has no second dot and fails, and
// ".cleanup-ledger.1.2.3" fails because its second part, "2.3", is not all digits.
bool is_cleanup_ledger_temp_name(std::string_view name) {
  constexpr std::string_view prefix = ".cleanup-ledger.";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  auto all_digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return all_digits(name.substr(0, dot)) && all_digits(name.substr(dot + 1));
}

}  // namespace halcyra::transaction

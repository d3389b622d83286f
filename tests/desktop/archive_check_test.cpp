// The archive check over zip directories written here byte by byte, so that each row can state
// exactly what a hostile archive declares (sizes without data, types, methods, flags).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "macos/desktop/archive_check.hpp"
#include "support/test_support.hpp"

namespace halcyra::macos::desktop {
namespace {

struct Entry {
  std::string name;
  std::uint64_t declared = 0;           // uncompressed size the directory claims
  std::uint32_t attributes = 0100644u << 16;
  std::uint8_t host = 3;                // 3 Unix, 0 DOS
  std::uint16_t method = 8;             // deflate
  std::uint16_t flags = 0;
  std::string stored = "";              // the data of a stored entry, which declares `declared`
};

void le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Each entry's data is an empty final deflate block (or nothing when stored), whatever it declares.
std::string zip_bytes(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const Entry& e : entries) {
    const std::string data = e.method == 0 ? e.stored : std::string("\x03\x00", 2);
    const std::uint64_t offset = out.size();
    le(out, 0x04034b50, 4); le(out, 20, 2); le(out, e.flags, 2); le(out, e.method, 2); le(out, 0, 4);
    le(out, 0, 4); le(out, data.size(), 4); le(out, e.declared, 4);
    le(out, e.name.size(), 2); le(out, 0, 2); out += e.name; out += data;
    le(central, 0x02014b50, 4); le(central, (std::uint64_t{e.host} << 8) | 20, 2); le(central, 20, 2);
    le(central, e.flags, 2); le(central, e.method, 2); le(central, 0, 4); le(central, 0, 4);
    le(central, data.size(), 4); le(central, e.declared, 4); le(central, e.name.size(), 2);
    le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, e.attributes, 4);
    le(central, offset, 4); central += e.name;
  }
  const std::uint64_t cd_offset = out.size();
  out += central;
  le(out, 0x06054b50, 4); le(out, 0, 2); le(out, 0, 2);
  le(out, std::min<std::size_t>(entries.size(), 0xFFFF), 2); le(out, std::min<std::size_t>(entries.size(), 0xFFFF), 2);
  le(out, central.size(), 4); le(out, cd_offset, 4); le(out, 0, 2);
  return out;
}

// The bytes with the first `from` replaced by `to` (of the same length).
std::string patched(std::string bytes, std::string_view from, std::string_view to) {
  bytes.replace(bytes.find(from), from.size(), to);
  return bytes;
}

// The bytes with the end record's field at `at` (2 bytes) set to `value`.
std::string end_field(std::string bytes, std::size_t at, std::uint16_t value) {
  std::string v;
  le(v, value, 2);
  bytes.replace(bytes.size() - 22 + at, 2, v);
  return bytes;
}

std::vector<Entry> files(std::size_t count) {
  std::vector<Entry> out{{"Halcyra.app/", 0, 040755u << 16}};
  for (std::size_t i = 1; i < count; ++i) out.push_back({"Halcyra.app/f" + std::to_string(i), 1});
  return out;
}

struct Row {
  const char* label;
  std::string bytes;
  std::string expected;  // "" = accepted; otherwise the message (after "{path}: " for reader errors)
};

constexpr std::uint64_t kGiB = 1ull << 30;

// A directory record of a Unix deflate entry from "made by" to its compressed size.
const std::string kCentralUpToSize("\x14\x03\x14\0\0\0\x08\0\0\0\0\0\0\0\0\0", 16);

std::vector<Row> rows() {
  std::vector<Row> r;
  r.push_back({"one_entry", zip_bytes({{"Halcyra.app/", 0, 040755u << 16}}), ""});
  r.push_back({"zero_entries", zip_bytes({}), "archive entry count 0 is outside the safe range"});
  r.push_back({"sizes_exactly_2GiB", zip_bytes({{"Halcyra.app/a", kGiB}, {"Halcyra.app/b", kGiB}}), ""});
  r.push_back({"sizes_2GiB_plus_1", zip_bytes({{"Halcyra.app/a", kGiB}, {"Halcyra.app/b", kGiB}, {"Halcyra.app/c", 1}}),
               "archive expands beyond 2 GiB"});
  r.push_back({"dotdot_after_bundle", zip_bytes({{"Halcyra.app/../evil", 1}}),
               "archive entry Halcyra.app/../evil is absolute or traverses"});
  r.push_back({"dotdot_out_of_root", zip_bytes({{"Halcyra.app/../../evil", 1}}),
               "archive entry Halcyra.app/../../evil is absolute or traverses"});
  r.push_back({"absolute", zip_bytes({{"/Halcyra.app/x", 1}}), "archive entry /Halcyra.app/x is absolute or traverses"});
  r.push_back({"other_top_level", zip_bytes({{"Other.app/x", 1}}), "unexpected top-level archive entry Other.app/x"});
  r.push_back({"leading_dot_component", zip_bytes({{"./Halcyra.app/x", 1}}), ""});
  r.push_back({"inner_dotdot_stays_inside", zip_bytes({{"Halcyra.app/a/../b", 1}}), ""});
  r.push_back({"unix_symlink", zip_bytes({{"Halcyra.app/link", 4, 0120777u << 16}}),
               "Halcyra.app/link is a symlink or special file"});
  r.push_back({"unix_fifo", zip_bytes({{"Halcyra.app/fifo", 0, 010644u << 16}}),
               "Halcyra.app/fifo is a symlink or special file"});
  r.push_back({"dos_made_symlink_has_no_type", zip_bytes({{"Halcyra.app/link", 4, (0120777u << 16) | 0x20, 0}}), ""});
  r.push_back({"zero_attributes", zip_bytes({{"Halcyra.app/x", 1, 0}}), ""});
  r.push_back({"encrypted", zip_bytes({{"Halcyra.app/x", 1, 0100644u << 16, 3, 8, 1}}), "Encryption method not supported"});
  r.push_back({"bzip2_method", zip_bytes({{"Halcyra.app/x", 1, 0100644u << 16, 3, 12}}), "Compression method not supported"});
  r.push_back({"unknown_method", zip_bytes({{"Halcyra.app/x", 1, 0100644u << 16, 3, 77}}), "Compression method not supported"});
  // An extractor cuts a name at its NUL ("Halcyra.app/a"); libzip would report "Halcyra.app/a b".
  r.push_back({"nul_in_name", zip_bytes({{std::string("Halcyra.app/a\0b", 15), 1}}),
               "archive entry Halcyra.app/a\\0b is absolute or traverses"});
  r.push_back({"nul_before_traversal", zip_bytes({{std::string("Halcyra.app/a\0/../../x", 22), 1}}),
               "archive entry Halcyra.app/a\\0/../../x is absolute or traverses"});
  r.push_back({"space_in_name", zip_bytes({{"Halcyra.app/a b", 1}}), ""});
  std::string truncated = zip_bytes(files(3));
  truncated.erase(truncated.size() - 40, 18);  // bytes cut out of the central directory
  r.push_back({"truncated_central_directory", truncated, "archive.zip: "});
  r.push_back({"not_a_zip", "Halcyra.app", "archive.zip: Not a zip archive"});
  r.push_back({"second_disk", end_field(zip_bytes(files(2)), 4, 1), "archive.zip: Multi-disk zip archives not supported"});
  // A directory with more records than its end record declares reads differently by count and by size.
  r.push_back({"more_records_than_declared", end_field(end_field(zip_bytes(files(3)), 8, 2), 10, 2),
               "archive.zip: Zip archive inconsistent"});
  // An extractor that follows the local headers would write the local name.
  r.push_back({"local_name_differs", patched(zip_bytes({{"Halcyra.app/abcdefgh", 1}}), "Halcyra.app/abcdefgh",
                                             "../../../../etc/evil"),
               "archive.zip: Zip archive inconsistent"});
  r.push_back({"local_method_differs", patched(zip_bytes({{"Halcyra.app/x", 1}}), std::string("\x14\0\0\0\x08", 5),
                                               std::string("\x14\0\0\0\x00", 5)),
               "archive.zip: Zip archive inconsistent"});
  // A stored entry is copied as its compressed size says, past what the expansion bound counted.
  r.push_back({"stored_sizes_agree", zip_bytes({{"Halcyra.app/x", 4, 0100644u << 16, 3, 0, 0, "data"}}), ""});
  r.push_back({"stored_copies_more_than_declared", zip_bytes({{"Halcyra.app/x", 1, 0100644u << 16, 3, 0, 0, "data"}}),
               "archive.zip: Zip archive inconsistent"});
  r.push_back({"data_runs_into_directory", patched(zip_bytes({{"Halcyra.app/x", 1}}), kCentralUpToSize + '\x02',
                                                   kCentralUpToSize + '\x70'),
               "archive.zip: Zip archive inconsistent"});
  return r;
}

class ArchiveTable : public ::testing::TestWithParam<Row> {};

TEST_P(ArchiveTable, VerdictAndMessage) {
  const Row& row = GetParam();
  testing::TempDir tmp;
  const std::string path = tmp / "archive.zip";
  testing::write_file(path, row.bytes, 0600);
  auto result = validate_desktop_archive(path);
  if (row.expected.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step(), "desktop_archive_validation");
  const std::string message = result.error().message();
  if (row.expected.ends_with(": ")) {
    EXPECT_TRUE(message.find(path + ": ") != std::string::npos) << message;
  } else {
    EXPECT_TRUE(message.ends_with(row.expected)) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ArchiveTable, ::testing::ValuesIn(rows()),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

// The backup of an earlier Desktop also holds the AppleDouble entries ditto --sequesterRsrc makes
// of that bundle under "__MACOSX/", and nothing else; a release archive holds none of them.
TEST(BackupArchive, AcceptsExactlyTheSequesteredMetadataOfTheBundle) {
  struct Case {
    std::string name;
    std::uint32_t attributes;
    bool backup_accepts;
  };
  constexpr std::uint32_t kDir = 040755u << 16, kFile = 0100644u << 16, kLink = 0120777u << 16;
  const std::vector<Case> cases = {
      {"__MACOSX/", kDir, true},
      {"__MACOSX/._Halcyra.app", kFile, true},
      {"__MACOSX/Halcyra.app/", kDir, true},
      {"__MACOSX/Halcyra.app/Contents/", kDir, true},
      {"__MACOSX/Halcyra.app/Contents/._Info.plist", kFile, true},
      {"__MACOSX/Halcyra.app/Contents/._Info.plist", kLink, false},
      {"__MACOSX/Halcyra.app/Contents/Info.plist", kFile, false},  // not an AppleDouble name
      {"__MACOSX/Halcyra.app/Contents/._", kFile, false},
      {"__MACOSX/._Other.app", kFile, false},
      {"__MACOSX/Other.app/._x", kFile, false},
      {"__MACOSX/Other/", kDir, false},
      {"__MACOSX/notes.txt", kFile, false},
      {"__MACOSX/Halcyra.app/../._x", kFile, false},
      {"__MACOSX/./._Halcyra.app", kFile, false},
      {"__MACOSX//._Halcyra.app", kFile, false},
  };
  testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "archive.zip";
    testing::write_file(path, zip_bytes({{"Halcyra.app/", 0, kDir}, {c.name, 0, c.attributes}}), 0600);
    const auto backup = validate_desktop_archive(path, ArchiveKind::own_backup);
    EXPECT_EQ(backup.has_value(), c.backup_accepts) << (backup ? "" : backup.error().message());
    const auto release = validate_desktop_archive(path);
    ASSERT_FALSE(release.has_value());
    EXPECT_TRUE(release.error().message().ends_with("unexpected top-level archive entry " + c.name))
        << release.error().message();
  }
}

// The count bounds need ZIP64 end records past 65,535 entries: libzip writes those archives.
std::string libzip_archive(const std::string& path, std::size_t count) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  zip_dir_add(za, "Halcyra.app", 0);
  for (std::size_t i = 1; i < count; ++i) {
    zip_source_t* s = zip_source_buffer(za, "", 0, 0);
    const zip_int64_t idx = zip_file_add(za, ("Halcyra.app/f" + std::to_string(i)).c_str(), s, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  return path;
}

TEST(ArchiveCount, HundredThousandPassAndOneMoreFails) {
  testing::TempDir tmp;
  EXPECT_TRUE(validate_desktop_archive(libzip_archive(tmp / "max.zip", 100'000)).has_value());
  auto over = validate_desktop_archive(libzip_archive(tmp / "over.zip", 100'001));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().message().ends_with("archive entry count 100001 is outside the safe range"))
      << over.error().message();
}

// The same NUL through an archive libzip wrote itself, with ZIP64 end records: the name is written
// with a placeholder byte that is then turned into a NUL in both the local and the directory copy.
TEST(ArchiveNames, NulInALibzipWrittenArchiveIsRefusedNotRenamed) {
  testing::TempDir tmp;
  const std::string path = tmp / "nul.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  zip_dir_add(za, "Halcyra.app", 0);
  zip_file_add(za, "Halcyra.app/run\x01me", zip_source_buffer(za, "x", 1, 0), 0);
  for (int i = 0; i < 70'000; ++i) zip_dir_add(za, ("Halcyra.app/d" + std::to_string(i)).c_str(), 0);
  ASSERT_EQ(zip_close(za), 0);
  std::string bytes = testing::slurp(path);
  std::size_t patched = 0;
  for (std::size_t at = bytes.find("run\x01me"); at != std::string::npos; at = bytes.find("run\x01me", at + 1)) {
    bytes[at + 3] = '\0';
    ++patched;
  }
  ASSERT_EQ(patched, 2u);
  testing::write_file(path, bytes, 0600);
  auto r = validate_desktop_archive(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("archive entry Halcyra.app/run\\0me is absolute or traverses"))
      << r.error().message();
}

TEST(ArchiveOpen, MissingFileIsIoAtItsPath) {
  testing::TempDir tmp;
  auto r = validate_desktop_archive(tmp / "none.zip");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errors::ErrorKind::Io);
}

// libzip is loaded when the first archive is checked, and the loader took its variables when the
// process started: with one set, the check refuses to load the library rather than run what the
// variable would choose. Probed in a fresh process with only that variable in its environment.
TEST(ArchiveLoading, DISABLED_LoaderVariableProbe) {
  auto r = validate_desktop_archive_bytes(zip_bytes({{"Halcyra.app/", 0, 040755u << 16}}), "probe.zip");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step(), "desktop_archive_validation");
  EXPECT_TRUE(r.error().message().ends_with(
      ": cannot load libzip: LD_LIBRARY_PATH is set and would steer the dynamic loader"))
      << r.error().message();
}

TEST(ArchiveLoading, ALoaderVariableRefusesTheLoad) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char env[] = "LD_LIBRARY_PATH=/nonexistent";
    char* envp[] = {env, nullptr};
    char* argv[] = {const_cast<char*>("test_desktop"), const_cast<char*>("--gtest_also_run_disabled_tests"),
                    const_cast<char*>("--gtest_filter=ArchiveLoading.DISABLED_LoaderVariableProbe"), nullptr};
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace halcyra::macos::desktop

// plutil -extract (libplist), ditto over zip archives (libzip, keeping Unix modes and, as AppleDouble
// files, extended attributes) and lsof -Fn (answered from /proc).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "apple_double.hpp"
#include "launchd_plist.hpp"
#include "tools.hpp"

namespace halcyra::testhost {
namespace {

namespace fs = std::filesystem;

// Always returns 1, so a caller can print the message and set its exit status in one expression.
// The error number comes in as an argument because write_out makes system calls that could change
// errno before strerror reads it.
int ditto_error(const std::string& path, int err) {
  write_out(2, "ditto: " + path + ": " + std::strerror(err) + "\n");
  return 1;
}

// Decides from the name alone whether an entry may be joined to the destination. Whole path
// components are compared, so "a/../b" is refused while "a..b/c" passes. A name that passes is not
// empty, which extract relies on when it calls name.back() and dereferences the first path
// component.
bool safe_entry(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

// Reads one entry wholly into memory. No value means the entry could not be opened; an entry
// without content gives an empty string.
std::optional<std::string> read_entry(zip_t* z, zip_uint64_t index) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (zip_int64_t got; (got = zip_fread(f, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(got));
  zip_fclose(f);
  return bytes;
}

// Unpacks entries in archive order until one fails. What was written before a failure stays in
// place, but attributes are then not applied.
int extract(const std::string& archive, const std::string& dest) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) {
    write_out(2, "ditto: Couldn't read pkzip signature.\n");
    return 1;
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  // Both the exit status and the loop's condition: a branch that sets it and continues, as the
  // symbolic link one does, still ends the extraction.
  int status = 0;
  // AppleDouble files are merged into the attributes of the file they describe once every file is
  // out, as ditto does: "__MACOSX/a/._b" and "a/._b" both describe "a/b".
  std::vector<std::pair<std::string, Xattrs>> metadata;
  for (zip_int64_t i = 0; i < n && status == 0; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string name = zip_get_name(z, index, 0);
    // This has to come before the code below, which takes the name's last character and joins the
    // name to dest.
    if (!safe_entry(name)) {
      status = ditto_error(dest + "/" + name, EPERM);
      break;
    }
    const fs::path entry_path(name);
    const bool sequestered = *entry_path.begin() == "__MACOSX";
    const std::string leaf = entry_path.filename().string();
    // Below "__MACOSX" only "._" files carry anything, so directory entries and other names there
    // are dropped, and the tree itself is never created in the destination.
    if (sequestered && (name.back() == '/' || !leaf.starts_with("._"))) continue;
    if (leaf.starts_with("._") && name.back() != '/') {
      if (auto bytes = read_entry(z, index); bytes) {
        // Bytes that do not decode leave this block: outside "__MACOSX" the entry is then written
        // out as an ordinary file that happens to be called "._something".
        if (auto attrs = decode_apple_double(*bytes)) {
          // For "__MACOSX/a/._b" the parent is "__MACOSX/a" and the leaf without its first two
          // characters is "b", giving "__MACOSX/a/b"; taken relative to "__MACOSX" that is "a/b".
          fs::path described = entry_path.parent_path() / leaf.substr(2);
          if (sequestered) described = described.lexically_relative("__MACOSX");
          metadata.emplace_back(dest + "/" + described.string(), std::move(*attrs));
          continue;
        }
      }
      if (sequestered) continue;
    }
    // Zip keeps a Unix mode in the upper 16 bits of the external attributes, and only when the
    // entry says it was made on Unix. A mode of 0 below therefore means that none is known.
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(z, index, 0, &opsys, &attrs);
    const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attrs >> 16) : 0;
    const std::string target = dest + "/" + name;
    // An archive may hold "a/b" without an entry for "a", or list it later, so the parent is made
    // here each time.
    fs::create_directories(fs::path(target).parent_path(), ec);
    // Either sign is enough, since an archive without Unix modes marks a directory only by the
    // trailing slash. The mask keeps the permission bits and drops the file type and the set-id
    // and sticky bits.
    if (name.back() == '/' || S_ISDIR(unix_mode)) {
      fs::create_directories(target, ec);
      if (unix_mode != 0) ::chmod(target.c_str(), unix_mode & 0777);
      continue;
    }
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (f == nullptr) {
      write_out(2, "ditto: " + name + ": " + zip_strerror(z) + "\n");
      status = 1;
      break;
    }
    std::string bytes;
    char buf[65536];
    for (zip_int64_t got; (got = zip_fread(f, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(got));
    zip_fclose(f);
    // The content of a link entry is the path it points to. symlink does not replace anything, so
    // an existing file of that name ends the extraction with EEXIST.
    if (S_ISLNK(unix_mode)) {
      if (::symlink(bytes.c_str(), target.c_str()) != 0) status = ditto_error(target, errno);
      continue;
    }
    const mode_t mode = unix_mode != 0 ? unix_mode & 0777 : 0644;
    // O_NOFOLLOW makes the open fail when the target's last component is a symbolic link, instead
    // of writing to where it points. The mode is set again by fchmod below because open reduces it
    // by the umask and ignores it for a file that already exists.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      status = ditto_error(target, errno);
      break;
    }
    write_out(fd, bytes);
    ::fchmod(fd, mode);
    ::close(fd);
  }
  // The archive was only read, so the handle is dropped without writing anything back.
  zip_discard(z);
  for (const auto& [path, attrs] : metadata) {
    struct stat st {};
    // lstat looks at the path itself, without following a link. Metadata for a file the archive
    // did not contain is passed over and is not an error.
    if (status == 0 && ::lstat(path.c_str(), &st) == 0) write_xattrs(path, attrs);
  }
  return status;
}

// How ditto -c stores extended attributes: as "._name" beside each entry (its default), under a
// top-level "__MACOSX/" (--sequesterRsrc), or not at all (--norsrc, --noextattr); --noqtn leaves
// the quarantine attribute out.
struct Metadata {
  // When false, add_tree reads no attributes, found stays empty and add_metadata has nothing to
  // write.
  bool keep = true;
  bool sequester = false;
  bool quarantine = true;
  // Filled by add_tree during its walk and written out by add_metadata once the walk is complete.
  // The names are those inside the archive, not paths on the host.
  std::vector<std::pair<std::string, Xattrs>> found;  // archive name -> attributes
};

// Adds bytes as a regular file with mode 0644. libzip reads its sources only in zip_close, long
// after the caller's string is gone, so it is given a heap copy, and the last argument of
// zip_source_buffer lets it free that copy.
bool add_buffer(zip_t* z, const std::string& name, const std::string& bytes) {
  // The extra byte keeps the size above zero for empty content, where malloc could otherwise
  // return null.
  char* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
  if (src == nullptr) return false;
  const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    // zip_file_add takes over the source only when it succeeds; after a failure it still has to be
    // freed here.
    zip_source_free(src);
    return false;
  }
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(S_IFREG | 0644) << 16);
  return true;
}

// Writes one AppleDouble entry for each item that add_tree found. With sequester, attributes of
// "App/Contents" go to "__MACOSX/App/._Contents", otherwise to "App/._Contents".
bool add_metadata(zip_t* z, const Metadata& m) {
  // A set, because many files share their parents and each directory may be added only once. Its
  // order also puts "__MACOSX/" before "__MACOSX/App/".
  std::set<std::string> dirs;
  for (const auto& [name, attrs] : m.found) {
    const fs::path p(name);
    fs::path double_name = p.parent_path() / ("._" + p.filename().string());
    if (m.sequester) {
      double_name = fs::path("__MACOSX") / double_name;
      // Climbs from the entry's directory to the top: "__MACOSX/App", then "__MACOSX", whose own
      // parent is empty and ends the loop.
      for (fs::path d = double_name.parent_path(); !d.empty(); d = d.parent_path()) dirs.insert(d.string() + "/");
    }
    if (!add_buffer(z, double_name.string(), encode_apple_double(attrs))) return false;
  }
  for (const auto& d : dirs) {
    // The slash is cut off again because zip_dir_add appends its own.
    const zip_int64_t idx = zip_dir_add(z, d.substr(0, d.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return false;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(S_IFDIR | 0755) << 16);
  }
  return true;
}

// Adds abs to the archive as name and, for a directory, everything below it, the directory entry
// first. A false from any level stops the whole walk. lstat is used so that a symbolic link is
// stored as a link and never followed.
bool add_tree(zip_t* z, const std::string& abs, const std::string& name, Metadata& m) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return false;
  if (m.keep) {
    // Read before the file type is looked at, so directories have their attributes kept as well.
    Xattrs attrs = read_xattrs(abs);
    // A file whose only attribute was the quarantine one is left with an empty list and so gets no
    // AppleDouble entry.
    if (!m.quarantine) std::erase_if(attrs, [](const auto& a) { return a.first == "com.apple.quarantine"; });
    if (!attrs.empty()) m.found.emplace_back(name, std::move(attrs));
  }
  auto set_attrs = [&](zip_int64_t idx) {
    // The whole st_mode is stored, file type included: extract recognises a symbolic link only by
    // those type bits.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(st.st_mode) << 16);
  };
  if (S_ISDIR(st.st_mode)) {
    const zip_int64_t idx = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return false;
    set_attrs(idx);
    std::vector<std::string> children;
    for (const auto& e : fs::directory_iterator(abs)) children.push_back(e.path().filename().string());
    // directory_iterator gives no particular order; sorting makes the entries below a directory
    // come out the same way each time.
    std::sort(children.begin(), children.end());
    for (const auto& c : children) {
      if (!add_tree(z, abs + "/" + c, name + "/" + c, m)) return false;
    }
    return true;
  }
  zip_source_t* src = nullptr;
  if (S_ISLNK(st.st_mode)) {
    // The link's target becomes the entry's content, which extract hands to symlink.
    const std::string link = fs::read_symlink(abs).string();
    char* copy = static_cast<char*>(std::malloc(link.size() + 1));
    std::memcpy(copy, link.c_str(), link.size() + 1);
    src = zip_source_buffer(z, copy, link.size(), 1);
  } else if (S_ISREG(st.st_mode)) {
    // Takes the file from offset 0 to its end. It is read only when the archive is closed, so it
    // must still exist at that point.
    src = zip_source_file(z, abs.c_str(), 0, -1);
  } else {
    return true;  // ditto skips sockets and devices in archives
  }
  if (src == nullptr) return false;
  const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return false;
  }
  set_attrs(idx);
  return true;
}

// With keep_parent a source "/x/App.app" is stored as "App.app/Contents"; without it the
// directory's children go to the top level, as "Contents". A source that is not a directory is
// stored under its own name either way.
int create(const std::string& source, const std::string& archive, bool keep_parent, Metadata m) {
  struct stat st {};
  // Checked before the old archive is unlinked, so a missing source leaves that archive as it was.
  if (::lstat(source.c_str(), &st) != 0) return ditto_error(source, errno);
  int err = 0;
  ::unlink(archive.c_str());
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  // err holds a libzip code and not an errno value, so it cannot be passed to strerror; a fixed
  // error is reported instead.
  if (z == nullptr) return ditto_error(archive, EACCES);
  bool ok = true;
  if (keep_parent) {
    ok = add_tree(z, source, fs::path(source).filename().string(), m);
  } else if (S_ISDIR(st.st_mode)) {
    for (const auto& e : fs::directory_iterator(source)) ok = ok && add_tree(z, e.path().string(), e.path().filename().string(), m);
  } else {
    ok = add_tree(z, source, fs::path(source).filename().string(), m);
  }
  ok = ok && add_metadata(z, m);
  // zip_close does the actual reading and writing, so an unreadable source file may show up only
  // here. When it fails the handle stays open, which is why it is discarded below.
  if (!ok || zip_close(z) != 0) {
    if (ok) zip_discard(z);
    return ditto_error(archive, EIO);
  }
  return 0;
}

}  // namespace

int plutil_main(const HostEnv& env, const Args& args) {
  if (auto m = misbehaviour(env, "plutil", "extract")) return play(*m);
  // plutil -extract keypath raw [-o -] file
  if (args.size() < 4 || args[0] != "-extract" || args[2] != "raw") {
    write_out(2, "usage: plutil -extract keypath raw [-o -] file\n");
    return 1;
  }
  const std::string& key = args[1];
  // The file is taken from the end, so an optional "-o -" before it needs no parsing; the value
  // goes to standard output in both forms.
  const std::string& file = args.back();
  const auto bytes = read_text(file);
  if (!bytes) {
    write_out(2, file + ": file does not exist or is not readable or is not a regular file (Error Domain=NSCocoaErrorDomain Code=260)\n");
    return 1;
  }
  const PlistValue v = extract_plist_value(*bytes, key);
  // No raw value means that the key path led nowhere, as opposed to the unreadable file reported
  // above.
  if (!v.raw) {
    write_out(2, file + ": Could not extract value, error: No value at that key path or invalid key path: " + key + "\n");
    return 1;
  }
  write_out(1, *v.raw + "\n");
  return 0;
}

int ditto_main(const HostEnv& env, const Args& args) {
  bool x = false, c = false, k = false, keep_parent = false;
  Metadata metadata;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a == "-x") x = true;
    else if (a == "-c") c = true;
    else if (a == "-k") k = true;
    else if (a == "--keepParent") keep_parent = true;
    else if (a == "--sequesterRsrc") metadata.sequester = true;
    else if (a == "--norsrc" || a == "--noextattr") metadata.keep = false;
    else if (a == "--noqtn") metadata.quarantine = false;
    else if (a == "--rsrc" || a == "--extattr") metadata.keep = true;
    else paths.push_back(a);
  }
  // Asked before the arguments are checked, so a scripted answer also applies to a call that would
  // otherwise only print the usage.
  if (auto m = misbehaviour(env, "ditto", x ? "x" : c ? "c" : "")) return play(*m);
  // x == c refuses both a call with neither direction and one with both.
  if (!k || x == c || paths.size() != 2) {
    write_out(2, "Usage: ditto [ <options> ] src [ ... src ] dst\n    -x -k archive dst | -c -k [--keepParent] src archive\n");
    return 1;
  }
  return x ? extract(paths[0], paths[1]) : create(paths[0], paths[1], keep_parent, std::move(metadata));
}

// Prints a "p" line with the process id, then an "ftxt" and "n" pair for each file: the program
// itself first, then the other files mapped into the process. Arguments such as -a and -Fn are
// accepted without being looked at.
int lsof_main(const HostEnv& env, const Args& args) {
  if (auto m = misbehaviour(env, "lsof", "")) return play(*m);
  std::string pid;
  bool txt_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-p" && i + 1 < args.size()) pid = args[++i];
    else if (args[i] == "-d" && i + 1 < args.size()) txt_only = args[++i] == "txt";
  }
  // The id becomes part of a /proc path, so only digits are let through; a word such as "self" is
  // refused.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || !txt_only) {
    write_out(2, "lsof: only `lsof -a -p PID -d txt -Fn` is simulated\n");
    return 1;
  }
  char exe[4096];
  // readlink does not terminate the buffer, so the path below is built from the returned length.
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return 1;  // no such process: lsof prints nothing and fails
  std::string out = "p" + pid + "\n";
  const std::string exe_path(exe, static_cast<std::size_t>(n));
  out += "ftxt\nn" + exe_path + "\n";
  // Starts with the program's own path because /proc maps lists that file too, and it has been
  // printed already.
  std::set<std::string> seen = {exe_path};
  std::ifstream maps("/proc/" + pid + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // The address, permission, offset, device and inode columns contain no slash, so the first one
    // starts the path, and cutting from there keeps spaces in it. Anonymous memory and names such
    // as "[heap]" have no slash and are skipped.
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash);
    // A library is usually mapped in several segments, one line each; only its first line is
    // printed.
    if (seen.insert(file).second) out += "ftxt\nn" + file + "\n";
  }
  write_out(1, out);
  return 0;
}

}  // namespace halcyra::testhost

#include "os/sys/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/utf8.hpp"

namespace halcyra::os::sys {
namespace {

constexpr const char* kLeaf = "installer.log";
constexpr const char* kRotated[] = {"installer.log.1", "installer.log.2"};
constexpr gid_t kAdminGid = 80;  // /Library/Logs is root:admin 0775 on a Mac

struct Log {
  int dir = -1;
  int file = -1;
  std::uint64_t max_bytes = kMaxRunLogBytes;
};

std::mutex g_mutex;
Log g_log;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A folder root may keep its log in: a real directory of root, writable by no one but root (and by
// the admin group, as /Library/Logs is). Anyone else could swap the log for a link to a file of root.
bool trusted_dir(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0 || st.st_gid == kAdminGid;
}

int open_file(int dir) {
  const int fd = ::openat(dir, kLeaf, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 0644) (void)::fchmod(fd, 0644);
  return fd;
}

// Appends whole: one write per record, so that runs of two accounts never interleave within a line.
void append(const std::string& line, bool durable) {
  struct stat st {};
  if (::fstat(g_log.file, &st) == 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > g_log.max_bytes &&
      st.st_size > 0) {
    (void)::renameat(g_log.dir, kRotated[0], g_log.dir, kRotated[1]);
    (void)::renameat(g_log.dir, kLeaf, g_log.dir, kRotated[0]);
    close_fd(g_log.file);
    g_log.file = open_file(g_log.dir);
    if (g_log.file < 0) return;
  }
  if (::write(g_log.file, line.data(), line.size()) < 0) return;
  // fsync, not fdatasync (which macOS does not declare), and not through the sys layer: the log is
  // no part of the transaction, and its syncs are no durability points of the run.
  if (durable) (void)::fsync(g_log.file);
}

void escape_into(std::string& out, std::string_view raw) {
  const std::string text = base::lossy_utf8(raw);
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string now_text() {
  timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return text;
}

bool name_at(std::string_view text, std::size_t at, std::string_view name) {
  if (text.size() - at < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != name[i]) return false;
  }
  return true;
}

bool ends_value(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '&' || c == '"' || c == '\'' || c == ',' || c == ';';
}

}  // namespace

std::string redact_for_log(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxRunLogText));
  constexpr std::array<std::string_view, 9> kSecretNames = {"authorization", "password", "passwd", "secret", "token",
                                                            "api_key", "api-key", "apikey", "credential"};
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxRunLogText) {
    // scheme://user:password@host: everything before the last "@" of the authority goes.
    if (text.compare(i, 3, "://") == 0) {
      std::size_t end = i + 3;
      while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && !ends_value(text[end])) ++end;
      const std::string_view authority = text.substr(i + 3, end - i - 3);
      out += "://";
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out += "REDACTED";
        out += authority.substr(at);
      } else {
        out += authority;
      }
      i = end;
      continue;
    }
    bool redacted = false;
    for (const std::string_view name : kSecretNames) {
      if (!name_at(text, i, name)) continue;
      std::size_t j = i + name.size();
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) != 0 || text[j] == '_')) ++j;
      std::size_t k = j;
      while (k < text.size() && text[k] == ' ') ++k;
      if (k >= text.size() || (text[k] != '=' && text[k] != ':')) break;
      ++k;
      while (k < text.size() && text[k] == ' ') ++k;
      for (const std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
        if (name_at(text, k, scheme)) k += scheme.size();
      }
      std::size_t end = k;
      if (k < text.size() && (text[k] == '"' || text[k] == '\'')) {
        // A quoted value runs to its closing quote, which stays.
        end = text.find(text[k], k + 1);
        if (end == std::string_view::npos) end = text.size();
        ++k;
      } else {
        while (end < text.size() && !ends_value(text[end])) ++end;
        if (end == k) break;  // nothing follows the name: nothing to hide
      }
      out += text.substr(i, k - i);
      out += "REDACTED";
      i = end;
      redacted = true;
      break;
    }
    if (!redacted) out += text[i++];
  }
  if (out.size() > kMaxRunLogText) out.resize(kMaxRunLogText);
  return out;
}

void run_log_open(const std::string& root, std::string_view below, std::uint64_t max_bytes) {
  const std::lock_guard lock(g_mutex);
  close_fd(g_log.file);
  close_fd(g_log.dir);
  if (::geteuid() != 0) return;
  int dir = ::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::size_t pos = 0;
  while (pos < below.size()) {
    const std::size_t end = std::min(below.find('/', pos), below.size());
    const std::string name(below.substr(pos, end - pos));
    pos = end + 1;
    if (name.empty()) continue;
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) break;
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    if (dir < 0 || !trusted_dir(dir)) break;
  }
  if (dir < 0 || pos < below.size() || !trusted_dir(dir)) {
    if (dir >= 0) ::close(dir);
    return;
  }
  g_log.dir = dir;
  g_log.max_bytes = max_bytes;
  g_log.file = open_file(dir);
  if (g_log.file < 0) close_fd(g_log.dir);
}

void run_log_close() {
  const std::lock_guard lock(g_mutex);
  close_fd(g_log.file);
  close_fd(g_log.dir);
}

bool run_log_active() {
  const std::lock_guard lock(g_mutex);
  return g_log.file >= 0;
}

void run_log(std::string_view event, std::initializer_list<RunLogText> texts,
             std::initializer_list<RunLogNumber> numbers, bool durable) {
  const std::lock_guard lock(g_mutex);
  if (g_log.file < 0) return;
  try {
    std::string line = "{\"time\":\"" + now_text() + "\",\"pid\":" + std::to_string(::getpid()) + ",\"event\":";
    escape_into(line, event);
    for (const RunLogText& t : texts) {
      line += ',';
      escape_into(line, t.key);
      line += ':';
      escape_into(line, redact_for_log(t.value));
    }
    for (const RunLogNumber& n : numbers) {
      line += ',';
      escape_into(line, n.key);
      line += ':' + std::to_string(n.value);
    }
    line += "}\n";
    append(line, durable);
  } catch (...) {
    // Out of memory while logging: the record is dropped, the run goes on.
  }
}

}  // namespace halcyra::os::sys

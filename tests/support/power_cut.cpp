#include "support/power_cut.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>

namespace halcyra::testing {
namespace {

// The state of the file behind fd, which must be a directory or a regular file.
testhost::power_log::Node capture_node(int fd) { return testhost::power_log::capture(fd).value_or(testhost::power_log::Node{}); }

}  // namespace

PowerCutModel::PowerCutModel(std::string root, bool unlinks_come_back)
    : root_(std::move(root)), unlinks_come_back_(unlinks_come_back) {
  struct stat st {};
  ::lstat(root_.c_str(), &st);
  root_ino_ = st.st_ino;
  baseline(root_);
}

void PowerCutModel::baseline(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  ::fstat(fd, &st);
  if (S_ISDIR(st.st_mode)) {
    durable_[st.st_ino] = capture_node(fd);
    ::close(fd);
    for (const auto& [name, id] : durable_.at(st.st_ino).entries) baseline(path + "/" + name);
    return;
  }
  if (S_ISREG(st.st_mode)) durable_[st.st_ino] = capture_node(fd);
  ::close(fd);
}

void PowerCutModel::record(int fd, bool full) {
  if (auto node = testhost::power_log::capture(fd)) take(std::move(*node), full);
}

void PowerCutModel::replay(const std::vector<testhost::power_log::Record>& records) {
  for (const auto& r : records) take(r.node, r.full);
}

void PowerCutModel::take(Node node, bool full) {
  const std::uint64_t ino = node.id.ino;
  if (!full) {
    pending_[ino] = std::move(node);
    return;
  }
  for (auto& [pending_ino, handed] : pending_) durable_[pending_ino] = std::move(handed);
  pending_.clear();
  durable_[ino] = std::move(node);
}

void PowerCutModel::apply_partial(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (rng() % 2 == 0) {
      durable_[it->first] = std::move(it->second);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::string> dirs{root_};
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    ::fstat(fd, &st);
    if (rng() % 2 == 0) durable_[st.st_ino] = capture_node(fd);
    ::close(fd);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat es {};
      if (::lstat(path.c_str(), &es) != 0) continue;
      if (S_ISDIR(es.st_mode)) {
        dirs.push_back(path);
      } else if (S_ISREG(es.st_mode) && rng() % 2 == 0) {
        const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file >= 0) {
          durable_[es.st_ino] = capture_node(file);
          ::close(file);
        }
      }
    }
    ::closedir(d);
  }
  apply();
}

void PowerCutModel::apply() const {
  const std::string staging = root_ + "/.power-cut-staging";
  ::mkdir(staging.c_str(), 0700);
  std::set<std::string> names;
  stage(root_, staging, names);
  const auto root = durable_.find(root_ino_);
  if (root != durable_.end()) {
    for (const auto& [name, child] : root->second.entries) place(root_ + "/" + name, child, staging, names);
  }
  // What is left was created since its directory's last sync.
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
}

// Moves every entry below dir, deepest first, into the staging directory under its inode number.
void PowerCutModel::stage(const std::string& dir, const std::string& staging, std::set<std::string>& names) const {
  std::vector<std::pair<std::string, struct stat>> entries;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const std::string path = dir + "/" + name;
      if (name == "." || name == ".." || path == staging) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) entries.emplace_back(path, st);
    }
    ::closedir(d);
  }
  for (const auto& [path, st] : entries) {
    names.insert(path);
    if (S_ISDIR(st.st_mode)) stage(path, staging, names);
    ::rename(path.c_str(), (staging + "/" + std::to_string(st.st_ino)).c_str());
  }
}

// Puts the inode back at its durable name with its durable bytes; an inode that is gone stays gone.
void PowerCutModel::place(const std::string& path, const FileId& id, const std::string& staging,
                          const std::set<std::string>& names) const {
  const std::string staged = staging + "/" + std::to_string(id.ino);
  auto durable = durable_.find(id.ino);
  // A record of the number's earlier file says nothing of this one.
  if (durable != durable_.end() && durable->second.id != id) durable = durable_.end();
  struct stat st {};
  bool present = ::lstat(staged.c_str(), &st) == 0;
  if (present) {
    if (testhost::power_log::id_of(AT_FDCWD, staged.c_str(), id.ino) != id) {
      present = false;  // this entry's file was removed and its number given to another file
      st = {};
    }
  }
  if (!present) {
    // Gone: replaced under the same name by a rename (undone, so the old file is back), or unlinked
    // (back only when the model says unlinks come back).
    if ((!names.contains(path) && !unlinks_come_back_) || durable == durable_.end() || !S_ISREG(durable->second.mode)) {
      return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::close(fd);
    ::lchown(path.c_str(), durable->second.uid, durable->second.gid);
    ::chmod(path.c_str(), durable->second.mode & 07777);
  } else {
    ::rename(staged.c_str(), path.c_str());
  }
  if (S_ISDIR(st.st_mode)) {
    if (durable == durable_.end()) return;  // never synced: none of its entries are durable
    for (const auto& [name, child] : durable->second.entries) place(path + "/" + name, child, staging, names);
    return;
  }
  if (st.st_mode != 0 && !S_ISREG(st.st_mode)) return;
  const std::string bytes = durable == durable_.end() ? std::string() : durable->second.bytes;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (testhost::power_log::bytes_of(fd) != bytes) {
    (void)::ftruncate(fd, 0);
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace halcyra::testing

#include "macos/desktop/bundle_seal.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "base/sha256.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos::desktop {

namespace {

// File times are stamped from a clock that advances in ticks of at most 10 ms (a coarse kernel clock
// here; APFS stamps nanoseconds). A file system that keeps whole seconds only shows it in the seal
// itself: every time a whole second.
constexpr std::int64_t kTickNs = 20'000'000;
constexpr std::int64_t kSecondNs = 1'000'000'000;

SealEntry entry_of(const struct stat& st) {
  return SealEntry{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint32_t>(st.st_mode), st.st_uid, st.st_gid, static_cast<std::uint64_t>(st.st_nlink),
                   static_cast<std::int64_t>(st.st_size), os::sys::modify_time_ns(st), os::sys::change_time_ns(st)};
}

// The wall-clock time from which the seal is settled: a tick after the last change below the root.
std::int64_t settles_at(const BundleSeal& seal) {
  return seal.last_change_ns + (seal.whole_seconds ? 2 * kSecondNs : kTickNs);
}

}  // namespace

Result<BundleSeal> take_bundle_seal(const std::string& root) {
  const os::sys::TraceScope trace("seal");
  BundleSeal seal;
  seal.taken_ns = os::sys::wall_clock_ns();
  seal.last_change_ns = std::numeric_limits<std::int64_t>::min() / 2;
  seal.whole_seconds = true;
  base::Sha256 sha;
  TRY(walk_bundle_tree(root, "desktop_tree_validation", [&](const TreeEntry& e) -> Result<> {
    const SealEntry entry = entry_of(e.st);
    if (e.relative.empty()) {
      seal.root = entry;
      return {};
    }
    sha.update_be(std::uint64_t{e.relative.size()});
    sha.update(e.relative);
    for (const std::uint64_t v : {entry.dev, entry.ino, entry.nlink}) sha.update_be(v);
    for (const std::uint32_t v : {entry.mode, entry.uid, entry.gid}) sha.update_be(v);
    for (const std::int64_t v : {entry.size, entry.mtime_ns, entry.ctime_ns}) sha.update_be(static_cast<std::uint64_t>(v));
    seal.last_change_ns = std::max(seal.last_change_ns, entry.ctime_ns);
    seal.whole_seconds = seal.whole_seconds && entry.ctime_ns % kSecondNs == 0;
    return {};
  }));
  seal.below = sha.finish_hex();
  return seal;
}

bool seal_settled(const BundleSeal& seal) { return seal.taken_ns >= settles_at(seal); }

Result<BundleSeal> take_settled_bundle_seal(const std::string& root) {
  BundleSeal seal = TRY(take_bundle_seal(root));
  for (int walk = 1; walk < 3 && !seal_settled(seal); ++walk) {
    const std::int64_t wait = std::min<std::int64_t>(settles_at(seal) - os::sys::wall_clock_ns(), 2 * kSecondNs);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    seal = TRY(take_bundle_seal(root));
  }
  return seal;
}

bool same_bundle_tree(const BundleSeal& proven, const BundleSeal& now) {
  SealEntry root = now.root;
  root.ctime_ns = proven.root.ctime_ns;
  root.mtime_ns = proven.root.mtime_ns;
  return root == proven.root && now.below == proven.below;
}

}  // namespace halcyra::macos::desktop

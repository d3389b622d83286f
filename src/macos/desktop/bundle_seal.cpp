#include "macos/desktop/bundle_seal.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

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

}  // namespace

Result<BundleSeal> take_bundle_seal(const std::string& root) {
  const os::sys::TraceScope trace("seal");
  BundleSeal seal;
  seal.taken_ns = os::sys::wall_clock_ns();
  TRY(walk_bundle_tree(root, "desktop_tree_validation", [&](const TreeEntry& e) -> Result<> {
    seal.entries.push_back(SealEntry{std::string(e.relative), static_cast<std::uint64_t>(e.st.st_dev),
                                     static_cast<std::uint64_t>(e.st.st_ino), static_cast<std::uint32_t>(e.st.st_mode),
                                     e.st.st_uid, e.st.st_gid, static_cast<std::uint64_t>(e.st.st_nlink),
                                     static_cast<std::int64_t>(e.st.st_size), os::sys::modify_time_ns(e.st),
                                     os::sys::change_time_ns(e.st)});
    return {};
  }));
  std::sort(seal.entries.begin(), seal.entries.end(),
            [](const SealEntry& a, const SealEntry& b) { return a.relative < b.relative; });
  return seal;
}

namespace {

// The wall-clock time from which the seal is settled: a tick after the last change below the root.
std::int64_t settles_at(const BundleSeal& seal) {
  const bool whole_seconds = std::all_of(seal.entries.begin(), seal.entries.end(),
                                         [](const SealEntry& e) { return e.ctime_ns % kSecondNs == 0; });
  const std::int64_t tick = whole_seconds ? 2 * kSecondNs : kTickNs;
  std::int64_t last = std::numeric_limits<std::int64_t>::min() + tick;
  for (const SealEntry& e : seal.entries)
    if (!e.relative.empty()) last = std::max(last, e.ctime_ns);
  return last + tick;
}

}  // namespace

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

bool same_tree_renamed(const BundleSeal& proven, const BundleSeal& now) {
  if (proven.entries.size() != now.entries.size() || proven.entries.empty()) return false;
  SealEntry root = now.entries.front();
  if (!root.relative.empty()) return false;
  root.ctime_ns = proven.entries.front().ctime_ns;
  root.mtime_ns = proven.entries.front().mtime_ns;
  return root == proven.entries.front() &&
         std::equal(proven.entries.begin() + 1, proven.entries.end(), now.entries.begin() + 1);
}

}  // namespace halcyra::macos::desktop

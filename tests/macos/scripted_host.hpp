// A rooted host for the unit tests of this folder: scutil, dscl and launchctl are small shell
// scripts that answer from files under "state/" (written by the test), log how they were called,
// and, for launchctl, unwrap the console-user prefix and run the inner command. The console device
// and the homes are real objects with real owners. The full simulated Mac lives in testhost/.
#pragma once

#include <string>
#include <string_view>

#include "os/host_layout.hpp"
#include "support/test_support.hpp"

namespace halcyra::testing {

class ScriptedHost {
 public:
  ScriptedHost();
  const os::HostLayout& layout() const { return layout_; }
  const std::string& root() const { return dir_.path(); }
  // A file under state/ that a stand-in reads ("scutil.out", "dscl.status", ...); "" removes it.
  void set(std::string_view name, std::string_view bytes);
  std::string get(std::string_view name) const;
  // A real directory under the root, owned by uid:gid.
  void make_dir(std::string_view absolute, uid_t uid, gid_t gid, mode_t mode = 0755);
  // The console device: a character device owned by uid:gid.
  void make_console(uid_t uid, gid_t gid);

 private:
  TempDir dir_;
  os::HostLayout layout_;
};

}  // namespace halcyra::testing

// What every Desktop operation needs to know about the host: where its fixed paths are, whom an
// installed bundle must belong to, and by when the host commands of the current stretch must end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/host_layout.hpp"
#include "os/process/host_command.hpp"
#include "macos/console/console_command.hpp"

namespace halcyra::macos::desktop {

struct DesktopHost {
  os::HostLayout layout;
  std::uint32_t console_uid = 0;  // the required owner of every entry of an installed bundle
  std::uint32_t console_gid = 0;
  std::optional<os::process::TransitionDeadline> transition;
  // The console user's launchd session, where the run can ask launchd about that user's jobs (one
  // that keeps the Desktop alive); absent where the operation has no session at hand.
  std::optional<ConsoleDomain> console;

  // "/Applications/Halcyra.app" under the layout: the only destination ever accepted.
  std::string canonical_path() const { return layout.applications + "/Halcyra.app"; }
};

inline constexpr const char* kBundleLeaf = "Halcyra.app";

}  // namespace halcyra::macos::desktop

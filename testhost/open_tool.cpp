// open: LaunchServices opening an app bundle for the user who runs it. The supervisor starts the
// bundle's executable in that user's gui domain, as macOS does (an "application.{identifier}.{n}"
// job that launchd forgets when the app exits), so the app is a process of the host like any other.
#include <unistd.h>

#include "launchd_plist.hpp"
#include "launchd_protocol.hpp"
#include "tools.hpp"

namespace halcyra::testhost {

int open_main(const HostEnv& env, const Args& args) {
  if (auto m = misbehaviour(env, "open", "")) return play(*m);
  if (args.size() != 1 || !args[0].ends_with(".app")) {
    write_out(2, "Usage: open APP (only opening one application bundle is simulated)\n");
    return 1;
  }
  const std::string& bundle = args[0];
  const auto info = read_text(bundle + "/Contents/Info.plist");
  const auto executable = info ? extract_plist_value(*info, "CFBundleExecutable").raw : std::nullopt;
  const auto identifier = info ? extract_plist_value(*info, "CFBundleIdentifier").raw : std::nullopt;
  if (!executable || !identifier) {
    write_out(2, "The application at \"" + bundle + "\" cannot be opened.\n");
    return 1;
  }
  const ToolResult r = launchd_request(env, {"launchservices-open", bundle + "/Contents/MacOS/" + *executable, *identifier});
  write_out(1, r.out);
  write_out(2, r.err);
  return r.exit;
}

}  // namespace halcyra::testhost

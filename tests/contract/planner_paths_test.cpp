// The uninstaller removes what the installer produced only if both read the same rows: every macOS
// row of the contract that names a producer field must be exactly the path the planner produces.
#include <gtest/gtest.h>

#include "contract/uninstall_contract.hpp"
#include "plan/paths.hpp"

namespace halcyra::contract {
namespace {

TEST(ContractAndPlanner, MacosManagedPathsAreTheContractRows) {
  const std::string home = "/Users/u1";
  const plan::ManagedPaths paths = plan::macos_managed_paths(home);
  const auto rows = producer_rows(uninstall_contract(), "macos");
  ASSERT_EQ(rows.size(), 4u);
  for (const PathSpec* row : rows) {
    const std::string& field = *row->producer_field;
    const std::string* produced = field == "agentd_bin"               ? &paths.agentd_bin
                                  : field == "desktop_app"            ? &paths.desktop_app
                                  : field == "installed_via_manifest" ? &paths.installed_via_manifest
                                  : field == "agentd_path_pointer"    ? &paths.agentd_path_pointer
                                                                      : nullptr;
    ASSERT_NE(produced, nullptr) << "contract names an unknown producer field " << field;
    EXPECT_EQ(row->root, "home") << field;
    EXPECT_EQ(*produced, home + "/" + row->path) << field;
  }
}

}  // namespace
}  // namespace halcyra::contract

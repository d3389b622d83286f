// One package run from start to end: the exclusion fence, the transaction area and its coordinator
// lock, the predecessor scan, then the install transaction (or the recovery of an interrupted one),
// the deletion of a finished transaction directory, and the release of every lock in reverse order.
// The platform comes from the caller: this layer never names a concrete host implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/http_client.hpp"
#include "download/retry.hpp"
#include "errors/installer_error.hpp"
#include "plan/plan.hpp"
#include "os/host_layout.hpp"
#include "transaction/install_platform.hpp"
#include "transaction/predecessors.hpp"

namespace halcyra::transaction {

// The user logged in at the console, for whom a package run installs.
struct ConsoleUserIdentity {
  std::string name;
  std::string home;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Makes the host platform once the console user is known; called at most once per run, with the
// install/uninstall exclusion generation the run holds (its operations hand it on to agentd).
using PlatformFactory =
    std::function<Result<std::unique_ptr<InstallPlatform>>(const ConsoleUserIdentity&, std::uint64_t generation)>;
using HttpClientFactory = std::function<Result<download::HttpClient>()>;

struct PackageRunRequest {
  os::HostLayout layout;
  std::optional<ConsoleUserIdentity> console_user;
  bool recovery_only = false;
  PlatformFactory make_platform;
  // The product's client by default.
  HttpClientFactory make_client;
  download::RetryPolicy policy = download::RetryPolicy::package_run();
  ReportLine report;
};

// On success the plan's mutating steps are marked as executed.
Result<> run_package_transaction(plan::Plan& plan, std::string_view manifest_bytes, const PackageRunRequest& request);

// The transaction directory of a run without a console user: beside the installed-via record.
Result<std::string> hermetic_transaction_path(const plan::Plan& plan, std::string_view manifest_bytes);

}  // namespace halcyra::transaction

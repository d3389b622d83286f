// A recovery-only run: reconcile the interrupted transaction of the exact signed manifest that
// started it, rolling it back or finishing its cleanup, and never running a forward step.
#pragma once

#include <string_view>

#include "errors/installer_error.hpp"
#include "plan/plan.hpp"
#include "transaction/executor.hpp"
#include "transaction/install_platform.hpp"

namespace halcyra::transaction {

// Returns the identity of the reconciled transaction directory, which the caller then deletes.
Result<TransactionDirIdentity> recover_exact_manifest(const plan::Plan& plan, std::string_view manifest_bytes,
                                                      InstallPlatform& platform,
                                                      std::string_view transaction_dir_path);

}  // namespace halcyra::transaction

// Other transaction directories of the console user, met before a new transaction may touch the
// host. One whose journal proves that no host mutation was ever attempted is deleted; one that may
// have changed the host (or cannot prove otherwise) blocks every other package until the exact
// package that started it reconciles it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "plan/plan.hpp"
#include "os/host_layout.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {

enum class ScanMode : std::uint8_t { Execute, Recovery };

// The plan's own transaction directory, and whether the scan itself finished deleting it: a run
// killed during its own terminal cleanup had already committed or rolled back.
struct OwnTransaction {
  std::string path;
  bool cleanup_finished = false;
};

// Completes pending deletions, then (execute mode) validates, reaps and checks every predecessor.
Result<OwnTransaction> scan_predecessors(const os::HostLayout& layout, std::uint32_t uid, const plan::Plan& plan,
                                      std::string_view manifest_bytes, ScanMode mode, const ReportLine& report);

}  // namespace halcyra::transaction

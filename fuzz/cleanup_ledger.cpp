// The cleanup ledger reader on arbitrary bytes, and the entry-path checks of the deletion on what
// it accepts (against an empty directory, so nothing can be deleted).
#include "transaction/cleanup/cleanup_ledger.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transaction/cleanup/cleanup_tree.hpp"

using namespace halcyra::transaction;

namespace {
// Removed when the process ends (make test replays this harness on every run).
char g_path[] = "/tmp/fuzz-cleanup-ledger-XXXXXX";

int empty_directory() {
  static int fd = [] {
    if (::mkdtemp(g_path) == nullptr) __builtin_trap();
    std::atexit([] { ::rmdir(g_path); });
    return ::open(g_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }();
  return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_cleanup_ledger(text);
  if (!parsed) return 0;
  auto written = serialize_cleanup_ledger(*parsed);
  if (!written) __builtin_trap();
  auto again = parse_cleanup_ledger(*written);
  if (!again || !(*again == *parsed)) __builtin_trap();

  std::size_t checked = 0;
  for (const CleanupLedgerEntry& entry : parsed->entries) {
    if (++checked > 16) break;
    (void)delete_ledger_entry(empty_directory(), "/fuzz", entry);
  }
  return 0;
}

// The journal reader on arbitrary bytes: it must return a value or the documented error, and what
// it accepts must survive a write and a second read unchanged. A mode or planned action this
// installer does not know is read (recovery names it and stops) but has no text to write back.
#include "transaction/journal/journal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transaction/journal/journal_validate.hpp"

using namespace halcyra::transaction;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_journal(text);
  if (!parsed) return 0;
  auto written = serialize_journal(*parsed);
  const bool names_known =
      parsed->mode && std::ranges::all_of(parsed->planned_actions, [](const PlannedAction& a) { return a.has_value(); });
  if (written.has_value() != names_known) __builtin_trap();  // otherwise every text read is writable
  if (!written) return 0;
  auto again = parse_journal(*written);
  if (!again || !(*again == *parsed)) __builtin_trap();

  const JournalPlan plan{parsed->mode, parsed->installer_target, parsed->target_version,
                         parsed->planned_actions};
  (void)validate_journal(*parsed, plan, parsed->manifest_sha256, "/tx/dir", parsed->artifacts);
  (void)validate_journal(*parsed, plan, parsed->manifest_sha256, "/tx/dir", {});
  return 0;
}

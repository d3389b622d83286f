// Fuzzes the installed-via record reader: any bytes must give a record or the documented error,
// and a record that was read must serialize and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plan/installed_via.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = halcyra::plan::parse_installed_via(text);
  if (!record) {
    if (record.error().kind() != halcyra::errors::ErrorKind::ManifestError) std::abort();
    return 0;
  }
  halcyra::plan::find_agentd_entry(record->entries);
  halcyra::plan::service_state(halcyra::plan::find_service_entry(record->entries));
  auto text_again = halcyra::plan::serialize_installed_via(*record);
  if (!text_again) std::abort();  // everything read was UTF-8, so it must be writable
  auto reread = halcyra::plan::parse_installed_via(*text_again);
  if (!reread || !(*reread == *record)) std::abort();
  return 0;
}

// The console user's record in the directory service: the answer of
// `dscl . -read /Users/{name} RecordName UniqueID PrimaryGroupID NFSHomeDirectory`.
//
// dscl prints an attribute in one of two forms. When no value holds a space, the key and every
// value share one line ("RecordName: alice com.apple.idms.appleid.prd.1234"). When one does, the
// key stands alone ("RecordName:") and each value follows on its own line after one leading space
// (" Alice Smith"). Both are read into the attribute's list of values; the checks then apply to
// that list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::macos {

struct DirectoryRecord {
  std::string name;  // the one RecordName alias that equals the console name
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;  // NFSHomeDirectory as recorded
};

// Failures are ConsoleUser errors: ("directory_service_parse", "{K} must contain one non-empty
// row") when attribute K is missing, repeated, malformed, has an empty value, or (UniqueID,
// PrimaryGroupID, NFSHomeDirectory) holds more than one value; ("directory_service_parse",
// "RecordName aliases do not contain exactly one console username"); ("identity_parse",
// "invalid UniqueID {v}: ...") and the same for PrimaryGroupID.
Result<DirectoryRecord> parse_directory_record(std::string_view text, std::string_view console_name);

}  // namespace halcyra::macos

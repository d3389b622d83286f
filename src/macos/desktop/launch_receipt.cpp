/*
 * Writes and reads the launch receipt as JSON, and recognises the job labels and plist names built
 * from a transaction generation. Writer and parser must keep the same member names, because the
 * parser refuses a receipt with a member missing or added. The name checks build on one another,
 * from the bare digits to the label to the file name.
 */
#include "macos/desktop/launch_receipt.hpp"

#include "base/hex.hpp"
#include "transaction/journal/journal_strict_json.hpp"

namespace halcyra::macos::desktop {

namespace sj = transaction::strict_json;

std::string provisional_receipt_text(const DesktopLaunchProvisionalReceipt& r) {
  sj::Json j = sj::Json::object();
  j["transaction_generation"] = r.transaction_generation;
  j["job_identity"] = r.job_identity;
  j["pid"] = r.pid ? sj::Json(*r.pid) : sj::Json(nullptr);
  j["start_identity"] = r.start_identity ? sj::Json(*r.start_identity) : sj::Json(nullptr);
  j["executable_path"] = r.executable_path;
  j["bundle_identifier"] = r.bundle_identifier;
  return j.dump();
}

sj::Read<DesktopLaunchProvisionalReceipt> parse_provisional_receipt(std::string_view text) {
  try {
    const sj::Json j = TRY(sj::parse(text));
    auto r = TRY(sj::ObjectReader::open(j, "desktop launch provisional receipt"));
    DesktopLaunchProvisionalReceipt out;
    out.transaction_generation = TRY(r.text("transaction_generation"));
    out.job_identity = TRY(r.text("job_identity"));
    // The member itself must be there even when its value is null: null means the pid is not
    // known, while a missing key is a malformed receipt.
    const sj::Json& pid = *TRY(r.required("pid"));
    if (!pid.is_null()) out.pid = TRY(sj::as_u32(pid, "pid"));
    const sj::Json& start = *TRY(r.required("start_identity"));
    if (!start.is_null()) out.start_identity = TRY(sj::as_string(start, "start_identity"));
    out.executable_path = TRY(r.text("executable_path"));
    out.bundle_identifier = TRY(r.text("bundle_identifier"));
    TRY(r.finish());
    return out;
  } catch (const std::exception& e) {  // the library's own, an allocation
    return sj::failure(sj::describe(e));
  }
}

bool is_transaction_generation(std::string_view generation) { return base::is_hex_digits(generation, 64); }

bool is_install_launch_label(std::string_view label) {
  // The prefix test must stay first, because substr throws when its start lies past the end of a
  // shorter label.
  return label.starts_with(kInstallLaunchPrefix) &&
         is_transaction_generation(label.substr(kInstallLaunchPrefix.size()));
}

bool is_install_launch_plist_name(std::string_view name) {
  // Testing the suffix first keeps size() - 6 from wrapping on names shorter than ".plist".
  return name.ends_with(".plist") && is_install_launch_label(name.substr(0, name.size() - 6));
}

}  // namespace halcyra::macos::desktop

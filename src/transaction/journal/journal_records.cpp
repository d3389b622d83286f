/*
 * Translates the journal's enums to their stored names and back, orders phases, compares artifact
 * records and derives the staged file paths. Both directions of a vocabulary use one table indexed
 * by the enum's value, so a name written by to_string parses back to the same value. An artifact
 * record is built from the bottom up: the component is reduced to plain characters, joined with
 * the URL's file name into a stem, and the two paths made from it are stored in the record. The
 * functions share no mutable state.
 */
#include "transaction/journal/journal_records.hpp"

#include <algorithm>
#include <array>

#include "base/path.hpp"

namespace halcyra::transaction {
namespace {

// In these three tables a name's position is the numeric value of its enumerator: "committed" is
// at index 3 and Committed is 3. Reordering one side alone changes the meaning of stored journals,
// and a new enumerator needs its name at the matching index.
constexpr std::array<std::string_view, 6> kStatusNames = {
    "running",   "finalizing",  "rollback_finalizing",
    "committed", "rolled_back", "recovery_required"};
constexpr std::array<std::string_view, 7> kPhaseNames = {
    "downloaded",        "verified",       "agentd_swapped",  "service_healthy",
    "desktop_installed", "record_written", "desktop_launched"};
constexpr std::array<std::string_view, 7> kRollbackNames = {
    "desktop_launch", "desktop",        "agentd",           "service",
    "installed_via",  "agentd_pointer", "finalize_platform"};

// The match is exact, including case, and its position is cast to E: "verified" is at index 1 of
// the phase names and so gives Verified. The caller names E, and nothing here checks that it
// belongs to the table.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return std::nullopt;
  return static_cast<E>(it - names.begin());
}

}  // namespace

// The value indexes the table without a bounds check, so it must be a declared enumerator. The
// view points at a string literal and stays valid for the whole run.
std::string_view to_string(TransactionStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}
std::string_view to_string(TransactionPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}
std::string_view to_string(RollbackAction action) {
  return kRollbackNames[static_cast<std::size_t>(action)];
}
std::optional<TransactionStatus> parse_transaction_status(std::string_view text) {
  return lookup<TransactionStatus>(kStatusNames, text);
}
std::optional<TransactionPhase> parse_transaction_phase(std::string_view text) {
  return lookup<TransactionPhase>(kPhaseNames, text);
}
std::optional<RollbackAction> parse_rollback_action(std::string_view text) {
  return lookup<RollbackAction>(kRollbackNames, text);
}

// RecoveryRequired is not terminal although its number is above both of these, so a comparison
// such as >= Committed could not replace the two tests.
bool is_terminal(TransactionStatus status) {
  return status == TransactionStatus::Committed || status == TransactionStatus::RolledBack;
}

// Testing b first makes two absent phases compare as false, which keeps the order strict. No phase
// against Downloaded gives true; Verified against AgentdSwapped is 1 < 2, also true.
bool phase_before(std::optional<TransactionPhase> a, std::optional<TransactionPhase> b) {
  if (!b) return false;
  if (!a) return true;
  return *a < *b;
}

// The fields are listed by hand, so a field added to ArtifactJournal is ignored here until it is
// added, whereas the defaulted operator== picks it up.
bool same_signed_artifact(const ArtifactJournal& a, const ArtifactJournal& b) {
  return a.component == b.component && a.url == b.url && a.sha256 == b.sha256 &&
         a.sig_url == b.sig_url && a.downloaded_path == b.downloaded_path &&
         a.verified_path == b.verified_path && a.executable == b.executable;
}

std::string staging_component(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (char c : component) {
    auto byte = static_cast<unsigned char>(c);
    // A multi-byte UTF-8 character gives one underscore, from its lead byte: "é" is C3 A9, C3
    // becomes "_" and A9 is skipped.
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: its character is already replaced
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

StagedPaths staged_paths(std::string_view staging_dir, std::string_view component,
                         std::string_view url) {
  std::string stem = staging_component(component) + "-" + plan::download_file_name(url);
  return {base::join_path(staging_dir, stem + ".download"), base::join_path(staging_dir, stem + ".verified")};
}

ArtifactJournal staged_artifact(std::string component, std::string url, std::string sha256,
                                std::string sig_url, std::string_view staging_dir) {
  // The paths and the executable flag are worked out before component and url are moved from. The
  // initialiser below is positional and must follow the field order of ArtifactJournal.
  StagedPaths paths = staged_paths(staging_dir, component, url);
  const bool executable = component == "agentd";
  return ArtifactJournal{std::move(component),
                         std::move(url),
                         std::move(sha256),
                         std::move(sig_url),
                         std::move(paths.downloaded_path),
                         std::move(paths.verified_path),
                         executable,
                         std::nullopt};
}

}  // namespace halcyra::transaction

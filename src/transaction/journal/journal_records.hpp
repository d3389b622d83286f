// The records of the transaction journal and their vocabularies. It depends only on the plan's
// records and the standard library, not on the journal's persistence, so that code which needs the
// records alone does not pull in the reading and writing of the journal file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/plan.hpp"

namespace halcyra::transaction {

inline constexpr std::uint32_t kJournalSchemaVersion = 5;
inline constexpr std::string_view kJournalLeaf = "transaction-journal.json";
// The prefix of the journal's temporary beside it, where the system has no unnamed files.
inline constexpr std::string_view kJournalTempPrefix = ".transaction-journal.tmp.";

// Lifecycle status; the numeric order is the one used when statuses are compared.
enum class TransactionStatus : std::uint8_t {
  Running = 0,
  Finalizing = 1,
  RollbackFinalizing = 2,
  Committed = 3,
  RolledBack = 4,
  RecoveryRequired = 5,
};

// Forward milestones in the order they are reached. An absent phase ranks below every phase.
enum class TransactionPhase : std::uint8_t {
  Downloaded = 0,
  Verified = 1,
  AgentdSwapped = 2,
  ServiceHealthy = 3,
  DesktopInstalled = 4,
  RecordWritten = 5,
  DesktopLaunched = 6,
};

enum class RollbackAction : std::uint8_t {
  DesktopLaunch = 0,
  Desktop = 1,
  Agentd = 2,
  Service = 3,
  InstalledVia = 4,
  AgentdPointer = 5,
  FinalizePlatform = 6,
};

std::string_view to_string(TransactionStatus status);
std::string_view to_string(TransactionPhase phase);
std::string_view to_string(RollbackAction action);
std::optional<TransactionStatus> parse_transaction_status(std::string_view text);
std::optional<TransactionPhase> parse_transaction_phase(std::string_view text);
std::optional<RollbackAction> parse_rollback_action(std::string_view text);

bool is_terminal(TransactionStatus status);  // committed or rolled_back

// Phase order with "no phase yet" below every phase: a < b.
bool phase_before(std::optional<TransactionPhase> a, std::optional<TransactionPhase> b);

// A mode or planned action as a stored journal names it: empty when the text names none of the
// plan's, so that validation rather than the reader rejects it, with its documented error. Such a
// journal is refused before anything is written back, and an empty value is never serialised.
using JournalMode = std::optional<plan::PlanMode>;
using PlannedAction = std::optional<plan::StepAction>;

struct DesktopInstallIdentity {
  std::string digest_kind;
  std::string digest;
  std::string executable;
  std::string bundle_identifier;
  std::string team_identifier;
  friend bool operator==(const DesktopInstallIdentity&, const DesktopInstallIdentity&) = default;
};

struct DesktopLaunchReceipt {
  std::string transaction_generation;
  std::uint32_t pid = 0;
  std::string start_identity;
  std::string executable_path;
  std::string bundle_identifier;
  friend bool operator==(const DesktopLaunchReceipt&, const DesktopLaunchReceipt&) = default;
};

struct ArtifactJournal {
  std::string component;
  std::string url;
  std::string sha256;
  std::string sig_url;
  std::string downloaded_path;
  std::string verified_path;
  bool executable = false;
  std::optional<DesktopInstallIdentity> installed_identity;
  friend bool operator==(const ArtifactJournal&, const ArtifactJournal&) = default;
};

// Equal as signed evidence: every field but installed_identity, which is measured later.
bool same_signed_artifact(const ArtifactJournal& a, const ArtifactJournal& b);

// Keyed by component; std::map iterates in ascending byte order, the order of the written form.
using ArtifactMap = std::map<std::string, ArtifactJournal>;

struct RollbackProgress {
  std::vector<RollbackAction> actions;
  std::uint64_t next = 0;
  std::optional<RollbackAction> in_progress;
  friend bool operator==(const RollbackProgress&, const RollbackProgress&) = default;
};

// Field order is the order of the written form.
struct TransactionJournal {
  std::uint32_t schema_version = kJournalSchemaVersion;
  std::string transaction_generation;
  TransactionStatus status = TransactionStatus::Running;
  JournalMode mode;
  std::string manifest_sha256;
  std::string installer_target;
  std::optional<std::string> target_version;
  std::vector<PlannedAction> planned_actions;
  std::optional<RollbackProgress> rollback;
  std::optional<TransactionPhase> phase;
  bool cleanup_complete = false;
  bool agentd_attempted = false;
  bool agentd_had_previous = false;
  bool service_attempted = false;
  bool installed_via_had_previous = false;
  bool pointer_had_previous = false;
  bool desktop_attempted = false;
  bool desktop_launch_attempted = false;
  std::optional<DesktopLaunchReceipt> desktop_launch_receipt;
  bool record_attempted = false;
  std::optional<std::string> last_error;
  ArtifactMap artifacts;
  std::vector<std::string> owned_paths;
  friend bool operator==(const TransactionJournal&, const TransactionJournal&) = default;
};

// What a journal pins of the plan it executes; the executor fills it from the plan.
struct JournalPlan {
  JournalMode mode;
  std::string installer_target;
  std::optional<std::string> target_version;
  std::vector<PlannedAction> mutating_actions;  // the plan's mutating steps, in plan order
};

// Staged file names of an artifact, both directly in the staging directory. The component keeps
// ASCII letters, digits and "-" (any other character becomes "_"); the URL contributes the same
// file name the plan's download step shows (plan::download_file_name).
std::string staging_component(std::string_view component);
struct StagedPaths {
  std::string downloaded_path;
  std::string verified_path;
};
StagedPaths staged_paths(std::string_view staging_dir, std::string_view component,
                         std::string_view url);

// The journal record of one signed artifact staged in staging_dir; only "agentd" is executable.
ArtifactJournal staged_artifact(std::string component, std::string url, std::string sha256,
                                std::string sig_url, std::string_view staging_dir);

}  // namespace halcyra::transaction

// The program's one error type: a closed set of kinds, each with a fixed message template and a fixed
// exit status, so that package scripts can tell refused input (2), a platform refusal (3), an
// unverified manifest (4) and a restored-but-broken install (5) from an ordinary failure (1).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace halcyra::errors {

enum class ErrorKind : std::uint8_t {
  Io,
  ManifestError,
  SignatureVerification,
  NoIntegratedInstaller,
  ArtifactNotFound,
  Sha256Mismatch,
  ArtifactSignature,
  Download,
  UnverifiedManifest,
  Refused,
  TransactionInvariant,
  TransactionFailed,
  TransactionInterrupted,
  Nested,
  RestoredButUnhealthy,
  ConsoleUser,
  HostStep,
  HostStepTimeout,
  InvalidArgument,
  VersionCompare,
  EmbeddedData,
};

class InstallerError;

// One struct per kind; the fields are in the order of the message template.
namespace kinds {
struct Io { std::string path; std::string os_error; };
struct ManifestError { std::string detail; };
struct SignatureVerification { std::string detail; };
struct NoIntegratedInstaller { std::string platform; };
struct ArtifactNotFound { std::string artifact; std::string target; };
struct Sha256Mismatch { std::string artifact; std::string expected; std::string actual; };
struct ArtifactSignature { std::string artifact; std::string detail; };
struct Download { std::string what; std::string detail; std::uint32_t attempts; };
struct UnverifiedManifest { std::string action; std::string status; };
struct Refused { std::string message; };
struct TransactionInvariant { std::string detail; };
struct TransactionFailed { std::string step; std::string detail; };
struct TransactionInterrupted { std::string step; };
// Immutable once built, so sharing the boxed payload between copies is safe.
struct Nested { std::shared_ptr<const InstallerError> inner; };
struct RestoredButUnhealthy { std::string owner_detail; };
struct ConsoleUser { std::string step; std::string detail; };
struct HostStep { std::string step; std::string detail; };
struct HostStepTimeout { std::string step; std::uint64_t elapsed_ms; };
struct InvalidArgument { std::string message; };
struct VersionCompare { std::string installed; std::string release; };
// Program data compiled into the binary does not read: a defect of the build, never of the user's input.
struct EmbeddedData { std::string message; };
}  // namespace kinds

class InstallerError {
 public:
  // Alternatives in ErrorKind order: index() == static_cast<size_t>(kind()).
  using Payload = std::variant<kinds::Io, kinds::ManifestError, kinds::SignatureVerification,
                               kinds::NoIntegratedInstaller, kinds::ArtifactNotFound,
                               kinds::Sha256Mismatch, kinds::ArtifactSignature, kinds::Download,
                               kinds::UnverifiedManifest, kinds::Refused,
                               kinds::TransactionInvariant, kinds::TransactionFailed,
                               kinds::TransactionInterrupted, kinds::Nested,
                               kinds::RestoredButUnhealthy, kinds::ConsoleUser, kinds::HostStep,
                               kinds::HostStepTimeout, kinds::InvalidArgument,
                               kinds::VersionCompare, kinds::EmbeddedData>;

  explicit InstallerError(Payload payload) : payload_(std::move(payload)) {}

  // Io from an errno value: "{strerror} (os error {n})".
  static InstallerError io(std::string path, int errno_value);
  static InstallerError io_text(std::string path, std::string os_error);
  static InstallerError manifest(std::string detail);
  static InstallerError signature_verification(std::string detail);
  static InstallerError no_integrated_installer(std::string platform);
  static InstallerError artifact_not_found(std::string artifact, std::string target);
  static InstallerError sha256_mismatch(std::string artifact, std::string expected, std::string actual);
  static InstallerError artifact_signature(std::string artifact, std::string detail);
  static InstallerError download(std::string what, std::string detail, std::uint32_t attempts);
  static InstallerError unverified_manifest(std::string action, std::string status);
  static InstallerError refused(std::string message);
  static InstallerError transaction_invariant(std::string detail);
  static InstallerError transaction_failed(std::string step, std::string detail);
  static InstallerError transaction_interrupted(std::string step);
  static InstallerError nested(InstallerError inner);
  static InstallerError restored_but_unhealthy(std::string owner_detail);
  static InstallerError console_user(std::string step, std::string detail);
  static InstallerError host_step(std::string step, std::string detail);
  static InstallerError host_step_timeout(std::string step, std::uint64_t elapsed_ms);
  static InstallerError invalid_argument(std::string message);
  static InstallerError version_compare(std::string installed, std::string release);
  static InstallerError embedded_data(std::string message);

  ErrorKind kind() const { return static_cast<ErrorKind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class K> const K* as() const { return std::get_if<K>(&payload_); }

  // The kind's template filled with its fields; Nested yields the wrapped message unchanged.
  std::string message() const;
  // 0 is never returned: every error ends the run with 1 to 5.
  int exit_status() const;
  // The step label of HostStep, HostStepTimeout, TransactionFailed, TransactionInterrupted and
  // ConsoleUser; empty for the other kinds.
  std::string_view step() const;

  friend bool operator==(const InstallerError& a, const InstallerError& b) {
    return a.kind() == b.kind() && a.message() == b.message();
  }

 private:
  Payload payload_;
};

// A stable snake_case code per kind ("host_step", "download", ...), for logs that machines read.
std::string_view kind_code(ErrorKind kind);

// Whole milliseconds of a deadline: seconds * 1000 + nanoseconds / 1e6, saturating at 2^64 - 1.
std::uint64_t saturating_millis(std::uint64_t seconds, std::uint32_t nanoseconds);

// Standard-error lines of a failed run, each ending in a newline: the message line, plus the owner
// detail line for RestoredButUnhealthy.
std::string report_text(const InstallerError& error);

}  // namespace halcyra::errors

namespace halcyra {
using errors::InstallerError;
template <class T = void>
using Result = std::expected<T, InstallerError>;
}  // namespace halcyra

// Propagate an error, or yield the value of a Result. GCC/Clang statement expression. Each expansion
// names its own temporary, so a TRY inside a lambda inside a TRY does not shadow the outer one.
#define HALCYRA_TRY_CONCAT2(a, b) a##b
#define HALCYRA_TRY_CONCAT(a, b) HALCYRA_TRY_CONCAT2(a, b)
#define HALCYRA_TRY_IMPL(expr, var)                                                 \
  __extension__({                                                                   \
    auto var = (expr);                                                              \
    if (!var) return std::unexpected(std::move(var).error());                       \
    std::move(var).value();                                                         \
  })
#define TRY(expr) HALCYRA_TRY_IMPL(expr, HALCYRA_TRY_CONCAT(halcyra_try_result_, __COUNTER__))

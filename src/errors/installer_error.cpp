/*
 * Builds one error value per failure kind and turns it into what the outside sees: a message, a
 * process exit status, a step name, a report and a short code. Each factory wraps its arguments in
 * the payload type of its kind, and the variant holding that payload is what the readers dispatch
 * on. The enumeration, the variant and the code table are parallel lists matched by position, so a
 * change to one has to be made in the others at the same place. report_text builds on message()
 * and adds the detail that message() leaves out.
 */
#include "errors/installer_error.hpp"

#include <cstring>

#include "base/os_error.hpp"
#include <limits>
#include <type_traits>

namespace halcyra::errors {
namespace {

// A kind added to the enumeration and not to the payload (or in another place) fails here.
using Payload = InstallerError::Payload;
// Ties the size of the variant to EmbeddedData, which therefore has to stay the last kind: a new
// one goes before it, or this line must name the new last kind.
static_assert(std::variant_size_v<Payload> == static_cast<std::size_t>(ErrorKind::EmbeddedData) + 1);
// True when the variant alternative at the numeric value of K is exactly T, which makes the
// enumerator usable as an index into the variant.
template <ErrorKind K, class T>
constexpr bool kAt = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), Payload>, T>;
// The size check alone would accept two payloads that had changed places; these checks pin each
// kind to its own type. A new kind needs its own entry here.
static_assert(kAt<ErrorKind::Io, kinds::Io> && kAt<ErrorKind::ManifestError, kinds::ManifestError> &&
              kAt<ErrorKind::SignatureVerification, kinds::SignatureVerification> &&
              kAt<ErrorKind::NoIntegratedInstaller, kinds::NoIntegratedInstaller> &&
              kAt<ErrorKind::ArtifactNotFound, kinds::ArtifactNotFound> &&
              kAt<ErrorKind::Sha256Mismatch, kinds::Sha256Mismatch> &&
              kAt<ErrorKind::ArtifactSignature, kinds::ArtifactSignature> && kAt<ErrorKind::Download, kinds::Download> &&
              kAt<ErrorKind::UnverifiedManifest, kinds::UnverifiedManifest> && kAt<ErrorKind::Refused, kinds::Refused> &&
              kAt<ErrorKind::TransactionInvariant, kinds::TransactionInvariant> &&
              kAt<ErrorKind::TransactionFailed, kinds::TransactionFailed> &&
              kAt<ErrorKind::TransactionInterrupted, kinds::TransactionInterrupted> &&
              kAt<ErrorKind::Nested, kinds::Nested> && kAt<ErrorKind::RestoredButUnhealthy, kinds::RestoredButUnhealthy> &&
              kAt<ErrorKind::ConsoleUser, kinds::ConsoleUser> && kAt<ErrorKind::HostStep, kinds::HostStep> &&
              kAt<ErrorKind::HostStepTimeout, kinds::HostStepTimeout> &&
              kAt<ErrorKind::InvalidArgument, kinds::InvalidArgument> &&
              kAt<ErrorKind::VersionCompare, kinds::VersionCompare> &&
              kAt<ErrorKind::EmbeddedData, kinds::EmbeddedData>);

// Merges several lambdas into one callable. The using declaration brings their call operators into
// a single overload set, from which std::visit picks by payload type; a payload that no lambda
// accepts does not compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// clang 16 (the fuzz build) does not deduce aggregate template arguments without a guide.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Adds up the lengths first so that the result is allocated once. The parts are views, so a
// temporary such as std::to_string(...) may be passed directly: it lives until the call has
// returned its own copy.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

// The errno value is turned into text here and the number is not kept, so callers that need to
// tell one OS error from another must do it before building the error.
InstallerError InstallerError::io(std::string path, int errno_value) {
  return io_text(std::move(path), base::os_error_text(errno_value));
}
InstallerError InstallerError::io_text(std::string path, std::string os_error) {
  return InstallerError(kinds::Io{std::move(path), std::move(os_error)});
}
InstallerError InstallerError::manifest(std::string detail) {
  return InstallerError(kinds::ManifestError{std::move(detail)});
}
InstallerError InstallerError::signature_verification(std::string detail) {
  return InstallerError(kinds::SignatureVerification{std::move(detail)});
}
InstallerError InstallerError::no_integrated_installer(std::string platform) {
  return InstallerError(kinds::NoIntegratedInstaller{std::move(platform)});
}
InstallerError InstallerError::artifact_not_found(std::string artifact, std::string target) {
  return InstallerError(kinds::ArtifactNotFound{std::move(artifact), std::move(target)});
}
// All three arguments have the same type, so swapping expected and actual compiles and simply
// reports the digests the wrong way round.
InstallerError InstallerError::sha256_mismatch(std::string artifact, std::string expected,
                                               std::string actual) {
  return InstallerError(
      kinds::Sha256Mismatch{std::move(artifact), std::move(expected), std::move(actual)});
}
InstallerError InstallerError::artifact_signature(std::string artifact, std::string detail) {
  return InstallerError(kinds::ArtifactSignature{std::move(artifact), std::move(detail)});
}
// `what` is printed word for word in the message, so a URL has to be redacted before it gets here,
// as with_retry does. `attempts` is the number of tries made, not the number left.
InstallerError InstallerError::download(std::string what, std::string detail,
                                        std::uint32_t attempts) {
  return InstallerError(kinds::Download{std::move(what), std::move(detail), attempts});
}
// Both arguments are fragments of a sentence: the action follows "refusing to " and the status
// follows "manifest signature is ", so they should read on from those words.
InstallerError InstallerError::unverified_manifest(std::string action, std::string status) {
  return InstallerError(kinds::UnverifiedManifest{std::move(action), std::move(status)});
}
// The text becomes the entire message, with no prefix added, so it must make sense to the reader
// on its own.
InstallerError InstallerError::refused(std::string message) {
  return InstallerError(kinds::Refused{std::move(message)});
}
InstallerError InstallerError::transaction_invariant(std::string detail) {
  return InstallerError(kinds::TransactionInvariant{std::move(detail)});
}
InstallerError InstallerError::transaction_failed(std::string step, std::string detail) {
  return InstallerError(kinds::TransactionFailed{std::move(step), std::move(detail)});
}
InstallerError InstallerError::transaction_interrupted(std::string step) {
  return InstallerError(kinds::TransactionInterrupted{std::move(step)});
}
// The inner error is held through a shared pointer to const, because a variant cannot directly
// contain the class that contains it. Copies of the outer error share the one inner object, which
// does not change after this.
InstallerError InstallerError::nested(InstallerError inner) {
  return InstallerError(
      kinds::Nested{std::make_shared<const InstallerError>(std::move(inner))});
}
// The detail is kept out of message() and appears only in the second line of report_text, so code
// that prints message() alone loses it.
InstallerError InstallerError::restored_but_unhealthy(std::string owner_detail) {
  return InstallerError(kinds::RestoredButUnhealthy{std::move(owner_detail)});
}
InstallerError InstallerError::console_user(std::string step, std::string detail) {
  return InstallerError(kinds::ConsoleUser{std::move(step), std::move(detail)});
}
InstallerError InstallerError::host_step(std::string step, std::string detail) {
  return InstallerError(kinds::HostStep{std::move(step), std::move(detail)});
}
// The time must already be in milliseconds: message() prints the number followed by "ms" without
// converting it.
InstallerError InstallerError::host_step_timeout(std::string step, std::uint64_t elapsed_ms) {
  return InstallerError(kinds::HostStepTimeout{std::move(step), elapsed_ms});
}
InstallerError InstallerError::invalid_argument(std::string message) {
  return InstallerError(kinds::InvalidArgument{std::move(message)});
}
InstallerError InstallerError::version_compare(std::string installed, std::string release) {
  return InstallerError(kinds::VersionCompare{std::move(installed), std::move(release)});
}
InstallerError InstallerError::embedded_data(std::string message) {
  return InstallerError(kinds::EmbeddedData{std::move(message)});
}

// Visits the payload and formats it with the lambda for its type. The text has no final newline,
// since it may be embedded in other text; report_text adds one.
std::string InstallerError::message() const {
  using namespace kinds;
  return std::visit(
      Overloaded{
          [](const Io& e) { return join({"i/o error at ", e.path, ": ", e.os_error}); },
          [](const ManifestError& e) { return join({"manifest error: ", e.detail}); },
          [](const SignatureVerification& e) {
            return join({"manifest signature verification failed: ", e.detail});
          },
          [](const NoIntegratedInstaller& e) {
            return join({"no integrated installer entry for platform ", e.platform});
          },
          [](const ArtifactNotFound& e) {
            return join({"artifact ", e.artifact, " not found in manifest for target ", e.target});
          },
          [](const Sha256Mismatch& e) {
            return join({"sha256 mismatch for ", e.artifact, ": expected ", e.expected, ", got ",
                         e.actual});
          },
          [](const ArtifactSignature& e) {
            return join({"ed25519 signature verification failed for ", e.artifact, ": ", e.detail});
          },
          [](const Download& e) {
            return join({"download of ", e.what, " failed after ", std::to_string(e.attempts),
                         " attempt(s): ", e.detail});
          },
          [](const UnverifiedManifest& e) {
            return join({"refusing to ", e.action, ": manifest signature is ", e.status,
                         "; a real install requires a manifest that verifies against the pinned "
                         "release key (use --dry-run to preview a plan)"});
          },
          [](const Refused& e) { return e.message; },
          [](const TransactionInvariant& e) {
            return join({"installer transaction invariant failed: ", e.detail});
          },
          [](const TransactionFailed& e) {
            return join({"installer transaction failed during ", e.step, ": ", e.detail});
          },
          [](const TransactionInterrupted& e) {
            return join({"installer transaction was interrupted after ", e.step,
                         "; resume the same pinned transaction"});
          },
          [](const Nested& e) { return e.inner->message(); },
          [](const RestoredButUnhealthy&) {
            // Fixed wording that ignores the payload, which is why the parameter has no name.
            return std::string(
                "We restored your previous version, but it still can't start. We did not delete "
                "your data. Contact Halcyra support for recovery.");
          },
          [](const ConsoleUser& e) {
            return join({"macOS console-user resolution failed (", e.step, "): ", e.detail});
          },
          [](const HostStep& e) {
            return join({"macOS package executor failed during ", e.step, ": ", e.detail});
          },
          [](const HostStepTimeout& e) {
            return join({"macOS package command timed out during ", e.step, " after ",
                         std::to_string(e.elapsed_ms), "ms"});
          },
          [](const InvalidArgument& e) { return join({"invalid argument: ", e.message}); },
          [](const VersionCompare& e) {
            return join({"We couldn't compare the installed Halcyra version ", e.installed,
                         " with the signed release ", e.release, ". No changes were made."});
          },
          [](const EmbeddedData& e) { return e.message; },
      },
      payload_);
}

// Maps the kind to a process exit status. No kind gives 0, so an error cannot pass for success. A
// nested error exits with 1 whatever it wraps: a wrapped Refused prints its own message, yet the
// status is 1 and not 3.
int InstallerError::exit_status() const {
  // There is no default label on purpose of the warning: with one, -Wswitch would stay silent
  // about a kind that has no status.
  switch (kind()) {
    case ErrorKind::UnverifiedManifest: return 4;
    case ErrorKind::Refused: return 3;
    case ErrorKind::RestoredButUnhealthy: return 5;
    case ErrorKind::InvalidArgument:
    case ErrorKind::VersionCompare: return 2;
    case ErrorKind::Io:
    case ErrorKind::ManifestError:
    case ErrorKind::SignatureVerification:
    case ErrorKind::NoIntegratedInstaller:
    case ErrorKind::ArtifactNotFound:
    case ErrorKind::Sha256Mismatch:
    case ErrorKind::ArtifactSignature:
    case ErrorKind::Download:
    case ErrorKind::TransactionInvariant:
    case ErrorKind::TransactionFailed:
    case ErrorKind::TransactionInterrupted:
    case ErrorKind::Nested:
    case ErrorKind::ConsoleUser:
    case ErrorKind::HostStep:
    case ErrorKind::HostStepTimeout:
    case ErrorKind::EmbeddedData: return 1;
  }
  return 1;  // unreachable: every kind is listed above, and -Wswitch names a new one
}

// Tries the payloads that carry a step one after another; at most one can match, so their order
// does not matter. The view points into this error and must not outlive it. Other kinds give an
// empty view, and a new payload with a step has to be added here by hand.
std::string_view InstallerError::step() const {
  using namespace kinds;
  if (auto* e = as<TransactionFailed>()) return e->step;
  if (auto* e = as<TransactionInterrupted>()) return e->step;
  if (auto* e = as<ConsoleUser>()) return e->step;
  if (auto* e = as<HostStep>()) return e->step;
  if (auto* e = as<HostStepTimeout>()) return e->step;
  return {};
}

// Converts to whole milliseconds, dropping the remainder: 2 s and 1,999,999 ns give 2001. A result
// too large for 64 bits becomes the maximum instead of wrapping to a small number.
std::uint64_t saturating_millis(std::uint64_t seconds, std::uint32_t nanoseconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t sub = nanoseconds / 1'000'000u;
  // The limit is rearranged so that the test itself cannot overflow. With 18446744073709551
  // seconds, a `sub` of 615 gives exactly the maximum, while 616 lowers the quotient by one and
  // takes this return.
  if (seconds > (kMax - sub) / 1000u) return kMax;
  return seconds * 1000u + sub;
}

// Gives complete lines, each ending in a newline, so the caller can write the text as it is. Only
// RestoredButUnhealthy yields a second line, with the detail its message withholds.
std::string report_text(const InstallerError& error) {
  std::string out = join({"halcyra-installer-core: ", error.message(), "\n"});
  if (auto* e = error.as<kinds::RestoredButUnhealthy>()) {
    out += join({"[halcyra-installer owner detail] ", e->owner_detail, "\n"});
  }
  return out;
}

// Looks the code up by the numeric value of the kind, so the argument must be one of the declared
// enumerators. The table is local, but the returned view refers to a string literal and stays
// valid after the call.
std::string_view kind_code(ErrorKind kind) {
  constexpr std::string_view kCodes[] = {
      "io", "manifest_error", "signature_verification", "no_integrated_installer", "artifact_not_found",
      "sha256_mismatch", "artifact_signature", "download", "unverified_manifest", "refused",
      "transaction_invariant", "transaction_failed", "transaction_interrupted", "nested", "restored_but_unhealthy",
      "console_user", "host_step", "host_step_timeout", "invalid_argument", "version_compare", "embedded_data",
  };
  // Compares only the number of codes with the number of payloads; the order of the strings has to
  // be kept in step with the enumeration by hand.
  static_assert(std::size(kCodes) == std::variant_size_v<InstallerError::Payload>);
  return kCodes[static_cast<std::size_t>(kind)];
}

}  // namespace halcyra::errors

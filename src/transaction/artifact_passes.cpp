#include "transaction/artifact_passes.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "download/artifact_checks.hpp"
#include "download/artifact_leaf.hpp"
#include "download/mapped_file.hpp"
#include "os/fs/free_space.hpp"
#include "os/fs/private_leaf_stream.hpp"
#include "os/sys/trace_scope.hpp"
#include "transaction/journal/journal.hpp"

namespace halcyra::transaction {
namespace {

using download::MappedFile;
using download::safe_leaf;

using os::fs::LeafAccess;
using os::fs::LeafMode;
using os::fs::PrivateLeafWriter;

LeafMode verified_mode(const ArtifactJournal& artifact) {
  return artifact.executable ? LeafMode::executable : LeafMode::data;
}

// The digest is read through a buffer; the signature, whose check needs the message whole, over a
// mapping of the same open file, made only once the digest matched.
Result<> check_staged(const ArtifactJournal& artifact, int fd, const std::string& path, const PassContext& ctx) {
  TRY(download::verify_artifact_sha256_file(artifact.component, fd, path, artifact.sha256));
  const MappedFile file = TRY(MappedFile::map(fd, path));
  return download::check_detached_signature(artifact.component, artifact.sig_url, file.bytes(), ctx.client,
                                            ctx.policy);
}

Result<> download_artifact(const ArtifactJournal& artifact, const PassContext& ctx) {
  const std::string leaf = TRY(safe_leaf(artifact.downloaded_path));
  std::optional<PrivateLeafWriter> writer;
  // Each try starts a fresh temporary; the one of a failed try is unlinked when it is replaced.
  auto begin = [&]() -> Result<download::BodySink> {
    writer.reset();
    auto fresh = PrivateLeafWriter::begin(ctx.staging, leaf, LeafMode::data);
    if (!fresh) return std::unexpected(std::move(fresh).error());
    writer.emplace(std::move(*fresh));
    return download::BodySink([&writer](std::string_view chunk) { return writer->append(chunk); });
  };
  // The staged file and its verified copy both stay until the transaction ends: an answer that
  // announces more than the staging volume can hold twice is refused before its first byte lands.
  auto room = [&](std::uint64_t bytes) -> Result<> {
    const os::fs::SpaceDemand demand{ctx.staging.fd.get(), ctx.staging.path, bytes > UINT64_MAX / 2 ? UINT64_MAX : bytes * 2};
    return os::fs::require_room(std::span(&demand, 1));
  };
  TRY(download::download_with_retry_to(ctx.client, artifact.url, ctx.policy, begin, room));
  return writer->commit();
}

// The verified copy is made while the checks run: the kernel copies the staged file into the new
// leaf's temporary on a helper thread (or, if no thread can be started, before the checks), and the
// copy is published only once both checks pass. A refused artifact leaves no verified file: the
// writer's temporary goes with it. The checks' errors come first, as if the copy came after them.
Result<> verify_artifact(const ArtifactJournal& artifact, const PassContext& ctx) {
  const std::string downloaded = TRY(safe_leaf(artifact.downloaded_path));
  const std::string path = ctx.staging.leaf_path(downloaded);
  const os::sys::UniqueFd fd = TRY(os::fs::private_leaf_open(ctx.staging, downloaded, LeafAccess::read_only,
                                                              LeafMode::data));
  const std::string verified = TRY(safe_leaf(artifact.verified_path));
  PrivateLeafWriter writer = TRY(PrivateLeafWriter::begin(ctx.staging, verified, verified_mode(artifact)));

  Result<> copied = std::unexpected(InstallerError::transaction_invariant("verified copy not made"));
  auto copy = [&] { copied = writer.append_file(fd.get(), path); };
  // Joins on every way out (std::jthread would, but libc++ 16 lacks it and the fuzz build uses it).
  struct Joiner {
    std::optional<std::thread> thread;
    ~Joiner() { reset(); }
    void reset() {
      if (thread && thread->joinable()) thread->join();
      thread.reset();
    }
  } copier;
  try {
    copier.thread.emplace(copy);
  } catch (const std::system_error&) {
    copy();
  }
  Result<> checked = check_staged(artifact, fd.get(), path, ctx);
  copier.reset();  // joins
  TRY(std::move(checked));
  TRY(std::move(copied));
  return writer.commit();
}

// A pass run out of turn would move the phase backwards (or publish unverified files as verified);
// the phase only ever moves forward.
Result<> require_phase_before(const TransactionJournal& journal, TransactionPhase limit, std::string_view pass) {
  if (phase_before(journal.phase, limit)) return {};
  return std::unexpected(InstallerError::transaction_invariant(
      std::string(pass) + " cannot run at phase " + std::string(to_string(*journal.phase))));
}

// The phase moves only once the whole pass is durable; a failed persist leaves it where it was.
Result<> persist_phase(TransactionJournal& journal, TransactionPhase phase, const PassContext& ctx) {
  const auto before = journal.phase;
  journal.phase = phase;
  if (auto persisted = persist_journal(ctx.transaction_dir, journal); !persisted) {
    journal.phase = before;
    return persisted;
  }
  return {};
}

}  // namespace

Result<> download_pass(TransactionJournal& journal, const PassContext& ctx) {
  const os::sys::TraceScope trace("download");
  TRY(require_phase_before(journal, TransactionPhase::Downloaded, "artifact download pass"));
  for (const auto& [component, artifact] : journal.artifacts) TRY(download_artifact(artifact, ctx));
  return persist_phase(journal, TransactionPhase::Downloaded, ctx);
}

Result<> verify_pass(TransactionJournal& journal, const PassContext& ctx) {
  const os::sys::TraceScope trace("verify");
  TRY(require_phase_before(journal, TransactionPhase::Verified, "artifact verify pass"));
  for (const auto& [component, artifact] : journal.artifacts) TRY(verify_artifact(artifact, ctx));
  return persist_phase(journal, TransactionPhase::Verified, ctx);
}

Result<> reverify_pass(const TransactionJournal& journal, const PassContext& ctx) {
  const os::sys::TraceScope trace("verify");
  for (const auto& [component, artifact] : journal.artifacts) {
    const std::string leaf = TRY(safe_leaf(artifact.verified_path));
    const os::sys::UniqueFd fd =
        TRY(os::fs::private_leaf_open(ctx.staging, leaf, LeafAccess::read_only, verified_mode(artifact)));
    TRY(check_staged(artifact, fd.get(), ctx.staging.leaf_path(leaf), ctx));
  }
  return {};
}

Result<> run_artifact_passes(TransactionJournal& journal, const PassContext& ctx) {
  if (!journal.phase) TRY(download_pass(journal, ctx));
  if (phase_before(journal.phase, TransactionPhase::Verified)) return verify_pass(journal, ctx);
  return reverify_pass(journal, ctx);
}

}  // namespace halcyra::transaction

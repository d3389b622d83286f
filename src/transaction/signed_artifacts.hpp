// What a transaction may download: the artifacts that the plan names and the exact signed manifest
// backs, each with the staged file names of its transaction directory. The executor pins a plan to
// them before anything runs, and recovery checks an interrupted journal against them.
#pragma once

#include <string_view>

#include "errors/installer_error.hpp"
#include "manifest/manifest.hpp"
#include "plan/plan.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::transaction {

// The manifest's artifact for "agentd" or "halcyra-desktop" under the integrated entry's targets,
// with its staged paths in "{transaction_dir}/staging". TransactionInvariant "{} has no signed SHA256"
// or "{} has no signed Ed25519 signature"; an artifact the manifest lacks is returned as nullopt.
Result<std::optional<ArtifactJournal>> signed_artifact(const manifest::Manifest& manifest,
                                                       const manifest::IntegratedPlatform& entry,
                                                       std::string_view component,
                                                       std::string_view transaction_dir);

// The integrated installer entry for a target; TransactionInvariant "signed manifest has no
// integrated installer channel" or `missing_target_text` + target.
Result<std::pair<const manifest::IntegratedChannel*, const manifest::IntegratedPlatform*>> integrated_entry(
    const manifest::Manifest& manifest, std::string_view target, std::string_view missing_target_text);

// What the journal pins of the plan.
JournalPlan journal_plan(const plan::Plan& plan);

// The install gate against the exact manifest bytes: signature, parse, channel, targets, required
// steps and the artifacts of the plan's download steps. Returns the expected artifacts.
Result<ArtifactMap> pin_install_plan(const plan::Plan& plan, std::string_view manifest_bytes,
                                     std::string_view transaction_dir);

}  // namespace halcyra::transaction

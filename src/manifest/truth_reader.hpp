// Reading a bundled-agentd truth record in place, inside the manifest's document (paths and repeated
// members known). Internal to the manifest reader.
#pragma once

#include "manifest/bundled_agentd.hpp"
#include "manifest/json_reader.hpp"

namespace halcyra::manifest {

json::Read<BundledAgentd> read_bundled_agentd_at(const json::Json& value, const json::Duplicates& duplicates,
                                                 const std::string& pointer);

}  // namespace halcyra::manifest

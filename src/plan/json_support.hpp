// JSON plumbing shared by the planning layer's readers and writers (not part of its public API):
// a strict reader that refuses repeated keys and deep nesting, and the library's error texts
// without their internal "[json.exception...]" tags.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "plan/installed_via.hpp"

namespace halcyra::plan::detail {

using OrderedJson = nlohmann::ordered_json;

// Nesting limit of the records read here; nothing legitimate comes close.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one installed-via document (surrounding white space only). The error is ManifestError
// "invalid installed-via manifest JSON: {description}": a syntax error with its position,
// "duplicate field `{}`" or the depth limit.
Result<nlohmann::json> parse_installed_via_json(std::string_view text);

// ManifestError "invalid installed-via manifest JSON: {detail}".
InstallerError invalid_installed_via(std::string detail);

// The library's exception text with its "[json.exception.x.n] " tag removed.
std::string json_error_text(const std::exception& error);

// The installed-via record as an ordered JSON object, shared by the record writer and the plan
// document so that both print it identically (dump() throws type_error for non-UTF-8 text).
OrderedJson installed_via_to_json(const InstalledVia& record);

}  // namespace halcyra::plan::detail

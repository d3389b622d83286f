// The one way to report a broken invariant of the installer's own state.
#pragma once

#include <expected>
#include <string>

#include "errors/installer_error.hpp"

namespace halcyra {

// TransactionInvariant as a Result's error: `return invariant("...")`.
inline std::unexpected<InstallerError> invariant(std::string detail) {
  return std::unexpected(InstallerError::transaction_invariant(std::move(detail)));
}

}  // namespace halcyra

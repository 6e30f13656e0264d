#pragma once

// The table of built-in pack formats that PackFile::open consults. The table
// is read when the registry is first used, so a format's registration never
// depends on static initialisers of a static library being linked in.

#include <string_view>
#include <vector>

#include "packfile/entry.h"

namespace packfile {

struct OpenerRegistration {
    std::string_view extension;  // with its leading dot, lower case
    OpenFactory opener;
};

// Wraps an opener that asks its caller for no property.
[[nodiscard]] OpenFactory adaptBasicOpenFactory(BasicOpenFactory factory);

// Every built-in (extension, opener) pair in registration order; for an
// extension listed more than once the openers are tried in this order.
// Defined in packfile/formats/format_table.cpp.
[[nodiscard]] std::vector<OpenerRegistration> builtinOpenerRegistrations();

} // namespace packfile

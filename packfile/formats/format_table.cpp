// Built-in pack formats, one line per (extension, opener), in registration
// order. Adding a format: include its header and add its lines here.

#include "packfile/registry.h"

namespace packfile {

std::vector<OpenerRegistration> builtinOpenerRegistrations() {
    return {
    };
}

} // namespace packfile

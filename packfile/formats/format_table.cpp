// Built-in pack formats, one line per (extension, opener), in registration
// order. Adding a format: include its header and add its lines here.

#include "packfile/registry.h"
#include "packfile/formats/gma.h"
#include "packfile/formats/hog.h"

namespace packfile {

std::vector<OpenerRegistration> builtinOpenerRegistrations() {
    return {
        {GMA_EXTENSION, adaptBasicOpenFactory(&GMA::open)},
        {HOG_EXTENSION, adaptBasicOpenFactory(&HOG::open)},
    };
}

} // namespace packfile

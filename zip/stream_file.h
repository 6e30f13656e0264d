#pragma once

// Stream over a disk file. Paths are UTF-8 bytes, which is what Linux takes as is.

#include "zip/stream.h"

namespace zip {

struct ZipFileStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();
};

} // namespace zip

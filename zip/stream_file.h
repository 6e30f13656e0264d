#pragma once

// Stream over a disk file. Paths are UTF-8 bytes, which is what Linux takes as is.

#include "zip/stream.h"

namespace zip {

struct ZipFileStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();
    // Opens a stream made by create() on a file the caller holds open (one it made and must not
    // reach by its name again), as open does with a path; nothing is created or cut. The stream
    // takes handle over and closes it with its own close, or at once when this fails. mode:
    // read, write (with create: written from its start) or write with append (from its end).
    static std::int32_t openHandle(ZipStream* stream, int handle, std::int32_t mode);
};

} // namespace zip

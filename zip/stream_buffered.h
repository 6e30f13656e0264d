#pragma once

// Buffering stream: gathers small reads and writes into blocks for the stream beneath
// it. A seek that stays inside what a buffer holds moves only within the buffer.

#include "zip/stream.h"

namespace zip {

struct ZipBufferedStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();

    // Writes the pending bytes to the base; the count written or a negative code.
    static std::int32_t flush(ZipStream* stream);
    // Forgets both buffers without writing.
    static std::int32_t reset(ZipStream* stream);

    static constexpr std::int32_t bufferSize = 32767;
};

} // namespace zip

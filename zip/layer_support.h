#pragma once

// What the writer and reader layers share: the stream chain a path is opened through,
// a whole file read into memory, and the pump loop that moves an entry's bytes in
// chunks with paced progress reports.

#include "zip/os.h"
#include "zip/stream.h"

namespace zip::layer_detail {

// Settings do nothing on a missing handle.
template <class Handle, class Field, class Value>
void setField(Handle* handle, Field Handle::*field, Value value) {
    if (handle != nullptr) {
        handle->*field = static_cast<Field>(value);
    }
}

// The chain a layer opens a path through: a split-disk stream over a buffered stream
// over the file stream. Creates and links the three; -4 when one cannot be made (the
// caller releases what was made).
std::int32_t createFileChain(ZipStream** file, ZipStream** buffered, ZipStream** split);

// Closes the split-disk stream when it is open, then destroys the chain from the
// outside in. Answers the close's result (0 when nothing was open).
std::int32_t releaseFileChain(ZipStream** file, ZipStream** buffered, ZipStream** split);

// Closes the stream when it is open and destroys it; answers the close's result.
std::int32_t closeAndDestroy(ZipStream** stream);

// A new memory stream holding the whole file, positioned at its start; -4 for an
// empty file or one too large for memory.
std::int32_t loadFileIntoMemory(const char* path, ZipStream** memory);

// Calls chunk() until it gives endOfStream (success) or another negative code;
// report(total) is called once at the start, after a chunk when more than interval
// milliseconds have passed since the last report, and at the end when the total
// changed since.
template <class Chunk, class Report>
std::int32_t pumpWithProgress(std::int32_t interval, Chunk chunk, Report report) {
    std::int64_t total = 0;
    std::int64_t reported = 0;
    report(0);
    std::int64_t lastReport = osTimeMilliseconds();
    std::int32_t result = ZipError::ok;
    for (;;) {
        const std::int32_t count = chunk();
        if (count == ZipError::endOfStream) {
            break;
        }
        if (count < 0) {
            result = count;
            break;
        }
        total += count;
        const std::int64_t now = osTimeMilliseconds();
        if (now - lastReport > interval) {
            report(total);
            reported = total;
            lastReport = now;
        }
    }
    if (total != reported) {
        report(total);
    }
    return result;
}

} // namespace zip::layer_detail

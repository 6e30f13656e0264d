#pragma once

// In-memory stream: holds central directories while they are written, the names and
// extra fields of entry records, and whole archives. Sizes and positions are 32-bit,
// so a memory stream never passes 2 GiB - 1 bytes; growth that would is refused.

#include "zip/stream.h"

namespace zip {

struct ZipMemoryStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();

    static std::int32_t data(ZipStream* stream, std::uint8_t** bytes);
    static std::int32_t dataAt(ZipStream* stream, std::int64_t offset, std::uint8_t** bytes);
    static std::int32_t dataAtPosition(ZipStream* stream, std::uint8_t** bytes);
    static std::int32_t size(ZipStream* stream, std::int32_t* used);
    static std::int32_t capacity(ZipStream* stream, std::int32_t* capacity);
    // Attaches a caller's buffer, which the stream never frees.
    static std::int32_t setBuffer(ZipStream* stream, const void* bytes, std::int32_t size);
    static std::int32_t setSize(ZipStream* stream, std::int32_t used);
    static std::int32_t setGrowStep(ZipStream* stream, std::int32_t step);
    static std::int32_t resize(ZipStream* stream, std::int32_t newCapacity);

    static constexpr std::int32_t defaultGrowStep = 4096;
    static constexpr std::int64_t sizeLimit = 0x7FFFFFFF; // positions stay below this
};

} // namespace zip

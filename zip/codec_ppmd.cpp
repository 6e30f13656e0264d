// Method 98: PPMd (variant I, revision 1) with its range coder, one byte at a time.
//
// The entry's data starts with a little-endian uint16:
//   bits 0-3   model order - 1 (orders 2 to 16)
//   bits 4-11  model memory in MiB - 1
//   bits 12-15 restore method (0 restart the model when memory is full, 1 cut it down)
// and ends with the model's end mark and the range coder's final 4 bytes.

#include "zip/codec.h"
#include "zip/codec_stream_core.h"

#include "Ppmd8.h"

#include <algorithm>
#include <cstdlib>

namespace zip {

namespace {

constexpr std::int32_t defaultOrder = 9;
constexpr std::int32_t minimumOrder = PPMD8_MIN_ORDER;
constexpr std::int32_t maximumOrder = PPMD8_MAX_ORDER;
constexpr std::uint32_t mebibyte = 1u << 20;
constexpr std::uint32_t largestRestoreMethod = PPMD8_RESTORE_METHOD_CUT_OFF;

struct PpmdStream;

struct ByteReader {
    IByteIn vt;
    PpmdStream* owner;
};

struct ByteWriter {
    IByteOut vt;
    PpmdStream* owner;
};

struct PpmdStream : CodecStreamCore {
    CPpmd8 model;
    ISzAlloc allocator;
    ByteReader reader;
    ByteWriter writer;
    bool modelAllocated;
    bool writeFailed; // a flush inside the byte writer came short
};

PpmdStream& self(ZipStream* stream) { return *static_cast<PpmdStream*>(stream); }

void* allocateModel(ISzAllocPtr, std::size_t size) { return std::malloc(size); }
void freeModel(ISzAllocPtr, void* address) { std::free(address); }

// Writes the waiting coded bytes to the base and counts them out.
std::int32_t flushCoded(PpmdStream& stream) {
    const std::int32_t count = stream.waiting;
    const std::int32_t flushed = codecFlushWaiting(stream);
    if (flushed < 0) {
        return flushed;
    }
    stream.bytesOut += count;
    return 0;
}

void writeByte(IByteOutPtr pointer, Byte value) {
    PpmdStream& stream = *reinterpret_cast<const ByteWriter*>(pointer)->owner;
    if (stream.waiting == codecBufferSize && flushCoded(stream) < 0) {
        stream.writeFailed = true;
        stream.waiting = 0; // the base refused them; keep coding so the failure is reported once
    }
    stream.buffer[stream.waiting++] = value;
}

// Gives the next coded byte. The base is read in chunks that never pass bytesInLimit,
// so a damaged entry cannot pull the coder into the bytes of the next record. A base
// that gives nothing leaves its code kept and the coder sees zeros: a failed base as a
// stream failure, coded bytes that run out before the end mark as damaged data. The
// latter must not read as the end of the stream, which callers take for a whole entry.
Byte readByte(IByteInPtr pointer) {
    PpmdStream& stream = *reinterpret_cast<const ByteReader*>(pointer)->owner;
    if (stream.inputLeft == 0) {
        if (stream.keptError != 0) {
            return 0;
        }
        std::int64_t chunk = codecBufferSize;
        if (stream.bytesInLimit > 0) {
            chunk = std::min(chunk, stream.bytesInLimit - stream.bytesIn);
        }
        const std::int32_t got = chunk > 0 ? ZipStream::read(stream.base, stream.buffer, static_cast<std::int32_t>(chunk)) : 0;
        if (got <= 0) {
            stream.keptError = ZipStream::error(stream.base) != 0 ? ZipError::streamFailure : ZipError::dataError;
            return 0;
        }
        stream.inputPosition = 0;
        stream.inputLeft = got;
    }
    --stream.inputLeft;
    ++stream.bytesIn;
    return stream.buffer[stream.inputPosition++];
}

void startWriter(PpmdStream& stream) {
    stream.waiting = 0;
    stream.writeFailed = false;
    stream.model.Stream.Out = &stream.writer.vt;
}

std::uint32_t memoryForOrder(std::int32_t order) {
    return order < 8 ? mebibyte << (order - 1) : 128 * mebibyte;
}

std::int32_t openForWriting(PpmdStream& stream) {
    const std::int32_t order = stream.level;
    if (order < minimumOrder || order > maximumOrder) {
        return ZipError::openFailed;
    }
    startWriter(stream);
    const std::uint32_t memory = memoryForOrder(order);
    if (!Ppmd8_Alloc(&stream.model, memory, &stream.allocator)) {
        return ZipError::outOfMemory;
    }
    stream.modelAllocated = true;
    Ppmd8_Init_RangeEnc(&stream.model);
    const std::uint32_t restore = order > 6 ? 1 : 0;
    Ppmd8_Init(&stream.model, static_cast<unsigned>(order), restore);
    const std::uint32_t header = static_cast<std::uint32_t>(order - 1) | ((memory / mebibyte - 1) << 4) | (restore << 12);
    stream.buffer[0] = static_cast<std::uint8_t>(header);
    stream.buffer[1] = static_cast<std::uint8_t>(header >> 8);
    stream.waiting = 2;
    return flushCoded(stream);
}

std::int32_t openForReading(PpmdStream& stream) {
    stream.model.Stream.In = &stream.reader.vt;
    const std::uint32_t low = readByte(&stream.reader.vt);
    const std::uint32_t high = readByte(&stream.reader.vt);
    if (stream.keptError != 0) {
        return ZipError::streamFailure;
    }
    const std::uint32_t header = low | (high << 8);
    const std::uint32_t order = (header & 0xF) + 1;
    const std::uint32_t memory = (((header >> 4) & 0xFF) + 1) * mebibyte;
    const std::uint32_t restore = header >> 12;
    // A model order of 1 and the restore methods this coder does not have would make
    // it decode garbage or worse: refuse them here.
    if (order < minimumOrder || restore > largestRestoreMethod) {
        return ZipError::streamFailure;
    }
    if (!Ppmd8_Alloc(&stream.model, memory, &stream.allocator)) {
        return ZipError::streamFailure;
    }
    stream.modelAllocated = true;
    if (!Ppmd8_Init_RangeDec(&stream.model) || stream.keptError != 0) {
        return ZipError::streamFailure;
    }
    Ppmd8_Init(&stream.model, order, restore);
    return 0;
}

void releaseModel(PpmdStream& stream) {
    if (stream.modelAllocated) {
        Ppmd8_Free(&stream.model, &stream.allocator);
        stream.modelAllocated = false;
    }
}

void releaseModel(CodecStreamCore& core) { releaseModel(static_cast<PpmdStream&>(core)); }

std::int32_t openStream(ZipStream* stream, const char*, std::int32_t mode) {
    PpmdStream& ppmd = self(stream);
    codecResetForOpen(ppmd, mode);
    releaseModel(ppmd);
    Ppmd8_Construct(&ppmd.model);
    const std::int32_t opened = (mode & ZipOpenMode::write) != 0 ? openForWriting(ppmd) : openForReading(ppmd);
    if (opened != 0) {
        releaseModel(ppmd);
        return opened;
    }
    ppmd.isOpen = true;
    return 0;
}

std::int32_t readStream(ZipStream* stream, void* buffer, std::int32_t size) {
    PpmdStream& ppmd = self(stream);
    if (ppmd.keptError != 0) {
        return ppmd.keptError;
    }
    if (ppmd.reachedEnd) {
        return 0;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int32_t count = 0;
    while (count < size) {
        const int symbol = Ppmd8_DecodeSymbol(&ppmd.model);
        if (ppmd.keptError != 0) {
            return ppmd.keptError; // the base ended or failed before the end mark
        }
        if (symbol < 0) {
            if (symbol != PPMD8_SYM_END) {
                ppmd.keptError = ZipError::streamFailure; // data the model rejects
                return ppmd.keptError;
            }
            ppmd.reachedEnd = true;
            if (codecEndedShort(ppmd)) {
                ppmd.keptError = ZipError::streamFailure;
                return ppmd.keptError;
            }
            break;
        }
        out[count++] = static_cast<std::uint8_t>(symbol);
    }
    ppmd.bytesOut += count;
    return count;
}

std::int32_t writeStream(ZipStream* stream, const void* buffer, std::int32_t size) {
    PpmdStream& ppmd = self(stream);
    startWriter(ppmd);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::int32_t i = 0; i < size; ++i) {
        Ppmd8_EncodeSymbol(&ppmd.model, bytes[i]);
    }
    if (flushCoded(ppmd) < 0 || ppmd.writeFailed) {
        return ZipError::writeFailed;
    }
    ppmd.bytesIn += size;
    return size;
}

std::int64_t tellStream(ZipStream* stream) { return self(stream).bytesIn; }

std::int32_t closeStream(ZipStream* stream) {
    PpmdStream& ppmd = self(stream);
    std::int32_t result = 0;
    if ((ppmd.mode & ZipOpenMode::write) != 0) {
        startWriter(ppmd);
        Ppmd8_EncodeSymbol(&ppmd.model, PPMD8_SYM_END);
        Ppmd8_Flush_RangeEnc(&ppmd.model);
        if (flushCoded(ppmd) < 0 || ppmd.writeFailed) {
            result = ZipError::writeFailed; // the entry's tail is missing
        }
    }
    releaseModel(ppmd);
    ppmd.isOpen = false;
    return result;
}

// Properties this stream does not know answer badArgument.
std::int32_t asBadArgument(std::int32_t result) { return result == ZipError::notFound ? ZipError::badArgument : result; }

std::int32_t getProperty(ZipStream* stream, std::int32_t property, std::int64_t* value) {
    return asBadArgument(codecGetPropertySlot(stream, property, value));
}

std::int32_t setProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    PpmdStream& ppmd = self(stream);
    if (property == ZipStreamProperty::compressionLevel) {
        ppmd.level = value == -1 ? defaultOrder : static_cast<std::int16_t>(value);
        return 0;
    }
    return asBadArgument(codecSetCommonProperty(ppmd, property, value));
}

// Only the shared slots' needs: the model coder has no step functions.
const CodecKind ppmdKind = {nullptr, nullptr, nullptr, releaseModel, -1, false};

ZipStream* createStream() {
    ZipStream* stream = codecCreate<PpmdStream>(ZipPpmdStream::operations(), &ppmdKind, defaultOrder);
    if (stream != nullptr) {
        PpmdStream& ppmd = self(stream);
        ppmd.allocator = ISzAlloc{allocateModel, freeModel};
        ppmd.reader = ByteReader{{readByte}, &ppmd};
        ppmd.writer = ByteWriter{{writeByte}, &ppmd};
        Ppmd8_Construct(&ppmd.model);
    }
    return stream;
}

const ZipStreamOps ppmdOperations = {
    openStream,  codecIsOpenSlot, readStream,     writeStream,  tellStream,
    codecSeekSlot, closeStream,   codecErrorSlot, createStream, codecDestroy<PpmdStream>,
    getProperty, setProperty,     {},
};

} // namespace

const ZipStreamOps* ZipPpmdStream::operations() { return &ppmdOperations; }

ZipStream* ZipPpmdStream::create() { return createStream(); }

} // namespace zip

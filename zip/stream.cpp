/*
 * Routes every stream call through the operation table stored in the stream, after checking that
 * the table and the needed entry exist and, for data calls, that the stream reports itself open.
 * On top of those calls it builds little-endian integer reads and writes, chunked copies between
 * streams, and bounded forward and backward byte-pattern searches. The raw stream at the end
 * forwards each call to the stream set by attachBase, counting the bytes it moves and optionally
 * capping reads. Because the raw stream's open state is its base's, a base must be attached before
 * any read, write, seek or tell through it succeeds.
 */
#include "zip/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zip {

// Returns zero-filled memory, or null instead of throwing when allocation fails; a zero-byte
// request still asks for one byte, so it yields a distinct pointer.
void* zipAllocate(std::size_t size) noexcept {
    void* memory = ::operator new(size == 0 ? 1 : size, std::nothrow);
    if (memory != nullptr) {
        std::memset(memory, 0, size);
    }
    return memory;
}

void zipFree(void* memory) noexcept { ::operator delete(memory); }

// ---- Dispatch -----------------------------------------------------------------------

namespace {

// A stream without an operation table is treated the same as a null stream.
bool isMissing(ZipStream* stream) { return stream == nullptr || stream->ops == nullptr; }

// Any answer from isOpen other than ok counts as closed, including the failure given for a missing
// stream.
bool notOpen(ZipStream* stream) { return ZipStream::isOpen(stream) != ZipError::ok; }

} // namespace

// Unlike the data calls, open and isOpen answer streamFailure rather than badArgument for a
// missing stream or entry, and open skips the open-state check.
std::int32_t ZipStream::open(ZipStream* stream, const char* path, std::int32_t mode) {
    if (isMissing(stream) || stream->ops->open == nullptr) {
        return ZipError::streamFailure;
    }
    return stream->ops->open(stream, path, mode);
}

std::int32_t ZipStream::isOpen(ZipStream* stream) {
    if (isMissing(stream) || stream->ops->isOpen == nullptr) {
        return ZipError::streamFailure;
    }
    return stream->ops->isOpen(stream);
}

std::int32_t ZipStream::read(ZipStream* stream, void* buffer, std::int32_t size) {
    if (isMissing(stream) || stream->ops->read == nullptr) {
        return ZipError::badArgument;
    }
    if (notOpen(stream)) {
        return ZipError::streamFailure;
    }
    return stream->ops->read(stream, buffer, size);
}

std::int32_t ZipStream::write(ZipStream* stream, const void* buffer, std::int32_t size) {
    // A zero-byte write succeeds before any check, even on a missing or closed stream.
    if (size == 0) {
        return 0;
    }
    if (isMissing(stream) || stream->ops->write == nullptr) {
        return ZipError::badArgument;
    }
    if (notOpen(stream)) {
        return ZipError::streamFailure;
    }
    return stream->ops->write(stream, buffer, size);
}

std::int64_t ZipStream::tell(ZipStream* stream) {
    if (isMissing(stream) || stream->ops->tell == nullptr) {
        return ZipError::badArgument;
    }
    if (notOpen(stream)) {
        return ZipError::streamFailure;
    }
    return stream->ops->tell(stream);
}

std::int32_t ZipStream::seek(ZipStream* stream, std::int64_t offset, std::int32_t origin) {
    if (isMissing(stream) || stream->ops->seek == nullptr) {
        return ZipError::badArgument;
    }
    if (notOpen(stream)) {
        return ZipError::streamFailure;
    }
    // Negative absolute offsets are refused here; relative origins are passed through unchecked.
    if (origin == zipSeekSet && offset < 0) {
        return ZipError::seekFailed;
    }
    return stream->ops->seek(stream, offset, origin);
}

std::int32_t ZipStream::close(ZipStream* stream) {
    if (isMissing(stream) || stream->ops->close == nullptr) {
        return ZipError::badArgument;
    }
    if (notOpen(stream)) {
        return ZipError::streamFailure;
    }
    return stream->ops->close(stream);
}

// error and the property calls skip the open check, so they also work on a stream that is not
// open.
std::int32_t ZipStream::error(ZipStream* stream) {
    if (isMissing(stream) || stream->ops->error == nullptr) {
        return ZipError::badArgument;
    }
    return stream->ops->error(stream);
}

std::int32_t ZipStream::getProperty(ZipStream* stream, std::int32_t property, std::int64_t* value) {
    if (isMissing(stream) || stream->ops->getProperty == nullptr) {
        return ZipError::badArgument;
    }
    return stream->ops->getProperty(stream, property, value);
}

std::int32_t ZipStream::setProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    if (isMissing(stream) || stream->ops->setProperty == nullptr) {
        return ZipError::badArgument;
    }
    return stream->ops->setProperty(stream, property, value);
}

ZipStream* ZipStream::create(const ZipStreamOps* table) {
    if (table == nullptr || table->create == nullptr) {
        return nullptr;
    }
    return table->create();
}

std::int32_t ZipStream::destroy(ZipStream** handle) {
    if (handle == nullptr) {
        return ZipError::ok;
    }
    ZipStream* stream = *handle;
    // The pointer is cleared even when the table has no destroy entry, so a second destroy on the
    // same handle only returns ok.
    if (stream != nullptr && stream->ops != nullptr && stream->ops->destroy != nullptr) {
        stream->ops->destroy(handle);
    }
    *handle = nullptr;
    return ZipError::ok;
}

std::int32_t ZipStream::attachBase(ZipStream* stream, ZipStream* base) {
    if (stream == nullptr) {
        return ZipError::badArgument;
    }
    stream->base = base;
    return ZipError::ok;
}

const ZipStreamOps* ZipStream::operations(ZipStream* stream) { return stream == nullptr ? nullptr : stream->ops; }

// ---- Values ---------------------------------------------------------------------------

std::int32_t ZipStream::readValue(ZipStream* stream, std::uint64_t* value, std::int32_t byteCount) {
    // Assembles the value little-endian: bytes 50 4b 03 04 with byteCount 4 give 0x04034b50. The
    // value is zeroed first, so callers see 0 on failure; a short read becomes streamFailure when
    // the stream reports an error and endOfStream otherwise.
    if (value == nullptr || byteCount < 1 || byteCount > 8) {
        return ZipError::badArgument;
    }
    *value = 0;
    unsigned char bytes[8] = {};
    const std::int32_t got = read(stream, bytes, byteCount);
    if (got != byteCount) {
        return error(stream) != ZipError::ok ? ZipError::streamFailure : ZipError::endOfStream;
    }
    std::uint64_t result = 0;
    for (std::int32_t i = 0; i < byteCount; ++i) {
        result |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    *value = result;
    return ZipError::ok;
}

namespace {

// The byte count is sizeof(Value), so readUInt8 reads one byte and readInt64 reads eight and
// reinterprets the unsigned result.
template <class Value>
std::int32_t readAs(ZipStream* stream, Value* value) {
    if (value == nullptr) {
        return ZipError::badArgument;
    }
    *value = 0;
    std::uint64_t wide = 0;
    const std::int32_t result = ZipStream::readValue(stream, &wide, sizeof(Value));
    if (result == ZipError::ok) {
        *value = static_cast<Value>(wide);
    }
    return result;
}

} // namespace

std::int32_t ZipStream::readUInt8(ZipStream* stream, std::uint8_t* value) { return readAs(stream, value); }
std::int32_t ZipStream::readUInt16(ZipStream* stream, std::uint16_t* value) { return readAs(stream, value); }
std::int32_t ZipStream::readUInt32(ZipStream* stream, std::uint32_t* value) { return readAs(stream, value); }
std::int32_t ZipStream::readUInt64(ZipStream* stream, std::uint64_t* value) { return readAs(stream, value); }
std::int32_t ZipStream::readInt64(ZipStream* stream, std::int64_t* value) { return readAs(stream, value); }

std::int32_t ZipStream::writeValue(ZipStream* stream, std::uint64_t value, std::int32_t byteCount) {
    if (byteCount < 1 || byteCount > 8) {
        return ZipError::badArgument;
    }
    unsigned char bytes[8];
    // The byteCount == 8 case is tested separately because shifting a 64-bit value by 64 is
    // undefined. A value too wide for the field is written as all 0xFF bytes: 0x100000000 in four
    // bytes becomes FF FF FF FF, the value ZIP headers use to point to a zip64 field.
    const bool fits = byteCount == 8 || (value >> (8 * byteCount)) == 0;
    for (std::int32_t i = 0; i < byteCount; ++i) {
        bytes[i] = fits ? static_cast<unsigned char>(value >> (8 * i)) : 0xFF;
    }
    if (write(stream, bytes, byteCount) != byteCount) {
        return ZipError::streamFailure;
    }
    return ZipError::ok;
}

std::int32_t ZipStream::writeUInt8(ZipStream* stream, std::uint8_t value) { return writeValue(stream, value, 1); }
std::int32_t ZipStream::writeUInt16(ZipStream* stream, std::uint16_t value) { return writeValue(stream, value, 2); }
std::int32_t ZipStream::writeUInt32(ZipStream* stream, std::uint32_t value) { return writeValue(stream, value, 4); }
std::int32_t ZipStream::writeUInt64(ZipStream* stream, std::uint64_t value) { return writeValue(stream, value, 8); }
std::int32_t ZipStream::writeInt64(ZipStream* stream, std::int64_t value) {
    // A negative value is written as its two's-complement bit pattern.
    return writeValue(stream, static_cast<std::uint64_t>(value), 8);
}

// ---- Copy -----------------------------------------------------------------------------

std::int32_t ZipStream::copyBytes(ZipStream* target, ZipStream* source, std::int64_t count,
                                  WriteFunction writeFunction, ReadFunction readFunction) {
    // Copies exactly count bytes in pieces of at most copyChunk. A read that returns nothing
    // before count is reached is a failure here, unlike in copyRemaining. The buffer is freed on
    // every path past the allocation.
    if (writeFunction == nullptr || readFunction == nullptr || count < 0) {
        return ZipError::badArgument;
    }
    unsigned char* buffer = static_cast<unsigned char*>(zipAllocate(copyChunk));
    if (buffer == nullptr) {
        return ZipError::outOfMemory;
    }
    std::int32_t result = ZipError::ok;
    while (count > 0) {
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(count, copyChunk));
        const std::int32_t got = readFunction(source, buffer, chunk);
        if (got < 1 || writeFunction(target, buffer, got) != got) {
            result = ZipError::streamFailure;
            break;
        }
        count -= got;
    }
    zipFree(buffer);
    return result;
}

std::int32_t ZipStream::copyRemaining(ZipStream* target, ZipStream* source, WriteFunction writeFunction,
                                      ReadFunction readFunction) {
    if (writeFunction == nullptr || readFunction == nullptr) {
        return ZipError::badArgument;
    }
    unsigned char* buffer = static_cast<unsigned char*>(zipAllocate(copyChunk));
    if (buffer == nullptr) {
        return ZipError::outOfMemory;
    }
    std::int32_t result = ZipError::ok;
    for (;;) {
        const std::int32_t got = readFunction(source, buffer, copyChunk);
        // A zero-byte read marks the end of the source and ends the copy with success; a negative
        // read or a short write fails it.
        if (got == 0) {
            break;
        }
        if (got < 0 || writeFunction(target, buffer, got) != got) {
            result = ZipError::streamFailure;
            break;
        }
    }
    zipFree(buffer);
    return result;
}

// ---- Pattern search -------------------------------------------------------------------

namespace {

// Block plus the bytes carried over from the neighbouring block, so that a pattern
// across a block border is still seen whole.
struct SearchWindow {
    // Holds one block plus up to maxPattern - 1 bytes carried from the neighbouring block. Because
    // length never exceeds maxPattern, the carried bytes always fit.
    unsigned char bytes[ZipStream::searchBlock + ZipStream::maxPattern];
};

std::int32_t checkSearchArguments(ZipStream* stream, const void* pattern, std::int32_t length,
                                  std::int64_t* position) {
    if (stream == nullptr || pattern == nullptr || position == nullptr || length < 1 ||
        length > ZipStream::maxPattern) {
        return ZipError::badArgument;
    }
    *position = -1;
    return ZipError::ok;
}

bool matchesAt(const unsigned char* window, const void* pattern, std::int32_t length) {
    return std::memcmp(window, pattern, static_cast<std::size_t>(length)) == 0;
}

// Leaves the stream at the match on success; a failed seek is reported as notFound rather than as
// a seek error.
std::int32_t settleAt(ZipStream* stream, std::int64_t match, std::int64_t* position) {
    if (ZipStream::seek(stream, match, zipSeekSet) != ZipError::ok) {
        return ZipError::notFound;
    }
    *position = match;
    return ZipError::ok;
}

} // namespace

// Searches toward the start of the stream from the current position, over at most maxDistance
// bytes and never past offset 0. A match must end at or before the starting position. Blocks are
// read from the end backwards, and each block is scanned from its high end, so the match starting
// closest to the starting position wins. On failure the stream is left wherever the last read
// ended.
std::int32_t ZipStream::findBackward(ZipStream* stream, const void* pattern, std::int32_t length,
                                     std::int64_t maxDistance, std::int64_t* position) {
    if (const std::int32_t bad = checkSearchArguments(stream, pattern, length, position); bad != ZipError::ok) {
        return bad;
    }
    if (maxDistance <= 0) {
        return ZipError::notFound;
    }
    const std::int64_t start = tell(stream);
    if (start < 0) {
        return ZipError::notFound;
    }
    SearchWindow* window = static_cast<SearchWindow*>(zipAllocate(sizeof(SearchWindow)));
    if (window == nullptr) {
        return ZipError::outOfMemory;
    }
    const std::int64_t distance = std::min(maxDistance, start);
    std::int64_t blockEnd = start;
    std::int32_t carried = 0; // bytes after the block, taken from the block read before
    std::int32_t result = ZipError::notFound;
    while (start - blockEnd < distance) {
        const auto blockSize = static_cast<std::int32_t>(std::min<std::int64_t>(searchBlock, distance - (start - blockEnd)));
        const std::int64_t blockStart = blockEnd - blockSize;
        // The carried bytes are the front of the block read last, which lies later in the stream.
        // They are moved behind where the new block will land, and this must happen before the
        // read overwrites them.
        std::memmove(window->bytes + blockSize, window->bytes, static_cast<std::size_t>(carried));
        if (seek(stream, blockStart, zipSeekSet) != ZipError::ok || read(stream, window->bytes, blockSize) != blockSize) {
            break;
        }
        const std::int32_t available = blockSize + carried;
        // Only starts inside the new block are tried, because starts in the carried bytes were
        // checked with the previous block. A match must also fit in the available bytes. Example:
        // start 100, maxDistance 10, length 4 gives block 90..99, no carried bytes, and i running
        // from min(9, 6) = 6 down to 0.
        for (std::int32_t i = std::min(blockSize - 1, available - length); i >= 0; --i) {
            if (matchesAt(window->bytes + i, pattern, length)) {
                result = settleAt(stream, blockStart + i, position);
                zipFree(window);
                return result;
            }
        }
        // Keeping length - 1 bytes is enough to catch any match that straddles the block border.
        carried = std::min(length - 1, available);
        blockEnd = blockStart;
    }
    zipFree(window);
    return result;
}

// Searches from the current position toward the end, over at most maxDistance bytes, returning the
// earliest match. windowStart is the stream offset of the window's first byte, and held counts the
// bytes kept from the previous block, so windowStart + held - origin is the number of bytes
// consumed so far.
std::int32_t ZipStream::findForward(ZipStream* stream, const void* pattern, std::int32_t length,
                                    std::int64_t maxDistance, std::int64_t* position) {
    if (const std::int32_t bad = checkSearchArguments(stream, pattern, length, position); bad != ZipError::ok) {
        return bad;
    }
    if (maxDistance <= 0) {
        return ZipError::notFound;
    }
    std::int64_t windowStart = tell(stream);
    if (windowStart < 0) {
        return ZipError::notFound;
    }
    SearchWindow* window = static_cast<SearchWindow*>(zipAllocate(sizeof(SearchWindow)));
    if (window == nullptr) {
        return ZipError::outOfMemory;
    }
    const std::int64_t origin = windowStart;
    std::int32_t held = 0; // bytes kept from the end of the previous block
    std::int32_t result = ZipError::notFound;
    while (windowStart + held - origin < maxDistance) {
        const auto want = static_cast<std::int32_t>(
            std::min<std::int64_t>(searchBlock, maxDistance - (windowStart + held - origin)));
        const std::int32_t got = read(stream, window->bytes + held, want);
        // End of stream and read errors both end the search as notFound.
        if (got <= 0) {
            break;
        }
        const std::int32_t available = held + got;
        for (std::int32_t i = 0; i + length <= available; ++i) {
            if (matchesAt(window->bytes + i, pattern, length)) {
                result = settleAt(stream, windowStart + i, position);
                zipFree(window);
                return result;
            }
        }
        // The last length - 1 bytes move to the front, and the next read appends after them.
        // Example: length 4 and 100 bytes read at offset 0 means starts 0..96 are tried, bytes
        // 97..99 are kept, windowStart becomes 97, and held becomes 3.
        const std::int32_t keep = std::min(length - 1, available);
        std::memmove(window->bytes, window->bytes + available - keep, static_cast<std::size_t>(keep));
        windowStart += available - keep;
        held = keep;
    }
    zipFree(window);
    return result;
}

// ---- Raw stream -----------------------------------------------------------------------

namespace {

// Pass-through stream over base. Both reads and writes add to bytesIn and bytesOut, so the two
// counters stay equal. A bytesInLimit of 0 means no cap.
struct RawStream : ZipStream {
    std::int64_t bytesIn;
    std::int64_t bytesOut;
    std::int64_t bytesInLimit;
};

RawStream* raw(ZipStream* stream) { return static_cast<RawStream*>(stream); }

// Opening and closing a raw stream never touch the base, which stays the caller's to open and
// close.
std::int32_t rawOpen(ZipStream*, const char*, std::int32_t) { return ZipError::ok; }
// Open only when the base is open. With no base attached, isOpen fails, and so every checked call
// through this stream fails.
std::int32_t rawIsOpen(ZipStream* stream) { return ZipStream::isOpen(stream->base); }

std::int32_t rawRead(ZipStream* stream, void* buffer, std::int32_t size) {
    RawStream* self = raw(stream);
    if (self->bytesInLimit != 0) {
        // Caps the request at what the limit leaves, never below zero. Example: limit 10, bytesIn
        // 8, a request of 5 reads 2. Because writes also raise bytesIn, writes use up the read cap
        // too.
        size = static_cast<std::int32_t>(std::min<std::int64_t>(size, std::max<std::int64_t>(0, self->bytesInLimit - self->bytesIn)));
        if (size == 0) {
            // Once the cap is spent, the read returns 0 without touching the base, which looks
            // like end of stream.
            return 0;
        }
    }
    const std::int32_t got = ZipStream::read(stream->base, buffer, size);
    if (got > 0) {
        self->bytesIn += got;
        self->bytesOut += got;
    }
    return got;
}

std::int32_t rawWrite(ZipStream* stream, const void* buffer, std::int32_t size) {
    RawStream* self = raw(stream);
    const std::int32_t written = ZipStream::write(stream->base, buffer, size);
    if (written > 0) {
        self->bytesIn += written;
        self->bytesOut += written;
    }
    return written;
}

std::int64_t rawTell(ZipStream* stream) { return ZipStream::tell(stream->base); }
std::int32_t rawSeek(ZipStream* stream, std::int64_t offset, std::int32_t origin) {
    return ZipStream::seek(stream->base, offset, origin);
}
std::int32_t rawClose(ZipStream*) { return ZipError::ok; }
std::int32_t rawError(ZipStream* stream) { return ZipStream::error(stream->base); }

// Only the two counters can be read; any other property gives notFound.
std::int32_t rawGetProperty(ZipStream* stream, std::int32_t property, std::int64_t* value) {
    if (value == nullptr) {
        return ZipError::badArgument;
    }
    switch (property) {
    case ZipStreamProperty::bytesIn:
        *value = raw(stream)->bytesIn;
        return ZipError::ok;
    case ZipStreamProperty::bytesOut:
        *value = raw(stream)->bytesOut;
        return ZipError::ok;
    default:
        return ZipError::notFound;
    }
}

std::int32_t rawSetProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    // Only the read cap can be set, and setting it to 0 removes the cap.
    if (property != ZipStreamProperty::bytesInLimit) {
        return ZipError::notFound;
    }
    raw(stream)->bytesInLimit = value;
    return ZipError::ok;
}

// Declared ahead because the table names the creator and the creator names the table.
ZipStream* rawCreate();

const ZipStreamOps rawOps = {
    rawOpen, rawIsOpen, rawRead, rawWrite, rawTell, rawSeek, rawClose, rawError,
    rawCreate, zipDestroyStreamRecord<RawStream>, rawGetProperty, rawSetProperty, {},
};

ZipStream* rawCreate() { return zipCreateStreamRecord<RawStream>(&rawOps); }

} // namespace

const ZipStreamOps* ZipRawStream::operations() { return &rawOps; }
ZipStream* ZipRawStream::create() { return rawCreate(); }

std::int32_t ZipRawStream::reset(ZipStream* stream) {
    // Comparing against rawOps ensures the cast to RawStream is valid. The stream then detaches
    // from its base without closing or destroying it, and its counters and cap return to zero.
    if (stream == nullptr || stream->ops != &rawOps) {
        return ZipError::badArgument;
    }
    RawStream* self = raw(stream);
    self->base = nullptr;
    self->bytesIn = 0;
    self->bytesOut = 0;
    self->bytesInLimit = 0;
    return ZipError::ok;
}

} // namespace zip

/*
 * Keeps a stream's bytes in one contiguous buffer, which is either allocated and grown here or
 * attached from the caller with setBuffer. The create bit in mode decides ownership: only an owned
 * buffer is grown, reallocated or freed. position moves with reads, writes and seeks, used marks
 * where content ends, and capacity is the allocated size; reads stop at the smaller of used and
 * capacity. The ZipMemoryStream functions reach the same record through asMemory, which turns any
 * stream built on another operations table into null.
 */
#include "zip/stream_memory.h"

#include <algorithm>
#include <cstring>

namespace zip {
namespace {

struct MemoryStream : ZipStream {
    std::int32_t mode;
    std::uint8_t* buffer;
    std::int32_t capacity;
    // May exceed capacity after setSize or a shrinking resize, which is why reads clamp to the
    // smaller of the two.
    std::int32_t used;
    std::int32_t position;
    // Minimum number of bytes added when a write outgrows an owned buffer; setGrowStep keeps it at
    // 1 or more.
    std::int32_t growStep;
};

ZipStream* memoryCreate();
void memoryDestroy(ZipStream** handle);
std::int32_t memoryOpen(ZipStream* stream, const char* path, std::int32_t mode);
std::int32_t memoryIsOpen(ZipStream* stream);
std::int32_t memoryRead(ZipStream* stream, void* buffer, std::int32_t size);
std::int32_t memoryWrite(ZipStream* stream, const void* buffer, std::int32_t size);
std::int64_t memoryTell(ZipStream* stream);
std::int32_t memorySeek(ZipStream* stream, std::int64_t offset, std::int32_t origin);
// Closing keeps the buffer, so a later open without create reads the same bytes back; only destroy
// releases it.
std::int32_t memoryClose(ZipStream*) { return ZipError::ok; }
std::int32_t memoryError(ZipStream*) { return ZipError::ok; }

// The two null slots leave this stream without property getters or setters.
const ZipStreamOps memoryOps = {
    memoryOpen, memoryIsOpen, memoryRead, memoryWrite, memoryTell, memorySeek, memoryClose, memoryError,
    memoryCreate, memoryDestroy, nullptr, nullptr, {},
};

// Identity is checked by table address, so a stream of another kind yields null; the stream
// operations below dereference the result unchecked.
MemoryStream* asMemory(ZipStream* stream) {
    if (stream == nullptr || stream->ops != &memoryOps) {
        return nullptr;
    }
    return static_cast<MemoryStream*>(stream);
}

bool ownsBuffer(const MemoryStream* self) { return (self->mode & ZipOpenMode::create) != 0; }

void releaseBuffer(MemoryStream* self) {
    if (ownsBuffer(self)) {
        zipFree(self->buffer);
    }
    self->buffer = nullptr;
    self->capacity = 0;
}

// Leaves used and position alone and copies only min(old, new) bytes, so shrinking drops the tail;
// the old buffer is freed, so every caller first makes sure the stream owns it.
std::int32_t resizeBuffer(MemoryStream* self, std::int64_t newCapacity) {
    if (newCapacity < 0 || newCapacity > ZipMemoryStream::sizeLimit) {
        return ZipError::bufferError;
    }
    auto* grown = static_cast<std::uint8_t*>(zipAllocate(static_cast<std::size_t>(newCapacity)));
    if (grown == nullptr) {
        return ZipError::bufferError;
    }
    if (self->buffer != nullptr) {
        std::memcpy(grown, self->buffer, static_cast<std::size_t>(std::min<std::int64_t>(self->capacity, newCapacity)));
    }
    zipFree(self->buffer);
    self->buffer = grown;
    self->capacity = static_cast<std::int32_t>(newCapacity);
    return ZipError::ok;
}

ZipStream* memoryCreate() {
    ZipStream* stream = zipCreateStreamRecord<MemoryStream>(&memoryOps);
    if (stream != nullptr) {
        static_cast<MemoryStream*>(stream)->growStep = ZipMemoryStream::defaultGrowStep;
    }
    return stream;
}

void memoryDestroy(ZipStream** handle) {
    if (MemoryStream* self = asMemory(handle == nullptr ? nullptr : *handle)) {
        releaseBuffer(self);
    }
    zipDestroyStreamRecord<MemoryStream>(handle);
}

std::int32_t memoryOpen(ZipStream* stream, const char*, std::int32_t mode) {
    MemoryStream* self = asMemory(stream);
    self->used = 0;
    self->position = 0;
    if ((mode & ZipOpenMode::create) != 0) {
        releaseBuffer(self);
        self->mode = mode;
        // With the default step the fresh buffer is 4096 bytes with used 0; a step below 1 still
        // allocates 1 byte so that memoryIsOpen sees a buffer.
        return resizeBuffer(self, std::max(self->growStep, 1));
    }
    // An owned buffer stays owned: reopening to read back what was written.
    self->mode = mode | (self->mode & ZipOpenMode::create);
    // The whole buffer counts as content, as after setBuffer, where capacity equals the caller's
    // size.
    self->used = self->capacity;
    return ZipError::ok;
}

std::int32_t memoryIsOpen(ZipStream* stream) {
    return asMemory(stream)->buffer != nullptr ? ZipError::ok : ZipError::openFailed;
}

std::int32_t memoryRead(ZipStream* stream, void* buffer, std::int32_t size) {
    MemoryStream* self = asMemory(stream);
    const std::int32_t end = std::min(self->capacity, self->used);
    // Example: capacity 4096, used 100, position 90 and size 50 give count 10; at or past the end
    // count is not positive and 0 is returned.
    const std::int64_t count = std::min<std::int64_t>(size, end - static_cast<std::int64_t>(self->position));
    if (count <= 0 || buffer == nullptr) {
        return 0;
    }
    std::memcpy(buffer, self->buffer + self->position, static_cast<std::size_t>(count));
    self->position += static_cast<std::int32_t>(count);
    return static_cast<std::int32_t>(count);
}

std::int32_t memoryWrite(ZipStream* stream, const void* buffer, std::int32_t size) {
    MemoryStream* self = asMemory(stream);
    if (buffer == nullptr || size < 0) {
        return ZipError::badArgument;
    }
    std::int64_t room = static_cast<std::int64_t>(self->capacity) - self->position;
    if (size > room) {
        if (ownsBuffer(self)) {
            // Growth is added to capacity, not to position: capacity 4096, position 4000, size 200
            // and step 4096 give 8192.
            const std::int64_t grown = static_cast<std::int64_t>(self->capacity) + std::max(size, self->growStep);
            if (const std::int32_t result = resizeBuffer(self, grown); result != ZipError::ok) {
                return result;
            }
            room = static_cast<std::int64_t>(self->capacity) - self->position;
        }
    }
    // A buffer that is not owned is never grown, so the write is cut to the room left and returns
    // a short count, or 0 when full.
    const auto count = static_cast<std::int32_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(size, room)));
    if (count > 0) {
        std::memcpy(self->buffer + self->position, buffer, static_cast<std::size_t>(count));
        self->position += count;
        self->used = std::max(self->used, self->position);
    }
    return count;
}

std::int64_t memoryTell(ZipStream* stream) { return asMemory(stream)->position; }

std::int32_t memorySeek(ZipStream* stream, std::int64_t offset, std::int32_t origin) {
    MemoryStream* self = asMemory(stream);
    std::int64_t target = 0;
    switch (origin) {
    case zipSeekSet:
        target = offset;
        break;
    case zipSeekCurrent:
        target = self->position + offset;
        break;
    case zipSeekEnd:
        // Measured from used, not capacity, so the unwritten spare room of a grown buffer is
        // skipped.
        target = self->used + offset;
        break;
    default:
        return ZipError::seekFailed;
    }
    if (target < 0 || target >= ZipMemoryStream::sizeLimit + 1) {
        return ZipError::seekFailed;
    }
    // An owned buffer grows to exactly target; for a caller's buffer, position may reach capacity
    // but never pass it.
    if (target > self->capacity) {
        if (!ownsBuffer(self) || resizeBuffer(self, target) != ZipError::ok) {
            return ZipError::seekFailed;
        }
    }
    self->position = static_cast<std::int32_t>(target);
    return ZipError::ok;
}

} // namespace

const ZipStreamOps* ZipMemoryStream::operations() { return &memoryOps; }
ZipStream* ZipMemoryStream::create() { return memoryCreate(); }

std::int32_t ZipMemoryStream::data(ZipStream* stream, std::uint8_t** bytes) { return dataAt(stream, 0, bytes); }

std::int32_t ZipMemoryStream::dataAt(ZipStream* stream, std::int64_t offset, std::uint8_t** bytes) {
    MemoryStream* self = asMemory(stream);
    // offset may equal capacity, which gives a pointer just past the last byte and nothing to read
    // there.
    if (self == nullptr || bytes == nullptr || self->buffer == nullptr || offset < 0 || offset > self->capacity) {
        return ZipError::seekFailed;
    }
    *bytes = self->buffer + offset;
    return ZipError::ok;
}

std::int32_t ZipMemoryStream::dataAtPosition(ZipStream* stream, std::uint8_t** bytes) {
    MemoryStream* self = asMemory(stream);
    // A foreign stream passes -1, which dataAt rejects through its offset check.
    return dataAt(stream, self == nullptr ? -1 : self->position, bytes);
}

std::int32_t ZipMemoryStream::size(ZipStream* stream, std::int32_t* used) {
    MemoryStream* self = asMemory(stream);
    if (self == nullptr || used == nullptr) {
        return ZipError::badArgument;
    }
    *used = self->used;
    return ZipError::ok;
}

std::int32_t ZipMemoryStream::capacity(ZipStream* stream, std::int32_t* capacity) {
    MemoryStream* self = asMemory(stream);
    if (self == nullptr || capacity == nullptr) {
        return ZipError::badArgument;
    }
    *capacity = self->capacity;
    return ZipError::ok;
}

std::int32_t ZipMemoryStream::setBuffer(ZipStream* stream, const void* bytes, std::int32_t size) {
    MemoryStream* self = asMemory(stream);
    if (self == nullptr || size < 0) {
        return ZipError::badArgument;
    }
    releaseBuffer(self);
    self->mode &= ~ZipOpenMode::create;
    // The stream may be written when the caller opens it for writing; the caller's
    // buffer is then theirs to give.
    self->buffer = static_cast<std::uint8_t*>(const_cast<void*>(bytes));
    self->capacity = size;
    self->used = size;
    self->position = 0;
    return ZipError::ok;
}

std::int32_t ZipMemoryStream::setSize(ZipStream* stream, std::int32_t used) {
    MemoryStream* self = asMemory(stream);
    if (self == nullptr || used < 0) {
        return ZipError::badArgument;
    }
    // Not checked against capacity; reads still stop at capacity.
    self->used = used;
    return ZipError::ok;
}

std::int32_t ZipMemoryStream::setGrowStep(ZipStream* stream, std::int32_t step) {
    MemoryStream* self = asMemory(stream);
    if (self == nullptr || step < 1) {
        return ZipError::badArgument;
    }
    self->growStep = step;
    return ZipError::ok;
}

std::int32_t ZipMemoryStream::resize(ZipStream* stream, std::int32_t newCapacity) {
    MemoryStream* self = asMemory(stream);
    if (self == nullptr) {
        return ZipError::badArgument;
    }
    // A caller's buffer from setBuffer cannot be resized, since resizeBuffer would free it.
    if (!ownsBuffer(self)) {
        return ZipError::bufferError;
    }
    return resizeBuffer(self, newCapacity);
}

} // namespace zip

/*
 * Sits between a caller and a base stream, serving reads from a block read ahead and gathering
 * writes into a block before passing them down. basePosition tracks where the base stands, so tell
 * is answered without asking the base, and a seek that falls within the bytes held only moves a
 * cursor in a buffer. A read first flushes any pending writes. A write first drops the read-ahead
 * and moves the base back to where the reader stopped. Seeks elsewhere, seeks from the end and
 * close all flush before reaching the base.
 */
#include "zip/stream_buffered.h"

#include <algorithm>
#include <cstring>

namespace zip {
namespace {

constexpr std::int32_t capacity = ZipBufferedStream::bufferSize;

// The read buffer holds the base's bytes that end at basePosition; the write buffer
// holds bytes that belong at basePosition onwards. At most one of them holds data.
struct BufferedStream : ZipStream {
    std::uint8_t readBuffer[capacity];
    std::int32_t readLength;
    std::int32_t readPosition;
    std::int32_t readCopies;
    std::int32_t readFills;
    std::uint8_t writeBuffer[capacity];
    std::int32_t writeLength;
    std::int32_t writePosition;
    std::int32_t writeCopies;
    std::int32_t flushes;
    std::int64_t basePosition;
};

ZipStream* bufferedCreate();
void bufferedDestroy(ZipStream** handle);

BufferedStream* self(ZipStream* stream) { return static_cast<BufferedStream*>(stream); }

void emptyBuffers(BufferedStream* s) {
    s->readLength = 0;
    s->readPosition = 0;
    s->writeLength = 0;
    s->writePosition = 0;
}

std::int32_t unreadBytes(const BufferedStream* s) { return s->readLength - s->readPosition; }

// The caller's position is the base's position, less the read-ahead not yet consumed, plus the
// cursor inside the write buffer. With basePosition 1000, readLength 300 and readPosition 150, it
// is 1000 - 150 + 0 = 850.
std::int64_t logicalPosition(const BufferedStream* s) { return s->basePosition - unreadBytes(s) + s->writePosition; }

// Moves the base and learns where it stands.
std::int32_t seekBase(BufferedStream* s, std::int64_t offset, std::int32_t origin) {
    if (const std::int32_t result = ZipStream::seek(s->base, offset, origin); result != ZipError::ok) {
        return result;
    }
    // The position is asked for after the seek so that basePosition stays exact even for
    // end-relative origins; a negative tell is passed on as the code.
    const std::int64_t position = ZipStream::tell(s->base);
    if (position < 0) {
        return static_cast<std::int32_t>(position);
    }
    s->basePosition = position;
    return ZipError::ok;
}

std::int32_t flushWrites(BufferedStream* s) {
    // This is where the cursor will lie in the base once the buffer is out, taken before the loop
    // advances basePosition.
    const std::int64_t resume = s->basePosition + s->writePosition;
    std::int32_t done = 0;
    while (done < s->writeLength) {
        // A short write from the base is continued from where it stopped; a count of 0 is treated
        // as failure so the loop cannot spin.
        const std::int32_t put = ZipStream::write(s->base, s->writeBuffer + done, s->writeLength - done);
        if (put < 0) {
            return put;
        }
        if (put == 0) {
            return ZipError::writeFailed;
        }
        done += put;
        s->basePosition += put;
    }
    if (done > 0) {
        ++s->flushes;
    }
    // This must be checked before the lengths are cleared. With the cursor at the end, the base
    // already stands at resume and no seek is made.
    const bool cursorInside = s->writePosition < s->writeLength;
    s->writeLength = 0;
    s->writePosition = 0;
    // After a seek back inside the buffer the stream's position is not the end of
    // what was written.
    if (cursorInside) {
        if (const std::int32_t result = seekBase(s, resume, zipSeekSet); result != ZipError::ok) {
            return result;
        }
    }
    return done;
}

std::int32_t bufferedOpen(ZipStream* stream, const char* path, std::int32_t mode) {
    BufferedStream* s = self(stream);
    emptyBuffers(s);
    s->basePosition = 0;
    const std::int32_t result = ZipStream::open(s->base, path, mode);
    if (result == ZipError::ok) {
        const std::int64_t position = ZipStream::tell(s->base);
        // A failing tell leaves basePosition at 0 instead of reporting a code.
        s->basePosition = position > 0 ? position : 0;
    }
    return result;
}

std::int32_t bufferedIsOpen(ZipStream* stream) { return ZipStream::isOpen(stream->base); }

std::int32_t bufferedRead(ZipStream* stream, void* buffer, std::int32_t size) {
    BufferedStream* s = self(stream);
    if (size < 0 || (buffer == nullptr && size > 0)) {
        return ZipError::badArgument;
    }
    // Pending writes reach the base first, so this read sees them and starts where the writes left
    // the base.
    if (s->writeLength > 0) {
        if (const std::int32_t result = flushWrites(s); result < 0) {
            return result;
        }
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int32_t served = 0;
    while (served < size) {
        if (unreadBytes(s) == 0) {
            // A full buffer restarts from its front. Otherwise new bytes are appended after those
            // already consumed, so a later seek back over them stays inside the buffer.
            if (s->readLength == capacity) {
                s->readLength = 0;
                s->readPosition = 0;
            }
            const std::int32_t got = ZipStream::read(s->base, s->readBuffer + s->readLength, capacity - s->readLength);
            if (got < 0) {
                return got;
            }
            // The base's end stops the read early; the count served so far is returned, which is 0
            // when nothing came.
            if (got == 0) {
                break;
            }
            ++s->readFills;
            s->readLength += got;
            s->basePosition += got;
        }
        const std::int32_t piece = std::min(size - served, unreadBytes(s));
        std::memcpy(out + served, s->readBuffer + s->readPosition, static_cast<std::size_t>(piece));
        ++s->readCopies;
        s->readPosition += piece;
        served += piece;
    }
    return served;
}

std::int32_t bufferedWrite(ZipStream* stream, const void* bytes, std::int32_t size) {
    BufferedStream* s = self(stream);
    if (size < 0 || bytes == nullptr) {
        return ZipError::badArgument;
    }
    if (s->readLength > 0) {
        // The base stands past the bytes read ahead; the write belongs where the
        // reader stopped.
        const std::int32_t unread = unreadBytes(s);
        s->readLength = 0;
        s->readPosition = 0;
        if (unread > 0) {
            // seekBase moves the base to the reader's position and updates basePosition, so the
            // gathered bytes start there.
            if (const std::int32_t result = seekBase(s, s->basePosition - unread, zipSeekSet); result != ZipError::ok) {
                return result;
            }
        }
    }
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::int32_t taken = 0;
    while (taken < size) {
        // Each piece fills at most up to the buffer's end. A full buffer is flushed at once, and
        // copying goes on from its start.
        const std::int32_t piece = std::min(size - taken, capacity - s->writePosition);
        std::memcpy(s->writeBuffer + s->writePosition, in + taken, static_cast<std::size_t>(piece));
        ++s->writeCopies;
        s->writePosition += piece;
        // After a seek back inside the buffer, a write overwrites gathered bytes without
        // shortening what will be flushed.
        s->writeLength = std::max(s->writeLength, s->writePosition);
        taken += piece;
        if (s->writePosition == capacity) {
            const std::int32_t flushed = flushWrites(s);
            if (flushed < 0) {
                return flushed;
            }
            if (flushed == 0) {
                return 0;
            }
        }
    }
    return taken;
}

std::int64_t bufferedTell(ZipStream* stream) { return logicalPosition(self(stream)); }

std::int32_t bufferedSeek(ZipStream* stream, std::int64_t offset, std::int32_t origin) {
    BufferedStream* s = self(stream);
    // The offset is made absolute from the logical position, so both kinds of seek share the
    // buffer checks below.
    if (origin == zipSeekCurrent) {
        offset += logicalPosition(s);
        origin = zipSeekSet;
    }
    if (origin == zipSeekSet) {
        if (offset < 0) {
            return ZipError::seekFailed;
        }
        const std::int64_t readStart = s->basePosition - s->readLength;
        // With basePosition 1000 and readLength 300, any target from 700 to 1000 only moves
        // readPosition; 850 gives readPosition 150.
        if (s->readLength > 0 && offset >= readStart && offset <= s->basePosition) {
            s->readPosition = static_cast<std::int32_t>(offset - readStart);
            return ZipError::ok;
        }
        // A target from basePosition up to the end of the gathered bytes only moves the write
        // cursor. The next flush writes the whole buffer and then seeks the base back to that
        // cursor.
        if (s->writeLength > 0 && offset >= s->basePosition && offset <= s->basePosition + s->writeLength) {
            s->writePosition = static_cast<std::int32_t>(offset - s->basePosition);
            return ZipError::ok;
        }
    } else if (origin != zipSeekEnd) {
        return ZipError::seekFailed;
    }
    // The end of the file is the base's to know: the write buffer may lie anywhere.
    if (s->writeLength > 0) {
        if (const std::int32_t result = flushWrites(s); result < 0) {
            return result;
        }
    }
    // Both buffers are emptied so that nothing held refers to the base's old position.
    emptyBuffers(s);
    return seekBase(s, offset, origin);
}

std::int32_t bufferedClose(ZipStream* stream) {
    BufferedStream* s = self(stream);
    // The base is closed even when flushing fails, and the flush's failure then takes precedence
    // over the close's result.
    const std::int32_t flushed = s->writeLength > 0 ? flushWrites(s) : 0;
    emptyBuffers(s);
    const std::int32_t closed = ZipStream::close(s->base);
    return flushed < 0 ? flushed : closed;
}

std::int32_t bufferedError(ZipStream* stream) { return ZipStream::error(stream->base); }

// The property slots are null, so getProperty and setProperty answer a code through dispatch.
const ZipStreamOps bufferedOps = {
    bufferedOpen,  bufferedIsOpen, bufferedRead,    bufferedWrite, bufferedTell, bufferedSeek, bufferedClose,
    bufferedError, bufferedCreate, bufferedDestroy, nullptr,       nullptr,      {},
};

ZipStream* bufferedCreate() { return zipCreateStreamRecord<BufferedStream>(&bufferedOps); }
void bufferedDestroy(ZipStream** handle) { zipDestroyStreamRecord<BufferedStream>(handle); }

BufferedStream* asBuffered(ZipStream* stream) {
    // Buffered streams are recognised by their table's address, so flush and reset reject streams
    // of any other kind with badArgument.
    return stream != nullptr && stream->ops == &bufferedOps ? self(stream) : nullptr;
}

} // namespace

const ZipStreamOps* ZipBufferedStream::operations() { return &bufferedOps; }
ZipStream* ZipBufferedStream::create() { return bufferedCreate(); }

std::int32_t ZipBufferedStream::flush(ZipStream* stream) {
    BufferedStream* s = asBuffered(stream);
    return s == nullptr ? ZipError::badArgument : flushWrites(s);
}

std::int32_t ZipBufferedStream::reset(ZipStream* stream) {
    BufferedStream* s = asBuffered(stream);
    if (s == nullptr) {
        return ZipError::badArgument;
    }
    // basePosition is left unchanged, and bytes gathered but not yet written are dropped.
    emptyBuffers(s);
    return ZipError::ok;
}

} // namespace zip

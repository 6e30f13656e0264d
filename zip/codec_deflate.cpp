#include "zip/codec.h"

#include <zlib.h>

#include <algorithm>

namespace zip {
namespace {

struct DeflateStream : ZipStream {
    z_stream library;
    std::int32_t mode;
    std::int32_t keptError;
    bool isOpen;
    std::int64_t bytesIn;
    std::int64_t bytesOut;
    std::int64_t bytesInLimit;
    std::int16_t level;
    std::int16_t windowBits;
    std::int32_t waiting; // coded bytes in the buffer, not yet written to the base
    unsigned char buffer[ZipDeflateStream::bufferSize];
};

DeflateStream* self(ZipStream* stream) { return static_cast<DeflateStream*>(stream); }
bool writing(const DeflateStream* s) { return (s->mode & ZipOpenMode::write) != 0; }

ZipStream* deflateCreate();

std::int32_t deflateOpen(ZipStream* stream, const char*, std::int32_t mode) {
    DeflateStream* s = self(stream);
    s->bytesIn = 0;
    s->bytesOut = 0;
    s->waiting = 0;
    s->keptError = 0;
    s->library = z_stream{};
    int result = Z_OK;
    if ((mode & ZipOpenMode::write) != 0) {
        result = deflateInit2(&s->library, s->level, Z_DEFLATED, s->windowBits, 8, Z_DEFAULT_STRATEGY);
        s->library.next_out = s->buffer;
        s->library.avail_out = sizeof(s->buffer);
    } else {
        result = inflateInit2(&s->library, s->windowBits);
    }
    if (result != Z_OK) {
        return ZipError::openFailed;
    }
    s->mode = mode;
    s->isOpen = true;
    return ZipError::ok;
}

std::int32_t deflateIsOpen(ZipStream* stream) { return self(stream)->isOpen ? ZipError::ok : ZipError::openFailed; }

std::int32_t deflateRead(ZipStream* stream, void* buffer, std::int32_t size) {
    DeflateStream* s = self(stream);
    z_stream& z = s->library;
    z.next_out = static_cast<Bytef*>(buffer);
    z.avail_out = static_cast<uInt>(std::max(size, 0));
    std::int32_t total = 0;
    while (z.avail_out > 0 && s->keptError == 0) {
        if (z.avail_in == 0) {
            std::int64_t chunk = sizeof(s->buffer);
            if (s->bytesInLimit > 0) {
                chunk = std::min(chunk, std::max<std::int64_t>(0, s->bytesInLimit - s->bytesIn));
            }
            const std::int32_t got = ZipStream::read(stream->base, s->buffer, static_cast<std::int32_t>(chunk));
            if (got < 0) {
                return got;
            }
            z.next_in = s->buffer;
            z.avail_in = static_cast<uInt>(got);
        }
        const uInt inBefore = z.avail_in;
        const uInt outBefore = z.avail_out;
        const int result = inflate(&z, Z_SYNC_FLUSH);
        s->bytesIn += inBefore - z.avail_in;
        s->bytesOut += outBefore - z.avail_out;
        total += static_cast<std::int32_t>(outBefore - z.avail_out);
        if (result == Z_STREAM_END) {
            break;
        }
        if (result >= 0 && z.msg != nullptr) {
            s->keptError = ZipError::dataError;
            return ZipError::dataError;
        }
        if (result != Z_OK) {
            s->keptError = result;
            break;
        }
    }
    return s->keptError != 0 ? s->keptError : total;
}

// Writes the waiting coded bytes to the base.
std::int32_t flushWaiting(DeflateStream* s) {
    std::int32_t written = 0;
    while (written < s->waiting) {
        const std::int32_t step = ZipStream::write(s->base, s->buffer + written, s->waiting - written);
        if (step <= 0) {
            return ZipError::writeFailed;
        }
        written += step;
    }
    s->waiting = 0;
    s->library.next_out = s->buffer;
    s->library.avail_out = sizeof(s->buffer);
    return ZipError::ok;
}

// Runs the compressor over the pending input; finishing runs until the stream end.
std::int32_t compress(DeflateStream* s, int flush) {
    z_stream& z = s->library;
    for (;;) {
        if (z.avail_out == 0) {
            if (const std::int32_t result = flushWaiting(s); result != ZipError::ok) {
                return result;
            }
        }
        const uInt outBefore = z.avail_out;
        const int result = deflate(&z, flush);
        const uInt produced = outBefore - z.avail_out;
        s->waiting += static_cast<std::int32_t>(produced);
        s->bytesOut += produced;
        if (result == Z_STREAM_END) {
            return ZipError::ok;
        }
        if (result != Z_OK && !(result == Z_BUF_ERROR && produced == 0 && z.avail_in == 0 && flush == Z_NO_FLUSH)) {
            s->keptError = result;
            return result;
        }
        if (flush == Z_NO_FLUSH ? z.avail_in == 0 : false) {
            return ZipError::ok;
        }
    }
}

std::int32_t deflateWrite(ZipStream* stream, const void* bytes, std::int32_t size) {
    DeflateStream* s = self(stream);
    if (size < 0 || bytes == nullptr) {
        return ZipError::badArgument;
    }
    s->library.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    s->library.avail_in = static_cast<uInt>(size);
    if (const std::int32_t result = compress(s, Z_NO_FLUSH); result != ZipError::ok) {
        return result;
    }
    s->bytesIn += size;
    return size;
}

std::int64_t deflateTell(ZipStream*) { return ZipError::tellFailed; }
std::int32_t deflateSeek(ZipStream*, std::int64_t, std::int32_t) { return ZipError::seekFailed; }

std::int32_t deflateClose(ZipStream* stream) {
    DeflateStream* s = self(stream);
    if (writing(s)) {
        s->library.next_in = nullptr;
        s->library.avail_in = 0;
        if (s->keptError == 0 && compress(s, Z_FINISH) == ZipError::ok) {
            if (flushWaiting(s) != ZipError::ok) {
                s->keptError = ZipError::writeFailed;
            }
        } else if (s->keptError == 0) {
            s->keptError = ZipError::writeFailed;
        }
        deflateEnd(&s->library);
    } else {
        inflateEnd(&s->library);
    }
    s->isOpen = false;
    return s->keptError != 0 ? ZipError::closeFailed : ZipError::ok;
}

std::int32_t deflateError(ZipStream* stream) { return self(stream)->keptError; }

std::int32_t deflateGetProperty(ZipStream* stream, std::int32_t property, std::int64_t* value) {
    DeflateStream* s = self(stream);
    if (value == nullptr) {
        return ZipError::badArgument;
    }
    switch (property) {
    case ZipStreamProperty::bytesIn: *value = s->bytesIn; return ZipError::ok;
    case ZipStreamProperty::bytesInLimit: *value = s->bytesInLimit; return ZipError::ok;
    case ZipStreamProperty::bytesOut: *value = s->bytesOut; return ZipError::ok;
    case ZipStreamProperty::headerSize: *value = 0; return ZipError::ok;
    case ZipStreamProperty::windowBits: *value = s->windowBits; return ZipError::ok;
    default: return ZipError::notFound;
    }
}

std::int32_t deflateSetProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    DeflateStream* s = self(stream);
    switch (property) {
    case ZipStreamProperty::bytesInLimit: s->bytesInLimit = value; return ZipError::ok;
    case ZipStreamProperty::compressionLevel:
        s->level = value == -1 ? std::int16_t{-1} : static_cast<std::int16_t>(value);
        return ZipError::ok;
    case ZipStreamProperty::windowBits: s->windowBits = static_cast<std::int16_t>(value); return ZipError::ok;
    default: return ZipError::notFound;
    }
}

void deflateDestroy(ZipStream** handle) {
    // A stream destroyed while open still releases the library's state.
    if (handle != nullptr && *handle != nullptr && self(*handle)->isOpen) {
        DeflateStream* s = self(*handle);
        writing(s) ? deflateEnd(&s->library) : inflateEnd(&s->library);
    }
    zipDestroyStreamRecord<DeflateStream>(handle);
}

const ZipStreamOps deflateOps = {
    deflateOpen, deflateIsOpen, deflateRead, deflateWrite, deflateTell, deflateSeek, deflateClose, deflateError,
    deflateCreate, deflateDestroy, deflateGetProperty, deflateSetProperty, {},
};

ZipStream* deflateCreate() {
    ZipStream* stream = zipCreateStreamRecord<DeflateStream>(&deflateOps);
    if (stream != nullptr) {
        self(stream)->level = -1;
        self(stream)->windowBits = -15;
    }
    return stream;
}

} // namespace

const ZipStreamOps* ZipDeflateStream::operations() { return &deflateOps; }
ZipStream* ZipDeflateStream::create() { return deflateCreate(); }

} // namespace zip

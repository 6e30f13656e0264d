// Method 93 through libzstd's streaming interface. An entry may hold several frames:
// the end of one frame does not end a read; the data ends where the base ends at a
// frame boundary.

#include "zip/codec.h"
#include "zip/codec_stream_core.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace zip {

namespace {

constexpr std::int32_t defaultLevel = 3;

struct ZstdStream : CodecStreamCore {
    ZSTD_CCtx* encoder;
    ZSTD_DCtx* decoder;
    bool atFrameBoundary; // decoding: no frame is half-read
};

ZstdStream& self(ZipStream* stream) { return *static_cast<ZstdStream*>(stream); }
ZstdStream& self(CodecStreamCore& core) { return static_cast<ZstdStream&>(core); }

CodecStepResult keepFailure(ZstdStream& stream, std::size_t code, CodecStepResult result) {
    stream.keptError = static_cast<std::int32_t>(ZSTD_getErrorCode(code));
    if (stream.keptError == 0) {
        stream.keptError = ZipError::dataError;
    }
    result.status = CodecStepResult::failed;
    return result;
}

CodecStepResult decodeStep(CodecStreamCore& core, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize) {
    ZstdStream& stream = self(core);
    ZSTD_inBuffer in{input, inputSize, 0};
    ZSTD_outBuffer out{output, outputSize, 0};
    const std::size_t code = ZSTD_decompressStream(stream.decoder, &out, &in);
    CodecStepResult result;
    result.consumed = in.pos;
    result.produced = out.pos;
    if (ZSTD_isError(code)) {
        return keepFailure(stream, code, result);
    }
    // 0: a frame has ended and all of it has been given out.
    stream.atFrameBoundary = code == 0 || (stream.atFrameBoundary && in.pos == 0 && out.pos == 0);
    result.cleanEndHere = stream.atFrameBoundary;
    return result;
}

CodecStepResult encodeStep(CodecStreamCore& core, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize, bool finishing) {
    ZstdStream& stream = self(core);
    ZSTD_inBuffer in{input, inputSize, 0};
    ZSTD_outBuffer out{output, outputSize, 0};
    const std::size_t remaining =
        ZSTD_compressStream2(stream.encoder, &out, &in, finishing ? ZSTD_e_end : ZSTD_e_continue);
    CodecStepResult result;
    result.consumed = in.pos;
    result.produced = out.pos;
    if (ZSTD_isError(remaining)) {
        return keepFailure(stream, remaining, result);
    }
    if (finishing && remaining == 0) {
        result.status = CodecStepResult::streamEnd;
    }
    return result;
}

void freeContexts(ZstdStream& stream) {
    ZSTD_freeCCtx(stream.encoder);
    ZSTD_freeDCtx(stream.decoder);
    stream.encoder = nullptr;
    stream.decoder = nullptr;
}

std::int32_t openStream(ZipStream* stream, const char*, std::int32_t mode) {
    ZstdStream& zs = self(stream);
    codecResetForOpen(zs, mode);
    freeContexts(zs);
    zs.atFrameBoundary = true;
    if ((mode & ZipOpenMode::write) != 0) {
        zs.encoder = ZSTD_createCCtx();
        if (zs.encoder == nullptr ||
            ZSTD_isError(ZSTD_CCtx_setParameter(zs.encoder, ZSTD_c_compressionLevel, zs.level))) {
            freeContexts(zs);
            return ZipError::openFailed;
        }
    } else {
        zs.decoder = ZSTD_createDCtx();
        if (zs.decoder == nullptr) {
            return ZipError::openFailed;
        }
    }
    zs.isOpen = true;
    return 0;
}

std::int32_t isOpen(ZipStream* stream) { return self(stream).isOpen ? 0 : ZipError::openFailed; }

std::int32_t readStream(ZipStream* stream, void* buffer, std::int32_t size) {
    return codecDecode(self(stream), buffer, size, decodeStep);
}

std::int32_t writeStream(ZipStream* stream, const void* buffer, std::int32_t size) {
    return codecWrite(self(stream), buffer, size, encodeStep, codecFlushWaiting);
}

std::int64_t tellStream(ZipStream*) { return ZipError::tellFailed; }
std::int32_t seekStream(ZipStream*, std::int64_t, std::int32_t) { return ZipError::seekFailed; }

std::int32_t closeStream(ZipStream* stream) {
    ZstdStream& zs = self(stream);
    std::int32_t finished = 0;
    if ((zs.mode & ZipOpenMode::write) != 0) {
        finished = codecFinishWriting(zs, encodeStep, codecFlushWaiting);
    }
    freeContexts(zs);
    zs.isOpen = false;
    return codecCloseResult(zs, finished);
}

std::int32_t errorOf(ZipStream* stream) { return self(stream).keptError; }

std::int32_t getProperty(ZipStream* stream, std::int32_t property, std::int64_t* value) {
    if (property == ZipStreamProperty::headerSize && value != nullptr) {
        *value = 0;
        return 0;
    }
    return codecGetCommonProperty(self(stream), property, value, true);
}

std::int32_t setProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    ZstdStream& zs = self(stream);
    if (property == ZipStreamProperty::compressionLevel) {
        zs.level = value == -1 ? defaultLevel : static_cast<std::int16_t>(value);
        return 0;
    }
    if (property == ZipStreamProperty::workerThreads) {
        if (zs.encoder == nullptr || value < 0 || value > INT32_MAX ||
            ZSTD_isError(ZSTD_CCtx_setParameter(zs.encoder, ZSTD_c_nbWorkers, static_cast<int>(value)))) {
            return ZipError::badArgument;
        }
        return 0;
    }
    return codecSetCommonProperty(zs, property, value, true);
}

ZipStream* createStream() {
    ZipStream* stream = zipCreateStreamRecord<ZstdStream>(ZipZstdStream::operations());
    if (stream != nullptr) {
        self(stream).level = defaultLevel;
    }
    return stream;
}

void destroyStream(ZipStream** handle) {
    if (handle != nullptr && *handle != nullptr) {
        freeContexts(self(*handle));
    }
    zipDestroyStreamRecord<ZstdStream>(handle);
}

const ZipStreamOps zstdOperations = {
    openStream, isOpen,     readStream,   writeStream, tellStream,  seekStream, closeStream,
    errorOf,    createStream, destroyStream, getProperty, setProperty, {},
};

} // namespace

const ZipStreamOps* ZipZstdStream::operations() { return &zstdOperations; }

ZipStream* ZipZstdStream::create() { return createStream(); }

} // namespace zip

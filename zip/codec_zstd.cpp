// Method 93 through libzstd's streaming interface. An entry may hold several frames:
// the end of one frame does not end a read; the data ends where the base ends at a
// frame boundary.

#include "zip/codec.h"
#include "zip/codec_stream_core.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace zip {

namespace {

// Used for new streams and when compressionLevel is set to -1.
constexpr std::int32_t defaultLevel = 3;

// Only one of the two contexts is made per open: the encoder for writing, the decoder otherwise.
struct ZstdStream : CodecStreamCore {
    ZSTD_CCtx* encoder;
    ZSTD_DCtx* decoder;
    bool atFrameBoundary; // decoding: no frame is half-read
};

ZstdStream& self(ZipStream* stream) { return *static_cast<ZstdStream*>(stream); }
ZstdStream& self(CodecStreamCore& core) { return static_cast<ZstdStream&>(core); }

// ZSTD_getErrorCode can answer 0, so dataError stands in for it and keptError stays nonzero
// whenever a step fails.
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
    // With ZSTD_e_end the return value counts bytes still to flush, so codecEncode keeps looping
    // and flushing until it reaches 0.
    if (finishing && remaining == 0) {
        result.status = CodecStepResult::streamEnd;
    }
    return result;
}

// libzstd's free routines accept null, so this is safe to call on a stream with either or both
// contexts missing.
void freeContexts(ZstdStream& stream) {
    ZSTD_freeCCtx(stream.encoder);
    ZSTD_freeDCtx(stream.decoder);
    stream.encoder = nullptr;
    stream.decoder = nullptr;
}

std::int32_t openStream(ZipStream* stream, const char*, std::int32_t mode) {
    ZstdStream& zs = self(stream);
    codecResetForOpen(zs, mode);
    // Drops contexts left from an earlier open before making new ones.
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

void endLibrary(CodecStreamCore& core) { freeContexts(self(core)); }

std::int32_t setProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    ZstdStream& zs = self(stream);
    if (property == ZipStreamProperty::compressionLevel) {
        // After open, a new level does not reach the existing encoder.
        zs.level = value == -1 ? defaultLevel : static_cast<std::int16_t>(value);
        return 0;
    }
    if (property == ZipStreamProperty::workerThreads) {
        // Works only after a write open, since it needs the encoder. The range check comes before
        // the cast to int.
        if (zs.encoder == nullptr || value < 0 || value > INT32_MAX ||
            ZSTD_isError(ZSTD_CCtx_setParameter(zs.encoder, ZSTD_c_nbWorkers, static_cast<int>(value)))) {
            return ZipError::badArgument;
        }
        return 0;
    }
    return codecSetCommonProperty(zs, property, value);
}

// The stream answers headerSize 0 and honours bytesOutLimit.
const CodecKind zstdKind = {decodeStep, encodeStep, codecFlushWaiting, endLibrary, 0, true};

ZipStream* createStream() { return codecCreate<ZstdStream>(ZipZstdStream::operations(), &zstdKind, defaultLevel); }

const ZipStreamOps zstdOperations = {
    openStream,       codecIsOpenSlot,        codecReadSlot, codecWriteSlot, codecTellSlot,
    codecSeekSlot,    codecCloseSlot,         codecErrorSlot, createStream,  codecDestroy<ZstdStream>,
    codecGetPropertySlot, setProperty, {},
};

} // namespace

const ZipStreamOps* ZipZstdStream::operations() { return &zstdOperations; }

ZipStream* ZipZstdStream::create() { return createStream(); }

} // namespace zip

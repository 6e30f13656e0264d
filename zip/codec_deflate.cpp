// Method 8: raw deflate through zlib (window bits -15, no zlib header).

#include "zip/codec.h"
#include "zip/codec_stream_core.h"

#include <zlib.h>

#include <climits>

namespace zip {

namespace {

// The header's published buffer size must stay equal to the shared buffer that the core pumps
// through.
static_assert(ZipDeflateStream::bufferSize == codecBufferSize);

struct DeflateStream : CodecStreamCore {
    // windowBits is read at open. createStream sets it to -15, so inflate and deflate use raw
    // streams with no zlib header or checksum.
    z_stream library{};
    std::int16_t windowBits = 0;
};

DeflateStream& self(ZipStream* stream) { return *static_cast<DeflateStream*>(stream); }
DeflateStream& self(CodecStreamCore& core) { return static_cast<DeflateStream&>(core); }

// zlib counts in uInt; a larger range is offered up to UINT_MAX per call, and the byte counts tell
// the pump how much was actually used.
uInt cappedSize(std::size_t size) { return size > UINT_MAX ? UINT_MAX : static_cast<uInt>(size); }

// One inflate (sync flush) or deflate call over the given ranges.
CodecStepResult runLibrary(DeflateStream& stream, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize, int flush, bool decoding) {
    z_stream& library = stream.library;
    library.next_in = const_cast<Bytef*>(input);
    library.avail_in = cappedSize(inputSize);
    library.next_out = output;
    library.avail_out = cappedSize(outputSize);
    const uInt inBefore = library.avail_in;
    const uInt outBefore = library.avail_out;
    const int code = decoding ? inflate(&library, flush) : deflate(&library, flush);

    CodecStepResult result;
    result.consumed = inBefore - library.avail_in;
    result.produced = outBefore - library.avail_out;
    // For example, inflate with output full but input left may answer Z_BUF_ERROR and just waits
    // for more room. The same answer with inputSize 0 fails the step, and Z_BUF_ERROR is kept as
    // the error.
    if (code == Z_STREAM_END) {
        result.status = CodecStepResult::streamEnd;
    } else if (code == Z_BUF_ERROR && !(decoding && inputSize == 0)) {
        // No progress was possible this time; the pump loop decides what that means.
    } else if (code < 0 || (decoding && library.msg != nullptr)) {
        // Z_BUF_ERROR with no input left is inflate reporting data cut short; a
        // non-negative answer that comes with a message is damaged data as well.
        stream.keptError = code < 0 ? code : ZipError::dataError;
        result.status = CodecStepResult::failed;
    }
    return result;
}

CodecStepResult decodeStep(CodecStreamCore& core, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize) {
    // Z_SYNC_FLUSH makes inflate hand out all the output it can on each call, instead of holding
    // it back.
    return runLibrary(self(core), input, inputSize, output, outputSize, Z_SYNC_FLUSH, true);
}

CodecStepResult encodeStep(CodecStreamCore& core, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize, bool finishing) {
    // Z_FINISH makes deflate emit the final block; Z_NO_FLUSH lets it buffer for better
    // compression.
    return runLibrary(self(core), input, inputSize, output, outputSize, finishing ? Z_FINISH : Z_NO_FLUSH, false);
}

std::int32_t openStream(ZipStream* stream, const char*, std::int32_t mode) {
    DeflateStream& ds = self(stream);
    codecResetForOpen(ds, mode);
    // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    ds.library = z_stream{};
    // Level -1 is zlib's default level; memLevel 8 and the default strategy are fixed. A level or
    // window that zlib rejects ends as openFailed.
    const int code = (mode & ZipOpenMode::write) != 0
                         ? deflateInit2(&ds.library, ds.level, Z_DEFLATED, ds.windowBits, 8, Z_DEFAULT_STRATEGY)
                         : inflateInit2(&ds.library, ds.windowBits);
    if (code != Z_OK) {
        return ZipError::openFailed;
    }
    ds.isOpen = true;
    return 0;
}

void endLibrary(CodecStreamCore& core) {
    DeflateStream& ds = self(core);
    if ((ds.mode & ZipOpenMode::write) != 0) {
        deflateEnd(&ds.library);
    } else {
        inflateEnd(&ds.library);
    }
}

std::int32_t getProperty(ZipStream* stream, std::int32_t property, std::int64_t* value) {
    // The shared getter has no window bits. A null value falls through to it, so the answer comes
    // from the shared getter.
    if (property == ZipStreamProperty::windowBits && value != nullptr) {
        *value = self(stream).windowBits;
        return 0;
    }
    return codecGetPropertySlot(stream, property, value);
}

std::int32_t setProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    DeflateStream& ds = self(stream);
    switch (property) {
    case ZipStreamProperty::compressionLevel:
        // -1 is kept as zlib's default; other values are truncated to int16 and only checked by
        // deflateInit2 at open.
        ds.level = value == -1 ? -1 : static_cast<std::int16_t>(value);
        return 0;
    case ZipStreamProperty::windowBits:
        // Takes effect on the next open. A non-negative value makes zlib expect or write a zlib
        // header instead of raw data.
        ds.windowBits = static_cast<std::int16_t>(value);
        return 0;
    default:
        return codecSetCommonProperty(ds, property, value);
    }
}

const CodecKind deflateKind = {decodeStep, encodeStep, codecFlushWaiting, endLibrary, 0, false};

ZipStream* createStream() {
    // The stream starts at -1, which is zlib's default level.
    ZipStream* stream = codecCreate<DeflateStream>(ZipDeflateStream::operations(), &deflateKind, -1);
    if (stream != nullptr) {
        // The window is set only when creation succeeded; a null stream is returned unchanged.
        self(stream).windowBits = -15;
    }
    return stream;
}

const ZipStreamOps deflateOperations = {
    openStream,    codecIsOpenSlot, codecReadSlot,  codecWriteSlot, codecTellSlot,
    codecSeekSlot, codecCloseSlot,  codecErrorSlot, createStream,   codecDestroy<DeflateStream>,
    getProperty,   setProperty,     {},
};

} // namespace

const ZipStreamOps* ZipDeflateStream::operations() { return &deflateOperations; }

ZipStream* ZipDeflateStream::create() { return createStream(); }

} // namespace zip

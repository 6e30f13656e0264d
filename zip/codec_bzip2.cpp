// Method 12: bzip2 through libbz2. The block size in 100,000-byte units is the level.

#include "zip/codec.h"
#include "zip/codec_stream_core.h"

#include <bzlib.h>

#include <climits>

namespace zip {

namespace {

constexpr std::int32_t defaultLevel = 6;

struct Bzip2Stream : CodecStreamCore {
    bz_stream library{};
};

Bzip2Stream& self(ZipStream* stream) { return *static_cast<Bzip2Stream*>(stream); }
Bzip2Stream& self(CodecStreamCore& core) { return static_cast<Bzip2Stream&>(core); }

// libbz2 counts bytes in unsigned int, so a larger range is offered only up to UINT_MAX per call.
// With a 32-bit unsigned int, a 5 GiB buffer offers 4,294,967,295 bytes; consumed and produced
// tell the caller how far the call got.
unsigned int cappedSize(std::size_t size) { return size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(size); }

// Makes one libbz2 call over the given ranges, taking consumed and produced from the drop in
// avail_in and avail_out. BZ_STREAM_END marks the end. A negative code is kept as the stream's
// error and fails the step. Other codes leave the status as constructed, so the caller keeps
// pumping.
CodecStepResult runLibrary(Bzip2Stream& stream, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize, int action, bool decoding) {
    bz_stream& library = stream.library;
    library.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input));
    library.avail_in = cappedSize(inputSize);
    library.next_out = reinterpret_cast<char*>(output);
    library.avail_out = cappedSize(outputSize);
    const unsigned int inBefore = library.avail_in;
    const unsigned int outBefore = library.avail_out;
    // Only compression takes an action; decompression ignores it.
    const int code = decoding ? BZ2_bzDecompress(&library) : BZ2_bzCompress(&library, action);

    CodecStepResult result;
    result.consumed = inBefore - library.avail_in;
    result.produced = outBefore - library.avail_out;
    if (code == BZ_STREAM_END) {
        result.status = CodecStepResult::streamEnd;
    } else if (code < 0) {
        stream.keptError = code;
        result.status = CodecStepResult::failed;
    }
    return result;
}

CodecStepResult decodeStep(CodecStreamCore& core, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize) {
    return runLibrary(self(core), input, inputSize, output, outputSize, 0, true);
}

CodecStepResult encodeStep(CodecStreamCore& core, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize, bool finishing) {
    // BZ_FINISH makes libbz2 close the last block and write the stream end; until the caller is
    // finishing, BZ_RUN lets it gather input into blocks.
    return runLibrary(self(core), input, inputSize, output, outputSize, finishing ? BZ_FINISH : BZ_RUN, false);
}

std::int32_t openStream(ZipStream* stream, const char*, std::int32_t mode) {
    Bzip2Stream& bz = self(stream);
    codecResetForOpen(bz, mode);
    // Zeroing leaves bzalloc, bzfree and opaque null, so libbz2 uses its own allocator. The level
    // is read at this point, so it must be set before open.
    bz.library = bz_stream{};
    const int code = (mode & ZipOpenMode::write) != 0 ? BZ2_bzCompressInit(&bz.library, bz.level, 0, 0)
                                                      : BZ2_bzDecompressInit(&bz.library, 0, 0);
    // libbz2 refuses a block size outside 1 to 9 here, so a bad level surfaces as openFailed.
    if (code != BZ_OK) {
        return ZipError::openFailed;
    }
    bz.isOpen = true;
    return 0;
}

void endLibrary(CodecStreamCore& core) {
    Bzip2Stream& bz = self(core);
    // The end call must match the init call that openStream chose from the same mode.
    if ((bz.mode & ZipOpenMode::write) != 0) {
        BZ2_bzCompressEnd(&bz.library);
    } else {
        BZ2_bzDecompressEnd(&bz.library);
    }
}

std::int32_t setProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    if (property == ZipStreamProperty::compressionLevel) {
        // -1 restores the default. Other values are stored unchecked until open.
        self(stream).level = value == -1 ? defaultLevel : static_cast<std::int32_t>(value);
        return 0;
    }
    return codecSetCommonProperty(self(stream), property, value);
}

const CodecKind bzip2Kind = {decodeStep, encodeStep, codecFlushWaiting, endLibrary, 0, false};

ZipStream* createStream() { return codecCreate<Bzip2Stream>(ZipBzip2Stream::operations(), &bzip2Kind, defaultLevel); }

const ZipStreamOps bzip2Operations = {
    openStream,       codecIsOpenSlot,        codecReadSlot, codecWriteSlot, codecTellSlot,
    codecSeekSlot,    codecCloseSlot,         codecErrorSlot, createStream,  codecDestroy<Bzip2Stream>,
    codecGetPropertySlot, setProperty, {},
};

} // namespace

const ZipStreamOps* ZipBzip2Stream::operations() { return &bzip2Operations; }

ZipStream* ZipBzip2Stream::create() { return createStream(); }

// Swallows the code, so a libbz2 internal error never ends the process from here.
void bzip2InternalErrorHook(int) {}

} // namespace zip

// libbz2 built without its standard I/O calls this on an internal error; such a build
// must not end the process under us.
extern "C" void bz_internal_error(int errorCode) { zip::bzip2InternalErrorHook(errorCode); }

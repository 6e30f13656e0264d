// Methods 14 and 95 through liblzma.
//
// Method 14 data starts with a 4-byte ZIP header (version 5.8, then the size of the
// properties, 5), followed by the 5 LZMA property bytes and the coded data. liblzma's
// LZMA-alone coder wants a 13-byte header instead: the 5 property bytes and an 8-byte
// uncompressed size. Writing drops those 8 size bytes on their way to the base;
// reading puts them back, as the entry's known size when the caller has set
// bytesOutLimit (so decoding stops at the entry's end even without an end marker),
// else as "size unknown" (all bits set).
//
// Method 95 is a complete xz stream with a CRC-64 check.

#include "zip/codec.h"
#include "zip/codec_stream_core.h"

#include <lzma.h>

#include <algorithm>

namespace zip {

namespace {

constexpr std::int32_t defaultLevel = 6;
constexpr std::int32_t zipHeaderSize = 4;
constexpr std::uint8_t zipHeaderBytes[zipHeaderSize] = {5, 8, 5, 0};
constexpr std::int32_t propertyBytes = 5;
constexpr std::int32_t aloneSizeBytes = 8;
constexpr std::int32_t aloneHeaderSize = propertyBytes + aloneSizeBytes;
constexpr std::uint16_t methodLzma = 14;
constexpr std::uint16_t methodXz = 95;
// What a decoder may take in memory. The header of an entry claims the dictionary, up to
// 4 GiB; every preset of the encoders here, and of the tools that write such entries,
// stays far below this, so only a damaged or hostile header meets the limit.
constexpr std::uint64_t decoderMemoryLimit = std::uint64_t{1} << 30;
// The smallest dictionary handed to the method 14 decoder (its own minimum).
constexpr std::uint64_t smallestDictionary = 4096;

struct LzmaStream : CodecStreamCore {
    lzma_stream library;
    std::uint16_t method;
    // Method 14 header state: property bytes taken in (reading); the alone header
    // rewritten on its way out (writing).
    std::int32_t propertiesRead;
    bool headerRewritten;
};

LzmaStream& self(ZipStream* stream) { return *static_cast<LzmaStream*>(stream); }
LzmaStream& self(CodecStreamCore& core) { return static_cast<LzmaStream&>(core); }

CodecStepResult runLibrary(LzmaStream& stream, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize, lzma_action action) {
    lzma_stream& library = stream.library;
    library.next_in = input;
    library.avail_in = inputSize;
    library.next_out = output;
    library.avail_out = outputSize;
    const lzma_ret code = lzma_code(&library, action);

    CodecStepResult result;
    result.consumed = inputSize - library.avail_in;
    result.produced = outputSize - library.avail_out;
    if (code == LZMA_STREAM_END) {
        result.status = CodecStepResult::streamEnd;
    } else if (code != LZMA_OK) {
        stream.keptError = static_cast<std::int32_t>(code);
        result.status = CodecStepResult::failed;
    }
    return result;
}

CodecStepResult decodeStep(CodecStreamCore& core, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize) {
    return runLibrary(self(core), input, inputSize, output, outputSize, LZMA_RUN);
}

CodecStepResult encodeStep(CodecStreamCore& core, const std::uint8_t* input, std::size_t inputSize,
                           std::uint8_t* output, std::size_t outputSize, bool finishing) {
    return runLibrary(self(core), input, inputSize, output, outputSize, finishing ? LZMA_FINISH : LZMA_RUN);
}

// Method 14: the alone header's 8 size bytes never reach the base.
std::int32_t flushWithoutSize(CodecStreamCore& core) {
    LzmaStream& stream = self(core);
    if (stream.method != methodLzma || stream.headerRewritten) {
        return codecFlushWaiting(core);
    }
    if (core.waiting < aloneHeaderSize) {
        return 0; // the header is not complete yet
    }
    if (ZipStream::write(core.base, core.buffer, propertyBytes) != propertyBytes) {
        return ZipError::writeFailed;
    }
    const std::int32_t rest = core.waiting - aloneHeaderSize;
    if (rest > 0 && ZipStream::write(core.base, core.buffer + aloneHeaderSize, rest) != rest) {
        return ZipError::writeFailed;
    }
    core.bytesOut -= aloneSizeBytes;
    core.waiting = 0;
    stream.headerRewritten = true;
    return 0;
}

std::int32_t openForWriting(LzmaStream& stream) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, static_cast<std::uint32_t>(stream.level))) {
        return ZipError::openFailed;
    }
    if (stream.method == methodXz) {
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        return lzma_stream_encoder(&stream.library, filters, LZMA_CHECK_CRC64) == LZMA_OK ? 0
                                                                                      : ZipError::openFailed;
    }
    if (ZipStream::write(stream.base, zipHeaderBytes, zipHeaderSize) != zipHeaderSize) {
        return ZipError::writeFailed;
    }
    stream.bytesOut += zipHeaderSize;
    return lzma_alone_encoder(&stream.library, &options) == LZMA_OK ? 0 : ZipError::openFailed;
}

std::int32_t openForReading(LzmaStream& stream) {
    if (stream.method == methodXz) {
        return lzma_stream_decoder(&stream.library, decoderMemoryLimit, 0) == LZMA_OK ? 0 : ZipError::openFailed;
    }
    std::uint8_t header[zipHeaderSize];
    const std::int32_t got = ZipStream::read(stream.base, header, zipHeaderSize);
    if (got < 0) {
        return got;
    }
    if (got != zipHeaderSize) {
        return ZipError::readFailed;
    }
    stream.bytesIn += zipHeaderSize;
    return lzma_alone_decoder(&stream.library, decoderMemoryLimit) == LZMA_OK ? 0 : ZipError::openFailed;
}

std::int32_t openStream(ZipStream* stream, const char*, std::int32_t mode) {
    LzmaStream& lz = self(stream);
    codecResetForOpen(lz, mode);
    lz.library = LZMA_STREAM_INIT;
    lz.propertiesRead = 0;
    lz.headerRewritten = false;
    const std::int32_t opened = (mode & ZipOpenMode::write) != 0 ? openForWriting(lz) : openForReading(lz);
    if (opened != 0) {
        lzma_end(&lz.library);
        return opened;
    }
    lz.isOpen = true;
    return 0;
}

// Method 14: takes the 5 property bytes from the base, then hands the decoder the
// alone header they belong in. Answers 0 or a code.
std::int32_t readAloneHeader(LzmaStream& stream) {
    while (stream.propertiesRead < propertyBytes) {
        std::int64_t want = propertyBytes - stream.propertiesRead;
        if (stream.bytesInLimit > 0) {
            want = std::min(want, stream.bytesInLimit - stream.bytesIn - stream.propertiesRead);
        }
        const std::int32_t got =
            want > 0 ? ZipStream::read(stream.base, stream.buffer + stream.propertiesRead, static_cast<std::int32_t>(want))
                     : 0;
        if (got < 0) {
            return got;
        }
        if (got == 0) {
            stream.keptError = ZipError::dataError; // the entry ends inside its header
            return ZipError::dataError;
        }
        stream.propertiesRead += got;
    }
    const std::uint64_t size = stream.bytesOutLimit >= 0 ? static_cast<std::uint64_t>(stream.bytesOutLimit) : UINT64_MAX;
    if (stream.bytesOutLimit >= 0) {
        // No back-reference reaches further than the entry's own bytes, so a dictionary
        // the size of the entry decodes it alike; a claim of gigabytes over a small entry
        // then costs nothing.
        std::uint32_t dictionary = 0;
        for (std::int32_t i = 0; i < 4; ++i) {
            dictionary |= static_cast<std::uint32_t>(stream.buffer[1 + i]) << (8 * i);
        }
        const std::uint64_t enough = std::max(smallestDictionary, size);
        if (dictionary > enough) {
            for (std::int32_t i = 0; i < 4; ++i) {
                stream.buffer[1 + i] = static_cast<std::uint8_t>(enough >> (8 * i));
            }
        }
    }
    for (std::int32_t i = 0; i < aloneSizeBytes; ++i) {
        stream.buffer[propertyBytes + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    stream.inputPosition = 0;
    stream.inputLeft = aloneHeaderSize;
    stream.bytesIn -= aloneSizeBytes; // consumed with the header, but never in the entry
    return 0;
}

std::int32_t readStream(ZipStream* stream, void* buffer, std::int32_t size) {
    LzmaStream& lz = self(stream);
    if (lz.method == methodLzma && lz.propertiesRead < propertyBytes && lz.keptError == 0) {
        const std::int32_t header = readAloneHeader(lz);
        if (header < 0) {
            return header;
        }
    }
    return codecDecode(lz, buffer, size, decodeStep);
}

void endLibrary(CodecStreamCore& core) { lzma_end(&self(core).library); }

std::int32_t setProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    LzmaStream& lz = self(stream);
    if (property == ZipStreamProperty::compressionLevel) {
        lz.level = value == -1 ? defaultLevel : static_cast<std::int32_t>(value);
        return 0;
    }
    if (property == ZipStreamProperty::compressionMethod) {
        if (value != methodLzma && value != methodXz) {
            return ZipError::badArgument;
        }
        lz.method = static_cast<std::uint16_t>(value);
        return 0;
    }
    return codecSetCommonProperty(lz, property, value);
}

const CodecKind lzmaKind = {decodeStep, encodeStep, flushWithoutSize, endLibrary, zipHeaderSize, true};

ZipStream* createStream() {
    ZipStream* stream = codecCreate<LzmaStream>(ZipLzmaStream::operations(), &lzmaKind, defaultLevel);
    if (stream != nullptr) {
        self(stream).method = methodLzma;
        self(stream).library = LZMA_STREAM_INIT;
    }
    return stream;
}

const ZipStreamOps lzmaOperations = {
    openStream,       codecIsOpenSlot,        readStream,    codecWriteSlot, codecTellSlot,
    codecSeekSlot,    codecCloseSlot,         codecErrorSlot, createStream,  codecDestroy<LzmaStream>,
    codecGetPropertySlot, setProperty, {},
};

} // namespace

const ZipStreamOps* ZipLzmaStream::operations() { return &lzmaOperations; }

ZipStream* ZipLzmaStream::create() { return createStream(); }

} // namespace zip

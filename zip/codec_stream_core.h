#pragma once

// The part every library-backed codec stream shares: counters, limits, the kept error,
// the 32,767-byte buffer (input from the base while decoding, coded output while
// encoding) and the two pump loops around one library step. Each codec file supplies
// only its step, its set-up and its table; the loops decide when the base is read or
// written and when a read or a write ends.

#include "zip/stream.h"

#include <cstddef>
#include <cstdint>

namespace zip {

inline constexpr std::int32_t codecBufferSize = 32767;

// What one library step did with the bytes it was offered.
struct CodecStepResult {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    enum Status { more, streamEnd, failed } status = more;
    // Decoding only: the data ends cleanly here if no more input comes (a zstd frame
    // boundary). Other codecs leave it false: their data ends only with streamEnd.
    bool cleanEndHere = false;
};

struct CodecStreamCore;

// One decoding step: input and output ranges in, what happened out.
using CodecDecodeStep = CodecStepResult (*)(CodecStreamCore& core, const std::uint8_t* input,
                                            std::size_t inputSize, std::uint8_t* output,
                                            std::size_t outputSize);
// One encoding step; finishing asks the library to end its data.
using CodecEncodeStep = CodecStepResult (*)(CodecStreamCore& core, const std::uint8_t* input,
                                            std::size_t inputSize, std::uint8_t* output,
                                            std::size_t outputSize, bool finishing);
// Writes the waiting coded bytes to the base (the LZMA stream rewrites its header here).
using CodecFlush = std::int32_t (*)(CodecStreamCore& core);

// What a codec supplies to the shared slots below.
struct CodecKind {
    CodecDecodeStep decode;
    CodecEncodeStep encode;
    CodecFlush flush;
    void (*endLibrary)(CodecStreamCore& core); // at close, and at destroy without a close
    std::int64_t headerSize;                   // answered for headerSize; -1 = not answered
    bool hasOutputLimit;                       // honours bytesOutLimit
};

struct CodecStreamCore : ZipStream {
    const CodecKind* kind = nullptr;
    std::int32_t mode = 0;
    std::int32_t keptError = 0;  // the library's last error code, 0 = none
    bool isOpen = false;
    bool reachedEnd = false;     // decoding: the library reported the end of its data
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t bytesInLimit = 0;   // 0 = none
    std::int64_t bytesOutLimit = -1; // -1 = none (codecs that honour it)
    std::int32_t level = 0;
    std::int32_t waiting = 0;        // encoding: coded bytes in buffer
    std::int32_t inputPosition = 0;  // decoding: next unread byte in buffer
    std::int32_t inputLeft = 0;      // decoding: bytes of buffer not yet consumed
    std::uint8_t buffer[codecBufferSize] = {};
};

// Counters, limits and the stream state back to their opening values.
void codecResetForOpen(CodecStreamCore& core, std::int32_t mode);

// Whether decoding ended before the limits the entry declares: fewer coded bytes
// taken than it stores, or fewer plain bytes given out than it holds. Damage that
// makes a decoder see its end early would otherwise read as a short, clean entry
// whose CRC is never compared.
bool codecEndedShort(const CodecStreamCore& core);

// Decodes into output until it holds size bytes, the data ends, or an error is kept.
// Reads the base in chunks of at most the buffer, never past bytesInLimit, and never
// gives out more than bytesOutLimit bytes in total. Answers the count or a code.
std::int32_t codecDecode(CodecStreamCore& core, void* output, std::int32_t size,
                         CodecDecodeStep step);

// Encodes input (finishing: and ends the data), handing full buffers to flush.
// Answers 0 or a code; a library error is kept and answers dataError.
std::int32_t codecEncode(CodecStreamCore& core, const void* input, std::int32_t size,
                         bool finishing, CodecEncodeStep step, CodecFlush flush);

// Writes all waiting bytes to the base; writeFailed when it takes fewer.
std::int32_t codecFlushWaiting(CodecStreamCore& core);

// Creates a zero-filled record of a codec kind; null when memory is exhausted.
template <class Kind>
ZipStream* codecCreate(const ZipStreamOps* table, const CodecKind* kind, std::int32_t level) {
    ZipStream* stream = zipCreateStreamRecord<Kind>(table);
    if (stream != nullptr) {
        static_cast<Kind*>(stream)->kind = kind;
        static_cast<Kind*>(stream)->level = level;
    }
    return stream;
}

// Frees a codec record, ending its library state first when it was never closed.
template <class Kind>
void codecDestroy(ZipStream** handle) {
    if (handle != nullptr && *handle != nullptr) {
        auto* core = static_cast<Kind*>(*handle);
        if (core->isOpen) {
            core->kind->endLibrary(*core);
        }
    }
    zipDestroyStreamRecord<Kind>(handle);
}

// Slots every codec stream fills alike.
std::int32_t codecIsOpenSlot(ZipStream* stream);
std::int32_t codecReadSlot(ZipStream* stream, void* buffer, std::int32_t size);
std::int32_t codecWriteSlot(ZipStream* stream, const void* buffer, std::int32_t size);
std::int64_t codecTellSlot(ZipStream* stream);
std::int32_t codecSeekSlot(ZipStream* stream, std::int64_t offset, std::int32_t origin);
// Writing: finishes the data and flushes it. Then ends the library state. Answers the
// first failure (a short write as writeFailed, a kept library error as closeFailed).
std::int32_t codecCloseSlot(ZipStream* stream);
std::int32_t codecErrorSlot(ZipStream* stream);
// bytesIn, bytesInLimit, bytesOut, bytesOutLimit and headerSize as the kind has them;
// others notFound.
std::int32_t codecGetPropertySlot(ZipStream* stream, std::int32_t property, std::int64_t* value);

// The set-property slot's common part: bytesInLimit and, where honoured, bytesOutLimit
// (values below -1 refused); others notFound, for the codec to answer first.
std::int32_t codecSetCommonProperty(CodecStreamCore& core, std::int32_t property, std::int64_t value);

} // namespace zip

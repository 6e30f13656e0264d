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

struct CodecStreamCore : ZipStream {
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

// The write slot's common part: encode, then count what was accepted.
std::int32_t codecWrite(CodecStreamCore& core, const void* input, std::int32_t size,
                        CodecEncodeStep step, CodecFlush flush);

// The end of a written stream: finish the data and flush it. Answers the first
// failure (a kept library error as closeFailed, a short write as writeFailed) or 0.
std::int32_t codecFinishWriting(CodecStreamCore& core, CodecEncodeStep step, CodecFlush flush);

// The result of close for a stream that has ended its library state.
std::int32_t codecCloseResult(const CodecStreamCore& core, std::int32_t finishResult);

// Properties every codec answers alike: bytesIn, bytesInLimit, bytesOut, and, where
// the codec honours it, bytesOutLimit. Others give notFound so a codec can go on.
std::int32_t codecGetCommonProperty(const CodecStreamCore& core, std::int32_t property,
                                    std::int64_t* value, bool hasOutLimit);
// bytesInLimit and, where honoured, bytesOutLimit (values below -1 are refused).
std::int32_t codecSetCommonProperty(CodecStreamCore& core, std::int32_t property,
                                    std::int64_t value, bool hasOutLimit);

} // namespace zip

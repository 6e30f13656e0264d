/*
 * Holds the shared pump loops and stream slots for library-backed codec streams. Reads go from
 * codecReadSlot to codecDecode, which refills the buffer from the base and gives slices to the
 * kind's decode step. Writes go from codecWriteSlot to codecEncode, which lets the kind's encode
 * step fill the buffer and calls the kind's flush each time it is full. Close runs finishWriting
 * for written streams and then ends the library state. Every routine shares the core's counters,
 * limits, keptError and buffer positions, and codecResetForOpen must run at open before any read
 * or write.
 */
#include "zip/codec_stream_core.h"

#include <algorithm>
#include <cstring>

namespace zip {

// Limits and level are left alone, so values set before open survive it; only counters, positions
// and the end and error state go back to zero.
void codecResetForOpen(CodecStreamCore& core, std::int32_t mode) {
    core.mode = mode;
    core.keptError = 0;
    core.isOpen = false;
    core.reachedEnd = false;
    core.bytesIn = 0;
    core.bytesOut = 0;
    core.waiting = 0;
    core.inputPosition = 0;
    core.inputLeft = 0;
}

namespace {

// Fills the empty input buffer from the base. Answers the count (0 when the base is at
// its end or bytesInLimit is reached) or the base's code.
std::int32_t refillInput(CodecStreamCore& core) {
    // Example: bytesInLimit 100000 and bytesIn 90000 give a chunk of min(32767, 10000) = 10000; at
    // bytesIn 100000 the chunk is 0 and the call answers 0, as if the base had ended.
    std::int64_t chunk = codecBufferSize;
    if (core.bytesInLimit > 0) {
        chunk = std::min(chunk, core.bytesInLimit - core.bytesIn);
    }
    if (chunk <= 0) {
        return 0;
    }
    const std::int32_t got = ZipStream::read(core.base, core.buffer, static_cast<std::int32_t>(chunk));
    // Positions move only on a real read, so on 0 or a code inputLeft stays 0.
    if (got > 0) {
        core.inputPosition = 0;
        core.inputLeft = got;
    }
    return got;
}

} // namespace

// A limit of 0 (input) or -1 (output) means none, so that side is skipped; for example
// bytesOutLimit 500 with bytesOut 480 counts as short.
bool codecEndedShort(const CodecStreamCore& core) {
    return (core.bytesInLimit > 0 && core.bytesIn < core.bytesInLimit) ||
           (core.bytesOutLimit >= 0 && core.bytesOut < core.bytesOutLimit);
}

std::int32_t codecDecode(CodecStreamCore& core, void* output, std::int32_t size,
                         CodecDecodeStep step) {
    // After the end, or for an empty request, every read answers 0, or dataError once an error is
    // kept.
    if (core.reachedEnd || size <= 0) {
        return core.keptError != 0 ? ZipError::dataError : 0;
    }
    auto* out = static_cast<std::uint8_t*>(output);
    std::int32_t total = 0;
    while (core.keptError == 0 && total < size) {
        std::size_t room = static_cast<std::size_t>(size - total);
        // Once the declared size is out, the library still has to take its trailer
        // (end marker, check, index) so that every coded byte is counted; it gets one
        // byte of scratch room, and a byte landing there means the data runs past
        // the declared size.
        std::uint8_t scratch = 0;
        std::uint8_t* target = out + total;
        const bool draining = core.bytesOutLimit >= 0 && core.bytesOut >= core.bytesOutLimit;
        if (draining) {
            target = &scratch;
            room = 1;
        } else if (core.bytesOutLimit >= 0) {
            // Example: bytesOutLimit 1000, bytesOut 900 and a request of 4096 give room 100, so
            // output never passes the limit.
            room = std::min<std::size_t>(room, static_cast<std::size_t>(core.bytesOutLimit - core.bytesOut));
        }

        bool baseAtEnd = false;
        // The base is read only when the buffer is fully used up. A negative code from the base is
        // passed straight back and is not kept.
        if (core.inputLeft == 0) {
            const std::int32_t got = refillInput(core);
            if (got < 0) {
                return got;
            }
            // Also true when bytesInLimit has been reached, since refillInput then answers 0.
            baseAtEnd = got == 0;
        }

        const CodecStepResult result =
            step(core, core.buffer + core.inputPosition, static_cast<std::size_t>(core.inputLeft), target, room);
        // Counters advance even on a failed step, so bytesIn counts every byte the library took.
        core.inputPosition += static_cast<std::int32_t>(result.consumed);
        core.inputLeft -= static_cast<std::int32_t>(result.consumed);
        core.bytesIn += static_cast<std::int64_t>(result.consumed);

        if (result.status == CodecStepResult::failed) {
            break; // the step kept the library's code
        }
        // The byte in scratch is thrown away and never counted.
        if (draining && result.produced > 0) {
            core.keptError = ZipError::dataError;
            break;
        }
        core.bytesOut += static_cast<std::int64_t>(result.produced);
        total += static_cast<std::int32_t>(result.produced);
        if (result.status == CodecStepResult::streamEnd) {
            core.reachedEnd = true;
            // An end marker that comes before the declared sizes are met is kept as damage.
            if (codecEndedShort(core)) {
                core.keptError = ZipError::dataError;
            }
            break;
        }
        if (result.consumed == 0 && result.produced == 0) {
            // No progress: with the base at its end the data either ended cleanly
            // (a frame boundary) or was cut short; a stuck library with input and
            // room left has met data it cannot take. Either way, never spin.
            if (baseAtEnd && result.cleanEndHere) {
                if (codecEndedShort(core)) {
                    core.keptError = ZipError::dataError;
                }
                break;
            }
            core.keptError = ZipError::dataError;
            break;
        }
    }
    // When an error is kept, bytes already placed in output are not reported; the caller gets only
    // dataError.
    return core.keptError != 0 ? ZipError::dataError : total;
}

// Writes from the start of the buffer. waiting is cleared only after a full write, so a short
// write leaves every byte waiting.
std::int32_t codecFlushWaiting(CodecStreamCore& core) {
    if (core.waiting == 0) {
        return 0;
    }
    const std::int32_t written = ZipStream::write(core.base, core.buffer, core.waiting);
    if (written != core.waiting) {
        return ZipError::writeFailed;
    }
    core.waiting = 0;
    return 0;
}

std::int32_t codecEncode(CodecStreamCore& core, const void* input, std::int32_t size,
                         bool finishing, CodecEncodeStep step, CodecFlush flush) {
    const auto* in = static_cast<const std::uint8_t*>(input);
    // A negative size counts as no input.
    std::size_t left = size > 0 ? static_cast<std::size_t>(size) : 0;
    for (;;) {
        // The flush runs only when the buffer is exactly full; otherwise the step gets the room
        // that is left.
        if (core.waiting == codecBufferSize) {
            const std::int32_t flushed = flush(core);
            if (flushed < 0) {
                return flushed;
            }
        }
        const CodecStepResult result = step(core, in, left, core.buffer + core.waiting,
                                            static_cast<std::size_t>(codecBufferSize - core.waiting), finishing);
        in += result.consumed;
        left -= result.consumed;
        core.waiting += static_cast<std::int32_t>(result.produced);
        core.bytesOut += static_cast<std::int64_t>(result.produced);
        // The step has already kept the library's code; the caller sees dataError.
        if (result.status == CodecStepResult::failed) {
            return ZipError::dataError;
        }
        if (result.status == CodecStepResult::streamEnd) {
            return 0;
        }
        // Without finishing, the call returns once all input is taken; coded bytes stay waiting
        // until the buffer fills or the stream closes. When finishing, it loops until the step
        // reports streamEnd.
        if (left == 0 && !finishing) {
            return 0;
        }
    }
}

namespace {

// Valid because every codec record derives from CodecStreamCore.
CodecStreamCore& coreOf(ZipStream* stream) { return *static_cast<CodecStreamCore*>(stream); }

// Finishes a written stream and flushes what the library gave. Answers the first
// failure or 0.
std::int32_t finishWriting(CodecStreamCore& core) {
    const CodecKind& kind = *core.kind;
    std::int32_t result = 0;
    // With an error already kept, no finishing is tried, but waiting bytes are still flushed
    // below.
    if (core.keptError == 0) {
        result = codecEncode(core, nullptr, 0, true, kind.encode, kind.flush);
    }
    // Only a short write returns at once. A dataError from the step has kept an error and becomes
    // closeFailed after the flush.
    if (result == ZipError::writeFailed) {
        return result;
    }
    // Whatever the library managed to produce still goes out, so that a failure is
    // reported for what it is rather than as a missing tail.
    const std::int32_t flushed = kind.flush(core);
    if (core.keptError != 0) {
        return ZipError::closeFailed;
    }
    return flushed;
}

} // namespace

std::int32_t codecIsOpenSlot(ZipStream* stream) { return coreOf(stream).isOpen ? 0 : ZipError::openFailed; }

std::int32_t codecReadSlot(ZipStream* stream, void* buffer, std::int32_t size) {
    CodecStreamCore& core = coreOf(stream);
    return codecDecode(core, buffer, size, core.kind->decode);
}

std::int32_t codecWriteSlot(ZipStream* stream, const void* buffer, std::int32_t size) {
    CodecStreamCore& core = coreOf(stream);
    const std::int32_t result = codecEncode(core, buffer, size, false, core.kind->encode, core.kind->flush);
    if (result < 0) {
        return result;
    }
    // When writing, bytesIn counts plain bytes taken and bytesOut counts coded bytes made, the
    // reverse of decoding.
    core.bytesIn += size;
    return size;
}

// Codec streams cannot tell or seek; these answer failure every time.
std::int64_t codecTellSlot(ZipStream*) { return ZipError::tellFailed; }

std::int32_t codecSeekSlot(ZipStream*, std::int64_t, std::int32_t) { return ZipError::seekFailed; }

std::int32_t codecCloseSlot(ZipStream* stream) {
    CodecStreamCore& core = coreOf(stream);
    std::int32_t result = 0;
    if ((core.mode & ZipOpenMode::write) != 0) {
        result = finishWriting(core);
    } else if (core.keptError != 0) {
        result = ZipError::closeFailed;
    }
    // Runs whatever the result; isOpen then goes false so codecDestroy does not end the library a
    // second time.
    core.kind->endLibrary(core);
    core.isOpen = false;
    return result;
}

std::int32_t codecErrorSlot(ZipStream* stream) { return coreOf(stream).keptError; }

std::int32_t codecGetPropertySlot(ZipStream* stream, std::int32_t property, std::int64_t* value) {
    const CodecStreamCore& core = coreOf(stream);
    // A null destination is refused before the property is looked at.
    if (value == nullptr) {
        return ZipError::badArgument;
    }
    switch (property) {
    case ZipStreamProperty::bytesIn:
        *value = core.bytesIn;
        return 0;
    case ZipStreamProperty::bytesInLimit:
        *value = core.bytesInLimit;
        return 0;
    case ZipStreamProperty::bytesOut:
        *value = core.bytesOut;
        return 0;
    case ZipStreamProperty::bytesOutLimit:
        if (!core.kind->hasOutputLimit) {
            return ZipError::notFound;
        }
        *value = core.bytesOutLimit;
        return 0;
    case ZipStreamProperty::headerSize:
        // A kind with headerSize -1 has none; zstd's 0 is answered as 0.
        if (core.kind->headerSize < 0) {
            return ZipError::notFound;
        }
        *value = core.kind->headerSize;
        return 0;
    default:
        return ZipError::notFound;
    }
}

std::int32_t codecSetCommonProperty(CodecStreamCore& core, std::int32_t property, std::int64_t value) {
    switch (property) {
    case ZipStreamProperty::bytesInLimit:
        // Any value is taken; 0 or less turns the input limit off in refillInput and
        // codecEndedShort.
        core.bytesInLimit = value;
        return 0;
    case ZipStreamProperty::bytesOutLimit:
        if (!core.kind->hasOutputLimit) {
            return ZipError::notFound;
        }
        // -1 turns the output limit off, and anything lower is refused.
        if (value < -1) {
            return ZipError::badArgument;
        }
        core.bytesOutLimit = value;
        return 0;
    default:
        return ZipError::notFound;
    }
}

} // namespace zip

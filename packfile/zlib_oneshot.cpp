/*
 * Inflates and deflates whole zlib streams held in memory. inflateZlibExactly runs inflate into a
 * buffer that grows up to one byte past the expected length, passing input and output in pieces
 * that fit zlib's uInt counts. An Inflater owns the z_stream, so every return ends it.
 * entryDataFromStored either passes stored bytes through or inflates them, and deflateZlib wraps
 * compress2.
 */
#include "packfile/zlib_oneshot.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace packfile {

namespace {

// zlib counts in uInt; larger buffers go in pieces.
constexpr std::size_t largestPiece = std::numeric_limits<uInt>::max();
constexpr std::size_t firstOutputSize = 64 * 1024;

class Inflater {
public:
    Inflater() { ok = inflateInit(&stream) == Z_OK; }
    ~Inflater() {
        if (ok) {
            inflateEnd(&stream);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream stream{};
    bool ok = false;
};

} // namespace

std::optional<std::vector<std::byte>> inflateZlibExactly(std::span<const std::byte> stored,
                                                         std::uint64_t expectedLength) {
    // Rejected here because limit below adds one, which would wrap to 0 for the largest size_t.
    if (expectedLength >= std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    Inflater inflater;
    if (!inflater.ok) {
        return std::nullopt;
    }
    z_stream& stream = inflater.stream;

    // One byte of room past the expected length tells a stream that runs
    // longer from one that ends exactly there.
    const std::size_t limit = static_cast<std::size_t>(expectedLength) + 1;
    // Starts at four times the input, at least 64 KiB, never above limit; e.g. 1000 stored bytes
    // expecting 100000 give min(100001, 65536) = 65536.
    std::vector<std::byte> out(std::min(limit, std::max(firstOutputSize, stored.size() * 4)));
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        if (produced == out.size()) {
            // A full buffer already at limit holds expectedLength + 1 bytes, so the stream yields
            // too much.
            if (out.size() == limit) {
                return std::nullopt;  // more bytes than expected
            }
            out.resize(std::min(limit, out.size() * 2));
        }
        const std::size_t inPiece = std::min(stored.size() - consumed, largestPiece);
        const std::size_t outPiece = std::min(out.size() - produced, largestPiece);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(stored.data() + consumed));
        stream.avail_in = static_cast<uInt>(inPiece);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(outPiece);
        const int result = inflate(&stream, Z_NO_FLUSH);
        // Advances by what inflate really took and gave, so input it left unread is passed in
        // again on the next round.
        consumed += inPiece - stream.avail_in;
        produced += outPiece - stream.avail_out;
        if (result == Z_STREAM_END) {
            break;
        }
        if (result != Z_OK) {
            // Damaged data, or Z_BUF_ERROR: no input left before the end.
            return std::nullopt;
        }
    }
    // Catches a stream that ended early; the too-long case returns inside the loop.
    if (produced != expectedLength) {
        return std::nullopt;
    }
    out.resize(produced);
    return out;
}

std::optional<std::vector<std::byte>> entryDataFromStored(const Entry& entry,
                                                          std::optional<std::vector<std::byte>> stored) {
    // A failed read passes through as nothing, and a zero compressedLength marks bytes that are
    // returned as they are.
    if (!stored || entry.compressedLength == 0) {
        return stored;
    }
    return inflateZlibExactly(*stored, entry.length);
}

std::optional<std::vector<std::byte>> deflateZlib(std::span<const std::byte> data, int level) {
    // compressBound is the worst-case output size; compress2 overwrites size with the bytes it
    // really wrote.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::byte> out(size);
    const int result = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                                 reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), level);
    if (result != Z_OK) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

} // namespace packfile

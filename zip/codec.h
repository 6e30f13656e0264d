#pragma once

// Codec streams and the table that maps a ZIP method to one. Adding a codec is one
// file holding its stream kind and one line in codec_table.cpp (plus its declaration
// below).

#include "zip/stream.h"

namespace zip {

struct ZipMethod {
    enum Number : std::uint16_t {
        stored = 0,
        deflate = 8,
        bzip2 = 12,
        lzma = 14,
        zstd = 93,
        xz = 95,
        ppmd = 98,
    };
};

// Which limits an entry's codec gets when the entry is read.
enum class ZipCodecReadLimits {
    none,
    input,                    // bytesInLimit = compressed size
    inputAndOutput,           // bytesInLimit = compressed size, bytesOutLimit = uncompressed size
    inputAndOutputAtEndMarker // as inputAndOutput when the entry's flag bit 1 (end marker) is set
};

struct ZipCodec {
    std::uint16_t method;
    ZipStream* (*create)();
    ZipCodecReadLimits readLimits;
    bool takesMethodProperty; // the stream serves several methods and is told which
};

// The codec of a method, or null when none is built in (stored data has none).
const ZipCodec* findCodec(std::uint16_t method);

// Raw deflate over zlib (window bits -15, no zlib header).
struct ZipDeflateStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();
    static constexpr std::int32_t bufferSize = 32767;
};

// Method 12. Level = block size in 100,000-byte units; 6 by default.
struct ZipBzip2Stream {
    static const ZipStreamOps* operations();
    static ZipStream* create();
};

// Methods 14 (LZMA with the 4-byte ZIP header) and 95 (xz), chosen by the
// compressionMethod property; 14 after create. Level 6 by default.
struct ZipLzmaStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();
};

// Method 93. Level 3 by default; the workerThreads property reaches the encoder.
struct ZipZstdStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();
};

// Method 98: PPMd with a 2-byte header of order, model memory and restore method.
// The level is the model order (2 to 16); 9 by default.
struct ZipPpmdStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();
};

// Called by a libbz2 built to report internal errors through a callback; does nothing.
void bzip2InternalErrorHook(int errorCode);

} // namespace zip

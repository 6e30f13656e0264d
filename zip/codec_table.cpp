/*
 * Maps a ZIP method number to the codec stream that handles it through a fixed table. Each row
 * gives the method, its create routine, which read limits apply and a flag. The lzma and xz rows
 * share one create routine.
 */
#include "zip/codec.h"

namespace zip {
namespace {

// One line per codec library, keyed by ZIP method.
const ZipCodec codecTable[] = {
    {ZipMethod::deflate, &ZipDeflateStream::create, ZipCodecReadLimits::input, false},
    {ZipMethod::bzip2, &ZipBzip2Stream::create, ZipCodecReadLimits::input, false},
    {ZipMethod::lzma, &ZipLzmaStream::create, ZipCodecReadLimits::inputAndOutput, true},
    {ZipMethod::zstd, &ZipZstdStream::create, ZipCodecReadLimits::inputAndOutput, false},
    {ZipMethod::xz, &ZipLzmaStream::create, ZipCodecReadLimits::inputAndOutput, true},
    {ZipMethod::ppmd, &ZipPpmdStream::create, ZipCodecReadLimits::input, false},
};

} // namespace

const ZipCodec* findCodec(std::uint16_t method) {
    // Linear search; the first matching row wins, and an unknown method answers null.
    for (const ZipCodec& codec : codecTable) {
        if (codec.method == method) {
            return &codec;
        }
    }
    return nullptr;
}

} // namespace zip

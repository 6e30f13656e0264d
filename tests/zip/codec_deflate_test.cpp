/*
 * Tests ZipDeflateStream as a stream layered on a base stream. Writing through it must produce raw
 * deflate that zlib's own inflate decodes. Reading through it must decode such data, stop at the
 * end block, respect an input limit and report damaged input. Each codec stream is created, given
 * its base with attachBase and its properties with setProperty, then opened, used and closed in
 * that order, and its byte counters are read back as properties.
 */
#include "zip/codec.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

using namespace zip;
using namespace zip_test;

namespace {

// Text-like bytes that compress.
Bytes compressibleBytes(std::size_t size) {
    Bytes out(size);
    const char words[] = "the quick brown fox jumps over the lazy dog ";
    for (std::size_t i = 0; i < size; ++i) {
        // (i * 7 + i / 50) mod 44 picks characters of the 44-character phrase without its
        // terminator. The walk repeats often enough to deflate below a quarter of the size.
        out[i] = static_cast<std::uint8_t>(words[(i * 7 + i / 50) % (sizeof(words) - 1)]);
    }
    return out;
}

Bytes deflateThroughStream(const Bytes& plain, std::int64_t level) {
    StreamHandle target(writingStream());
    StreamHandle codec(ZipDeflateStream::create());
    ZipStream::attachBase(codec.get(), target.get());
    ZipStream::setProperty(codec.get(), ZipStreamProperty::compressionLevel, level);
    EXPECT_EQ(ZipStream::open(codec.get(), nullptr, ZipOpenMode::write), 0);
    // Written in uneven pieces so that the buffer fills and flushes in between.
    std::size_t done = 0;
    // Piece sizes run 1, 4, 13, 40, 121 and so on, the last one cut to what remains.
    for (std::size_t piece = 1; done < plain.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, plain.size() - done);
        EXPECT_EQ(ZipStream::write(codec.get(), plain.data() + done, static_cast<std::int32_t>(n)),
                  static_cast<std::int32_t>(n));
        done += n;
    }
    EXPECT_EQ(ZipStream::close(codec.get()), 0);
    std::int64_t bytesIn = 0, bytesOut = 0;
    ZipStream::getProperty(codec.get(), ZipStreamProperty::bytesIn, &bytesIn);
    ZipStream::getProperty(codec.get(), ZipStreamProperty::bytesOut, &bytesOut);
    // bytesIn counts the plain bytes taken in, and bytesOut the coded bytes handed to the base.
    EXPECT_EQ(bytesIn, static_cast<std::int64_t>(plain.size()));
    const Bytes coded = contentsOf(target.get());
    EXPECT_EQ(bytesOut, static_cast<std::int64_t>(coded.size()));
    return coded;
}

// Independent raw inflate through zlib's one-shot interface.
Bytes inflateIndependently(const Bytes& coded, std::size_t plainSize) {
    // One byte more than expected, so output longer than plain shows up as a mismatch instead of
    // being cut off.
    Bytes out(plainSize + 1);
    z_stream z{};
    // A window size of -15 selects raw deflate with no zlib header or trailer.
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(coded.data());
    z.avail_in = static_cast<uInt>(coded.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

} // namespace

TEST(DeflateStream, WritesRawDeflateThatAnIndependentInflateReads) {
    const Bytes plain = compressibleBytes(300000);
    // -1 asks for zlib's default level.
    for (std::int64_t level : {1, 6, 9, -1}) {
        const Bytes coded = deflateThroughStream(plain, level);
        EXPECT_LT(coded.size(), plain.size() / 4) << level;
        EXPECT_EQ(inflateIndependently(coded, plain.size()), plain) << level;
    }
}

TEST(DeflateStream, ReadsAllInOneCallIntoALargeBufferThenGivesZero) {
    const Bytes plain = compressibleBytes(100000);
    Bytes coded = deflateThroughStream(plain, 6);
    coded.resize(coded.size() + 50, 0xAA); // what follows the entry is left alone
    StreamHandle source(readingStream(coded));
    StreamHandle codec(ZipDeflateStream::create());
    ZipStream::attachBase(codec.get(), source.get());
    ASSERT_EQ(ZipStream::open(codec.get(), nullptr, ZipOpenMode::read), 0);
    Bytes out(plain.size() + 1000);
    EXPECT_EQ(ZipStream::read(codec.get(), out.data(), static_cast<std::int32_t>(out.size())),
              static_cast<std::int32_t>(plain.size()));
    out.resize(plain.size());
    EXPECT_EQ(out, plain);
    EXPECT_EQ(ZipStream::read(codec.get(), out.data(), 10), 0);
    std::int64_t consumed = 0;
    ZipStream::getProperty(codec.get(), ZipStreamProperty::bytesIn, &consumed);
    // The decoder takes exactly the coded bytes and stops at the deflate end block.
    EXPECT_EQ(consumed, static_cast<std::int64_t>(coded.size() - 50));
    EXPECT_EQ(ZipStream::close(codec.get()), 0);
    EXPECT_EQ(ZipStream::tell(codec.get()), ZipError::streamFailure); // closed
}

TEST(DeflateStream, InputLimitBoundsWhatIsTakenFromTheBase) {
    const Bytes plain = patternBytes(5000, 4); // barely compressible
    const Bytes coded = deflateThroughStream(plain, 6);
    StreamHandle source(readingStream(coded));
    StreamHandle raw(ZipRawStream::create());
    ZipStream::attachBase(raw.get(), source.get());
    ZipStream::open(raw.get(), nullptr, ZipOpenMode::read);
    StreamHandle codec(ZipDeflateStream::create());
    ZipStream::attachBase(codec.get(), raw.get());
    // The raw stream in between counts what is taken from the source. The limit of 100 is far
    // below the coded size, so inflate runs out of input.
    ZipStream::setProperty(codec.get(), ZipStreamProperty::bytesInLimit, 100);
    ASSERT_EQ(ZipStream::open(codec.get(), nullptr, ZipOpenMode::read), 0);
    Bytes out(plain.size());
    // The data is cut short by the limit: a data error, and the library's own report of
    // the truncated stream is kept.
    const std::int32_t got = ZipStream::read(codec.get(), out.data(), static_cast<std::int32_t>(out.size()));
    EXPECT_EQ(got, ZipError::dataError);
    EXPECT_EQ(ZipStream::error(codec.get()), Z_BUF_ERROR);
    std::int64_t taken = 0;
    ZipStream::getProperty(raw.get(), ZipStreamProperty::bytesIn, &taken);
    // Exactly the limit was taken from the source, no more.
    EXPECT_EQ(taken, 100);
    EXPECT_EQ(ZipStream::close(codec.get()), ZipError::closeFailed);
}

TEST(DeflateStream, DamagedDataIsADataError) {
    const Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    StreamHandle source(readingStream(garbage));
    StreamHandle codec(ZipDeflateStream::create());
    ZipStream::attachBase(codec.get(), source.get());
    ASSERT_EQ(ZipStream::open(codec.get(), nullptr, ZipOpenMode::read), 0);
    std::uint8_t out[64];
    EXPECT_EQ(ZipStream::read(codec.get(), out, sizeof out), ZipError::dataError);
    // Here error() gives dataError itself, and closing after the failed read gives closeFailed.
    EXPECT_EQ(ZipStream::error(codec.get()), ZipError::dataError);
    EXPECT_EQ(ZipStream::close(codec.get()), ZipError::closeFailed);
}

TEST(DeflateStream, BadLevelFailsAtOpenAndTheTableKnowsDeflateOnlyByMethod) {
    StreamHandle codec(ZipDeflateStream::create());
    StreamHandle target(writingStream());
    ZipStream::attachBase(codec.get(), target.get());
    ZipStream::setProperty(codec.get(), ZipStreamProperty::compressionLevel, 42);
    // The level is checked when the stream opens, not when it is set; zlib's levels run from 0 to
    // 9.
    EXPECT_EQ(ZipStream::open(codec.get(), nullptr, ZipOpenMode::write), ZipError::openFailed);
    // The codec table has an entry for deflate, while stored and the method number 7 give null.
    ASSERT_NE(findCodec(ZipMethod::deflate), nullptr);
    EXPECT_EQ(findCodec(ZipMethod::stored), nullptr);
    EXPECT_EQ(findCodec(7), nullptr);
}

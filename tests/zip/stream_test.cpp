/*
 * Tests the static ZipStream dispatch functions against memory streams from the test support
 * helpers: answers for a null stream, seeking, little-endian value coding, chunked copying,
 * pattern search in both directions, and the raw stream's counting and input limit. Every stream
 * is held by a StreamHandle and released at scope end. The helpers in the anonymous namespace are
 * passed to copyBytes in place of its default read and write, and recordingRead records into the
 * shared readSizes, which a test must clear before use.
 */
#include "zip/stream.h"
#include "zip/stream_memory.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace zip;
using namespace zip_test;

TEST(StreamDispatch, MissingStreamOrSlotAnswersCodesWithoutTouchingIt) {
    char buffer[4] = {};
    std::int64_t value = 0;
    // open and isOpen answer streamFailure for a null stream, while the data calls below answer
    // badArgument.
    EXPECT_EQ(ZipStream::open(nullptr, nullptr, ZipOpenMode::read), ZipError::streamFailure);
    EXPECT_EQ(ZipStream::isOpen(nullptr), ZipError::streamFailure);
    EXPECT_EQ(ZipStream::read(nullptr, buffer, 4), ZipError::badArgument);
    EXPECT_EQ(ZipStream::write(nullptr, buffer, 4), ZipError::badArgument);
    EXPECT_EQ(ZipStream::write(nullptr, buffer, 0), 0); // size 0 is answered first
    EXPECT_EQ(ZipStream::tell(nullptr), ZipError::badArgument);
    EXPECT_EQ(ZipStream::seek(nullptr, 0, zipSeekSet), ZipError::badArgument);
    EXPECT_EQ(ZipStream::close(nullptr), ZipError::badArgument);
    EXPECT_EQ(ZipStream::error(nullptr), ZipError::badArgument);
    EXPECT_EQ(ZipStream::getProperty(nullptr, ZipStreamProperty::bytesIn, &value), ZipError::badArgument);
    EXPECT_EQ(ZipStream::setProperty(nullptr, ZipStreamProperty::bytesIn, 1), ZipError::badArgument);
    EXPECT_EQ(ZipStream::create(nullptr), nullptr);
    EXPECT_EQ(ZipStream::destroy(nullptr), 0);
    EXPECT_EQ(ZipStream::operations(nullptr), nullptr);

    // A memory stream has no property slots.
    StreamHandle memory(ZipMemoryStream::create());
    EXPECT_EQ(ZipStream::getProperty(memory.get(), ZipStreamProperty::bytesIn, &value), ZipError::badArgument);
    // Not yet given a buffer: not open.
    EXPECT_EQ(ZipStream::read(memory.get(), buffer, 4), ZipError::streamFailure);
    EXPECT_EQ(ZipStream::tell(memory.get()), ZipError::streamFailure);
}

TEST(StreamDispatch, SeekFromStartRefusesNegativeOffsetsOnly) {
    const Bytes bytes = bytesOf("0123456789");
    StreamHandle stream(readingStream(bytes));
    // Only zipSeekSet refuses a negative offset. From the end, -3 on 10 bytes lands at 7, and -2
    // from there lands at 5.
    EXPECT_EQ(ZipStream::seek(stream.get(), -1, zipSeekSet), ZipError::seekFailed);
    ASSERT_EQ(ZipStream::seek(stream.get(), -3, zipSeekEnd), 0);
    EXPECT_EQ(ZipStream::tell(stream.get()), 7);
    ASSERT_EQ(ZipStream::seek(stream.get(), -2, zipSeekCurrent), 0);
    EXPECT_EQ(ZipStream::tell(stream.get()), 5);
}

TEST(StreamValues, WritesLittleEndianAndSaturatesValuesTooWideForTheirBytes) {
    StreamHandle stream(writingStream());
    // 0x100000000 needs five bytes, so writeValue with 4 saturates it to FF FF FF FF. The uint32
    // cast truncates the same number to 0 before the call, giving four zero bytes. -2 as int64
    // comes out as FE and then seven FF, lowest byte first.
    ASSERT_EQ(ZipStream::writeValue(stream.get(), 0x100000000ull, 4), 0);
    ASSERT_EQ(ZipStream::writeUInt32(stream.get(), static_cast<std::uint32_t>(0x100000000ull)), 0);
    ASSERT_EQ(ZipStream::writeUInt16(stream.get(), 0x1234), 0);
    ASSERT_EQ(ZipStream::writeInt64(stream.get(), -2), 0);
    const Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x34, 0x12,
                            0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(contentsOf(stream.get()), expected);
}

TEST(StreamValues, ReadsBackWhatWasWrittenAndReportsShortReadsAsEndOfStream) {
    // Bytes 0..3 read as 0x12345678 and bytes 4..11 as 0x8000000000000001, which leaves only 0xAB
    // for the 16-bit read.
    const Bytes bytes = {0x78, 0x56, 0x34, 0x12, 0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xAB};
    StreamHandle stream(readingStream(bytes));
    std::uint32_t value32 = 0;
    std::int64_t value64 = 0;
    std::uint16_t value16 = 7;
    ASSERT_EQ(ZipStream::readUInt32(stream.get(), &value32), 0);
    EXPECT_EQ(value32, 0x12345678u);
    ASSERT_EQ(ZipStream::readInt64(stream.get(), &value64), 0);
    EXPECT_EQ(value64, static_cast<std::int64_t>(0x8000000000000001ull));
    // One byte left: a 2-byte read comes short.
    EXPECT_EQ(ZipStream::readUInt16(stream.get(), &value16), ZipError::endOfStream);
    // value16 started at 7, so this shows a short read sets the output to 0 rather than leaving
    // it.
    EXPECT_EQ(value16, 0);
}

namespace {

// Holds the size of each read recordingRead passes on, in call order. It is shared between tests,
// so each user clears it first.
std::vector<std::int32_t> readSizes;

std::int32_t recordingRead(ZipStream* stream, void* buffer, std::int32_t size) {
    readSizes.push_back(size);
    return ZipStream::read(stream, buffer, size);
}

std::int32_t shortWrite(ZipStream* stream, const void* buffer, std::int32_t size) {
    // Writes one byte fewer than asked whenever more than one is asked, so copyBytes sees a short
    // write.
    return ZipStream::write(stream, buffer, size > 1 ? size - 1 : size);
}

} // namespace

TEST(StreamCopy, CopiesInChunksOfAtMost16384Bytes) {
    const Bytes source = patternBytes(16385, 1);
    StreamHandle from(readingStream(source));
    StreamHandle to(writingStream());
    readSizes.clear();
    ASSERT_EQ(ZipStream::copyBytes(to.get(), from.get(), 16385, &ZipStream::write, &recordingRead), 0);
    // 16385 bytes split into one full chunk of 16384 and a remainder of 1.
    EXPECT_EQ(readSizes, (std::vector<std::int32_t>{16384, 1}));
    EXPECT_EQ(contentsOf(to.get()), source);
}

TEST(StreamCopy, StopsWithAnErrorAtAShortReadOrWrite) {
    const Bytes source = patternBytes(100, 2);
    {
        StreamHandle from(readingStream(source));
        StreamHandle to(writingStream());
        // The source holds only 100 of the 101 bytes asked for, so the read comes short and the
        // copy answers streamFailure.
        EXPECT_EQ(ZipStream::copyBytes(to.get(), from.get(), 101), ZipError::streamFailure);
        EXPECT_EQ(contentsOf(to.get()), source); // what came stays written
    }
    {
        StreamHandle from(readingStream(source));
        StreamHandle to(writingStream());
        EXPECT_EQ(ZipStream::copyBytes(to.get(), from.get(), 100, &shortWrite), ZipError::streamFailure);
    }
    {
        StreamHandle from(readingStream(source));
        StreamHandle to(writingStream());
        // copyRemaining copies until the source runs out, so reaching the end is not a failure
        // here.
        EXPECT_EQ(ZipStream::copyRemaining(to.get(), from.get()), 0);
        EXPECT_EQ(contentsOf(to.get()), source);
    }
}

TEST(StreamSearch, BackwardFindsTheNearestMatchAcrossBlockBorders) {
    // Two occurrences: one straddling the border 1,024 bytes before the end, one
    // nearer the start position; then a single straddling one.
    Bytes bytes(4000, 'x');
    const char pattern[] = "PK\x05\x06";
    // The match sits at 2974..2977 and crosses offset 2976, which is 1024 bytes before the end.
    std::memcpy(bytes.data() + 4000 - 1024 - 2, pattern, 4);
    std::memcpy(bytes.data() + 1000, pattern, 4);
    StreamHandle stream(readingStream(bytes));
    std::int64_t position = 0;
    ASSERT_EQ(ZipStream::seek(stream.get(), 0, zipSeekEnd), 0);
    ASSERT_EQ(ZipStream::findBackward(stream.get(), pattern, 4, 4000, &position), 0);
    EXPECT_EQ(position, 4000 - 1024 - 2);
    // A found match leaves the stream positioned at its start.
    EXPECT_EQ(ZipStream::tell(stream.get()), position);

    // Searching on from just inside that match finds the earlier one.
    ASSERT_EQ(ZipStream::seek(stream.get(), position + 3, zipSeekSet), 0);
    ASSERT_EQ(ZipStream::findBackward(stream.get(), pattern, 4, 4000, &position), 0);
    EXPECT_EQ(position, 1000);

    // Out of reach of the distance, or no distance at all.
    ASSERT_EQ(ZipStream::seek(stream.get(), 0, zipSeekEnd), 0);
    // Searching back 1024 bytes from 4000 reaches only to 2976, and the match starts at 2974. A
    // miss sets position to -1.
    EXPECT_EQ(ZipStream::findBackward(stream.get(), pattern, 4, 1024, &position), ZipError::notFound);
    EXPECT_EQ(position, -1);
    EXPECT_EQ(ZipStream::findBackward(stream.get(), pattern, 4, 0, &position), ZipError::notFound);
    std::vector<char> tooLong(1024, 'P');
    // A pattern of 1024 bytes is refused as badArgument before any search.
    EXPECT_EQ(ZipStream::findBackward(stream.get(), tooLong.data(), 1024, 10, &position), ZipError::badArgument);
}

TEST(StreamSearch, ForwardFindsTheFirstMatchAndAcceptsAnUnlimitedDistance) {
    Bytes bytes(5000, 'y');
    const char pattern[] = "PK\x03\x04";
    std::memcpy(bytes.data() + 2046, pattern, 4); // straddles the second block border
    std::memcpy(bytes.data() + 4500, pattern, 4);
    StreamHandle stream(readingStream(bytes));
    std::int64_t position = 0;
    ASSERT_EQ(ZipStream::seek(stream.get(), 10, zipSeekSet), 0);
    ASSERT_EQ(ZipStream::findForward(stream.get(), pattern, 4, INT64_MAX, &position), 0);
    EXPECT_EQ(position, 2046);
    // Starting one byte past the first match's start skips it, so the next match at 4500 is found.
    ASSERT_EQ(ZipStream::seek(stream.get(), 2047, zipSeekSet), 0);
    ASSERT_EQ(ZipStream::findForward(stream.get(), pattern, 4, INT64_MAX, &position), 0);
    EXPECT_EQ(position, 4500);
    ASSERT_EQ(ZipStream::seek(stream.get(), 4501, zipSeekSet), 0);
    // The last match starts at 4500, before the start position, so nothing is left to find.
    EXPECT_EQ(ZipStream::findForward(stream.get(), pattern, 4, INT64_MAX, &position), ZipError::notFound);
}

TEST(RawStream, CountsBytesAndHonoursItsInputLimit) {
    const Bytes bytes = patternBytes(50, 3);
    StreamHandle base(readingStream(bytes));
    StreamHandle raw(ZipRawStream::create());
    ZipStream::attachBase(raw.get(), base.get());
    ASSERT_EQ(ZipStream::open(raw.get(), nullptr, ZipOpenMode::read), 0);
    // The limit is set after open and caps bytes taken from the base at 10, which gives reads of
    // 8, then 2, then 0.
    ASSERT_EQ(ZipStream::setProperty(raw.get(), ZipStreamProperty::bytesInLimit, 10), 0);
    std::uint8_t buffer[100];
    EXPECT_EQ(ZipStream::read(raw.get(), buffer, 8), 8);
    EXPECT_EQ(ZipStream::read(raw.get(), buffer, 100), 2);
    EXPECT_EQ(ZipStream::read(raw.get(), buffer, 100), 0);
    std::int64_t counted = 0;
    ASSERT_EQ(ZipStream::getProperty(raw.get(), ZipStreamProperty::bytesIn, &counted), 0);
    // bytesIn and bytesOut are both 10, since the raw stream passes bytes through unchanged. It
    // answers notFound for windowBits, a property it does not hold.
    EXPECT_EQ(counted, 10);
    ASSERT_EQ(ZipStream::getProperty(raw.get(), ZipStreamProperty::bytesOut, &counted), 0);
    EXPECT_EQ(counted, 10);
    EXPECT_EQ(ZipStream::getProperty(raw.get(), ZipStreamProperty::windowBits, &counted), ZipError::notFound);
    EXPECT_EQ(ZipStream::tell(raw.get()), 10);
    EXPECT_EQ(ZipStream::close(raw.get()), 0);
    EXPECT_EQ(ZipStream::isOpen(base.get()), 0); // the base stays open
}

/*
 * Tests of the memory stream's buffer rules: how an owned buffer grows on writes and seeks, how an
 * attached buffer stays fixed, and how growth past the 32-bit limit is refused. Two helpers read
 * the capacity and the used size through out-parameters. Each test builds its stream, writes or
 * seeks, then checks both counts.
 */
#include "zip/stream_memory.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

using namespace zip;
using namespace zip_test;

namespace {

std::int32_t capacityOf(ZipStream* stream) {
    // Starts at 0, so a query that writes nothing reports 0.
    std::int32_t capacity = 0;
    ZipMemoryStream::capacity(stream, &capacity);
    return capacity;
}

std::int32_t usedOf(ZipStream* stream) {
    std::int32_t used = 0;
    ZipMemoryStream::size(stream, &used);
    return used;
}

} // namespace

TEST(MemoryStream, OwnedBufferGrowsByTheWriteOrTheStepWhicheverIsLarger) {
    StreamHandle stream(writingStream());
    EXPECT_EQ(capacityOf(stream.get()), 4096);
    const Bytes data = patternBytes(5000, 1);
    EXPECT_EQ(ZipStream::write(stream.get(), data.data(), 5000), 5000);
    // The 5000-byte write exceeds the 4096 step, so the buffer grows by the write: 4096 + 5000 =
    // 9096.
    EXPECT_EQ(capacityOf(stream.get()), 4096 + 5000);
    EXPECT_EQ(usedOf(stream.get()), 5000);
    EXPECT_EQ(ZipStream::write(stream.get(), data.data(), 4097), 4097);
    // With 5000 used, 4097 more needs 9097, one past 9096; the growth is max(4097, 4096) = 4097.
    EXPECT_EQ(capacityOf(stream.get()), 9096 + 4097);
}

TEST(MemoryStream, SeekPastTheCapacityGrowsAnOwnedBufferExactlyButNotUsed) {
    StreamHandle stream(writingStream());
    ASSERT_EQ(ZipStream::seek(stream.get(), 10000, zipSeekSet), 0);
    // The seek sets capacity to exactly 10000 but leaves the used size at 0, so the read below
    // gets no bytes.
    EXPECT_EQ(capacityOf(stream.get()), 10000);
    EXPECT_EQ(usedOf(stream.get()), 0);
    std::uint8_t byte = 0;
    EXPECT_EQ(ZipStream::read(stream.get(), &byte, 1), 0);
    // 2^31 lies one past the int32 range.
    EXPECT_EQ(ZipStream::seek(stream.get(), 2147483648ll, zipSeekSet), ZipError::seekFailed);
    EXPECT_EQ(ZipStream::seek(stream.get(), 0, 3), ZipError::seekFailed);
}

TEST(MemoryStream, AttachedBufferIsNeverGrown) {
    Bytes buffer(100, 0);
    StreamHandle stream(ZipMemoryStream::create());
    ZipMemoryStream::setBuffer(stream.get(), buffer.data(), 100);
    ASSERT_EQ(ZipStream::open(stream.get(), nullptr, ZipOpenMode::write), 0);
    ASSERT_EQ(ZipStream::seek(stream.get(), 95, zipSeekSet), 0);
    const Bytes ten = patternBytes(10, 2);
    // Only the 5 bytes up to the buffer's end fit at offset 95.
    EXPECT_EQ(ZipStream::write(stream.get(), ten.data(), 10), 5);
    EXPECT_EQ(Bytes(buffer.begin() + 95, buffer.end()), Bytes(ten.begin(), ten.begin() + 5));
    EXPECT_EQ(ZipStream::seek(stream.get(), 101, zipSeekSet), ZipError::seekFailed);
    EXPECT_EQ(ZipMemoryStream::resize(stream.get(), 200), ZipError::bufferError);
    std::uint8_t* at = nullptr;
    // Offset 100, equal to the length, is accepted; 101 and -1 are not.
    EXPECT_EQ(ZipMemoryStream::dataAt(stream.get(), 100, &at), 0);
    EXPECT_EQ(at, buffer.data() + 100);
    EXPECT_EQ(ZipMemoryStream::dataAt(stream.get(), 101, &at), ZipError::seekFailed);
    EXPECT_EQ(ZipMemoryStream::dataAt(stream.get(), -1, &at), ZipError::seekFailed);
}

TEST(MemoryStream, GrowthPastTwoGibibytesIsRefusedAndKeepsTheOldBuffer) {
    // A write that would carry the buffer past the 32-bit limit fails with a buffer
    // error instead of wrapping the capacity; nothing is written.
    StreamHandle stream(writingStream());
    const Bytes data = patternBytes(16, 3);
    ASSERT_EQ(ZipStream::write(stream.get(), data.data(), 16), 16);
    // The 4096 capacity plus this step passes the int32 maximum.
    ASSERT_EQ(ZipMemoryStream::setGrowStep(stream.get(), 0x7FFFFFF0), 0);
    EXPECT_EQ(ZipStream::write(stream.get(), data.data(), 4096), ZipError::bufferError);
    EXPECT_EQ(usedOf(stream.get()), 16);
    EXPECT_EQ(capacityOf(stream.get()), 4096);
    EXPECT_EQ(contentsOf(stream.get()), data);
}

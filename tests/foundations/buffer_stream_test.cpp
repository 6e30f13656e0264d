/*
 * Exercises BufferStream, a cursor over a byte buffer that reads and writes fixed-size values in
 * either byte order, seeks from the start, the current position or the end, and can grow its
 * vector or string container on writes when the second constructor argument allows it. Each test
 * builds a fresh stream, drives it through a sequence of calls and checks both the returned values
 * and position(). errorOf turns the overflow_error the stream throws into its message, so
 * out-of-range cases compare against readError or writeError. Several tests also check that a
 * failed call leaves the position unchanged.
 */
#include "foundations/buffer_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// These are the exact messages the stream's overflow_error carries; tests compare the whole text,
// so any change of wording in the stream breaks them.
const std::string readError = "Attempted to read value out of buffer bounds!";
const std::string writeError = "Attempted to write value out of buffer bounds!";

// Builds a byte vector from small integers, casting each to std::byte; callers here pass only
// values from 0 to 255.
std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (unsigned v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

// Runs the action and reports the overflow_error text it threw ("" when none).
std::string errorOf(const std::function<void()>& action) {
    // Only std::overflow_error is caught, so any other exception escapes and fails the test; a
    // call that throws nothing yields an empty string, which the expectations use to mean success.
    try {
        action();
    } catch (const std::overflow_error& e) {
        return e.what();
    }
    return "";
}

// These extremes probe wrap-around: adding maxCount to a position of 2 wraps a 64-bit sum to 1,
// and maxOffset or minOffset added to a small position overflows the signed range.
constexpr std::uint64_t maxCount = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t maxOffset = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minOffset = std::numeric_limits<std::int64_t>::min();

TEST(BufferStream, ReadsUntilTheEndThenThrows) {
    auto data = bytes({0x10, 0x20, 0x30});
    BufferStream stream(data, false);

    // A 4-byte read from a 3-byte buffer fails before consuming anything, so the position stays 0
    // and the single-byte reads that follow still see every byte.
    EXPECT_EQ(errorOf([&] { stream.read<std::uint32_t>(); }), readError);
    EXPECT_EQ(stream.position(), 0u);

    EXPECT_EQ(stream.read<std::uint8_t>(), 0x10);
    // read<T>() returns the value while read(last) fills a reference; the position reaching 3
    // after three one-byte reads shows both forms advance by sizeof(T).
    EXPECT_EQ(stream.read<char>(), '\x20');
    std::uint8_t last = 0;
    stream.read(last);
    EXPECT_EQ(last, 0x30);
    EXPECT_EQ(errorOf([&] { stream.read<std::uint8_t>(); }), readError);
    // peek() with no arguments reads at the current position, so at the end it throws the same
    // read error as read.
    EXPECT_EQ(errorOf([&] { stream.peek(); }), readError);
    EXPECT_EQ(stream.position(), 3u);
}

TEST(BufferStream, BothByteOrders) {
    const auto data = bytes({0x01, 0x02, 0x03, 0x04});
    // A stream never given setBigEndian reads little-endian: bytes 01 02 03 04 give 0x04030201.
    BufferStream little(data);
    EXPECT_EQ(little.read<std::uint32_t>(), 0x04030201u);
    BufferStream big(data);
    big.setBigEndian(true);
    EXPECT_EQ(big.read<std::uint32_t>(), 0x01020304u);

    for (bool bigEndian : {false, true}) {
        // The writer is not growable and the vector is exactly 4 bytes, so the write fills it;
        // seeking back and reading in the same order must restore the value written.
        std::vector<std::byte> out(4);
        BufferStream writer(out, false);
        writer.setBigEndian(bigEndian);
        writer.write(std::uint32_t{0x01020304u});
        EXPECT_EQ(out, bigEndian ? bytes({1, 2, 3, 4}) : bytes({4, 3, 2, 1}));
        writer.seek(0, std::ios::beg);
        EXPECT_EQ(writer.read<std::uint32_t>(), 0x01020304u) << "round trip, big endian " << bigEndian;
    }
}

TEST(BufferStream, SeekBoundsOnFourBytes) {
    // Each row is one seek on a 4-byte buffer from a given start; for end the offset counts back
    // from the end, so offset 1 gives 4 - 1 = 3 and a negative offset fails.
    const struct {
        std::uint64_t start;
        std::int64_t offset;
        std::ios::seekdir dir;
        bool fails;
        std::uint64_t expected;  // position after the seek (the start when it fails)
    } cases[] = {
        {0, 0, std::ios::end, false, 4},
        {0, 1, std::ios::end, false, 3},
        {0, 4, std::ios::end, false, 0},
        {0, 5, std::ios::end, true, 0},
        {0, -1, std::ios::end, true, 0},
        {0, 4, std::ios::beg, false, 4},
        {0, -1, std::ios::beg, true, 0},
        {0, 5, std::ios::beg, true, 0},
        {1, -2, std::ios::cur, true, 1},
        {3, -2, std::ios::cur, false, 1},
        {3, 1, std::ios::cur, false, 4},
        {3, 2, std::ios::cur, true, 3},
        // Offsets that would wrap a 64-bit sum around to a small position.
        {2, maxOffset, std::ios::cur, true, 2},
        {2, minOffset, std::ios::cur, true, 2},
        {2, minOffset, std::ios::beg, true, 2},
        {2, minOffset, std::ios::end, true, 2},
        {2, maxOffset, std::ios::end, true, 2},
    };
    const auto data = bytes({1, 2, 3, 4});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " offset " << c.offset << " dir " << c.dir);
        BufferStream stream(data);
        // Each row starts from a fresh stream placed at its start, so one row's failure cannot
        // affect the next.
        stream.seek(static_cast<std::int64_t>(c.start), std::ios::beg);
        // A failed seek throws the read message and keeps the start: from 3, offset 2 from cur
        // would give 5, past the 4-byte end, so the position stays 3.
        EXPECT_EQ(errorOf([&] { stream.seek(c.offset, c.dir); }), c.fails ? readError : "");
        EXPECT_EQ(stream.position(), c.expected);
    }
}

TEST(BufferStream, CountsPastTheEndFailWhateverTheirSize) {
    const auto data = bytes({1, 2, 3, 4});
    const struct {
        const char* name;
        // Every action receives a count larger than what remains and must refuse it without
        // moving.
        std::function<void(BufferStream&, std::uint64_t)> action;
    } actions[] = {
        {"skip", [](BufferStream& s, std::uint64_t n) { s.skip(n); }},
        {"readBytes", [](BufferStream& s, std::uint64_t n) { s.readBytes(n); }},
        {"readBytes into", [](BufferStream& s, std::uint64_t n) {
             std::vector<std::byte> out;
             s.readBytes(out, n);
         }},
        {"readSpan", [](BufferStream& s, std::uint64_t n) { s.readSpan(n); }},
    };
    // From position 2 only 2 bytes remain; the larger counts wrap a naive position + count.
    for (std::uint64_t count : {std::uint64_t{3}, maxCount, maxCount - 1, std::uint64_t{1} << 63}) {
        for (const auto& a : actions) {
            SCOPED_TRACE(testing::Message() << a.name << " " << count);
            // A fresh stream per action and count keeps an earlier partial move from hiding a
            // later one; for example maxCount from position 2 wraps 2 + count to 1, which a naive
            // bound check would accept.
            BufferStream stream(data);
            stream.skip(2);
            EXPECT_EQ(errorOf([&] { a.action(stream, count); }), readError);
            EXPECT_EQ(stream.position(), 2u);
        }
    }
    // As a control, exactly the 2 remaining bytes are still readable and bring the position to 4,
    // the end.
    BufferStream stream(data);
    stream.skip(2);
    EXPECT_EQ(stream.readBytes(2), bytes({3, 4}));
    EXPECT_EQ(stream.position(), 4u);
}

TEST(BufferStream, ZeroLengthReads) {
    auto data = bytes({1, 2});
    // The stream is built over a mutable vector so the span read later can be compared with the
    // vector's own storage.
    BufferStream stream(data, false);
    stream.skip(1);
    const auto span = stream.readSpan(0);
    EXPECT_TRUE(span.empty());
    // A zero-length span here carries a null data pointer rather than one into the buffer.
    EXPECT_EQ(span.data(), nullptr);
    EXPECT_TRUE(stream.readBytes(0).empty());
    std::vector<std::byte> out = bytes({9, 9});
    stream.readBytes(out, 0);
    EXPECT_TRUE(out.empty());  // the given vector is emptied first
    // Zero counts are accepted at an in-range position and move nothing, so the position stays 1.
    stream.skip(0);
    EXPECT_EQ(stream.position(), 1u);

    const auto view = stream.readSpan(1);
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view.data(), data.data() + 1);  // a view, not a copy
}

TEST(BufferStream, PeekLeavesThePositionAlone) {
    const auto data = bytes({'a', 'b', 'c', 'd'});
    BufferStream stream(data);
    stream.skip(1);
    // peek(offset, dir) reads where such a seek would land but restores the position: from 1,
    // offset 1 from end gives index 3 ('d') and -1 from cur gives index 0 ('a').
    EXPECT_EQ(stream.peek(), 'b');
    EXPECT_EQ(stream.peek(1, std::ios::end), 'd');
    EXPECT_EQ(stream.peek(-1, std::ios::cur), 'a');
    EXPECT_EQ(stream.position(), 1u);

    // Out of range, whether the seek or the read fails, leaves the position as it was.
    EXPECT_EQ(errorOf([&] { stream.peek(0, std::ios::end); }), readError);
    // peek(0, end) seeks to 4 without error but the read there fails; peek(9, beg) already fails
    // in the seek.
    EXPECT_EQ(errorOf([&] { stream.peek(9, std::ios::beg); }), readError);
    EXPECT_EQ(stream.position(), 1u);
}

TEST(BufferStream, WritesWithoutCallbackStopAtTheEnd) {
    auto data = bytes({1, 2, 3, 4, 5, 6});
    // The pointer-and-size constructor gives a stream that cannot grow, so a write past the end
    // throws writeError instead of enlarging anything.
    BufferStream stream(data.data(), data.size());
    stream.seek(4, std::ios::beg);
    // Two bytes left: a 4-byte write changes nothing.
    EXPECT_EQ(errorOf([&] { stream.write(std::uint32_t{0xAABBCCDDu}); }), writeError);
    EXPECT_EQ(data, bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(stream.position(), 4u);

    // write returns the stream itself so calls chain; these two fill the last two bytes and the
    // third write has no room.
    stream.write('x').write('y');
    EXPECT_EQ(errorOf([&] { stream.write('z'); }), writeError);
    EXPECT_EQ(data, bytes({1, 2, 3, 4, 'x', 'y'}));
    EXPECT_EQ(stream.size(), 6u);

    // resize reports false for this stream and the size stays 6.
    EXPECT_FALSE(stream.resize(10));
    EXPECT_EQ(stream.size(), 6u);
}

TEST(BufferStream, GrowableVectorDoublesWhileSizeFollowsWrites) {
    std::vector<std::byte> container;
    // Growable over an empty vector, the container's size doubles whenever a write needs room (1,
    // 2, 4, 8, 16) while size() counts only bytes written; after 5 writes the container holds 8
    // and size() is 5.
    BufferStream stream(container, true);
    const std::size_t containerSizes[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (std::size_t i = 0; i < std::size(containerSizes); ++i) {
        stream.write(static_cast<char>('a' + i));
        EXPECT_EQ(stream.size(), i + 1);
        EXPECT_EQ(container.size(), containerSizes[i]) << "after write " << i + 1;
        EXPECT_EQ(stream.data(), container.data());  // follows the container's moved storage
    }

    std::vector<std::byte> five;
    BufferStream fiveWrites(five, true);
    for (char c : std::string("hello"))
        fiveWrites.write(c);
    EXPECT_EQ(fiveWrites.size(), 5u);
    // The last three bytes are the zero padding the doubling added beyond the five written.
    EXPECT_EQ(five, bytes({'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
}

TEST(BufferStream, GrowableStringAndResize) {
    std::string text;
    BufferStream stream(text, true);
    // Little-endian order writes the low byte 0x61 first, so the string's bytes in order read
    // "abcd".
    stream.write(std::uint32_t{0x64636261u});
    EXPECT_EQ(text, "abcd");

    auto three = bytes({1, 2, 3});
    BufferStream vectorStream(three, true);
    vectorStream.skip(3);
    // Resizing to 10 doubles the container from 3 until it holds at least 10 without moving the
    // position, and the 7 new bytes read back as zeros.
    EXPECT_TRUE(vectorStream.resize(10));
    EXPECT_EQ(vectorStream.size(), 10u);
    EXPECT_EQ(three.size(), 12u);  // 3 -> 6 -> 12
    EXPECT_EQ(vectorStream.position(), 3u);
    EXPECT_EQ(vectorStream.readBytes(7), std::vector<std::byte>(7));

    std::string fixed = "ab";
    // With growth off, the string keeps its length and content after the refused write.
    BufferStream fixedStream(fixed, false);
    fixedStream.skip(2);
    EXPECT_EQ(errorOf([&] { fixedStream.write('c'); }), writeError);
    EXPECT_EQ(fixed, "ab");
}

TEST(BufferStream, ShrinkingBelowThePositionDoesNotOpenReads) {
    auto data = bytes({1, 2, 3, 4, 5, 6, 7, 8});
    BufferStream stream(data, true);
    stream.seek(6, std::ios::beg);
    // Shrinking to 2 keeps the position at 6, beyond the new end; reads and forward moves must
    // then fail rather than reach bytes still in the vector, while seek(0, cur) succeeds because
    // it does not move.
    ASSERT_TRUE(stream.resize(2));
    EXPECT_EQ(stream.position(), 6u);
    EXPECT_EQ(errorOf([&] { stream.read<std::uint8_t>(); }), readError);
    EXPECT_EQ(errorOf([&] { stream.skip(maxCount); }), readError);
    EXPECT_EQ(errorOf([&] { stream.seek(0, std::ios::cur); }), "");
    EXPECT_EQ(errorOf([&] { stream.seek(1, std::ios::cur); }), readError);

    stream.write('z');  // grows back to cover the position
    // The write lands at index 6, so size() becomes 7 and the byte is stored in the original
    // vector.
    EXPECT_EQ(stream.size(), 7u);
    EXPECT_EQ(data[6], std::byte{'z'});
}

TEST(BufferStream, GrowthKeepsEarlierBytes) {
    std::vector<std::byte> container;
    BufferStream stream(container, true);
    // 300 four-byte values make 1200 bytes; doubling from 1 reaches 1024, which is too small, and
    // stops at 2048.
    for (std::uint32_t i = 0; i < 300; ++i)
        stream.write(i);
    ASSERT_EQ(stream.size(), 1200u);
    EXPECT_EQ(container.size(), 2048u);
    // Reading everything back checks that each reallocation carried over the bytes written before
    // it.
    stream.seek(0, std::ios::beg);
    for (std::uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(stream.read<std::uint32_t>(), i);
}

} // namespace

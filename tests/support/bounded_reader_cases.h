/*
 * A table of cases for bounded readers: each Case names a rule, gives the bytes a reader is made
 * over, and a check that drives that reader through reads and states each result. cases() builds a
 * new vector on every call, so each reader kind gets its own copies of the bytes. The rules
 * checked are that a read short of bytes yields zero and sets a pastEnd flag that later seeks do
 * not clear, while moving the position alone never sets it.
 */
#pragma once

// What every bounded reader must do, as a table of cases run over each reader kind: the byte
// cursor over memory (tests/foundations) and the file reader (tests/packfile). Each case gives
// the bytes to read and the reads to make with their expected results.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundations/byte_cursor.h"
#include "tests/support/pack_test_helpers.h"

namespace reader_cases {

using pack_test::ByteBuilder;
using pack_test::Bytes;
using pack_test::bytesOf;

struct Case {
    const char* name;
    Bytes bytes;
    // Called with a reader already made over bytes, at position 0.
    std::function<void(BoundedReader& in)> check;
};

inline std::vector<Case> cases() {
    return {
        {"values in both byte orders", ByteBuilder().u16(0x1234).u32be(0xA1B2C3D4).u64(0x0102030405060708).u8(0xFF).bytes,
         [](BoundedReader& in) {
             // Each value is read back in the byte order it was built in, which ties read() to one
             // order and readBigEndian to the other.
             EXPECT_EQ(in.read<std::uint16_t>(), 0x1234);
             EXPECT_EQ(in.readBigEndian<std::uint32_t>(), 0xA1B2C3D4u);
             EXPECT_EQ(in.read<std::uint64_t>(), 0x0102030405060708u);
             // 0xFF read as a signed byte must give -1.
             EXPECT_EQ(in.read<std::int8_t>(), -1);
             EXPECT_EQ(in.remaining(), 0u);
             EXPECT_FALSE(in.pastEnd());
         }},
        {"a value cut by the end reads 0, not its first bytes", bytesOf("\x01\x02\x03"),
         [](BoundedReader& in) {
             // Three bytes remain for a four-byte value: the result is 0, not 0x030201.
             EXPECT_EQ(in.read<std::uint32_t>(), 0u);
             EXPECT_TRUE(in.pastEnd());
         }},
        {"past the end stays past the end", bytesOf("ab"),
         [](BoundedReader& in) {
             in.skip(3);
             EXPECT_TRUE(in.pastEnd());
             // Seeking back lets reads succeed again, but pastEnd stays set.
             in.seek(0);
             EXPECT_EQ(in.read<std::uint8_t>(), 'a');
             EXPECT_TRUE(in.pastEnd());
         }},
        {"magic compares and consumes", bytesOf("PACKrest"),
         [](BoundedReader& in) {
             EXPECT_TRUE(in.magic("PACK"));
             EXPECT_FALSE(in.magic("PACK"));
             // A failed magic still consumes its length: "rest" moved the position from 4 to 8.
             EXPECT_EQ(in.position(), 8u);
             EXPECT_FALSE(in.magic("x"));
             EXPECT_TRUE(in.pastEnd());
         }},
        {"fixed text stops at its NUL and keeps the field width", ByteBuilder().fixedText("ab", 5).chars("full!").chars("cu").bytes,
         [](BoundedReader& in) {
             // "ab" is padded to 5 bytes; all 5 are consumed, and only the text before the NUL is
             // returned.
             EXPECT_EQ(in.fixedText(5), "ab");
             EXPECT_EQ(in.fixedText(5), "full!");
             EXPECT_FALSE(in.pastEnd());
             EXPECT_EQ(in.fixedText(4), "cu");  // cut by the end: as far as it goes
             EXPECT_TRUE(in.pastEnd());
         }},
        {"text consumes its NUL; an unterminated one ends at the end", ByteBuilder().text("one").text("").chars("two").bytes,
         [](BoundedReader& in) {
             EXPECT_EQ(in.text(), "one");
             EXPECT_EQ(in.text(), "");
             EXPECT_FALSE(in.pastEnd());
             EXPECT_EQ(in.text(), "two");
             EXPECT_TRUE(in.pastEnd());
         }},
        {"a text over its bound is cut and skipped to its NUL", ByteBuilder().text("abcdefgh").text("next").bytes,
         [](BoundedReader& in) {
             // The rest of the text, "defgh", and its NUL are skipped, so the next text starts
             // cleanly.
             EXPECT_EQ(in.text(3), "abc");
             EXPECT_EQ(in.text(), "next");
             EXPECT_FALSE(in.pastEnd());
         }},
        {"bytes gives only what is there", bytesOf("12345"),
         [](BoundedReader& in) {
             EXPECT_EQ(in.bytes(2), bytesOf("12"));
             // An enormous count returns just the 3 bytes left.
             EXPECT_EQ(in.bytes(0xFFFFFFFFFFFFull), bytesOf("345"));
             EXPECT_TRUE(in.pastEnd());
         }},
        {"records that fit", Bytes(100),
         [](BoundedReader& in) {
             in.seek(10);
             // From position 10, 90 bytes remain: 90 / 16 gives 5 records, and a count of 3 caps
             // that at 3.
             EXPECT_EQ(in.recordsThatFit(0xFFFFFFFF, 16), 5u);
             EXPECT_EQ(in.recordsThatFit(3, 16), 3u);
             EXPECT_EQ(in.recordsThatFit(0xFFFFFFFF, 0), 90u);
             // Seeking beyond the 100 bytes leaves remaining at 0.
             in.seek(1000);
             EXPECT_EQ(in.remaining(), 0u);
             EXPECT_EQ(in.recordsThatFit(1, 1), 0u);
             EXPECT_FALSE(in.pastEnd());  // moving is not reading
         }},
        {"skipping to the very end is not past it", bytesOf("abcd"),
         [](BoundedReader& in) {
             in.skip(4);
             EXPECT_FALSE(in.pastEnd());
             // A huge skip from the end must not wrap the position back into the data.
             in.skip(UINT64_MAX);
             EXPECT_TRUE(in.pastEnd());
             EXPECT_EQ(in.read<std::uint32_t>(), 0u);
         }},
    };
}

} // namespace reader_cases

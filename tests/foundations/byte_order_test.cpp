/*
 * Checks the byte-order helpers that load, store and append integers as little- or big-endian
 * bytes, the fixed-width text encoding, and ByteWriter, which appends values, pads to an alignment
 * and patches earlier fields. Expected bytes come from the test-support ByteBuilder, so each check
 * compares two independent ways of building the same layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundations/byte_order.h"
#include "tests/support/pack_test_helpers.h"

namespace {

using pack_test::Bytes;
using pack_test::ByteBuilder;
using pack_test::bytesOf;

TEST(ByteOrder, LoadsStoresAndAppendsInBothOrders) {
    Bytes little;
    appendLittleEndian(little, std::uint32_t{0xA1B2C3D4});
    // A signed -2 is stored as its two's-complement bits, 0xFFFE, and loads back as -2.
    appendLittleEndian(little, std::int16_t{-2});
    appendLittleEndian(little, std::uint64_t{0x0102030405060708});
    EXPECT_EQ(little, ByteBuilder().u32(0xA1B2C3D4).u16(0xFFFE).u64(0x0102030405060708).bytes);
    EXPECT_EQ(loadLittleEndian<std::uint32_t>(little.data()), 0xA1B2C3D4u);
    EXPECT_EQ(loadLittleEndian<std::int16_t>(little.data() + 4), -2);
    EXPECT_EQ(loadLittleEndian<std::uint64_t>(little.data() + 6), 0x0102030405060708u);

    Bytes big;
    appendBigEndian(big, std::uint32_t{0xA1B2C3D4});
    appendBigEndian(big, std::uint64_t{0x0102030405060708});
    EXPECT_EQ(big, ByteBuilder().u32be(0xA1B2C3D4).u64be(0x0102030405060708).bytes);
    EXPECT_EQ(loadBigEndian<std::uint32_t>(big.data()), 0xA1B2C3D4u);
    EXPECT_EQ(loadBigEndian<std::uint64_t>(big.data() + 4), 0x0102030405060708u);

    std::byte at[2]{};
    // Both stores write into the same two bytes: big-endian puts the high byte 0x12 first,
    // little-endian the low byte 0x34.
    storeBigEndian(at, std::uint16_t{0x1234});
    EXPECT_EQ(at[0], std::byte{0x12});
    storeLittleEndian(at, std::uint16_t{0x1234});
    EXPECT_EQ(at[0], std::byte{0x34});

    std::uint32_t swapped = 0x11223344;
    swapBytes(swapped);
    EXPECT_EQ(swapped, 0x44332211u);
}

TEST(ByteOrder, FixedTextIsCutOrPaddedToItsWidth) {
    struct Case {
        std::string text;
        std::size_t width;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"ab", 4, Bytes{std::byte{'a'}, std::byte{'b'}, std::byte{0}, std::byte{0}}},
        {"abcd", 4, bytesOf("abcd")},
        {"abcdef", 4, bytesOf("abcd")},
        {"", 2, Bytes(2)},
        {"x", 0, Bytes{}},
    };
    for (const auto& c : cases) {
        Bytes out;
        // appendFixedText writes exactly width bytes, cutting longer text and padding shorter text
        // with zeros, so a width of 0 writes nothing.
        appendFixedText(out, c.text, c.width);
        EXPECT_EQ(out, c.expected) << c.text << " in " << c.width;
    }
}

TEST(ByteWriter, BuildsRecordsAlignsAndPatches) {
    ByteWriter out;
    out.fixedText("PK", 4).put(std::uint16_t{7}).putBigEndian(std::uint16_t{7}).text("n");
    // countAt is 10: 4 bytes of padded "PK", two 2-byte values and 2 bytes for text("n"), as the
    // expected layout sums to 16 with 2 zero bytes after the 4-byte count.
    const std::size_t countAt = out.size();
    out.put(std::uint32_t{0}).alignTo(16);
    EXPECT_EQ(out.size(), 16u);
    // Aligning when already on a boundary adds nothing, and an alignment of 0 is accepted as no
    // change.
    out.alignTo(16).alignTo(0);
    EXPECT_EQ(out.size(), 16u);
    // patch overwrites the zero placeholder in place without changing the size.
    out.patch(countAt, std::uint32_t{3});
    EXPECT_EQ(out.data(), ByteBuilder().fixedText("PK", 4).u16(7).u16be(7).text("n").u32(3).zeros(2).bytes);
}

} // namespace

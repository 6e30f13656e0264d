/*
 * Tests the checksum and hex helpers: crc32Of and crc32Update for standard CRC-32, a parameterised
 * Crc with lookup tables and a bitwise route, adler32Of (whose two sums start from zero), md5Of,
 * and the conversions between bytes and hexadecimal text. Results are compared with fixed
 * reference values, with zlib's crc32 called directly, and between the table and bitwise CRC
 * routes, over generated buffers whose lengths sit on both sides of the block sizes the
 * implementations work in. Incremental tests feed a buffer in pieces and require the running value
 * to equal the one-shot value.
 */
#include "foundations/checksums.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace {

// Copies each char of the text as one byte, with no terminator added.
std::vector<std::byte> bytesOf(std::string_view text) {
    std::vector<std::byte> bytes;
    for (char c : text)
        bytes.push_back(static_cast<std::byte>(c));
    return bytes;
}

// Deterministic pseudo-random bytes; the reference values below were computed from the
// same sequence with Python's zlib.crc32, zlib.adler32(data, 0) and hashlib.md5.
std::vector<std::byte> pseudoRandomBytes(std::size_t length, std::uint64_t seed) {
    std::vector<std::byte> bytes(length);
    std::uint64_t x = seed;
    for (auto& b : bytes) {
        // This is a 64-bit linear congruential step whose top byte becomes the next output byte,
        // so the same length and seed give the same buffer on every run.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<std::byte>(x >> 56);
    }
    return bytes;
}

// Each row describes one generated buffer, seeded with length + 1, and holds its CRC-32, its
// Adler-32 as this code computes it, and its MD5 as lowercase hex.
struct ReferenceCase {
    std::size_t length;
    std::uint32_t crc32;
    std::uint32_t adler32FromZero;
    const char* md5;
};

// Lengths around the 16-byte unrolling and the 5552-byte reduction run of Adler-32.
const ReferenceCase referenceCases[] = {
    {0, 0x00000000u, 0x00000000u, "d41d8cd98f00b204e9800998ecf8427e"},
    {1, 0x4E0BE924u, 0x00C400C4u, "ffd0ce5d00f597aa4f0d2bb60d17b6bc"},
    {2, 0x55CC4FECu, 0x008B006Fu, "ecd6d753dcc8691b3f6bab42c19c043b"},
    {15, 0xCC799660u, 0x3DAD075Fu, "f30ec8756d507d763bd4b2067cbcd728"},
    {16, 0xE629F000u, 0x35D706F0u, "1150ad2809c11899ec28795e1ada160e"},
    {17, 0xAB722B85u, 0x47240866u, "b4f44088436d86e18809dde0084e4800"},
    {255, 0x73451AABu, 0x4220859Cu, "e80cf494b05d7898723406888e12fe40"},
    {5551, 0xCE301179u, 0xDB0BB197u, "7974dd9433dfffe7e04802bd6200944b"},
    {5552, 0x127789CAu, 0x0563A859u, "5fec76870014f0b5d2b0ea445c15461b"},
    {5553, 0x9010038Du, 0x8F75C50Bu, "bad2490ee888c03ec4f6f58e45e8c442"},
    {11104, 0x05C07D6Cu, 0x8E8CDD0Du, "99bbf4590be2a041c1a7cd897ff74e6d"},
    {65536, 0xB5BFAAC1u, 0x477FD2C1u, "5ea068a1d194c214e095ea4eec7f9f33"},
    {100000, 0x833BBF15u, 0xC19026AFu, "455cb3d2c222da8013faf9e3eabcbb76"},
};

TEST(Checksums, AgreeWithIndependentReferencesOverRandomBuffers) {
    // One table built from the standard CRC-32 parameters serves every row.
    const CrcLookupTable crc32Table(Crc::crc32Parameters());
    for (const auto& c : referenceCases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        // A vector never has a null pointer once filled; for length 0 use a real address so
        // the empty-buffer rule (not the null-pointer rule) applies.
        std::vector<std::byte> data = pseudoRandomBytes(c.length, c.length + 1);
        const std::byte anchor{};
        const std::span<const std::byte> span = data.empty() ? std::span<const std::byte>(&anchor, 0)
                                                             : std::span<const std::byte>(data);
        EXPECT_EQ(crc32Of(span), c.crc32);
        EXPECT_EQ(Crc::checksum(span.data(), span.size(), crc32Table), c.crc32);
        EXPECT_EQ(adler32Of(span), c.adler32FromZero);
        const auto digest = md5Of(span);
        // The digest is compared as text, so this check also depends on bytesToHex producing
        // lowercase hex.
        EXPECT_EQ(bytesToHex(digest), c.md5);
    }
}

// zlib takes the length as uInt; the lengths used here are at most 70000, well within that type.
std::uint32_t zlibCrc32(std::span<const std::byte> data) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// zlib's CRC-32 is the reference. Lengths cover the short tails, the widths the vector
// routine folds at (16, 64, 128, 256 bytes and more) and their neighbours; every piece
// split must continue to the whole buffer's value, including splits at odd offsets that
// leave the second piece unaligned.
TEST(Checksums, Crc32MatchesZlibOverLengthsAndSplits) {
    const auto data = pseudoRandomBytes(70000, 7);
    const std::span<const std::byte> all(data);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (std::size_t n : {511u, 512u, 513u, 1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 65535u, 65536u, 70000u})
        lengths.push_back(n);

    for (std::size_t offset : {0u, 1u, 3u, 8u}) {
        for (std::size_t length : lengths) {
            // Pieces that would run past the 70000-byte buffer are skipped, for example offset 8
            // with length 70000.
            if (offset + length > data.size())
                continue;
            const auto piece = all.subspan(offset, length);
            const std::uint32_t expected = zlibCrc32(piece);
            ASSERT_EQ(crc32Of(piece), expected) << "offset " << offset << " length " << length;
            // crc32Update from 0 must equal the one-shot value, which lets the split tests below
            // start from that same state.
            ASSERT_EQ(crc32Update(0, piece), expected) << "offset " << offset << " length " << length;
        }
    }

    for (std::size_t length : {0u, 1u, 17u, 300u, 4097u, 70000u}) {
        const auto whole = all.first(length);
        const std::uint32_t expected = zlibCrc32(whole);
        // Splits advance byte by byte for short buffers and every 97 bytes for longer ones to
        // bound the run time; each split feeds the first part's CRC into crc32Update over the
        // rest.
        for (std::size_t split = 0; split <= length; split += (length < 300 ? 1 : 97)) {
            const std::uint32_t first = crc32Of(whole.first(split));
            ASSERT_EQ(crc32Update(first, whole.subspan(split)), expected) << "length " << length << " split " << split;
        }
        // Many small pieces of uneven sizes.
        std::uint32_t running = 0;
        // step runs 1, 2, ..., 37 and then back to 1 because step % 37 + 1 wraps after 37, and the
        // last piece is cut to what remains.
        for (std::size_t at = 0, step = 1; at < length; at += step, step = step % 37 + 1)
            running = crc32Update(running, whole.subspan(at, std::min(step, length - at)));
        EXPECT_EQ(running, expected) << "length " << length;
    }
}

// The table route for the standard polynomial shares the fast routine; its variants with
// other start and final values must keep their own results.
TEST(Crc, StandardPolynomialVariantsMatchTheBitwiseRoute) {
    const auto data = pseudoRandomBytes(1000, 11);
    // The first row is standard CRC-32; the others change the start or final value, and the last
    // also turns off output reflection, so the table route must honour each set rather than reuse
    // the standard result.
    const CrcParameters variants[] = {
        Crc::crc32Parameters(),
        {0x04C11DB7u, 0xFFFFFFFFu, 0x00000000u, true, true},
        {0x04C11DB7u, 0x00000000u, 0xFFFFFFFFu, true, true},
        {0x04C11DB7u, 0x12345678u, 0x0u, true, false},
    };
    for (const auto& parameters : variants) {
        const CrcLookupTable table(parameters);
        for (std::size_t length : {0u, 1u, 9u, 200u, 1000u}) {
            // Both routes start from the variant's initial value over the same prefix, and lengths
            // include 0.
            const std::uint32_t bitwise =
                Crc::remainderBitwise(data.data(), length, parameters, parameters.initialValue);
            EXPECT_EQ(Crc::updateWithTable(data.data(), length, table, parameters.initialValue), bitwise)
                << std::hex << parameters.initialValue << " " << std::dec << length;
        }
    }
}

// All-0xFF input drives the Adler-32 sums to their largest values before each reduction.
TEST(Checksums, Adler32LargestSumsMatchReference) {
    const struct {
        std::size_t length;
        std::uint32_t adler32FromZero;
    } cases[] = {{5552, 0xDBDF9B8Bu}, {5553, 0x78789C8Au}, {100000, 0x8DDC302Bu}};
    for (const auto& c : cases) {
        const std::vector<std::byte> data(c.length, std::byte{0xFF});
        EXPECT_EQ(adler32Of(data), c.adler32FromZero) << c.length;
    }
}

TEST(Checksums, Adler32StartsBothSumsFromZero) {
    // Worked through: with both sums starting at 0, a = 0x61 + 0x62 + 0x63 = 0x126 and b = 0x61 +
    // 0xC3 + 0x126 = 0x24A, giving b << 16 | a; starting a at 1 instead adds 1 to a and 3 to b.
    EXPECT_EQ(adler32Of(bytesOf("abc")), 0x024A0126u);  // standard Adler-32 would be 0x024D0127
    const std::byte ff{0xFF};
    EXPECT_EQ(adler32Of(std::span<const std::byte>(&ff, 1)), 0x00FF00FFu);
    // An empty span with a real address gives 0, while the default span with a null pointer gives
    // 1 on the next line.
    EXPECT_EQ(adler32Of(std::span<const std::byte>(&ff, 0)), 0u);
    EXPECT_EQ(adler32Of(std::span<const std::byte>()), 1u);  // null pointer, as zlib answers
}

// Pairs a CRC parameter record with its expected result over the nine digits; the name only labels
// failures.
struct CrcCheckCase {
    const char* name;
    CrcParameters parameters;
    std::uint32_t checkValue;  // CRC of the nine ASCII digits "123456789"
};

// The classic catalogue check values of common 32-bit CRCs.
const CrcCheckCase crcCheckCases[] = {
    {"CRC-32", {0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu, true, true}, 0xCBF43926u},
    {"CRC-32/BZIP2", {0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu, false, false}, 0xFC891918u},
    {"CRC-32/MPEG-2", {0x04C11DB7u, 0xFFFFFFFFu, 0x00000000u, false, false}, 0x0376E6E7u},
    {"CRC-32/CKSUM", {0x04C11DB7u, 0x00000000u, 0xFFFFFFFFu, false, false}, 0x765E7680u},
    {"CRC-32/JAMCRC", {0x04C11DB7u, 0xFFFFFFFFu, 0x00000000u, true, true}, 0x340BC6D9u},
    {"CRC-32C", {0x1EDC6F41u, 0xFFFFFFFFu, 0xFFFFFFFFu, true, true}, 0xE3069283u},
    {"CRC-32D", {0xA833982Bu, 0xFFFFFFFFu, 0xFFFFFFFFu, true, true}, 0x87315576u},
    {"CRC-32Q", {0x814141ABu, 0x00000000u, 0x00000000u, false, false}, 0x3010BF7Fu},
    {"CRC-32/XFER", {0x000000AFu, 0x00000000u, 0x00000000u, false, false}, 0xBD0BE338u},
};

TEST(Crc, ClassicCheckValues) {
    const auto digits = bytesOf("123456789");
    for (const auto& c : crcCheckCases) {
        SCOPED_TRACE(c.name);
        const CrcLookupTable table(c.parameters);
        // The table-driven checksum must reach the catalogue value for every parameter set,
        // whether reflected or not.
        EXPECT_EQ(Crc::checksum(digits.data(), digits.size(), table), c.checkValue);

        // The bitwise route gives the same remainder as the table.
        const std::uint32_t bitwise =
            Crc::remainderBitwise(digits.data(), digits.size(), c.parameters, c.parameters.initialValue);
        EXPECT_EQ(bitwise, Crc::updateWithTable(digits.data(), digits.size(), table, c.parameters.initialValue));
    }
}

TEST(Crc, TableRouteAgreesWithCrc32OfAndIsZeroForEmpty) {
    const CrcLookupTable table(Crc::crc32Parameters());
    // A null pointer with length 0 gives 0, the same as crc32Of over an empty span.
    EXPECT_EQ(Crc::checksum(nullptr, 0, table), 0u);
    EXPECT_EQ(crc32Of({}), 0u);
    // The parameter record spelled out by a caller behaves like the shared constant.
    const CrcLookupTable spelledOut(CrcParameters{0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu, true, true});
    // Tables built from equal parameters must hold equal entries, however the record was created.
    EXPECT_EQ(spelledOut.entries, table.entries);
    for (std::size_t length : {3u, 64u, 1000u}) {
        const auto data = pseudoRandomBytes(length, 99);
        EXPECT_EQ(Crc::checksum(data.data(), data.size(), table), crc32Of(data)) << length;
    }
}

TEST(Crc, FinalReflectionFollowsDifferingReflectFlags) {
    const auto digits = bytesOf("123456789");
    const CrcLookupTable both(CrcParameters{0x04C11DB7u, 0xFFFFFFFFu, 0, true, true});
    const CrcLookupTable inputOnly(CrcParameters{0x04C11DB7u, 0xFFFFFFFFu, 0, true, false});
    const CrcLookupTable outputOnly(CrcParameters{0x04C11DB7u, 0xFFFFFFFFu, 0, false, true});
    const CrcLookupTable neither(CrcParameters{0x04C11DB7u, 0xFFFFFFFFu, 0, false, false});
    // Changing only the output flag amounts to bit-reversing the 32-bit result: with input
    // reflected, turning output reflection off gives the reverse of the result with both flags on,
    // and likewise with input not reflected.
    EXPECT_EQ(Crc::checksum(digits.data(), digits.size(), inputOnly),
              Crc::reflectBits(Crc::checksum(digits.data(), digits.size(), both), 32));
    EXPECT_EQ(Crc::checksum(digits.data(), digits.size(), outputOnly),
              Crc::reflectBits(Crc::checksum(digits.data(), digits.size(), neither), 32));
}

TEST(Crc, ReflectBits) {
    const struct {
        std::uint32_t value;
        std::uint16_t bits;
        std::uint32_t expected;
    } cases[] = {
        {1, 32, 0x80000000u},          {0xFFFFFFFFu, 8, 0xFFu},    {0x04C11DB7u, 32, 0xEDB88320u},
        {0b110, 3, 0b011},             {0xFFFFFF01u, 4, 0b1000},   {0x12345678u, 0, 0},
        {0x80000000u, 32, 1},
    };
    // reflectBits reverses only the lowest bits given and drops the rest: 0xFFFFFF01 with 4 keeps
    // 0001 and gives 1000, and a width of 0 gives 0.
    for (const auto& c : cases)
        EXPECT_EQ(Crc::reflectBits(c.value, c.bits), c.expected) << std::hex << c.value << " " << c.bits;
}

TEST(Crc, RebuildFollowsChangedParameters) {
    CrcLookupTable table(Crc::crc32Parameters());
    table.parameters = crcCheckCases[5].parameters;  // CRC-32C
    // rebuild is called after the parameters change so the entries match the new set, here the
    // CRC-32C row, whose check value the table then reaches.
    table.rebuild();
    EXPECT_EQ(table.entries, CrcLookupTable(crcCheckCases[5].parameters).entries);
    const auto digits = bytesOf("123456789");
    EXPECT_EQ(Crc::checksum(digits.data(), digits.size(), table), 0xE3069283u);
}

TEST(Crc, EntriesAreBitwiseRemaindersOfSingleBytes) {
    const CrcLookupTable table(crcCheckCases[1].parameters);  // not reflected
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::byte>(b);
        // Each entry must equal the bitwise remainder of that single byte starting from a zero
        // register.
        ASSERT_EQ(table.entries[b], Crc::remainderBitwise(&byte, 1, table.parameters, 0)) << b;
    }
    // With no input the bitwise route returns its starting value unchanged.
    EXPECT_EQ(Crc::remainderBitwise(nullptr, 0, table.parameters, 0x1234u), 0x1234u);
}

TEST(Md5, PublishedDigests) {
    EXPECT_EQ(bytesToHex(md5Of({})), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(bytesToHex(md5Of(bytesOf("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Hex, HexToBytes) {
    const struct {
        std::string_view text;
        std::vector<std::byte> expected;
    } cases[] = {
        {"0aFF", {std::byte{0x0A}, std::byte{0xFF}}},
        {"0a ff", {std::byte{0x0A}, std::byte{0xFF}}},       // other characters are skipped
        {"0A:fF\n", {std::byte{0x0A}, std::byte{0xFF}}},
        {"abc", {std::byte{0xAB}}},                          // a lone last digit is dropped
        {"", {}},
        {"zz", {}},
        {std::string_view("0a\0ff", 5), {std::byte{0x0A}}},  // the text ends at a NUL
        {"G1x2 3", {std::byte{0x12}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexToBytes(c.text), c.expected) << c.text;
}

TEST(Hex, BytesToHex) {
    const std::byte sample[] = {std::byte{0x00}, std::byte{0xAB}, std::byte{0x7F}};
    // The output is lowercase with two digits per byte, including a leading zero for values below
    // 0x10.
    EXPECT_EQ(bytesToHex(sample), "00ab7f");
    EXPECT_EQ(bytesToHex({}), "");

    std::vector<std::byte> every(256);
    for (unsigned i = 0; i < 256; ++i)
        every[i] = static_cast<std::byte>(i);
    const std::string text = bytesToHex(every);
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 6), "000102");
    EXPECT_EQ(text.substr(506), "fdfeff");
    // Converting the 512-character text back must reproduce all 256 byte values in order.
    EXPECT_EQ(hexToBytes(text), every);
}

} // namespace

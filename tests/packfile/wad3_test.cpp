/*
 * Tests WAD3 packs built byte by byte, on open, on baking new entries, and on baking in place.
 * Each file is a header (magic, lump count, directory offset) followed by 32-byte lump records.
 * Reading turns lump types into key extensions. Baking turns extensions back into types and cuts
 * names to 16 bytes, and a reference reader checks the written lumps directly. The in-place test
 * requires every key read before the bake to read back identically afterwards, including names
 * that the type rule alone would split differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "packfile/formats/wad3.h"
#include "packfile/pack_file.h"
#include "tests/packfile/flat_pack_reference.h"
#include "tests/packfile/pack_contents.h"
#include "tests/packfile/pack_fixture.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::WAD3;

namespace {

// Writes one 32-byte record: offset, stored size, size, type byte, compression byte, two zero
// bytes and a 16-byte name. Offset and sizes are signed so tests can write negative values, cast
// bit for bit.
ByteBuilder& lump(ByteBuilder& b, std::int32_t offset, std::int32_t storedSize, std::int32_t size, std::uint8_t type,
              std::string_view name, std::uint8_t compression = 0) {
    b.u32(static_cast<std::uint32_t>(offset)).u32(static_cast<std::uint32_t>(storedSize));
    b.u32(static_cast<std::uint32_t>(size)).u8(type).u8(compression).u16(0).fixedText(name, 16);
    return b;
}

class Wad3Test : public PackFixtureTest {};

TEST_F(Wad3Test, LumpTypesBecomeExtensions) {
    ByteBuilder file;
    // Header: magic, six lumps, and the directory at byte 12, right after the header.
    file.chars("WAD3").u32(6).u32(12);
    // Data follows the six 32-byte records at byte 204, where the six characters appended last end
    // up.
    const std::uint32_t data = 12 + 6 * 32;
    lump(file, data, 4, 4, 0x43, "brick");
    // Type 0x12 gets no extension, and the name reads back in lower case.
    lump(file, data + 4, 2, 2, 0x12, "Other");
    lump(file, data, 3, 300, 0x40, "pal", 1);                // stored size is the length
    lump(file, data, -5, 4, 0x46, "negative");               // a negative size is no data
    lump(file, -16, 4, 4, 0x44, "before");                   // an offset before the file start
    lump(file, data + 4, 2, 2, 0x47, "ABCDEFGHIJKLMNOP");    // 16 characters, no NUL
    file.chars("1234ab");

    auto pack = WAD3::open(writeFileIn("t.wad", file.bytes));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->readEntry("brick.mip"), bytesOf("1234"));
    EXPECT_EQ(pack->readEntry("other"), bytesOf("ab"));
    EXPECT_EQ(pack->readEntry("pal.palette"), bytesOf("123"));
    // The negative stored size becomes length 0 and reads as an empty value. The offset before the
    // file start, by contrast, reads as no value at all.
    EXPECT_EQ(pack->lookupEntry("negative.font")->length, 0u);
    EXPECT_EQ(pack->readEntry("negative.font"), Bytes{});
    EXPECT_FALSE(pack->readEntry("before.raw").has_value());
    EXPECT_EQ(pack->readEntry("abcdefghijklmnop"), bytesOf("ab"));
}

TEST_F(Wad3Test, HeaderAndDirectoryLimits) {
    ByteBuilder wrongMagic;
    wrongMagic.chars("WAD2").u32(0).u32(12);
    ByteBuilder hugeCount;
    hugeCount.chars("WAD3").u32(0xFFFFFFFF).u32(12);
    lump(hugeCount, 0, 0, 0, 0x43, "only");
    ByteBuilder farDirectory;
    // Three records claimed at an offset near 2 GiB, far past the file's 12 bytes.
    farDirectory.chars("WAD3").u32(3).u32(0x7FFFFFF0);
    // Only the wrong magic is refused. The other three open, and the huge-count file keeps just
    // the one record it actually holds.
    const std::vector<OpenCase> cases = {
        {"wrong magic", wrongMagic.bytes, false, 0},
        {"magic only", bytesOf("WAD3"), true, 0},
        {"huge count, one record", hugeCount.bytes, true, 1},
        {"directory past the end", farDirectory.bytes, true, 0},
    };
    expectOpenCases("h.wad", cases, [](const std::string& p) { return WAD3::open(p); });
}

TEST_F(Wad3Test, BakeTurnsExtensionsBackIntoTypes) {
    const std::string path = pathIn("b.wad");
    auto pack = WAD3::create(path);
    ASSERT_NE(pack, nullptr);
    // Extensions that map to a type, one that maps to none, and an upper-case one. Also a name
    // without an extension, one starting with a dot, and one longer than 16 characters.
    ASSERT_TRUE(pack->addEntry("wall.mip", bytesOf("mipdata")));
    ASSERT_TRUE(pack->addEntry("stone.BMP", bytesOf("bmp")));
    ASSERT_TRUE(pack->addEntry("palette", bytesOf("pp")));
    ASSERT_TRUE(pack->addEntry(".hidden", bytesOf("h")));
    ASSERT_TRUE(pack->addEntry("averyveryverylongname.qpic", bytesOf("q")));
    std::vector<std::string> reported;
    // Bake reports each name without its extension and at full length, even though the file keeps
    // only 16 characters.
    ASSERT_TRUE(pack->bake("", {}, [&](const std::string& name, const packfile::Entry&) { reported.push_back(name); }));
    EXPECT_EQ(reported, (std::vector<std::string>{".hidden", "averyveryverylongname", "palette", "stone", "wall"}));

    const auto lumps = flat_pack_reference::readWad3(readFile(path));
    ASSERT_TRUE(lumps.has_value());
    using Lump = flat_pack_reference::Lump;
    // In the written lumps, .mip gives 0x43, .qpic 0x42 and the bare name palette 0x40, while
    // stone and .hidden carry type 0. The long name is cut to averyveryverylon.
    const flat_pack_reference::LumpListing expected = {
        {".hidden", Lump{0, bytesOf("h")}},
        {"averyveryverylon", Lump{0x42, bytesOf("q")}},
        {"palette", Lump{0x40, bytesOf("pp")}},
        {"stone", Lump{0, bytesOf("bmp")}},
        {"wall", Lump{0x43, bytesOf("mipdata")}},
    };
    EXPECT_EQ(*lumps, expected);

    auto reopened = WAD3::open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->readEntry("wall.mip"), bytesOf("mipdata"));
    // A type 0 lump reads back with no extension, so stone.BMP returns as stone.
    EXPECT_EQ(reopened->readEntry("stone"), bytesOf("bmp"));
    // The palette-typed lump gains the .palette extension on reading.
    EXPECT_EQ(reopened->readEntry("palette.palette"), bytesOf("pp"));
    EXPECT_EQ(reopened->readEntry(".hidden"), bytesOf("h"));
    EXPECT_EQ(reopened->readEntry("averyveryverylon.qpic"), bytesOf("q"));
    // The pack that baked matches what a new open sees.
    reopened->forEachEntry([&](const std::string& p, const packfile::Entry& e) {
        if (p == "wall.mip") {
            // Only wall.mip is compared: the offset the baked pack holds must equal the one read
            // from the new file.
            EXPECT_EQ(pack->lookupEntry("wall.mip")->offset, e.offset);
        }
    });
}

TEST_F(Wad3Test, BakeInPlaceKeepsEveryLumpUnderItsKey) {
    // Lumps read from a file whose names the type rule would split differently: a dot in a name
    // of a type without an extension, and a bare type name. A bake in place writes them so that
    // they read back under the same keys, as every other lump does.
    ByteBuilder file;
    file.chars("WAD3").u32(4).u32(12);
    // Four records put the data at 12 + 128 = 140, holding dot, ba, bric and kx back to back.
    const std::uint32_t data = 12 + 4 * 32;
    lump(file, data, 3, 3, 0x00, "a.b");
    lump(file, data + 3, 2, 2, 0x00, "mip");
    lump(file, data + 5, 4, 4, 0x43, "brick");
    lump(file, data + 9, 2, 2, 0x43, "x.y");
    file.chars("dotbabrickxy");
    const std::string path = writeFileIn("d.wad", file.bytes);
    auto pack = WAD3::open(path);
    ASSERT_NE(pack, nullptr);
    const Contents before = contentsOf(*pack);
    // Type 0 names stay as written, dots included, while type 0x43 appends .mip even after x.y.
    ASSERT_EQ(before, (Contents{{"a.b", bytesOf("dot")},
                                {"mip", bytesOf("ba")},
                                {"brick.mip", bytesOf("bric")},
                                {"x.y.mip", bytesOf("kx")}}));

    std::vector<std::string> reported;
    ASSERT_TRUE(pack->bake("", {}, [&](const std::string& name, const packfile::Entry&) { reported.push_back(name); }));
    // Sorted because only the set of reported names is checked, not their order.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"a.b", "brick", "mip", "x.y"}));
    auto reopened = WAD3::open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(contentsOf(*reopened), before);
    const auto lumps = flat_pack_reference::readWad3(readFile(path));
    ASSERT_TRUE(lumps.has_value());
    using Lump = flat_pack_reference::Lump;
    // On disk the names drop the extension that reading added and keep their types, so reading
    // reproduces the same keys.
    EXPECT_EQ(*lumps, (flat_pack_reference::LumpListing{{"a.b", Lump{0, bytesOf("dot")}},
                                                        {"brick", Lump{0x43, bytesOf("bric")}},
                                                        {"mip", Lump{0, bytesOf("ba")}},
                                                        {"x.y", Lump{0x43, bytesOf("kx")}}}));

    // A second bake of the same pack keeps them so; an added entry still follows the type rule.
    ASSERT_TRUE(pack->addEntry("wall.bmp", bytesOf("w")));
    // Bake with default arguments rewrites the same path.
    ASSERT_TRUE(pack->bake());
    Contents expected = before;
    // wall.bmp comes back as wall after reopening, while the four earlier keys stay unchanged.
    expected["wall"] = bytesOf("w");
    EXPECT_EQ(contentsOf(*WAD3::open(path)), expected);
}

} // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packfile/formats/xzp.h"
#include "packfile/pack_file.h"
#include "tests/packfile/pack_fixture.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::XZP;

namespace {

struct Fields {
    std::uint32_t version = 6;
    std::uint32_t headerSize = 36;
    std::int32_t nameCountDelta = 0;
};

ByteBuilder xzpHeader(std::uint32_t secondary, std::uint32_t directory, std::uint32_t nameOffset, Fields f = {}) {
    ByteBuilder b;
    b.chars("piZx").u32(f.version).u32(secondary).u32(directory).u32(0).u32(f.headerSize);
    b.u32(directory + static_cast<std::uint32_t>(f.nameCountDelta)).u32(nameOffset).u32(0);
    return b;
}

Bytes extraOf(const std::vector<std::uint32_t>& values) {
    ByteBuilder b;
    for (std::uint32_t v : values) {
        b.u32(v);
    }
    return b.bytes;
}

// Five directory records over four hashes, one secondary record, five names:
//   0x11 "Maps/Level1.BSP": two adjacent pieces (217, 4) and (221, 3), a secondary record (7, 9)
//   0x22 "b.txt": pieces (224, 2) and (227, 2) with a gap between them
//   0x33: a record without a name
//   0x44 "empty.txt", 0x55 "Also.empty": names without a record
Bytes sampleXzp(Fields fields = {}) {
    ByteBuilder b = xzpHeader(1, 5, 108, fields);
    b.u32(0x11).u32(4).u32(217).u32(0x22).u32(2).u32(224).u32(0x11).u32(3).u32(221);
    b.u32(0x22).u32(2).u32(227).u32(0x33).u32(1).u32(224);
    b.u32(0x11).u32(7).u32(9);
    b.u32(0x11).u32(168).u32(0).u32(0x11).u32(174).u32(0).u32(0x22).u32(190).u32(0);
    b.u32(0x44).u32(196).u32(0).u32(0x55).u32(206).u32(0);
    b.text("first").text("Maps/Level1.BSP").text("b.txt").text("empty.txt").text("Also.empty");
    b.chars("AAAABBBxy-zz");
    return b.bytes;
}

class XzpTest : public PackFixtureTest {};

TEST_F(XzpTest, PiecesNamesAndSecondaryRecords) {
    const Bytes file = sampleXzp();
    ASSERT_EQ(file.size(), 229u);
    std::vector<std::string> visited;
    auto pack = XZP::open(writeFileIn("p.xzp", file),
                          [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); });
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->entryCount(), 4u);
    EXPECT_EQ(visited.size(), 4u);

    const auto level = pack->lookupEntry("maps/level1.bsp");
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(level->length, 7u);
    EXPECT_EQ(level->extraData, extraOf({1, 217, 7, 1, 7, 9}));
    EXPECT_EQ(pack->readEntry("Maps/Level1.BSP"), bytesOf("AAAABBB"));

    EXPECT_EQ(pack->lookupEntry("b.txt")->extraData, extraOf({2, 224, 2, 227, 2, 0}));
    EXPECT_EQ(pack->readEntry("b.txt"), bytesOf("xyzz"));

    EXPECT_EQ(pack->lookupEntry("empty.txt")->length, 0u);
    EXPECT_EQ(pack->lookupEntry("empty.txt")->extraData, extraOf({0, 0}));
    EXPECT_EQ(pack->readEntry("empty.txt"), Bytes{});
    EXPECT_TRUE(pack->containsEntry("also.empty"));
    EXPECT_FALSE(pack->containsEntry("first"));  // a later name of the same hash replaces it

    EXPECT_TRUE(pack->isReadOnly());
    EXPECT_FALSE(pack->addEntry("x", bytesOf("x")));
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(static_cast<std::string>(*pack), "p.xzp (Read-Only)");
    EXPECT_NE(PackFile::open(pack->filePath().data()), nullptr);
}

TEST_F(XzpTest, HeaderChecksAndHostileTables) {
    Bytes wrongMagic = sampleXzp();
    wrongMagic[0] = std::byte{'P'};
    // Every name record points at one long name: more name bytes than the file holds.
    ByteBuilder sharedName = xzpHeader(0, 60, 36 + 60 * 12);
    for (std::uint32_t i = 0; i < 60; ++i) {
        sharedName.u32(i).u32(0).u32(0);
    }
    for (std::uint32_t i = 0; i < 60; ++i) {
        sharedName.u32(i).u32(36 + 120 * 12).u32(0);
    }
    sharedName.chars(std::string(400, 'n')).u8(0);
    ByteBuilder piledPieces = xzpHeader(0, 40, 36 + 40 * 12);  // one hash, forty overlapping pieces
    for (std::uint32_t i = 0; i < 40; ++i) {
        piledPieces.u32(0x77).u32(400).u32(i % 2 == 0 ? 0 : 1);
    }
    for (std::uint32_t i = 0; i < 40; ++i) {
        piledPieces.u32(0x77).u32(36 + 80 * 12).u32(0);
    }
    piledPieces.text("big");
    // Two adjacent pieces whose lengths add up past 4 GiB: merged into one 32-bit length, they
    // would wrap round to a few real bytes at the start of the file.
    ByteBuilder wrappingPieces = xzpHeader(0, 2, 36 + 2 * 12);
    wrappingPieces.u32(0x77).u32(0xFFFFFFF0).u32(0).u32(0x77).u32(0x20).u32(0xFFFFFFF0);
    wrappingPieces.u32(0x77).u32(36 + 4 * 12).u32(0).u32(0x77).u32(36 + 4 * 12).u32(0);
    wrappingPieces.text("wrap");
    const std::vector<OpenCase> cases = {
        {"wrong magic", wrongMagic, false},
        {"version 5", sampleXzp({5, 36, 0}), false},
        {"header size 32", sampleXzp({6, 32, 0}), false},
        {"name count differs", sampleXzp({6, 36, -1}), false},
        {"directory count beyond the file", xzpHeader(0, 0x10000000, 36).bytes, false},
        {"secondary count beyond the file", xzpHeader(0x10000000, 0, 36).bytes, false},
        {"names longer than the file together", sharedName.bytes, false},
        {"pieces larger than the file together", piledPieces.bytes, true, 1},
        {"adjacent pieces past 4 GiB together", wrappingPieces.bytes, true, 1},
    };
    expectOpenCases("h.xzp", cases, [](const std::string& p) { return XZP::open(p); });
    auto piled = XZP::open(writeFileIn("h.xzp", piledPieces.bytes));
    ASSERT_NE(piled, nullptr);
    EXPECT_FALSE(piled->readEntry("big").has_value());
    auto wrapping = XZP::open(writeFileIn("h.xzp", wrappingPieces.bytes));
    ASSERT_NE(wrapping, nullptr);
    EXPECT_EQ(wrapping->lookupEntry("wrap")->length, 0x100000010u);
    EXPECT_FALSE(wrapping->readEntry("wrap").has_value());
}

} // namespace

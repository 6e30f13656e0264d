#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packfile/formats/ore.h"
#include "packfile/pack_file.h"
#include "tests/packfile/pack_fixture.h"

using namespace pack_test;
using packfile::ORE;
using packfile::PackFile;

namespace {

ByteBuilder& oreFile(ByteBuilder& b, std::string_view name, std::uint32_t offset, std::uint32_t length) {
    b.text(name).u32(offset).u32(length);
    return b;
}

class OreTest : public PackFixtureTest {};

TEST_F(OreTest, CreatedPackIsReadOnly) {
    const std::string path = pathIn("new.ore");
    auto pack = ORE::create(path);
    ASSERT_NE(pack, nullptr);
    EXPECT_TRUE(pack->isReadOnly());
    EXPECT_FALSE(pack->addEntry("a.txt", bytesOf("a")));
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(static_cast<std::string>(*pack), "new.ore (Read-Only)");
}

TEST_F(OreTest, RootFilesAndASubdirectory) {
    // Directory table: "Maps" with its list at 40; the root list follows the table at 17.
    ByteBuilder file;
    file.u32(17).u32(1).text("Maps").u32(40);
    file.u32(1);                                  // root count at 17: the root base
    oreFile(file, "README.TXT", 6, 5);            // data at 17 + 6: "ADME." inside its own name
    ASSERT_EQ(file.size(), 40u);
    file.u64(8).u32(2);                           // marker and count; the list base is 48
    oreFile(file, "de_x.bsp", 42, 3);             // data at 90
    oreFile(file, "Sub\\Deep.bsp", 45, 2);        // data at 93
    file.chars("bspbs");

    std::vector<std::string> visited;
    auto pack = ORE::open(writeFileIn("p.ore", file.bytes),
                          [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); });
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(visited, (std::vector<std::string>{"readme.txt", "maps/de_x.bsp", "maps/sub/deep.bsp"}));
    EXPECT_EQ(pack->lookupEntry("maps/de_x.bsp")->offset, 90u);
    EXPECT_EQ(pack->readEntry("maps/de_x.bsp"), bytesOf("bsp"));
    EXPECT_EQ(pack->readEntry("MAPS/SUB/DEEP.BSP"), bytesOf("bs"));
    EXPECT_EQ(pack->lookupEntry("readme.txt")->offset, 23u);
    EXPECT_EQ(pack->readEntry("readme.txt"), bytesOf("ADME."));
}

TEST_F(OreTest, StructureChecks) {
    auto oneDirectory = [](std::uint32_t rootPosition, std::uint64_t marker) {
        ByteBuilder b;
        b.u32(rootPosition).u32(1).text("a").u32(18);  // table ends at 14
        b.u32(0);                                       // no root files
        b.u64(marker).u32(1);
        oreFile(b, "f", 0, 1000);  // data running past the end of the file
        return b.bytes;
    };
    ByteBuilder hugeCounts;
    hugeCounts.u32(8).u32(0).u32(0xFFFFFFFF);
    oreFile(hugeCounts, "one", 0, 0);
    ByteBuilder hugeDirectories;
    hugeDirectories.u32(8).u32(0xFFFFFFFF).text("d");
    // Ten directories all pointing at one list of two files: twenty records from a file with
    // room for eleven.
    ByteBuilder sharedList;
    sharedList.u32(68).u32(10);
    for (char name = 'a'; name < 'k'; ++name) {
        sharedList.chars(std::string(1, name)).u8(0).u32(72);
    }
    sharedList.u32(0).u64(8).u32(2);
    oreFile(sharedList, "f", 0, 0);
    oreFile(sharedList, "g", 0, 0);
    const std::vector<OpenCase> cases = {
        {"root list right after the table", oneDirectory(14, 8), true, 1},
        {"directories sharing one list", sharedList.bytes, false, 0},
        {"root list elsewhere", oneDirectory(20, 8), false, 0},
        {"marker 9", oneDirectory(14, 9), false, 0},
        {"root count beyond the file", hugeCounts.bytes, true, 1},
        {"directory count beyond the file", hugeDirectories.bytes, false, 0},
        {"header cut short", Bytes(3), false, 0},
    };
    expectOpenCases("s.ore", cases, [](const std::string& p) { return ORE::open(p); });
    auto pack = ORE::open(writeFileIn("s.ore", oneDirectory(14, 8)));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->lookupEntry("a/f")->length, 1000u);
    EXPECT_FALSE(pack->readEntry("a/f").has_value());
}

TEST_F(OreTest, RepeatedPathsKeepTheFirstEntry) {
    // Two directories named "d", each listing "f": the first stays, both are reported.
    ByteBuilder file;
    file.u32(20).u32(2).text("d").u32(24).text("d").u32(46);
    file.u32(0);
    file.u64(8).u32(1);                      // at 24, base 32
    oreFile(file, "f", 36, 1);               // data at 68
    file.u64(8).u32(1);                      // at 46, base 54
    oreFile(file, "f", 15, 1);               // data at 69
    ASSERT_EQ(file.size(), 68u);
    file.chars("12");
    int calls = 0;
    auto pack =
        ORE::open(writeFileIn("r.ore", file.bytes), [&](const std::string&, const packfile::Entry&) { ++calls; });
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(pack->readEntry("d/f"), bytesOf("1"));
}

} // namespace

/*
 * Checks the PAK format through PAK::create, PAK::open and the generic PackFile::open, using
 * fixtures built byte by byte with ByteBuilder and packs baked into the scratch directory. The
 * fixtures share one layout: a 4-byte magic, the directory's offset and length as 32-bit values,
 * and then fixed-width name fields, each followed by an entry's offset and size. The magic sets
 * the name width, 56 bytes for PACK and 120 for SPAK and HROT. Each baked file is compared byte
 * for byte with its expected layout and is then reopened and read back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packfile/formats/pak.h"
#include "packfile/pack_file.h"
#include "tests/packfile/pack_fixture.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::PAK;

namespace {

// A reference dynamic_cast throws std::bad_cast when the pack is not a PAK, so a wrong type fails
// the test instead of being read.
PAK& asPak(const std::unique_ptr<PackFile>& pack) {
    return dynamic_cast<PAK&>(*pack);
}

class PakTest : public PackFixtureTest {};

// Both casts give type values that create refuses. It must return null without overwriting an
// existing file and without creating an absent one.
TEST_F(PakTest, CreateWithAnUnknownTypeLeavesThePathAlone) {
    const std::string existing = writeFileIn("keep.pak", bytesOf("precious"));
    EXPECT_EQ(PAK::create(existing, static_cast<PAK::Type>(3)), nullptr);
    EXPECT_EQ(readFile(existing), bytesOf("precious"));

    const std::string absent = pathIn("absent.pak");
    EXPECT_EQ(PAK::create(absent, static_cast<PAK::Type>(7)), nullptr);
    EXPECT_FALSE(fs::exists(absent));
}

TEST_F(PakTest, OpensRecordsOfEachWidth) {
    // Two PACK records fit in a directory length of 130; one SPAK record does.
    struct Case {
        const char* magic;
        std::size_t nameWidth;
        std::size_t entries;
    };
    for (const Case& c : {Case{"PACK", 56, 2}, Case{"SPAK", 120, 1}, Case{"HROT", 120, 1}}) {
        ByteBuilder file;
        // The header gives directory offset 17 and length 130, and the 5 data bytes sit at offset
        // 12, so the directory starts right after them. 130 / 64 fits two PACK records of 56 + 8
        // bytes, but 130 / 128 fits only one SPAK or HROT record, so the wider layouts drop the
        // second record.
        file.chars(c.magic).u32(17).u32(130).chars("hello");
        file.fixedText("Maps\\E1M1.BSP", c.nameWidth).u32(12).u32(5);
        file.fixedText(std::string(c.nameWidth, 'n'), c.nameWidth).u32(14).u32(2);  // no NUL: the whole field
        std::vector<std::string> visited;
        auto pack = PAK::open(writeFileIn("w.pak", file.bytes),
                              [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); });
        ASSERT_NE(pack, nullptr) << c.magic;
        EXPECT_EQ(pack->entryCount(), c.entries) << c.magic;
        // The stored name Maps\E1M1.BSP is found as maps/e1m1.bsp, because the reader lowercases
        // it and turns backslashes into slashes.
        EXPECT_EQ(pack->readEntry("maps/e1m1.bsp"), bytesOf("hello")) << c.magic;
        if (c.entries == 2) {
            // Offset 14 with size 2 picks "ll" out of "hello".
            EXPECT_EQ(pack->readEntry(std::string(c.nameWidth, 'n')), bytesOf("ll"));
        }
        // The callback passed to open runs once for each entry that was loaded.
        EXPECT_EQ(visited.size(), c.entries);
    }
}

TEST_F(PakTest, HeaderAndDirectoryLimits) {
    ByteBuilder unknown;
    unknown.chars("PAK0").u32(12).u32(0);
    ByteBuilder pastEnd;  // a directory claiming 4 GiB of records after one real record
    // One real record at offset 14 names "a", with offset 12 and size 2, which covers "ab". The
    // length 0xFFFFFFC0 would claim 67108863 records, but only the record inside the file is read,
    // so the pack opens with 1 entry.
    pastEnd.chars("PACK").u32(14).u32(0xFFFFFFC0).chars("ab").fixedText("a", 56).u32(12).u32(2);
    ByteBuilder farOffset;
    // Directory offset 0xFFFFFF00 lies far past this 12-byte file, yet the pack still opens, with
    // no entries.
    farOffset.chars("PACK").u32(0xFFFFFF00).u32(64);
    const std::vector<OpenCase> cases = {
        {"unknown magic", unknown.bytes, false, 0},
        {"magic only", bytesOf("PACK"), true, 0},
        {"empty file", {}, false, 0},
        {"directory longer than the file", pastEnd.bytes, true, 1},
        {"directory beyond the end", farOffset.bytes, true, 0},
    };
    expectOpenCases("h.pak", cases, [](const std::string& p) { return PAK::open(p); });
}

TEST_F(PakTest, BakesTwoEntriesAsLaidOut) {
    const std::string path = pathIn("two.pak");
    auto pack = PAK::create(path);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("a", bytesOf("abc")));
    ASSERT_TRUE(pack->addEntry("b", bytesOf("defgh")));
    ASSERT_TRUE(pack->bake());

    ByteBuilder expected;
    // Data is written from offset 12 in the order added: "abc" at 12 and "defgh" at 15. The
    // directory follows at 12 + 8 = 20 and holds 2 × 64 = 128 bytes.
    expected.chars("PACK").u32(20).u32(128).chars("abcdefgh");
    expected.fixedText("a", 56).u32(12).u32(3);
    expected.fixedText("b", 56).u32(15).u32(5);
    EXPECT_EQ(readFile(path), expected.bytes);
    EXPECT_EQ(pack->lookupEntry("b")->offset, 15u);
    EXPECT_EQ(pack->readEntry("b"), bytesOf("defgh"));
    auto reopened = PAK::open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->readEntry("a"), bytesOf("abc"));
    EXPECT_EQ(reopened->readEntry("b"), bytesOf("defgh"));

    // The same file opens by either extension.
    fs::copy_file(path, pathIn("two.SIN"));
    // PackFile::open picks its reader from the file itself, so the .SIN copy opens just as the
    // .pak does.
    auto asSin = PackFile::open(pathIn("two.SIN"));
    ASSERT_NE(asSin, nullptr);
    EXPECT_EQ(asSin->readEntry("b"), bytesOf("defgh"));
    EXPECT_NE(PackFile::open(path), nullptr);
}

TEST_F(PakTest, TypeDecidesMagicAndNameWidthOfTheBake) {
    const std::string longPath = "textures/" + std::string(51, 'x');  // 60 characters
    for (const PAK::Type type : {PAK::Type::PACK, PAK::Type::SPAK}) {
        const std::string path = pathIn("t.pak");
        auto pack = PAK::create(path, type);
        ASSERT_NE(pack, nullptr);
        ASSERT_TRUE(pack->addEntry(longPath, bytesOf("data")));
        ASSERT_TRUE(pack->bake());
        auto reopened = PAK::open(path);
        ASSERT_NE(reopened, nullptr);
        // PACK's 56-byte field keeps the first 56 of the 60 characters, while SPAK's 120-byte
        // field keeps all of them.
        const std::string expectedPath = type == PAK::Type::PACK ? longPath.substr(0, 56) : longPath;
        EXPECT_EQ(reopened->readEntry(expectedPath), bytesOf("data"));
        EXPECT_EQ(reopened->entryCount(), 1u);
    }

    auto pack = PAK::create(pathIn("h.pak"));
    ASSERT_NE(pack, nullptr);
    // setType on a created pack changes both the name width reported by entryNameSize and the
    // magic of the next bake.
    asPak(pack).setType(PAK::Type::HROT);
    EXPECT_EQ(asPak(pack).entryNameSize(), 120u);
    ASSERT_TRUE(pack->addEntry("x", bytesOf("1")));
    ASSERT_TRUE(pack->bake());
    const Bytes baked = readFile(pathIn("h.pak"));
    EXPECT_EQ(textOf(Bytes(baked.begin(), baked.begin() + 4)), "HROT");
    // 12 header bytes, plus 1 data byte, plus one record of 120 + 8 bytes.
    EXPECT_EQ(baked.size(), 12u + 1 + 128);
}

} // namespace

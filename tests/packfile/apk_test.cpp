/*
 * Tests for reading and writing APK packs whose bytes are built by hand with ByteBuilder.
 * apkHeader lays out a 20-byte header of five u32 fields: magic, 16, record count, first record
 * position and 0. apkRecord appends one record of 21 bytes plus its name field, whose fifth field
 * is the next record's position. Opening follows this chain of positions from the header, not file
 * order. Broken headers and chains go through expectOpenCases, and the bake test compares the
 * exact bytes written before reading them back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packfile/formats/apk.h"
#include "packfile/pack_file.h"
#include "tests/packfile/pack_fixture.h"

using namespace pack_test;
using packfile::APK;
using packfile::PackFile;

namespace {

// One directory record; `next` is the position of the following record.
ByteBuilder& apkRecord(ByteBuilder& b, std::string_view nameField, std::uint32_t nameLength, std::uint32_t offset,
                   std::uint32_t length, std::uint32_t next) {
    b.u32(nameLength).chars(nameField).u8(0).u32(offset).u32(length).u32(next).u32(0);
    return b;
}

ByteBuilder apkHeader(std::uint32_t count, std::uint32_t first) {
    ByteBuilder b;
    b.u32(0x2357).u32(16).u32(count).u32(first).u32(0);
    return b;
}

class ApkTest : public PackFixtureTest {};

TEST_F(ApkTest, FollowsTheRecordChainWhereverItLeads) {
    // Data at 20; the chain starts with the record that lies last in the file
    // and runs backwards.
    ByteBuilder file = apkHeader(4, 0);
    file.chars("hello").chars("xyz");                       // 20..24, 25..27
    const std::uint32_t first = 28;
    // Each record takes 21 bytes plus its name field: 28+35 gives 63, then 97, then 127.
    const std::uint32_t second = first + 21 + 14;       // after a 14-byte name
    const std::uint32_t third = second + 21 + 13;
    const std::uint32_t fourth = third + 21 + 9;
    // The trailing backslash is dropped, separators become '/' and case is folded, so this reads
    // back as "dir/upper.txt".
    apkRecord(file, "Dir\\Upper.TXT\\", 14, 20, 5, second);           // case and separators
    apkRecord(file, std::string("cut.txt\0junk\0", 13), 13, 25, 3, third);  // NUL inside the field
    apkRecord(file, "dir/upper", 9, 25, 1, fourth);
    apkRecord(file, "dir/upper.txt", 13, 24, 1, 0);                  // a repeat of the first path
    // apkHeader wrote 0 for the first record position, the field at byte 12 after magic, size and
    // count; 28 fits in its first byte.
    file.bytes[12] = static_cast<std::byte>(first);

    std::vector<std::string> visited;
    auto pack = APK::open(writeFileIn("p.apk", file.bytes),
                          [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); });
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(visited, (std::vector<std::string>{"dir/upper.txt", "cut.txt", "dir/upper", "dir/upper.txt"}));
    // The repeated path is still reported to the callback but does not add an entry. The first
    // record's data, "hello", stays under that path, and the upper-case lookup finds it.
    EXPECT_EQ(pack->entryCount(), 3u);
    EXPECT_EQ(pack->readEntry("DIR/UPPER.TXT"), bytesOf("hello"));
    EXPECT_EQ(pack->readEntry("cut.txt"), bytesOf("xyz"));
    EXPECT_EQ(pack->readEntry("dir/upper"), bytesOf("x"));
    EXPECT_EQ(pack->lookupEntry("cut.txt")->offset, 25u);
}

TEST_F(ApkTest, HeaderAndChainLimits) {
    ByteBuilder cutChain = apkHeader(3, 20);
    apkRecord(cutChain, "a", 1, 0, 4, 42);  // the second record lies past the end
    ByteBuilder loop = apkHeader(0xFFFFFFFF, 20);
    apkRecord(loop, "a", 1, 0, 4, 20);      // a record that names itself as the next
    ByteBuilder longName = apkHeader(1, 20);
    longName.u32(0xFFFFFFF0).chars("abc");

    // Per the rows, bad magic or a header-size field other than 16 rejects the file, as does a
    // header cut to 6 bytes. A chain that runs off the end or points at itself still opens with
    // the one record read, even under a huge count. A name length past the end of the file opens
    // with no entries.
    const std::vector<OpenCase> cases = {
        {"wrong magic", ByteBuilder().u32(0x2358).u32(16).u32(0).u32(16).u32(0).bytes, false},
        {"header size 20", ByteBuilder().u32(0x2357).u32(20).u32(0).u32(16).u32(0).bytes, false},
        {"header cut short", [] { Bytes b = apkHeader(0, 16).bytes; b.resize(6); return b; }(), false, 0},
        {"no records", apkHeader(0, 16).bytes, true, 0},
        {"chain leaves the file", cutChain.bytes, true, 1},
        {"chain loops with a huge count", loop.bytes, true, 1},
        {"name longer than the file", longName.bytes, true, 0},
    };
    expectOpenCases("h.apk", cases, [](const std::string& p) { return APK::open(p); });
    EXPECT_EQ(APK::open(pathIn("absent.apk")), nullptr);
}

TEST_F(ApkTest, BakesTwoEntriesAsLaidOut) {
    const std::string path = pathIn("two.apk");
    auto pack = APK::create(path);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("a", bytesOf("abc")));
    ASSERT_TRUE(pack->addEntry("b", bytesOf("defgh")));
    ASSERT_TRUE(pack->bake());

    // Data follows the header in add order: "abc" at 20 and "defgh" at 23, ending at 28. Record
    // "a" is 22 bytes, so "b" starts at 50. The last record's next field holds 72, the end of the
    // file, not 0.
    ByteBuilder expected = apkHeader(2, 28);
    expected.chars("abcdefgh");
    apkRecord(expected, "a", 1, 20, 3, 50);
    apkRecord(expected, "b", 1, 23, 5, 72);
    EXPECT_EQ(readFile(path), expected.bytes);

    EXPECT_EQ(pack->lookupEntry("b")->offset, 23u);
    // A bake clears the unbaked mark, and the entry's offset points into the written file.
    EXPECT_FALSE(pack->lookupEntry("b")->unbaked);
    EXPECT_EQ(pack->readEntry("a"), bytesOf("abc"));
    auto reopened = APK::open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->readEntry("a"), bytesOf("abc"));
    EXPECT_EQ(reopened->readEntry("b"), bytesOf("defgh"));
}

} // namespace

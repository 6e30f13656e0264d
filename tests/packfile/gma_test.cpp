/*
 * Exercises the GMA reader and writer against files assembled byte by byte in a per-test temporary
 * directory. buildGma writes the header from writeHeader, then one record per entry with a running
 * index, a zero end marker, the data of every entry in order, and a CRC-32 trailer, so tests can
 * compare offsets and whole baked files exactly. Each test opens a file through GMA::open and then
 * queries entries, verifies checksums, or adds entries and bakes, checking both the bytes on disk
 * and the pack's own state afterwards. Damaged, truncated and oversized inputs run under an
 * allocation cap to show that reads stay inside the file.
 */
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundations/checksums.h"
#include "foundations/file_io.h"
#include "packfile/formats/gma.h"
#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"
#include "tests/support/allocation_cap.h"

namespace fs = std::filesystem;
using packfile::GMA;
using packfile::PackFile;

namespace {

using pack_test::ByteBuilder;
using pack_test::Bytes;
using pack_test::bytesOf;

// One entry for buildGma. The path is written exactly as given, so tests can check that the reader
// lowercases it and turns backslashes into slashes.
struct Record {
    std::string path;
    Bytes data;
};

// Writes the signature, the version byte, two fixed 64-bit values, four header texts (the second
// is the add-on name that the text form shows) and a u32 of 1, in the order the reader expects.
// The record list follows directly after.
void writeHeader(ByteBuilder& w, std::uint8_t version = 3, std::string_view addonName = "My Addon") {
    w.raw(bytesOf("GMAD")).u8(version).u64(0x1122334455667788ull).u64(42);
    w.text("").text(addonName).text("{\"description\":\"x\"}").text("author");
    w.u32(1);
}

// A whole GMA as the format lays it out; the trailer is the CRC-32 of all bytes before it.
Bytes buildGma(const std::vector<Record>& records, bool withCrcs = true, std::uint8_t version = 3) {
    ByteBuilder w;
    writeHeader(w, version);
    // Indices start at 1 because a u32 0 in the index position is the end marker written after the
    // loop.
    std::uint32_t index = 1;
    for (const auto& record : records) {
        // With withCrcs false, every record's CRC field and the trailer are written as 0. This is
        // the layout a bake with writeCrcs off produces.
        w.u32(index++).text(record.path).u64(record.data.size()).u32(withCrcs ? crc32Of(record.data) : 0);
    }
    w.u32(0);
    for (const auto& record : records) {
        w.raw(record.data);
    }
    // The trailer covers every byte written so far, header through data, so it must be computed
    // last.
    w.u32(withCrcs ? crc32Of(w.bytes) : 0);
    return w.bytes;
}

class GmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The directory name carries the process id and the test name, so concurrent runs and
        // separate tests do not share files. The remove_all call first clears anything left over
        // from an aborted run.
        dir = fs::temp_directory_path() /
              ("gma_test_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const Bytes& bytes) {
        const fs::path path = dir / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    fs::path dir;
};

// When the entry is absent this records a non-fatal failure and returns empty bytes, so the
// caller's comparison can still run.
Bytes entryBytes(const PackFile& pack, const std::string& path) {
    auto data = pack.readEntry(path);
    EXPECT_TRUE(data.has_value()) << path;
    return data.value_or(Bytes{});
}

TEST_F(GmaTest, OpensHandBuiltPackAndFindsDataAfterTheList) {
    const std::vector<Record> records = {{"Materials\\A.vmt", bytesOf("abc")}, {"sound/b.wav", bytesOf("12345")}};
    const Bytes file = buildGma(records);
    const auto path = write("addon.gma", file);

    std::vector<std::string> visited;
    auto pack = GMA::open(path, [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); });
    ASSERT_NE(pack, nullptr);
    // The visit callback receives normalized paths, in lower case with forward slashes, in record
    // order.
    EXPECT_EQ(visited, (std::vector<std::string>{"materials/a.vmt", "sound/b.wav"}));

    const auto a = pack->lookupEntry("materials/a.vmt");
    const auto b = pack->lookupEntry("sound/b.wav");
    ASSERT_TRUE(a && b);
    // The data block starts right after the list's end marker: 8 data bytes and
    // the 4-byte trailer close the file.
    EXPECT_EQ(a->offset, file.size() - 4 - 8);
    // Data follows record order, so b starts right after a's 3 bytes.
    EXPECT_EQ(b->offset, a->offset + 3);
    EXPECT_EQ(a->crc32, crc32Of(bytesOf("abc")));

    // Lookups normalize the requested path too, so the stored spelling with a capital letter and a
    // backslash still finds the entry.
    EXPECT_EQ(entryBytes(*pack, "Materials\\A.vmt"), bytesOf("abc"));
    EXPECT_EQ(entryBytes(*pack, "materials/a.vmt"), bytesOf("abc"));
    EXPECT_EQ(entryBytes(*pack, "sound/b.wav"), bytesOf("12345"));
    EXPECT_FALSE(pack->readEntry("missing.txt").has_value());

    EXPECT_TRUE(pack->hasEntryChecksums());
    EXPECT_TRUE(pack->hasPackFileChecksum());
    EXPECT_TRUE(pack->verifyPackFileChecksum());
    EXPECT_TRUE(pack->verifyEntryChecksums().empty());
    EXPECT_EQ(pack->supportedEntryAttributes(),
              packfile::EntryAttribute::Length | packfile::EntryAttribute::Crc32);
    EXPECT_FALSE(pack->isReadOnly());

    // Opening by extension reaches the same opener.
    EXPECT_NE(PackFile::open(path), nullptr);
}

TEST_F(GmaTest, TextFormShowsVersionUnsignedAndAddonName) {
    ByteBuilder w;
    writeHeader(w, 255, "Cool Addon");
    // An empty list: the end marker, then a zero trailer, which this test never verifies.
    w.u32(0).u32(0);
    auto pack = GMA::open(write("cool.gma", w.bytes));
    ASSERT_NE(pack, nullptr);
    // Version 255 prints as v255, so the version byte is formatted as an unsigned number.
    EXPECT_EQ(static_cast<std::string>(*pack), "cool.gma | Version v255 | Addon Name: \"Cool Addon\"");
}

TEST_F(GmaTest, SignatureDecidesWhetherAFileOpens) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;
    };
    const Bytes good = buildGma({{"a.txt", bytesOf("a")}});
    Bytes lowerCase = good;
    lowerCase[0] = std::byte{'g'};
    // Opening depends on the four-byte signature alone. The version byte is not checked, the
    // signature is case-sensitive, and a file holding just the signature opens.
    const std::vector<Case> cases = {
        {"valid", good, true},
        {"any version byte", buildGma({}, true, 0xEE), true},
        {"lower-case signature", lowerCase, false},
        {"empty file", {}, false},
        {"three bytes of signature", bytesOf("GMA"), false},
        {"signature alone", bytesOf("GMAD"), true},
    };
    for (const auto& c : cases) {
        // Every case reuses one file name. std::ofstream truncates it each time, so no bytes from
        // an earlier case remain.
        const auto path = write("case.gma", c.bytes);
        EXPECT_EQ(GMA::open(path) != nullptr, c.opens) << c.name;
    }
    // A path that does not exist yields nullptr rather than an exception.
    EXPECT_EQ(GMA::open((dir / "absent.gma").string()), nullptr);
}

TEST_F(GmaTest, ListCutShortByEndOfFileKeepsEntriesReadSoFar) {
    ByteBuilder w;
    writeHeader(w);
    // A zero-length first record, followed by a record whose path text is cut off by the end of
    // the file.
    w.u32(1).text("first.txt").u64(0).u32(0);
    w.u32(2).text("second.t");  // the file ends inside the second record
    auto pack = GMA::open(write("cut.gma", w.bytes));
    ASSERT_NE(pack, nullptr);
    EXPECT_TRUE(pack->containsEntry("first.txt"));
    // The length-0 entry reads back as empty bytes, not as a missing entry.
    EXPECT_EQ(entryBytes(*pack, "first.txt"), Bytes{});
}

TEST_F(GmaTest, RepeatedPathKeepsFirstEntryAndStillAdvancesPosition) {
    // The lengths are 3, 4 and 1. z.txt's data sits after both same.txt blobs, so the reader must
    // still add the skipped duplicate's 4 bytes to its running offset for z.txt to read back as Z.
    const Bytes file = buildGma({{"same.txt", bytesOf("one")}, {"same.txt", bytesOf("two!")}, {"z.txt", bytesOf("Z")}});
    int calls = 0;
    auto pack = GMA::open(write("dup.gma", file), [&](const std::string&, const packfile::Entry&) { ++calls; });
    ASSERT_NE(pack, nullptr);
    // The callback fires for every record, duplicates included, while only the first same.txt is
    // stored.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(pack->entryCount(), 2u);
    EXPECT_EQ(entryBytes(*pack, "same.txt"), bytesOf("one"));
    EXPECT_EQ(entryBytes(*pack, "z.txt"), bytesOf("Z"));
}

TEST_F(GmaTest, DamagedDataFailsTheChecksums) {
    Bytes file = buildGma({{"a.txt", bytesOf("abc")}, {"b.txt", bytesOf("defgh")}});
    // The file ends with abc, defgh and the 4-byte trailer, so size minus 5 is the h of b.txt.
    // Flipping it breaks both b.txt's CRC and the trailer.
    file[file.size() - 4 - 1] ^= std::byte{0x01};  // last byte of b.txt
    auto pack = GMA::open(write("bad.gma", file));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->verifyEntryChecksums(), std::vector<std::string>{"b.txt"});
    EXPECT_FALSE(pack->verifyPackFileChecksum());

    // Files too short to hold a trailer pass.
    auto shortPack = GMA::open(write("short.gma", bytesOf("GMAD")));
    ASSERT_NE(shortPack, nullptr);
    EXPECT_TRUE(shortPack->verifyPackFileChecksum());
}

TEST_F(GmaTest, BakeWritesTheExactLayoutAndReopens) {
    const auto path = write("pack.gma", buildGma({{"a.txt", bytesOf("abc")}}));
    auto pack = GMA::open(path);
    ASSERT_NE(pack, nullptr);
    // The added path is stored in normalized form, and the entry stays unbaked until a bake writes
    // it.
    ASSERT_TRUE(pack->addEntry("Sub\\B.txt", bytesOf("12345")));

    std::vector<std::pair<std::string, std::uint64_t>> seen;
    const fs::path out = dir / "out";
    // With an output directory and default options, the bake writes out/pack.gma under the
    // source's file name. The callback reports each written entry with its normalized path and
    // length.
    ASSERT_TRUE(pack->bake(out.string(), {}, [&](const std::string& p, const packfile::Entry& e) {
        seen.emplace_back(p, e.length);
    }));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"a.txt", 3}, {"sub/b.txt", 5}}));

    // Header unchanged, records 1 and 2 with lengths and CRCs, end marker, data, trailer.
    const Bytes expected = buildGma({{"a.txt", bytesOf("abc")}, {"sub/b.txt", bytesOf("12345")}});
    EXPECT_EQ(loadFileBytes(out / "pack.gma"), expected);
    // After a successful bake the pack points at the new file and counts the added entry as baked.
    // entryCount(false) leaves out unbaked entries, as the failed-bake test below shows with a
    // count of 1.
    EXPECT_EQ(pack->filePath(), (out / "pack.gma").string());
    EXPECT_EQ(pack->entryCount(false), 2u);
    EXPECT_TRUE(pack->unbakedEntries().empty());
    EXPECT_TRUE(pack->verifyPackFileChecksum());
    EXPECT_TRUE(pack->verifyEntryChecksums().empty());

    auto reopened = GMA::open((out / "pack.gma").string());
    ASSERT_NE(reopened, nullptr);
    for (const std::string p : {"a.txt", "sub/b.txt"}) {
        EXPECT_EQ(entryBytes(*pack, p), entryBytes(*reopened, p)) << p;
        // Offsets the bake computed in memory match what a fresh open reads from the new file.
        EXPECT_EQ(pack->lookupEntry(p)->offset, reopened->lookupEntry(p)->offset) << p;
    }
    // No staging file is left beside the output.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(GmaTest, HeaderTextsOfAnyLengthAreBakedBackWhole) {
    // Each of the four header texts in turn runs past 64 KiB (a long description is common):
    // a bake writes the file back byte for byte, and the add-on name is shown whole.
    const std::string longText = std::string(70'000, 'd') + "end";
    // Each pass makes a different one of the four texts long and keeps the other three short.
    for (int longOne = 0; longOne < 4; ++longOne) {
        SCOPED_TRACE(longOne);
        std::string texts[4] = {"", "Name", "{\"description\":\"x\"}", "author"};
        texts[longOne] = longText;
        ByteBuilder w;
        w.raw(bytesOf("GMAD")).u8(3).u64(7).u64(8);
        for (const std::string& text : texts) {
            w.text(text);
        }
        // The header's u32 1, then one record (index 1, a.txt, length 3, its CRC), the end marker
        // and the data. The trailer is then taken over all of it.
        w.u32(1).u32(1).text("a.txt").u64(3).u32(crc32Of(bytesOf("abc"))).u32(0).raw(bytesOf("abc"));
        w.u32(crc32Of(w.bytes));
        const auto path = write("long.gma", w.bytes);

        auto pack = GMA::open(path);
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(entryBytes(*pack, "a.txt"), bytesOf("abc"));
        // Compared as truth values: a difference in 70,000 bytes is no readable message.
        EXPECT_TRUE(static_cast<std::string>(*pack) == "long.gma | Version v3 | Addon Name: \"" + texts[1] + "\"");
        // A bake with no arguments writes back to the file the pack was opened from, which is why
        // path is reread below.
        ASSERT_TRUE(pack->bake());
        EXPECT_TRUE(loadFileBytes(path) == w.bytes);
    }
}

TEST_F(GmaTest, BakeWithoutCrcsWritesZerosAndFailsThePackCheck) {
    const auto path = write("pack.gma", buildGma({{"a.txt", bytesOf("abc")}, {"b.txt", bytesOf("defgh")}}));
    auto pack = GMA::open(path);
    ASSERT_NE(pack, nullptr);
    packfile::BakeOptions options;
    // With writeCrcs off, both the per-entry CRC fields and the trailer are written as 0.
    options.writeCrcs = false;
    ASSERT_TRUE(pack->bake("", options, nullptr));
    EXPECT_EQ(loadFileBytes(path), buildGma({{"a.txt", bytesOf("abc")}, {"b.txt", bytesOf("defgh")}}, false));
    // A zero trailer does not match the file's CRC-32, so the pack check now fails.
    EXPECT_FALSE(pack->verifyPackFileChecksum());

    auto reopened = GMA::open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->lookupEntry("a.txt")->crc32, 0u);
    // An entry CRC of 0 is not checked. abc has a nonzero CRC-32, yet verification reports no
    // failures.
    EXPECT_TRUE(reopened->verifyEntryChecksums().empty());
}

TEST_F(GmaTest, BakeOntoItsOwnFileKeepsOldDataAndAddsNew) {
    const auto path = write("self.gma", buildGma({{"old.txt", bytesOf("old data")}}));
    auto pack = GMA::open(path);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("new.txt", bytesOf("new")));
    // The bake replaces the same file that old.txt's data is read from. The reopen confirms the
    // old data survived next to the new entry.
    ASSERT_TRUE(pack->bake());
    auto reopened = GMA::open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(entryBytes(*reopened, "old.txt"), bytesOf("old data"));
    EXPECT_EQ(entryBytes(*reopened, "new.txt"), bytesOf("new"));
    EXPECT_TRUE(reopened->verifyPackFileChecksum());
}

TEST_F(GmaTest, BakeDescribesTheDiskFileAsItIsAtBakeTime) {
    const auto path = write("disk.gma", buildGma({}));
    const fs::path source = dir / "source.bin";
    std::ofstream(source) << "short";
    auto pack = GMA::open(path);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("file.bin", source.string()));
    // The source is rewritten after addEntry and before the bake. The baked data and CRC match the
    // grown contents, so the entry's data and length are taken at bake time, not when it is added.
    std::ofstream(source) << "grown much longer";
    ASSERT_TRUE(pack->bake());
    auto reopened = GMA::open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(entryBytes(*reopened, "file.bin"), bytesOf("grown much longer"));
    EXPECT_TRUE(reopened->verifyEntryChecksums().empty());
    EXPECT_TRUE(reopened->verifyPackFileChecksum());
}

TEST_F(GmaTest, FailedBakeLeavesPackAndFilesAsTheyWere) {
    const Bytes original = buildGma({{"a.txt", bytesOf("abc")}});
    const auto path = write("keep.gma", original);
    auto pack = GMA::open(path);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("b.txt", bytesOf("new")));
    // The output "directory" is a regular file, so nothing can be written below it.
    const fs::path blocker = dir / "blocker";
    std::ofstream(blocker) << "x";
    EXPECT_FALSE(pack->bake(blocker.string()));
    EXPECT_EQ(pack->filePath(), path);
    // After the failed bake, the file path, the baked count, the unbaked flag and the bytes on
    // disk are all unchanged.
    EXPECT_EQ(pack->entryCount(false), 1u);
    EXPECT_TRUE(pack->containsEntry("b.txt"));
    EXPECT_TRUE(pack->lookupEntry("b.txt")->unbaked);
    EXPECT_EQ(loadFileBytes(path), original);
}

// Writing an entry whose data cannot be read as an empty record would lose it while reporting
// success: the bake fails and leaves the file and the added entries as they were.
TEST_F(GmaTest, BakeWithUnreadableDataFailsAndKeepsEverything) {
    const fs::path source = dir / "gone.bin";
    std::ofstream(source) << "data";
    struct Case {
        const char* name;
        Bytes file;
        // Each case alters the opened pack, or the file behind it, so that one entry's data can no
        // longer be read at bake time.
        std::function<void(PackFile&)> damage;
    };
    const std::vector<Case> cases = {
        {"added disk file removed", buildGma({{"a.txt", bytesOf("abc")}}),
         [&](PackFile& pack) {
             ASSERT_TRUE(pack.addEntry("disk.bin", source.string()));
             fs::remove(source);
         }},
        {"stored range past the end", buildGma({{"a.txt", bytesOf("abc")}, {"b.txt", bytesOf("defg")}}),
         [&](PackFile& pack) {
             ASSERT_TRUE(pack.addEntry("new.txt", bytesOf("new")));
             // Cutting 6 bytes removes the 4-byte trailer and the last 2 bytes of b.txt, so
             // b.txt's stored range now runs past the end.
             fs::resize_file(pack.filePath(), fs::file_size(pack.filePath()) - 6);
         }},
    };
    for (const auto& c : cases) {
        const auto path = write("damaged.gma", c.file);
        auto pack = GMA::open(path);
        ASSERT_NE(pack, nullptr) << c.name;
        c.damage(*pack);
        // The snapshot is taken after the damage, so the comparison checks only that the failed
        // bake wrote nothing.
        const Bytes before = loadFileBytes(path);
        EXPECT_FALSE(pack->bake()) << c.name;
        EXPECT_EQ(loadFileBytes(path), before) << c.name;
        // The added entry is still waiting to be baked, so a later bake could try it again.
        EXPECT_EQ(pack->unbakedEntries().size(), 1u) << c.name;
    }
}

TEST_F(GmaTest, HostileInputsAnswerNothingWithinBoundedMemory) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // A single record with the given length and a CRC that does not match, then the end marker and
    // just 4 data bytes, with no trailer.
    auto withRecord = [](std::uint64_t length, std::string_view name = "a.txt") {
        ByteBuilder w;
        writeHeader(w);
        w.u32(1).text(name).u64(length).u32(0x12345678).u32(0).raw(bytesOf("tiny"));
        return w.bytes;
    };
    ByteBuilder twoHuge;
    writeHeader(twoHuge);
    // Two UINT64_MAX lengths, so summing them to reach the second offset exceeds 64 bits.
    twoHuge.u32(1).text("a").u64(UINT64_MAX).u32(0).u32(2).text("b").u64(UINT64_MAX).u32(0).u32(0);
    ByteBuilder over4GiB;  // a length past 4 GiB must not wrap onto real data
    writeHeader(over4GiB);
    // The bytes DATA sit right after the list, where a 32-bit offset for next would land after
    // adding 2^32 and wrapping.
    over4GiB.u32(1).text("big").u64(0x100000000ull).u32(0).u32(2).text("next").u64(4).u32(0).u32(0).raw(bytesOf("DATA"));
    ByteBuilder noTerminator;
    // The first header text runs to the end of the file with no terminator.
    noTerminator.raw(bytesOf("GMAD")).u8(1).u64(1).u64(2).raw(bytesOf("unterminated text"));

    const std::vector<Case> cases = {
        {"length past the end", withRecord(1000)},
        {"length 2^63", withRecord(1ull << 63)},
        {"length 2^64-1", withRecord(UINT64_MAX)},
        {"two huge lengths", twoHuge.bytes},
        {"length past 4 GiB", over4GiB.bytes},
        {"header text without NUL", noTerminator.bytes},
    };
    for (const auto& c : cases) {
        const auto path = write("hostile.gma", c.bytes);
        // Caps allocations at 16 MiB for this scope. anyRefused must stay false, so no buffer may
        // be sized from a bogus length.
        allocation_cap::Scope cap(16u << 20);
        std::unique_ptr<PackFile> pack;
        ASSERT_NO_THROW(pack = GMA::open(path)) << c.name;
        ASSERT_NE(pack, nullptr) << c.name;
        pack->forEachEntry([&](const std::string& entryPath, const packfile::Entry& entry) {
            const auto data = pack->readEntry(entryPath);
            if (data) {
                // Whatever is answered lies inside the file.
                EXPECT_LE(entry.offset + data->size(), c.bytes.size()) << c.name << " " << entryPath;
            }
        });
        EXPECT_NO_THROW((void)pack->verifyEntryChecksums()) << c.name;
        EXPECT_NO_THROW((void)pack->verifyPackFileChecksum()) << c.name;
        EXPECT_FALSE(cap.anyRefused()) << c.name;
    }

    // The entry after a 4 GiB one is not read from the wrapped-around position.
    auto pack = GMA::open(write("big.gma", over4GiB.bytes));
    ASSERT_NE(pack, nullptr);
    // Both entries lie past the end of the small file, so neither reads.
    EXPECT_FALSE(pack->readEntry("big").has_value());
    EXPECT_FALSE(pack->readEntry("next").has_value());
    // Offsets are kept in 64 bits: next starts a full 2^32 bytes after big.
    EXPECT_EQ(pack->lookupEntry("next")->offset, pack->lookupEntry("big")->offset + 0x100000000ull);
}

}  // namespace

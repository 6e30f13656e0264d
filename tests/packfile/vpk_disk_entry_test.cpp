// Entries added from disk files: the bake copies each file and takes its CRC-32 from the bytes
// it writes.

#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::Entry;
using packfile::EntryOptions;
using packfile::PackFile;
using packfile::VPK;

namespace {

class VpkDiskEntryTest : public ScratchDirTest {};

EntryOptions placement(bool inDirectory, std::uint16_t preload) {
    EntryOptions options;
    options.saveToDirectory = inDirectory;
    options.preloadBytes = preload;
    return options;
}

// A file rewritten between the add and the bake with other bytes of the same size is baked as it
// is then, preload bytes included, and its record's CRC-32 describes those bytes, in every version
// and placement (with checksum sections the CRC is needed before the data is written).
TEST_F(VpkDiskEntryTest, RecordsTheCrcOfTheBytesTheBakeWrites) {
    struct Case {
        std::uint32_t version;
        bool inDirectory;
        std::uint16_t preload;
    };
    const Case cases[] = {{0, true, 0},  {1, true, 0},  {1, true, 16},  {1, false, 16}, {2, true, 8},
                          {2, false, 0}, {54, true, 0}, {54, false, 0}, {1, true, 1024}};
    for (const Case& c : cases) {
        const std::string name = vpkCaseName(c.version, c.preload, c.inDirectory);
        SCOPED_TRACE(name);
        const fs::path dir = root / name;
        fs::create_directories(dir);
        const std::string packPath = (dir / "pak_dir.vpk").string();
        auto pack = VPK::create(packPath, c.version);
        ASSERT_TRUE(pack);

        const Bytes before = patternBytes(5000, 1);
        const Bytes after = patternBytes(5000, 2);
        const Bytes small = patternBytes(10, 3);  // all of it preload where preload is asked
        writeFile(dir / "changes.bin", before);
        writeFile(dir / "small.bin", small);
        writeFile(dir / "empty.bin", {});
        ASSERT_TRUE(pack->addEntry("changes.bin", (dir / "changes.bin").string(), placement(c.inDirectory, c.preload)));
        ASSERT_TRUE(pack->addEntry("small.bin", (dir / "small.bin").string(), placement(c.inDirectory, c.preload)));
        ASSERT_TRUE(pack->addEntry("empty.bin", (dir / "empty.bin").string(), placement(c.inDirectory, c.preload)));
        ASSERT_TRUE(pack->addEntry("bytes.bin", patternBytes(300, 4), placement(c.inDirectory, c.preload)));
        EXPECT_EQ(pack->readEntry("changes.bin"), before);
        writeFile(dir / "changes.bin", after);
        const Bytes expected = after;

        ASSERT_TRUE(pack->bake());
        const struct {
            const char* path;
            Bytes data;
        } wanted[] = {{"changes.bin", expected}, {"small.bin", small}, {"empty.bin", {}}, {"bytes.bin", patternBytes(300, 4)}};
        for (const auto& w : wanted) {
            EXPECT_EQ(pack->lookupEntry(w.path)->crc32, crc32Of(w.data)) << "after the bake: " << w.path;
        }
        auto reopened = VPK::open(packPath);
        ASSERT_TRUE(reopened);
        for (const auto& w : wanted) {
            EXPECT_EQ(reopened->readEntry(w.path), w.data) << w.path;
            EXPECT_EQ(reopened->lookupEntry(w.path)->crc32, crc32Of(w.data)) << w.path;
        }
        EXPECT_TRUE(reopened->verifyEntryChecksums().empty());
        if (c.version == 2 || c.version == 54) {
            EXPECT_TRUE(reopened->verifyPackFileChecksum());
        }
    }
}

// A file whose size changed between the add and the bake is baked as it is at the bake: its
// length, preload bytes and CRC-32 are those of the bytes written, in every version and placement.
TEST_F(VpkDiskEntryTest, BakesAFileWhoseSizeChangedAsItIsThen) {
    struct Placement {
        std::uint32_t version;
        bool inDirectory;
        std::uint16_t preload;
    };
    const Placement placements[] = {{1, true, 0}, {1, true, 16}, {1, false, 16}, {2, false, 0},
                                    {2, true, 8}, {54, false, 0}, {0, true, 4}};
    struct Change {
        const char* name;
        std::size_t sizeAtAdd;
        std::size_t sizeAtBake;
    };
    const Change changes[] = {{"grows", 3000, 5000},       {"shrinks", 3000, 1000},
                              {"shrinks into its preload", 3000, 10}, {"empties", 3000, 0},
                              {"grows from nothing", 0, 700}};
    for (const Placement& p : placements) {
        for (const Change& change : changes) {
            const std::string name = vpkCaseName(p.version, p.preload, p.inDirectory) + "_" + change.name;
            SCOPED_TRACE(name);
            const fs::path dir = root / name;
            const std::string packPath = (dir / "pak_dir.vpk").string();
            fs::create_directories(dir);
            auto pack = VPK::create(packPath, p.version);
            ASSERT_TRUE(pack);
            writeFile(dir / "changes.bin", patternBytes(change.sizeAtAdd, 1));
            ASSERT_TRUE(pack->addEntry("changes.bin", (dir / "changes.bin").string(),
                                       placement(p.inDirectory, p.preload)));
            ASSERT_TRUE(pack->addEntry("after.bin", patternBytes(200, 3), placement(p.inDirectory, p.preload)));
            const Bytes atBake = patternBytes(change.sizeAtBake, 2);
            writeFile(dir / "changes.bin", atBake);

            ASSERT_TRUE(pack->bake());
            EXPECT_EQ(pack->lookupEntry("changes.bin")->length, atBake.size());
            EXPECT_EQ(pack->readEntry("changes.bin"), atBake);
            auto reopened = VPK::open(packPath);
            ASSERT_TRUE(reopened);
            EXPECT_EQ(reopened->readEntry("changes.bin"), atBake);
            EXPECT_EQ(reopened->lookupEntry("changes.bin")->crc32, crc32Of(atBake));
            EXPECT_EQ(reopened->readEntry("after.bin"), patternBytes(200, 3));
            EXPECT_TRUE(reopened->verifyEntryChecksums().empty());
            if (p.version == 2 || p.version == 54) {
                EXPECT_TRUE(reopened->verifyPackFileChecksum());
            }
        }
    }
}

// A file given the space of an entry removed by an earlier bake, grown past that space since,
// goes to the end of the archive instead of over what follows the space (here the end of the
// archive, where another new entry goes).
TEST_F(VpkDiskEntryTest, AFileGrownPastTheSpaceItWasGivenIsPlacedElsewhere) {
    const std::string packPath = pathIn("pak_dir.vpk");
    auto pack = VPK::create(packPath, 1);
    ASSERT_TRUE(pack);
    ASSERT_TRUE(pack->addEntry("kept.bin", patternBytes(100, 1), placement(false, 0)));
    ASSERT_TRUE(pack->addEntry("last.bin", patternBytes(100, 2), placement(false, 0)));
    ASSERT_TRUE(pack->bake());
    ASSERT_TRUE(pack->removeEntry("last.bin"));
    ASSERT_TRUE(pack->bake());

    writeFile(root / "grows.bin", patternBytes(100, 3));
    ASSERT_TRUE(pack->addEntry("grows.bin", (root / "grows.bin").string(), placement(false, 0)));
    ASSERT_EQ(pack->lookupEntry("grows.bin")->flags, packfile::VPK_FLAG_REUSING_FREED_RANGE);
    ASSERT_TRUE(pack->addEntry("appended.bin", patternBytes(100, 4), placement(false, 0)));
    writeFile(root / "grows.bin", patternBytes(150, 3));
    ASSERT_TRUE(pack->bake());
    auto reopened = VPK::open(packPath);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->readEntry("kept.bin"), patternBytes(100, 1));
    EXPECT_EQ(reopened->readEntry("grows.bin"), patternBytes(150, 3));
    EXPECT_EQ(reopened->readEntry("appended.bin"), patternBytes(100, 4));
}

// "f<i>.bin", appended piece by piece: a concatenation chain draws a false -Wrestrict warning
// from GCC 12 in release builds.
std::string numberedName(int i) {
    std::string name = "f";
    name += std::to_string(i);
    name += ".bin";
    return name;
}

// A bake reads its disk files one at a time: more of them than the process may hold open at once
// still bake.
TEST_F(VpkDiskEntryTest, BakesMoreDiskFilesThanDescriptorsMayBeOpen) {
    constexpr int fileCount = 300;
    auto pack = VPK::create((root / "many_dir.vpk").string(), 1);
    ASSERT_TRUE(pack);
    for (int i = 0; i < fileCount; ++i) {
        const fs::path file = root / "in" / numberedName(i);
        writeFile(file, patternBytes(100 + i, static_cast<std::uint32_t>(i)));
        ASSERT_TRUE(pack->addEntry("in/" + numberedName(i), file.string(), placement(i % 2 == 0, 4)));
    }

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    const bool baked = pack->bake();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(baked);

    auto reopened = VPK::open((root / "many_dir.vpk").string());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->entryCount(), static_cast<std::size_t>(fileCount));
    for (int i = 0; i < fileCount; i += 37) {
        EXPECT_EQ(reopened->readEntry("in/" + numberedName(i)),
                  patternBytes(100 + i, static_cast<std::uint32_t>(i)))
            << i;
    }
    EXPECT_TRUE(reopened->verifyEntryChecksums().empty());
}

} // namespace

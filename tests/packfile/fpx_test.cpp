/*
 * Tests the FPX pack format by writing directory files and numbered archives into a scratch
 * directory, then opening them through FPX and through the PackFile registry. fpxFile writes a
 * header of signature, version and tree size. The tree and any inline data follow it. treeOf fills
 * that tree with root-level .txt entries that carry the CRC-32 of their bytes. The tests cover the
 * empty file that create writes, which signatures and versions open, reads from numbered archives,
 * baking into another directory, a create-add-bake round trip, and damaged trees opened under a 16
 * MiB allocation cap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/formats/fpx.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"
#include "tests/support/allocation_cap.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::FPX;
using packfile::PackFile;

namespace {

// Written little-endian, so every FPX file starts with the bytes 33 FF 41 32 that the tests below
// compare against.
constexpr std::uint32_t fpxSignature = 0x3241FF33;

// The tree size counts only the tree, so bytes passed as data land right after it; that is where
// entries with archive 0x7FFF are read from. Version and signature can be overridden to build
// files that must be refused.
Bytes fpxFile(const Bytes& tree, const Bytes& data = {}, std::uint32_t version = 10,
              std::uint32_t signature = fpxSignature) {
    ByteBuilder file;
    file.u32(signature).u32(version).u32(static_cast<std::uint32_t>(tree.size())).raw(tree).raw(data);
    return file.bytes;
}

// A tree of entries "<name>.txt" in the root directory; each names its archive and range.
struct TreeEntry {
    std::string name;
    // Archive 0x7FFF means the bytes after the tree in the directory file; any other index n reads
    // from a numbered archive such as pak_003.fpx for 3.
    std::uint16_t archive;
    // Byte position in that archive; for 0x7FFF it counts from the end of the tree.
    std::uint32_t offset;
    // Only its CRC-32 and length go into the tree; the bytes themselves must be written to the
    // right archive separately.
    Bytes data;
};

Bytes treeOf(const std::vector<TreeEntry>& entries) {
    ByteBuilder tree;
    // Extension "txt" and directory " " put every entry at the root, so entry "a" reads back as
    // "a.txt".
    tree.text("txt").text(" ");
    for (const auto& e : entries) {
        // The second record field stays 0, so nothing is preloaded into the tree and the length
        // covers all of the entry's data.
        tree.text(e.name).record(crc32Of(e.data), 0, e.archive, e.offset, static_cast<std::uint32_t>(e.data.size()));
    }
    // The zero bytes end the name list, then the directory list, then the extension list.
    tree.u8(0).u8(0).u8(0);
    return tree.bytes;
}

using FpxTest = ScratchDirTest;

TEST_F(FpxTest, CreateWritesTheEmptyHeaderAndOpensIt) {
    const auto path = pathIn("pak_fdr.fpx");
    auto pack = FPX::create(path);
    ASSERT_NE(pack, nullptr);
    // Header of an empty pack: signature, version 10, tree size 1, and a tree that is one zero
    // byte.
    const Bytes expected = {std::byte{0x33}, std::byte{0xFF}, std::byte{0x41}, std::byte{0x32},
                            std::byte{0x0A}, std::byte{0},    std::byte{0},    std::byte{0},
                            std::byte{0x01}, std::byte{0},    std::byte{0},    std::byte{0},
                            std::byte{0}};
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(pack->entryCount(), 0u);
    EXPECT_TRUE(packfile::isFPX(*pack));
    // The _fdr suffix is dropped from both the displayed name and the stem.
    EXPECT_EQ(static_cast<std::string>(*pack), "pak.fpx | Version v10");
    EXPECT_EQ(pack->truncatedFileStem(), "pak");
    // FPX carries no whole-file checksum or signature, so both verifications pass with nothing to
    // check, while entries still carry CRCs.
    EXPECT_FALSE(pack->hasPackFileChecksum());
    EXPECT_TRUE(pack->verifyPackFileChecksum());
    EXPECT_FALSE(pack->hasPackFileSignature());
    EXPECT_TRUE(pack->verifyPackFileSignature());
    EXPECT_TRUE(pack->hasEntryChecksums());
    // setVersion leaves an FPX as it is.
    dynamic_cast<packfile::VPK&>(*pack).setVersion(2);
    EXPECT_EQ(dynamic_cast<packfile::VPK&>(*pack).version(), 10u);
    // The registry routes ".fpx" here.
    auto viaRegistry = PackFile::open(path);
    ASSERT_NE(viaRegistry, nullptr);
    EXPECT_TRUE(packfile::isFPX(*viaRegistry));
}

TEST_F(FpxTest, OnlyTheFpxSignatureAndVersionTenOpen) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;
    };
    // One inline entry (archive 0x7FFF) gives the valid case readable data; only header fields
    // change between cases.
    const Bytes tree = treeOf({{"a", 0x7FFF, 0, bytesOf("abc")}});
    const std::vector<Case> cases = {
        {"version 10", fpxFile(tree, bytesOf("abc")), true},
        {"version 9", fpxFile(tree, bytesOf("abc"), 9), false},
        {"version 11", fpxFile(tree, bytesOf("abc"), 11), false},
        {"VPK signature", fpxFile(tree, bytesOf("abc"), 1, 0x55AA1234), false},
        {"VPK signature, version 10", fpxFile(tree, bytesOf("abc"), 10, 0x55AA1234), false},
        {"empty file", {}, false},
        {"signature only", ByteBuilder().u32(fpxSignature).bytes, false},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same file, so no case depends on what an earlier one wrote.
        writeFile(root / "case_fdr.fpx", c.bytes);
        EXPECT_EQ(FPX::open(pathIn("case_fdr.fpx")) != nullptr, c.opens) << c.name;
    }
    // A path that does not exist also gives nullptr rather than an exception.
    EXPECT_EQ(FPX::open(pathIn("absent_fdr.fpx")), nullptr);
}

TEST_F(FpxTest, ReadsFromNumberedArchivesNamedWithFpx) {
    const Bytes inArchive = bytesOf("archive three data");
    writeFile(root / "d" / "pak_fdr.fpx",
              fpxFile(treeOf({{"a", 3, 4, inArchive}, {"b", 0x7FFF, 0, bytesOf("dir")}}), bytesOf("dir")));
    // Four bytes of padding put entry a's data at offset 4 in archive 3, as its tree record says.
    Bytes archive = bytesOf("pad!");
    archive.insert(archive.end(), inArchive.begin(), inArchive.end());
    writeFile(root / "d" / "pak_003.fpx", archive);

    // A numbered archive opens its directory file.
    auto pack = FPX::open((root / "d" / "pak_003.fpx").string());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->filePath(), (root / "d" / "pak_fdr.fpx").string());
    EXPECT_EQ(pack->readEntry("a.txt"), inArchive);
    EXPECT_EQ(pack->readEntry("b.txt"), bytesOf("dir"));
    EXPECT_TRUE(pack->verifyEntryChecksums().empty());
    // The count is the highest archive index named plus one: index 3 gives 4, although archives 0
    // to 2 are never written.
    EXPECT_EQ(dynamic_cast<packfile::VPK&>(*pack).archiveCount(), 4);
}

TEST_F(FpxTest, BakeIntoAnotherDirectoryCopiesTheArchivesItNames) {
    const Bytes zero = bytesOf("in archive zero");
    const Bytes two = bytesOf("in archive two");
    // No inline data: entries sit in archives 0 and 2, and no archive 1 exists on disk.
    writeFile(root / "src" / "pak_fdr.fpx", fpxFile(treeOf({{"a", 0, 0, zero}, {"c", 2, 0, two}})));
    writeFile(root / "src" / "pak_000.fpx", zero);
    writeFile(root / "src" / "pak_002.fpx", two);

    auto pack = FPX::open(pathIn("src/pak_fdr.fpx"));
    ASSERT_NE(pack, nullptr);
    // Highest index 2 gives a count of 3.
    EXPECT_EQ(dynamic_cast<packfile::VPK&>(*pack).archiveCount(), 3);
    // Baking to a directory writes pak_fdr.fpx there and copies the archives that entries
    // reference.
    ASSERT_TRUE(pack->bake(pathIn("out")));
    EXPECT_EQ(readFile(root / "out" / "pak_000.fpx"), zero);
    EXPECT_EQ(readFile(root / "out" / "pak_002.fpx"), two);
    // Archive 1 is neither referenced nor present, so bake creates nothing for it.
    EXPECT_FALSE(fs::exists(root / "out" / "pak_001.fpx"));

    auto reopened = FPX::open(pathIn("out/pak_fdr.fpx"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->readEntry("a.txt"), zero);
    EXPECT_EQ(reopened->readEntry("c.txt"), two);
}

TEST_F(FpxTest, CreateAddBakeReopenRoundTrip) {
    const auto path = pathIn("mod_fdr.fpx");
    auto pack = FPX::create(path);
    ASSERT_NE(pack, nullptr);
    const Bytes big = patternBytes(3000, 1);
    const Bytes small = bytesOf("small text");
    // The third option value, 16, reappears below as 16 bytes of extraData on the reopened entry.
    ASSERT_TRUE(pack->addEntry("Scripts/Big.bin", big, {0, 5, 16, false}));
    ASSERT_TRUE(pack->addEntry("readme.txt", small, {0, 5, 4, true}));
    ASSERT_TRUE(pack->bake());

    const Bytes file = readFile(path);
    ASSERT_GE(file.size(), 12u);
    // Only signature and version are compared; the tree size depends on what bake writes.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8),
              (Bytes{std::byte{0x33}, std::byte{0xFF}, std::byte{0x41}, std::byte{0x32}, std::byte{0x0A},
                     std::byte{0}, std::byte{0}, std::byte{0}}));
    // Archives created for an FPX take the .fpx extension rather than .vpk.
    EXPECT_TRUE(fs::exists(root / "mod_000.fpx"));
    EXPECT_FALSE(fs::exists(root / "mod_000.vpk"));

    auto reopened = PackFile::open(path);
    ASSERT_NE(reopened, nullptr);
    // Paths are stored lower-cased, so the mixed-case name added above reads back as
    // scripts/big.bin.
    EXPECT_EQ(reopened->readEntry("scripts/big.bin"), big);
    EXPECT_EQ(reopened->readEntry("readme.txt"), small);
    EXPECT_EQ(reopened->lookupEntry("scripts/big.bin")->extraData.size(), 16u);
    EXPECT_TRUE(reopened->verifyEntryChecksums().empty());
    EXPECT_FALSE(reopened->hasPackFileChecksum());
}

TEST_F(FpxTest, HostileDirectoryFilesWithinBoundedMemory) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    ByteBuilder hugePreload;
    // Preload count 0xFFFF in a tree that ends right after the record, so the preloaded bytes
    // would run past the end of the file.
    hugePreload.text("txt").text(" ").text("p").record(0, 0xFFFF, 0x7FFF, 0, 0).u8(0).u8(0).u8(0);
    ByteBuilder noTerminator;
    // A record written field by field, with 0x1234 where the terminator goes and no closing zero
    // bytes after it.
    noTerminator.text("txt").text(" ").text("x").u32(0).u16(0).u16(0x7FFF).u32(0).u32(5).u16(0x1234);
    ByteBuilder pastEnd;
    // Offset 0xFFFFFFF0 and length 0xFFFFFFFF inline: the tree itself is well formed, so the file
    // opens and only the read must fail.
    pastEnd.text("txt").text(" ").text("far").record(0, 0, 0x7FFF, 0xFFFFFFF0, 0xFFFFFFFF).u8(0).u8(0).u8(0);
    ByteBuilder openEnded;  // strings that never end before the file does
    openEnded.raw(bytesOf("txt"));
    Bytes cutHeader = fpxFile({});
    // Six bytes remain: the signature and half of the version word.
    cutHeader.resize(6);
    const std::vector<Case> cases = {
        {"preload count past the end", fpxFile(hugePreload.bytes)},
        {"record without terminator", fpxFile(noTerminator.bytes)},
        {"offset and length past the end", fpxFile(pastEnd.bytes)},
        {"tree cut inside a string", fpxFile(openEnded.bytes)},
        {"header cut short", cutHeader},
    };
    for (const auto& c : cases) {
        writeFile(root / "h_fdr.fpx", c.bytes);
        // Allocations beyond 16 << 20 bytes (16 MiB) are refused inside this scope, and anyRefused
        // reports whether the pack tried any.
        allocation_cap::Scope cap(16u << 20);
        std::unique_ptr<PackFile> pack;
        // Opening may succeed or fail, but it must not throw.
        ASSERT_NO_THROW(pack = FPX::open(pathIn("h_fdr.fpx"))) << c.name;
        if (pack) {
            // Every entry that survived parsing is read, so a bad offset or length cannot hide
            // behind a successful open.
            pack->forEachEntry([&](const std::string& entryPath, const packfile::Entry&) {
                EXPECT_NO_THROW((void)pack->readEntry(entryPath)) << c.name;
            });
        }
        EXPECT_FALSE(cap.anyRefused()) << c.name;
    }
    writeFile(root / "far_fdr.fpx", fpxFile(pastEnd.bytes));
    auto far = FPX::open(pathIn("far_fdr.fpx"));
    ASSERT_NE(far, nullptr);
    // The out-of-range entry is listed, but it reads as an empty optional.
    EXPECT_FALSE(far->readEntry("far.txt").has_value());
}

}  // namespace

// Damaged and hostile VPK directory files: sizes, counts and offsets that claim more than the
// file holds must neither be allocated nor looped over, and reads answer nothing.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"
#include "tests/support/allocation_cap.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::VPK;

namespace {

// Archive index the tests use for data kept inside the directory file itself, the same value the
// independent reader in the sibling test treats that way.
constexpr std::uint16_t kDir = 0x7FFF;
// Far below anything a hostile header could claim, far above what an honest small pack needs.
constexpr std::size_t kAllocationCap = 4 * 1024 * 1024;

// Builds a version 2 style file: seven little-endian u32 header fields (a leading value, version,
// tree size, then the four section sizes as passed), followed by the tree. The sizes are written
// as given and are not checked against what follows, so a case can announce sections the file does
// not hold.
Bytes headerTwo(std::uint32_t version, const Bytes& tree, std::uint32_t dataSize, std::uint32_t md5Size,
                std::uint32_t otherSize, std::uint32_t signatureSize) {
    ByteBuilder file;
    file.u32(0x55AA1234).u32(version).u32(static_cast<std::uint32_t>(tree.size()));
    file.u32(dataSize).u32(md5Size).u32(otherSize).u32(signatureSize).raw(tree);
    return file.bytes;
}

// One entry reachable as "d/e.bin": extension "bin", directory "d", name "e", its record, then
// three empty strings that close the name, directory and extension lists in that order.
Bytes oneEntryTree(std::uint16_t preload, std::uint16_t archive, std::uint32_t offset, std::uint32_t length,
                   const Bytes& preloadBytes = {}) {
    ByteBuilder tree;
    tree.text("bin").text("d").text("e").record(0, preload, archive, offset, length, preloadBytes);
    tree.u8(0).u8(0).u8(0);
    return tree.bytes;
}

// Same one-entry tree, but with the version 54 record written field by field: zero CRC, preload
// count, kDir, zero offset, length, then the extra stored-length word version 54 carries, the
// 0xFFFF terminator and the preload bytes.
Bytes fiftyFourTree(std::uint16_t preload, std::uint32_t length, std::uint32_t compressed, const Bytes& preloadBytes) {
    ByteBuilder tree;
    tree.text("bin").text("d").text("e");
    tree.u32(0).u16(preload).u16(kDir).u32(0).u32(length).u32(compressed).u16(0xFFFF).raw(preloadBytes);
    tree.u8(0).u8(0).u8(0);
    return tree.bytes;
}

class VpkHostileTest : public ScratchDirTest {};

TEST_F(VpkHostileTest, ClaimsBeyondTheFileOpenOrReadAsNothing) {
    // Header with an unrecognised version and an empty tree; used for the "unknown version" case.
    ByteBuilder hugeKey;
    hugeKey.u32(0x55AA1234).u32(0xFFFFFFF0).u32(0);
    // Tail for a header announcing 48 bytes of other data and a signature section: 48 zeros, then
    // a key size near 4 GiB followed by a single key byte.
    ByteBuilder signatureTail;
    signatureTail.raw(Bytes(48)).u32(0xFFFFFFF0).raw(bytesOf("k"));
    // As above, but the key size is 1 and matches its one byte; the signature size that follows
    // claims near 4 GiB instead.
    ByteBuilder signatureSizeTail;
    signatureSizeTail.raw(Bytes(48)).u32(1).raw(bytesOf("k")).u32(0xFFFFFFF0);

    enum class Expect { NoOpen, OpensEntryUnreadable, OpensEntryReadable };
    struct Case {
        const char* name;
        Bytes file;
        Expect expect;
    };
    // Each case names the damage, the directory file bytes, and how open and a read of "d/e.bin"
    // must end. Every case must also stay under kAllocationCap.
    const Case cases[] = {
        {"archive md5 section of 4 GiB", headerTwo(2, oneEntryTree(0, kDir, 0, 0), 0, 0xFFFFFFFC, 48, 0),
         Expect::NoOpen},
        {"data section beyond the file", headerTwo(2, oneEntryTree(0, kDir, 0, 0), 0xFFFFFFFF, 28, 48, 0),
         Expect::NoOpen},
        {"public key of 4 GiB", [&] {
             Bytes f = headerTwo(2, oneEntryTree(0, kDir, 0, 0), 0, 0, 48, 64);
             f.insert(f.end(), signatureTail.bytes.begin(), signatureTail.bytes.end());
             return f;
         }(), Expect::NoOpen},
        {"signature of 4 GiB", [&] {
             Bytes f = headerTwo(2, oneEntryTree(0, kDir, 0, 0), 0, 0, 48, 64);
             f.insert(f.end(), signatureSizeTail.bytes.begin(), signatureSizeTail.bytes.end());
             return f;
         }(), Expect::NoOpen},
        {"entry length of 4 GiB", versionOneFile(oneEntryTree(0, kDir, 0, 0xFFFFFFFF), bytesOf("abc")),
         Expect::OpensEntryUnreadable},
        {"entry offset of 4 GiB", versionOneFile(oneEntryTree(0, kDir, 0xFFFFFFF0, 3), bytesOf("abc")),
         Expect::OpensEntryUnreadable},
        {"archive entry longer than its archive", versionOneFile(oneEntryTree(0, 0, 0, 0x7FFFFFFF)),
         Expect::OpensEntryUnreadable},
        {"tree size of 4 GiB", [] {
             Bytes f = versionOneFile(oneEntryTree(0, kDir, 0, 3), bytesOf("abc"));
             // Bytes 8 to 11 are the third header u32, the tree size; all four set to 0xFF make it
             // 0xFFFFFFFF while the tree itself stays intact.
             f[8] = f[9] = f[10] = f[11] = std::byte{0xFF};
             return f;
         }(), Expect::OpensEntryUnreadable},
        {"preload running past the end", [] {
             ByteBuilder tree;
             // A preload count of 0xFFFF with no preload bytes after the record. The case still
             // expects a readable entry.
             tree.text("bin").text("d").text("e").record(0, 0xFFFF, kDir, 0, 0);
             return versionOneFile(tree.bytes);
         }(), Expect::OpensEntryReadable},
        {"version 54 stored length below the preload",
         headerTwo(54, fiftyFourTree(4, 0, 2, bytesOf("PPPP")), 0, 0, 0, 0), Expect::OpensEntryUnreadable},
        {"version 54 stored length of 4 GiB",
         headerTwo(54, fiftyFourTree(0, 1, 0xFFFFFFFF, {}), 0, 0, 0, 0), Expect::OpensEntryUnreadable},
        {"unknown version", hugeKey.bytes, Expect::NoOpen},
    };

    for (const Case& c : cases) {
        writeFile(root / "h_dir.vpk", c.file);
        std::unique_ptr<PackFile> pack;
        std::optional<Bytes> data;
        {
            // Only allocations made while this scope lives are measured, so the open and the read
            // run inside it and the switch below runs outside it.
            allocation_cap::Scope cap(kAllocationCap);
            pack = VPK::open(pathIn("h_dir.vpk"));
            if (pack) {
                data = pack->readEntry("d/e.bin");
            }
            EXPECT_FALSE(cap.anyRefused()) << c.name;
        }
        switch (c.expect) {
        case Expect::NoOpen:
            EXPECT_FALSE(pack) << c.name;
            break;
        case Expect::OpensEntryUnreadable:
            ASSERT_TRUE(pack) << c.name;
            EXPECT_TRUE(pack->containsEntry("d/e.bin")) << c.name;
            EXPECT_FALSE(data) << c.name;
            // Nor can a bake carry such an entry over: it answers false and writes nothing.
            if (pack->lookupEntry("d/e.bin")->archiveIndex == kDir) {
                const Bytes before = readFile(root / "h_dir.vpk");
                EXPECT_FALSE(pack->bake()) << c.name;
                EXPECT_EQ(readFile(root / "h_dir.vpk"), before) << c.name;
            }
            break;
        case Expect::OpensEntryReadable:
            ASSERT_TRUE(pack) << c.name;
            EXPECT_TRUE(data) << c.name;
            break;
        }
    }
}

// A directory file beside an archive that cannot be looked at (a link that loops) is not there:
// opens through the archive and through that name answer without throwing.
TEST_F(VpkHostileTest, LoopingDirectoryFileBesideAnArchiveOpensWithoutThrowing) {
    writeFile(root / "pak_000.vpk", patternBytes(100, 1));
    // The relative target resolves to the link itself, so any attempt to follow it loops.
    fs::create_symlink("pak_dir.vpk", root / "pak_dir.vpk");
    for (const char* name : {"pak_000.vpk", "pak_dir.vpk"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW((void)VPK::open(pathIn(name)));
    }
}

TEST_F(VpkHostileTest, OverlongNameThrowsKeyTooLong) {
    ByteBuilder tree;
    // The name has 70000 characters. The allocation cap stays active across the open, so the
    // expected std::length_error has to come without an allocation above kAllocationCap.
    tree.text("bin").text("d").text(std::string(70000, 'n')).record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);
    writeFile(root / "long_dir.vpk", versionOneFile(tree.bytes));
    allocation_cap::Scope cap(kAllocationCap);
    EXPECT_THROW((void)VPK::open(pathIn("long_dir.vpk")), std::length_error);
}

// Every prefix of real packs: opening and reading may fail but never crash, hang or over-allocate.
TEST_F(VpkHostileTest, TruncationAtEveryByte) {
    // Source pack: two entries stored in the directory file with 4 preload bytes each, one archive
    // entry, and archive MD5 sections generated by the bake.
    auto pack = VPK::create(pathIn("src/full_dir.vpk"), 2);
    ASSERT_TRUE(pack);
    packfile::EntryOptions inDirectory;
    inDirectory.saveToDirectory = true;
    inDirectory.preloadBytes = 4;
    ASSERT_TRUE(pack->addEntry("a/one.txt", patternBytes(40, 1), inDirectory));
    ASSERT_TRUE(pack->addEntry("a/two.vmt", patternBytes(3, 2), inDirectory));
    ASSERT_TRUE(pack->addEntry("b/three", patternBytes(30, 3), packfile::EntryOptions{}));
    packfile::BakeOptions options;
    options.generateArchiveMd5s = true;
    ASSERT_TRUE(pack->bake("", options));

    const Bytes versionTwo = readFile(root / "src/full_dir.vpk");
    // The header announces 4 bytes of data and a 48-byte section, which the loop then appends:
    // "DDDD" followed by 48 zero bytes.
    Bytes versionFiftyFour = headerTwo(54, fiftyFourTree(2, 6, 6, bytesOf("PP")), 4, 0, 48, 0);
    for (const Bytes& tail : {bytesOf("DDDD"), Bytes(48)}) {
        versionFiftyFour.insert(versionFiftyFour.end(), tail.begin(), tail.end());
    }
    // Version 1 entry with 3 preload bytes "PPP" and 5 data bytes held in the directory file at
    // offset 0.
    const Bytes versionOne = versionOneFile(oneEntryTree(3, kDir, 0, 5, bytesOf("PPP")), bytesOf("12345"));
    // The version 2 pack's archive entry is read from the archive beside cut_dir.vpk, so the
    // archive is copied under that base name once, before any prefix is tried.
    fs::copy_file(root / "src/full_000.vpk", root / "cut_000.vpk");

    for (const Bytes* full : std::vector<const Bytes*>{&versionTwo, &versionFiftyFour, &versionOne}) {
        // Lengths run from 0 up to and including the full size, so the last file written is the
        // whole pack; the checks after the loop rely on that.
        for (std::size_t length = 0; length <= full->size(); ++length) {
            writeFile(root / "cut_dir.vpk", Bytes(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(length)));
            allocation_cap::Scope cap(kAllocationCap);
            auto opened = VPK::open(pathIn("cut_dir.vpk"));
            if (opened) {
                opened->forEachEntry([&](const std::string& path, const packfile::Entry&) {
                    (void)opened->readEntry(path);
                });
            }
            EXPECT_FALSE(cap.anyRefused()) << "length " << length;
        }
        // The whole file opens and reads back.
        auto whole = VPK::open(pathIn("cut_dir.vpk"));
        ASSERT_TRUE(whole);
        EXPECT_TRUE(whole->verifyEntryChecksums().empty());
        whole->forEachEntry([&](const std::string& path, const packfile::Entry&) {
            EXPECT_TRUE(whole->readEntry(path)) << path;
        });
    }
}

// A version 2 file cut inside a checksum or signature section its header announces is damaged:
// opening it answers null rather than a pack with zeros for digests and keys.
TEST_F(VpkHostileTest, CutInsideAnAnnouncedSectionDoesNotOpen) {
    auto pack = VPK::create(pathIn("full_dir.vpk"), 2);
    ASSERT_TRUE(pack && pack->addEntry("a/one.txt", patternBytes(40, 1), packfile::EntryOptions{}));
    packfile::BakeOptions options;
    options.generateArchiveMd5s = true;
    ASSERT_TRUE(pack->bake("", options));
    const Bytes whole = readFile(root / "full_dir.vpk");
    // Start of the archive records. Offsets into the cut below are measured from here.
    const std::size_t sectionsStart = whole.size() - 48 - 28;  // one archive record, then three digests

    Bytes signedFile = whole;
    ByteBuilder signature;
    signature.u32(4).raw(bytesOf("KEYS")).u32(8).raw(bytesOf("SIGNATUR"));
    signedFile.insert(signedFile.end(), signature.bytes.begin(), signature.bytes.end());
    // Byte 24 is the low byte of the seventh header u32, the signature section size. It becomes
    // 20: 4 bytes of key size, 4 of key, 4 of signature size and 8 of signature.
    signedFile[12 + 12] = std::byte{static_cast<std::uint8_t>(signature.size())};

    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Expected cut points: 10 bytes into the archive records; 5 bytes short of the end; 2 of the 4
    // key-size bytes; 2 bytes into "KEYS"; and 3 bytes short of the end of the signature.
    const std::vector<Case> cases = {
        {"inside the archive records", Bytes(whole.begin(), whole.begin() + sectionsStart + 10)},
        {"inside the last digest", Bytes(whole.begin(), whole.end() - 5)},
        {"before the key size", Bytes(signedFile.begin(), signedFile.begin() + whole.size() + 2)},
        {"inside the key", Bytes(signedFile.begin(), signedFile.begin() + whole.size() + 6)},
        {"inside the signature", Bytes(signedFile.begin(), signedFile.end() - 3)},
    };
    for (const auto& c : cases) {
        writeFile(root / "cut_dir.vpk", c.bytes);
        EXPECT_EQ(VPK::open(pathIn("cut_dir.vpk")), nullptr) << c.name;
    }
    // Control case: the same signed file uncut, with its archive beside it, must open and read
    // back.
    writeFile(root / "cut_dir.vpk", signedFile);
    fs::copy_file(root / "full_000.vpk", root / "cut_000.vpk");
    auto opened = VPK::open(pathIn("cut_dir.vpk"));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->readEntry("a/one.txt"), patternBytes(40, 1));
}

}  // namespace

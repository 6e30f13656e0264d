// Opening and reading VPK directory files built byte by byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::VPK;

namespace {

constexpr std::uint16_t kDir = 0x7FFF;

VPK* asVpk(const std::unique_ptr<PackFile>& pack) {
    return dynamic_cast<VPK*>(pack.get());
}

std::vector<std::string> keysOf(const PackFile& pack) {
    std::vector<std::string> keys;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry&) { keys.push_back(path); });
    return keys;
}

class VpkReadTest : public ScratchDirTest {};

// A version-0 file has no header: its bytes start straight away with the tree of extension,
// directory and name strings, and the entry's data follows the tree.
TEST_F(VpkReadTest, HeaderlessVersionZero) {
    // A single NUL is an empty tree; nine zero bytes belong to the other ".vpk" format.
    writeFile(root / "one.vpk", Bytes{std::byte{0}});
    // The one NUL ends the extension list at once, so the file opens as version 0 with no entries.
    auto empty = VPK::open(pathIn("one.vpk"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(asVpk(empty)->version(), 0u);
    EXPECT_EQ(empty->entryCount(), 0u);

    writeFile(root / "nine.vpk", Bytes(9, std::byte{0}));
    EXPECT_FALSE(VPK::open(pathIn("nine.vpk")));

    // Last three bytes not all NUL: not a tree.
    writeFile(root / "junk.vpk", bytesOf("hello world, not a pack"));
    EXPECT_FALSE(VPK::open(pathIn("junk.vpk")));

    // A tree with one entry whose data follows the tree (headerless files end in NULs, so the
    // data does too here).
    const Bytes data = bytesOf(std::string_view("hi\0\0\0", 5));
    ByteBuilder tree;
    // Extension "txt", directory " " (no directory) and name "readme", then a record: the CRC of
    // the five data bytes, no preload, data in the directory file at offset 0, length 5.
    tree.text("txt").text(" ").text("readme").record(crc32Of(data), 0, kDir, 0, 5);
    // Three NULs end the name, directory and extension lists; the data comes right after them, and
    // offset 0 counts from the end of the tree.
    tree.u8(0).u8(0).u8(0).raw(data);
    writeFile(root / "zero.vpk", tree.bytes);
    auto zero = VPK::open(pathIn("zero.vpk"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(asVpk(zero)->version(), 0u);
    // All five bytes come back, trailing NULs included, so the NULs are read as the entry's data
    // and not taken for padding.
    EXPECT_EQ(zero->readEntry("readme.txt"), data);
    EXPECT_EQ(keysOf(*zero), std::vector<std::string>{"readme.txt"});
}

// Without a header, a file that reads as a tree is a directory file unless it holds bytes past
// the data its records place after the tree and is laid out as a numbered-set archive: such an
// archive may begin with something that reads as a tree. Data cut short is no such sign (the
// entries are listed, as with a header). Under a numbered-set archive's name, a file is left to
// that format only when its directory names a record. Bytes that are not a directory file reach
// the callback not at all.
TEST_F(VpkReadTest, FileThatReadsAsATreeOpensUnlessItIsLaidOutAsASetArchive) {
    // Builds a one-entry tree for "readme.txt" whose record names the given archive, offset and
    // length, with a zero CRC, no preload and the three list terminators.
    const auto treeOf = [](std::uint16_t archive, std::uint32_t offset, std::uint32_t length) {
        ByteBuilder tree;
        tree.text("txt").text(" ").text("readme").record(0, 0, archive, offset, length).u8(0).u8(0).u8(0);
        return tree;
    };
    const Bytes data = bytesOf(std::string_view("data\0\0\0", 7));
    // The bytes of a numbered-set archive whose first stored file is such a tree.
    const Bytes storedTree = treeOf(0, 0, 0).bytes;
    ByteBuilder setArchive;
    // After the stored tree comes a directory that names "a.tree" by a length-prefixed string, at
    // offset 0 with the tree's size.
    setArchive.raw(storedTree).u32(6).chars("a.tree").u32(0).u32(static_cast<std::uint32_t>(storedTree.size()));
    // Then a record count of one, the directory's start (which is right after the stored tree),
    // and a NUL.
    setArchive.u32(1).u32(static_cast<std::uint32_t>(storedTree.size())).u8(0);
    // A version-1 directory file whose stored data ends in what reads as an empty set archive's
    // tail: no record, its directory starting where the tail does.
    const Bytes withHeader = [&] {
        // A data length of 9 covers exactly the tail written below: two u32 values and one NUL
        // byte, 4 + 4 + 1.
        const Bytes tree = treeOf(kDir, 0, 9).bytes;
        // The tail's directory start is the tail's own offset: the 12 bytes this sum counts before
        // the tree, plus the tree itself.
        const auto tailStart = static_cast<std::uint32_t>(12 + tree.size());
        return versionOneFile(tree, ByteBuilder().u32(0).u32(tailStart).u8(0).bytes);
    }();

    struct Case {
        const char* name;
        Bytes file;
        bool opens;
    };
    // Each case is opened under a plain name and under a numbered-set archive's name, and opens
    // says whether both VPK::open and PackFile::open take it as a VPK.
    const Case cases[] = {
        {"a tree alone", treeOf(0, 0, 10).bytes, true},
        {"a tree and its data", treeOf(kDir, 0, 7).raw(data).bytes, true},
        {"a tree, its data and three NULs", treeOf(kDir, 0, 4).raw(bytesOf("data")).u8(0).u8(0).u8(0).bytes, true},
        // Bytes after the data (padding another tool wrote) are passed over.
        {"a tree and data no record names", treeOf(0, 0, 10).raw(data).bytes, true},
        {"a tree padded with zeros", treeOf(0, 0, 10).raw(Bytes(13, std::byte{0})).bytes, true},
        {"a tree, its data and padding", treeOf(kDir, 0, 4).raw(bytesOf("data")).raw(Bytes(8, std::byte{0})).bytes,
         true},
        {"a tree whose data is cut short", treeOf(kDir, 0, 70).raw(data).bytes, true},
        {"a numbered-set archive beginning with a tree", setArchive.bytes, false},
        {"a version-1 file ending like an empty set archive", withHeader, true},
    };
    for (const Case& c : cases) {
        // "pack000.vpk" ends in three digits like a numbered-set archive; by the rule above, that
        // name changes the verdict only when the set archive's directory names a record.
        for (const char* fileName : {"zero.vpk", "pack000.vpk"}) {
            SCOPED_TRACE(std::string(c.name) + " as " + fileName);
            // The directory is cleared before every run, so files left by an earlier case or name
            // cannot sit beside this one.
            fs::remove_all(root);
            fs::create_directories(root);
            writeFile(root / fileName, c.file);
            std::size_t heard = 0;
            // The callback counts entries as they are read. Each tree holds one entry, so a file
            // that opens reports exactly one entry and a rejected file reports none.
            auto pack = VPK::open(pathIn(fileName), [&](const std::string&, const packfile::Entry&) { ++heard; });
            EXPECT_EQ(pack != nullptr, c.opens);
            EXPECT_EQ(heard, c.opens ? 1u : 0u);
            // Opening by extension must reach the same verdict as opening as a VPK directly.
            auto byExtension = PackFile::open(pathIn(fileName));
            EXPECT_EQ(asVpk(byExtension) != nullptr, c.opens);
        }
    }

    // Cut short, a directory file still reads the entries it keeps in archives.
    ByteBuilder twoEntries;
    // The entry "cut" claims 70 bytes of directory data, but only the 7 data bytes written below
    // follow the tree.
    twoEntries.text("txt").text(" ").text("cut").record(0, 0, kDir, 0, 70);
    // The entry "kept" lives in archive 0, so its bytes come from zero_000.vpk and the short data
    // does not touch them.
    twoEntries.text("kept").record(crc32Of(bytesOf("archived")), 0, 0, 0, 8).u8(0).u8(0).u8(0);
    writeFile(root / "zero.vpk", twoEntries.raw(data).bytes);
    writeFile(root / "zero_000.vpk", bytesOf("archived"));
    auto cut = VPK::open(pathIn("zero.vpk"));
    ASSERT_TRUE(cut);
    // Both entries are listed, the one that is cut short included.
    EXPECT_EQ(cut->entryCount(), 2u);
    EXPECT_EQ(cut->readEntry("kept.txt"), bytesOf("archived"));
}

// A key joins the directory and the name with '/', adds '.' and the extension, and lowercases the
// result; " " stands for an empty extension or directory, and doubled slashes and trailing dots
// stay as written.
TEST_F(VpkReadTest, PathsAreAssembledFromTheThreeGroups) {
    struct Case {
        const char* extension;
        const char* directory;
        const char* name;
        const char* key;
    };
    const Case cases[] = {
        {" ", " ", "readme", "readme"},
        {"txt", " ", "readme", "readme.txt"},
        {"txt", "Materials/Models", "ReadMe", "materials/models/readme.txt"},
        {" ", "a", "readme.", "a/readme."},
        {"vmt", "a//b", "x", "a//b/x.vmt"},
    };
    for (const Case& c : cases) {
        ByteBuilder tree;
        // The entry has no data, so the tree alone makes up the file.
        tree.text(c.extension).text(c.directory).text(c.name).record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);
        writeFile(root / "p_dir.vpk", versionOneFile(tree.bytes));
        auto pack = VPK::open(pathIn("p_dir.vpk"));
        ASSERT_TRUE(pack) << c.key;
        EXPECT_EQ(keysOf(*pack), std::vector<std::string>{c.key});
    }
}

// archiveCount is one past the highest archive index a record names; the directory-file index does
// not count.
TEST_F(VpkReadTest, ArchiveCountFollowsHighestIndex) {
    ByteBuilder tree;
    // Records name archives 0 and 5, which gives a count of 6; none of the archive files has to
    // exist.
    tree.text("txt").text(" ").text("a").record(0, 0, 0, 0, 0).text("b").record(0, 0, 5, 0, 0);
    tree.text("c").record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);
    writeFile(root / "p_dir.vpk", versionOneFile(tree.bytes));
    auto pack = VPK::open(pathIn("p_dir.vpk"));
    ASSERT_TRUE(pack);
    EXPECT_EQ(asVpk(pack)->archiveCount(), 6);

    ByteBuilder onlyDirectory;
    // Only the directory-file index is named here, so there are no archives and the count is 0.
    onlyDirectory.text("txt").text(" ").text("c").record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);
    writeFile(root / "q_dir.vpk", versionOneFile(onlyDirectory.bytes));
    auto other = VPK::open(pathIn("q_dir.vpk"));
    ASSERT_TRUE(other);
    EXPECT_EQ(asVpk(other)->archiveCount(), 0);
}

// An entry's bytes are its preload bytes followed by its stored bytes; the record's second
// argument is the preload length.
TEST_F(VpkReadTest, ReadsPreloadDirectoryDataAndArchives) {
    const Bytes preload = bytesOf("PRE");
    const Bytes stored = bytesOf("0123456789");
    const Bytes archived = bytesOf("from the archive");
    Bytes whole = preload;
    whole.insert(whole.end(), stored.begin(), stored.end());

    ByteBuilder tree;
    // Extension "bin" and directory "d"; the three names that follow all belong to this group.
    tree.text("bin").text("d");
    // Three preload bytes, then 10 bytes at offset 4 of the directory data; that offset skips the
    // four "x" bytes written below.
    tree.text("pre").record(crc32Of(whole), 3, kDir, 4, 10, preload);
    // This entry is preload only and its stored length is 0, so reading it never opens archive 5.
    tree.text("only").record(crc32Of(preload), 3, 5, 0, 0, preload);  // archive 5 does not exist
    // The data starts at byte 2 of pak01_003.vpk, past the two dots written below.
    tree.text("arc").record(crc32Of(archived), 0, 3, 2, static_cast<std::uint32_t>(archived.size()));
    tree.u8(0).u8(0).u8(0);
    Bytes data = bytesOf("xxxx");
    data.insert(data.end(), stored.begin(), stored.end());
    writeFile(root / "pak01_dir.vpk", versionOneFile(tree.bytes, data));
    Bytes archive = bytesOf("..");
    archive.insert(archive.end(), archived.begin(), archived.end());
    writeFile(root / "pak01_003.vpk", archive);

    auto pack = VPK::open(pathIn("pak01_dir.vpk"));
    ASSERT_TRUE(pack);
    const auto entry = pack->lookupEntry("d/pre.bin");
    ASSERT_TRUE(entry);
    // The reported length is preload plus stored: 3 + 10 = 13.
    EXPECT_EQ(entry->length, 13u);
    EXPECT_EQ(entry->extraData, preload);
    // Lookup ignores case in both the directory and the file name.
    EXPECT_EQ(pack->readEntry("D/PRE.BIN"), whole);
    EXPECT_EQ(pack->readEntry("d/only.bin"), preload);
    EXPECT_EQ(pack->readEntry("d/arc.bin"), archived);
    // Each CRC above covers the whole entry, preload included, so verification reports no entry.
    EXPECT_TRUE(pack->verifyEntryChecksums().empty());
    // A path that is not in the tree reads as empty.
    EXPECT_FALSE(pack->readEntry("d/missing.bin"));
}

// Opening a numbered archive whose stem has a _dir.vpk sibling opens that directory file instead;
// any other file is read as its own tree.
TEST_F(VpkReadTest, NumberedArchiveOpensItsDirectoryFile) {
    ByteBuilder dirTree;
    dirTree.text("txt").text(" ").text("from_dir").record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);
    ByteBuilder selfTree;
    selfTree.text("txt").text(" ").text("itself").record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);
    writeFile(root / "pak01_dir.vpk", versionOneFile(dirTree.bytes));
    writeFile(root / "pak01_000.vpk", versionOneFile(selfTree.bytes));
    writeFile(root / "pak01_001.VPK", versionOneFile(selfTree.bytes));
    writeFile(root / "x_000.vpk", versionOneFile(selfTree.bytes));
    writeFile(root / "a.vpk", versionOneFile(selfTree.bytes));

    struct Case {
        const char* opened;
        const char* expectedKey;
    };
    const Case cases[] = {
        {"pak01_000.vpk", "from_dir.txt"},
        {"pak01_001.VPK", "itself.txt"},  // the pattern is matched as written
        {"x_000.vpk", "itself.txt"},      // no x_dir.vpk beside it
        {"a.vpk", "itself.txt"},          // shorter than an archive suffix
    };
    for (const Case& c : cases) {
        auto pack = VPK::open(pathIn(c.opened));
        ASSERT_TRUE(pack) << c.opened;
        EXPECT_EQ(keysOf(*pack), std::vector<std::string>{c.expectedKey}) << c.opened;
    }
    // The redirect shows in filePath, which names the directory file that was actually read.
    auto redirected = VPK::open(pathIn("pak01_000.vpk"));
    EXPECT_EQ(std::string(redirected->filePath()), pathIn("pak01_dir.vpk"));
}

// A version-2 header is seven u32 values: a fixed first value, the version, the tree size, the
// data size, and the sizes of the MD5, other-MD5 and signature sections. The tree and then those
// sections follow.
TEST_F(VpkReadTest, VersionTwoSections) {
    ByteBuilder tree;
    tree.text("txt").text(" ").text("a").record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);
    auto versionTwo = [&](std::uint32_t md5Size, std::uint32_t otherSize, std::uint32_t signatureSize,
                          const Bytes& after) {
        ByteBuilder file;
        // The tree size is taken from the built tree, and the data size is written as 0.
        file.u32(0x55AA1234).u32(2).u32(static_cast<std::uint32_t>(tree.size()));
        file.u32(0).u32(md5Size).u32(otherSize).u32(signatureSize).raw(tree.bytes).raw(after);
        return file.bytes;
    };
    struct Case {
        const char* name;
        Bytes file;
        bool opens;
    };
    ByteBuilder keyless;
    // An other-MD5 section of 48 zero bytes, then the 20 bytes of the signature section.
    keyless.raw(Bytes(48)).u32(0x55AA1234).raw(Bytes(16));
    ByteBuilder signedSection;
    // 48 zero bytes, then a length-prefixed "key" and a length-prefixed "sg".
    signedSection.raw(Bytes(48)).u32(3).raw(bytesOf("key")).u32(2).raw(bytesOf("sg"));
    const Case cases[] = {
        {"md5 section not a multiple of 28", versionTwo(30, 48, 0, Bytes(30 + 48)), false},
        {"no other-md5 section", versionTwo(0, 0, 0, {}), true},
        {"one md5 record", versionTwo(28, 48, 0, Bytes(28 + 48)), true},
        {"keyless signature section", versionTwo(0, 48, 20, keyless.bytes), true},
        {"signature section", versionTwo(0, 48, 17, signedSection.bytes), true},
        {"version 3", [&] {
             // b[4] is the first byte of the version field, so this writes version 3, which does
             // not open.
             Bytes b = versionTwo(0, 0, 0, {});
             b[4] = std::byte{3};
             return b;
         }(), false},
    };
    for (const Case& c : cases) {
        writeFile(root / "v_dir.vpk", c.file);
        auto pack = VPK::open(pathIn("v_dir.vpk"));
        EXPECT_EQ(static_cast<bool>(pack), c.opens) << c.name;
        if (pack) {
            EXPECT_EQ(asVpk(pack)->version(), 2u);
            // Every version-2 file that opens reports a pack checksum, even when it has no
            // other-MD5 section.
            EXPECT_TRUE(pack->hasPackFileChecksum());
            EXPECT_EQ(keysOf(*pack), std::vector<std::string>{"a.txt"}) << c.name;
        }
    }
}

TEST_F(VpkReadTest, BrokenRecordsAndCutTrees) {
    ByteBuilder tree;
    tree.text("txt").text(" ").text("a").record(0, 0, kDir, 0, 0);
    // afterFirst marks the end of the first record, including its terminator byte.
    const std::size_t afterFirst = tree.size();
    tree.text("b").record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);

    // Cut between two entries: the first one opens.
    Bytes cut(tree.bytes.begin(), tree.bytes.begin() + static_cast<std::ptrdiff_t>(afterFirst));
    // The cut tree lacks the closing NULs of all three lists, yet the entry read before the end is
    // kept.
    writeFile(root / "cut_dir.vpk", versionOneFile(cut));
    auto pack = VPK::open(pathIn("cut_dir.vpk"));
    ASSERT_TRUE(pack);
    EXPECT_EQ(keysOf(*pack), std::vector<std::string>{"a.txt"});

    // Cut inside a record: the terminator reads as zeros.
    Bytes inside(tree.bytes.begin(), tree.bytes.begin() + static_cast<std::ptrdiff_t>(afterFirst + 8));
    writeFile(root / "inside_dir.vpk", versionOneFile(inside));
    EXPECT_FALSE(VPK::open(pathIn("inside_dir.vpk")));

    // A wrong terminator.
    Bytes bad = tree.bytes;
    // Zeroing the last byte of the first record replaces the terminator the reader checks for.
    bad[afterFirst - 1] = std::byte{0x00};
    writeFile(root / "bad_dir.vpk", versionOneFile(bad));
    EXPECT_FALSE(VPK::open(pathIn("bad_dir.vpk")));

    // A file that does not exist does not open.
    EXPECT_FALSE(VPK::open(pathIn("missing_dir.vpk")));
}

TEST_F(VpkReadTest, NamesAndTextForm) {
    // Version 2 with a tree size of 1, then 17 zero bytes: four zero section sizes (16 bytes) and
    // the one-NUL tree.
    writeFile(root / "pak01_dir.vpk", ByteBuilder().u32(0x55AA1234).u32(2).u32(1).raw(Bytes(17)).bytes);
    auto pack = VPK::open(pathIn("pak01_dir.vpk"));
    ASSERT_TRUE(pack);
    // The text form names the pack without its "_dir" part and adds the version.
    EXPECT_EQ(static_cast<std::string>(*pack), "pak01.vpk | Version v2");
    EXPECT_EQ(pack->truncatedFileStem(), "pak01");
    EXPECT_EQ(static_cast<std::uint32_t>(pack->supportedEntryAttributes()), 23u);
    EXPECT_TRUE(pack->hasEntryChecksums());

    const VPK& vpk = *asVpk(pack);
    // Archive indices are padded to three digits; an index of 1000 keeps all four digits.
    EXPECT_EQ(vpk.archiveFilePath("a/b", 3), "a/b_003.vpk");
    EXPECT_EQ(vpk.archiveFilePath("a/b", 1000), "a/b_1000.vpk");
    // Backslashes in the stem come out as forward slashes.
    EXPECT_EQ(vpk.archiveFilePath("a\\b", 12), "a/b_012.vpk");
    EXPECT_FALSE(packfile::isFPX(*pack));

    struct StemCase {
        const char* file;
        const char* stem;
    };
    // "_dir" is stripped whatever its case, which leaves an empty stem for "_dir.vpk"; names
    // without "_dir" keep their whole stem.
    const StemCase stems[] = {{"dir.vpk", "dir"}, {"PAK01_DIR.VPK", "PAK01"}, {"x.vpk", "x"}, {"_dir.vpk", ""}};
    for (const StemCase& c : stems) {
        writeFile(root / c.file, Bytes{std::byte{0}});
        auto other = VPK::open(pathIn(c.file));
        ASSERT_TRUE(other) << c.file;
        EXPECT_EQ(other->truncatedFileStem(), c.stem) << c.file;
    }

    struct StripCase {
        const char* name;
        bool fpx;
        const char* stripped;
    };
    // For FPX names "_fdr" is stripped and "_dir" is kept; for VPK names "_dir" is stripped in any
    // case. The extension is dropped both ways, and a name with neither part comes back unchanged.
    const StripCase strips[] = {{"d/pak01_dir.vpk", false, "d/pak01"}, {"d/PAK01_DIR.VPK", false, "d/PAK01"},
                                {"d/pak01.vpk", false, "d/pak01"},     {"d/pak01_fdr.fpx", true, "d/pak01"},
                                {"d/pak01_dir.fpx", true, "d/pak01_dir"}, {"pak", false, "pak"}};
    for (const StripCase& c : strips) {
        EXPECT_EQ(packfile::stripVpkDirectorySuffix(c.name, c.fpx), c.stripped) << c.name;
    }
}

// The registry picks VPK from an upper-case ".VPK" extension as well.
TEST_F(VpkReadTest, RegistryOpensVpkByExtension) {
    ByteBuilder tree;
    tree.text("txt").text(" ").text("a").record(0, 0, kDir, 0, 0).u8(0).u8(0).u8(0);
    writeFile(root / "PAK01_DIR.VPK", versionOneFile(tree.bytes));
    auto pack = PackFile::open(pathIn("PAK01_DIR.VPK"));
    ASSERT_TRUE(pack);
    EXPECT_NE(asVpk(pack), nullptr);
    EXPECT_EQ(keysOf(*pack), std::vector<std::string>{"a.txt"});
}

}  // namespace

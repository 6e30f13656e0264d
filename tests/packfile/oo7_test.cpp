// ".007" packs from hand-built fixtures: both layouts of the directory tree, compressed
// entries, the tree checksum, and trees that claim more than the file holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/formats/oo7.h"
#include "packfile/pack_file.h"
#include "tests/packfile/zlib_fixture.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::OO7;
using packfile::PackFile;

namespace {

// One file of a layout: data is what a read must return; compressed makes the builder store its
// zlib stream instead.
struct FileLayout {
    std::string name;
    Bytes data;
    bool compressed = false;
};

// A directory with its files and subdirectories; the outermost one's name is written but, as
// RootNameIsIgnoredAndNamesAreTakenAsBytes shows, never appears in paths.
struct DirLayout {
    std::string name;
    std::vector<FileLayout> files;
    std::vector<DirLayout> dirs;
};

// Writes a directory tree depth first. For minor 1 each file's stored bytes follow its record
// inside the tree. For other minors they go to the separate data buffer, which is written after
// the whole tree in record order.
struct Oo7Builder {
    std::uint32_t minor = 1;
    ByteBuilder tree;
    ByteBuilder data;

    // Record layout: name length and name, then the subdirectory count, then one extra word for
    // minor 3. The file records follow, then a zero name length that ends the file list, then each
    // subdirectory in turn.
    void directory(const DirLayout& dir) {
        tree.u32(static_cast<std::uint32_t>(dir.name.size())).chars(dir.name);
        tree.u32(static_cast<std::uint32_t>(dir.dirs.size()));
        if (minor == 3) {
            // A word the reader skips; its value matters only to the tree checksum, as
            // TreeChecksumCoversTheTree shows.
            tree.u32(0xDEADBEEF);
        }
        for (const FileLayout& file : dir.files) {
            const Bytes stored = file.compressed ? zlibOf(file.data) : file.data;
            tree.u32(static_cast<std::uint32_t>(file.name.size())).chars(file.name);
            // Flag byte, then the length after decompression, which a read checks the inflated
            // stream against.
            tree.u8(file.compressed ? 1 : 0).u32(static_cast<std::uint32_t>(file.data.size()));
            // Stored length for compressed files; for uncompressed ones this field is filler, the
            // data length being the one written just before.
            tree.u32(file.compressed ? static_cast<std::uint32_t>(stored.size()) : 0x12345678);
            (minor == 1 ? tree : data).raw(stored);
        }
        // A zero name length closes the file list before the subdirectories.
        tree.u32(0);
        for (const DirLayout& sub : dir.dirs) {
            directory(sub);
        }
    }
};

enum class Checksum { None, Md5 };

// File: major 1, the minor, the tree, then the data. For minor 3 a length-prefixed MD5 of the tree
// bytes alone follows, or a zero length when there is no checksum.
Bytes oo7File(const DirLayout& root, std::uint32_t minor, Checksum checksum = Checksum::None) {
    Oo7Builder builder;
    builder.minor = minor;
    builder.directory(root);
    ByteBuilder file;
    file.u32(1).u32(minor).raw(builder.tree.bytes).raw(builder.data.bytes);
    if (minor == 3) {
        if (checksum == Checksum::Md5) {
            const auto digest = md5Of(builder.tree.bytes);
            file.u32(16).raw(Bytes(digest.begin(), digest.end()));
        } else {
            file.u32(0);
        }
    }
    return file.bytes;
}

const Bytes hundredBytes = patternBytes(100, 7);

DirLayout sampleTree() {
    // The root holds a.txt (3 bytes) and sub. Sub holds the compressed 100-byte b.bin and the
    // subdirectory Deep, which holds C.Dat.
    return {"", {{"a.txt", bytesOf("abc")}}, {{"sub", {{"b.bin", hundredBytes, true}}, {{"Deep", {{"C.Dat", bytesOf("case")}}, {}}}}}};
}

// Paths in forEachEntry order, which is sorted: "sub/Deep/C.Dat" comes before "sub/b.bin" because
// 'D' sorts before 'b'.
std::vector<std::string> pathsOf(const PackFile& pack) {
    std::vector<std::string> paths;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry&) { paths.push_back(path); });
    return paths;
}

class Oo7Test : public ScratchDirTest {};

TEST_F(Oo7Test, BothLayoutsListTheSamePathsAndBytes) {
    for (const std::uint32_t minor : {1u, 3u}) {
        SCOPED_TRACE(minor);
        const std::string name = std::to_string(minor) + ".007";
        const std::string path = pathIn(name);
        writeFile(path, oo7File(sampleTree(), minor));
        auto pack = PackFile::open(path);
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pathsOf(*pack), (std::vector<std::string>{"a.txt", "sub/Deep/C.Dat", "sub/b.bin"}));
        EXPECT_EQ(pack->readEntry("a.txt"), bytesOf("abc"));
        EXPECT_EQ(pack->readEntry("sub/b.bin"), hundredBytes);
        EXPECT_EQ(pack->readEntry("sub/Deep/C.Dat"), bytesOf("case"));
        EXPECT_FALSE(pack->readEntry("sub/deep/c.dat"));  // paths keep their case
        // The compressed length kept for b.bin is the size of its stored zlib stream.
        EXPECT_EQ(pack->lookupEntry("sub/b.bin")->compressedLength, zlibOf(hundredBytes).size());
        EXPECT_TRUE(pack->isReadOnly());
        // The string form names the format version as v1.<minor>.
        EXPECT_EQ(static_cast<std::string>(*pack), name + " (Read-Only) | Version v1." + std::to_string(minor));
    }
}

TEST_F(Oo7Test, MinorOneDataFollowsEachRecord) {
    const std::string path = pathIn("a.007");
    writeFile(path, oo7File(sampleTree(), 1));
    auto pack = OO7::open(path);
    ASSERT_NE(pack, nullptr);
    // 8 header bytes, the root (4 + 0 + 4), then the record of a.txt (4 + 5 + 1 + 4 + 4).
    EXPECT_EQ(pack->lookupEntry("a.txt")->offset, 34u);

    // A compressed file whose compressed length is 0 keeps no bytes after its record.
    ByteBuilder noBytes;
    // Header 1.1, then an unnamed root with no subdirectories.
    noBytes.u32(1).u32(1).u32(0).u32(0);
    // File "z": compressed, 5 bytes once inflated, 0 bytes stored, so no data follows and the next
    // record starts at once.
    noBytes.u32(1).chars("z").u8(1).u32(5).u32(0);
    // File "b": uncompressed, 2 bytes, filler 0, its data "bb", then the zero that ends the list.
    // Reading back "bb" shows that "z" took no bytes after its record.
    noBytes.u32(1).chars("b").u8(0).u32(2).u32(0).chars("bb").u32(0);
    writeFile(pathIn("z.007"), noBytes.bytes);
    pack = OO7::open(pathIn("z.007"));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->readEntry("b"), bytesOf("bb"));
}

TEST_F(Oo7Test, MinorThreeDataFollowsTheTreeInListingOrder) {
    const std::string path = pathIn("a.007");
    writeFile(path, oo7File(sampleTree(), 3));
    std::vector<std::uint64_t> offsetsSeen;
    auto pack = OO7::open(path, [&](const std::string&, const packfile::Entry& entry) {
        offsetsSeen.push_back(entry.offset);
    });
    ASSERT_NE(pack, nullptr);
    // While opening, the visitor sees offset 0 for every minor 3 entry; the real offsets show only
    // in lookups after open returns.
    EXPECT_EQ(offsetsSeen, (std::vector<std::uint64_t>{0, 0, 0}));
    const auto a = pack->lookupEntry("a.txt")->offset;
    // Data lies after the tree in record order (a.txt, b.bin, C.Dat), not in the sorted listing
    // order. So b.bin starts 3 bytes after a.txt, and C.Dat starts after b.bin's zlib stream.
    EXPECT_EQ(pack->lookupEntry("sub/b.bin")->offset, a + 3);
    EXPECT_EQ(pack->lookupEntry("sub/Deep/C.Dat")->offset, a + 3 + zlibOf(hundredBytes).size());
}

TEST_F(Oo7Test, TreeChecksumCoversTheTree) {
    const std::string path = pathIn("a.007");
    Bytes file = oo7File(sampleTree(), 3, Checksum::Md5);
    writeFile(path, file);
    auto pack = PackFile::open(path);
    ASSERT_NE(pack, nullptr);
    EXPECT_TRUE(pack->hasPackFileChecksum());
    EXPECT_TRUE(pack->verifyPackFileChecksum());

    // The root's skipped word lies inside the tree: changing it changes no entry.
    file[8 + 4 + 4] ^= std::byte{1};
    writeFile(path, file);
    pack = PackFile::open(path);
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->entryCount(), 3u);
    EXPECT_FALSE(pack->verifyPackFileChecksum());

    // With no checksum stored there is nothing to fail, so verification passes.
    writeFile(path, oo7File(sampleTree(), 3, Checksum::None));
    pack = PackFile::open(path);
    EXPECT_FALSE(pack->hasPackFileChecksum());
    EXPECT_TRUE(pack->verifyPackFileChecksum());
}

TEST_F(Oo7Test, RepeatedPathKeepsLaterOffsetsRight) {
    // Two records are named "x": the first keeps the key and both reach the visitor. "y" reading
    // "why" in both layouts shows the dropped record's data is still stepped over.
    const DirLayout root{"", {{"x", bytesOf("one")}, {"x", bytesOf("second")}, {"y", bytesOf("why")}}, {}};
    for (const std::uint32_t minor : {1u, 3u}) {
        SCOPED_TRACE(minor);
        const std::string path = pathIn("d.007");
        writeFile(path, oo7File(root, minor));
        int visits = 0;
        auto pack = OO7::open(path, [&](const std::string&, const packfile::Entry&) { ++visits; });
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(visits, 3);
        EXPECT_EQ(pack->entryCount(), 2u);
        EXPECT_EQ(pack->readEntry("x"), bytesOf("one"));
        EXPECT_EQ(pack->readEntry("y"), bytesOf("why"));
    }
}

TEST_F(Oo7Test, RootNameIsIgnoredAndNamesAreTakenAsBytes) {
    const std::string nameWithNul("A\0B", 3);
    // The root is named "top" yet paths start below it. A name holding a NUL stays whole as three
    // bytes, and the backslash in "d\e" becomes a separator.
    const DirLayout root{"top", {{"x", bytesOf("1")}, {nameWithNul, bytesOf("2")}}, {{"d\\e", {{"f", bytesOf("3")}}, {}}}};
    const std::string path = pathIn("n.007");
    writeFile(path, oo7File(root, 1));
    auto pack = PackFile::open(path);
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->readEntry("x"), bytesOf("1"));
    EXPECT_EQ(pack->readEntry(nameWithNul), bytesOf("2"));
    EXPECT_EQ(pack->readEntry("d/e/f"), bytesOf("3"));
}

TEST_F(Oo7Test, RefusedVersions) {
    struct Case {
        std::uint32_t major;
        std::uint32_t minor;
    };
    // Only 1.1 and 1.3 are built to open; each of these versions is written over the first 8 bytes
    // and refused.
    for (const Case c : {Case{1, 2}, Case{2, 1}, Case{1, 0}, Case{0, 3}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        Bytes file = oo7File(sampleTree(), 1);
        ByteBuilder version;
        version.u32(c.major).u32(c.minor);
        std::copy(version.bytes.begin(), version.bytes.end(), file.begin());
        const std::string path = pathIn("v.007");
        writeFile(path, file);
        EXPECT_EQ(OO7::open(path), nullptr);
    }
    // Three bytes cannot hold even the major version.
    writeFile(pathIn("short.007"), bytesOf("\x01\0\0"));
    EXPECT_EQ(OO7::open(pathIn("short.007")), nullptr);
}

TEST_F(Oo7Test, DamagedStreamsAndTreesReadAsNothing) {
    // A compressed entry whose stored bytes are no zlib stream.
    ByteBuilder bad;
    bad.u32(1).u32(1).u32(0).u32(0);
    // File "z" claims 100 inflated bytes from 4 stored bytes that are no zlib stream: the entry is
    // listed but its read fails.
    bad.u32(1).chars("z").u8(1).u32(100).u32(4).raw(bytesOf("junk")).u32(0);
    writeFile(pathIn("bad.007"), bad.bytes);
    auto pack = OO7::open(pathIn("bad.007"));
    ASSERT_NE(pack, nullptr);
    EXPECT_TRUE(pack->containsEntry("z"));
    EXPECT_FALSE(pack->readEntry("z"));

    // A stream that inflates to other than the recorded length.
    const Bytes stored = zlibOf(bytesOf("hello"));
    ByteBuilder wrongLength;
    wrongLength.u32(1).u32(1).u32(0).u32(0);
    // The stream of "hello" inflates to 5 bytes against a recorded 4, so the read fails.
    wrongLength.u32(1).chars("w").u8(1).u32(4).u32(static_cast<std::uint32_t>(stored.size())).raw(stored).u32(0);
    writeFile(pathIn("len.007"), wrongLength.bytes);
    pack = OO7::open(pathIn("len.007"));
    ASSERT_NE(pack, nullptr);
    EXPECT_FALSE(pack->readEntry("w"));
}

TEST_F(Oo7Test, ClaimsBeyondTheFileStopTheWalk) {
    struct Case {
        std::string name;
        Bytes file;
        std::vector<std::string> listed;
    };
    // Each case starts with a root claiming 0xFFFFFFFF subdirectories and one valid 1-byte file
    // "a", whose data "A" sits inline for minor 1. It then adds a record whose claim runs past the
    // end, and the walk keeps "a" and stops there.
    auto start = [](std::uint32_t minor) {
        ByteBuilder b;
        b.u32(1).u32(minor).u32(0).u32(0xFFFFFFFF);  // root claims 4 billion subdirectories
        if (minor == 3) {
            b.u32(0);
        }
        b.u32(1).chars("a").u8(0).u32(1).u32(0);
        if (minor == 1) {
            b.chars("A");
        }
        return b;
    };
    std::vector<Case> cases;
    {
        ByteBuilder b = start(1);
        b.u32(0xFFFFFFF0).chars("long");  // a file name longer than the file
        cases.push_back({"name length", b.bytes, {"a"}});
    }
    {
        ByteBuilder b = start(1);
        b.u32(1).chars("b").u8(0).u32(0xFFFFFFF0).u32(0).chars("short");  // data longer than the file
        cases.push_back({"data length", b.bytes, {"a"}});
    }
    {
        ByteBuilder b = start(3);
        b.u32(1).chars("b").u8(1).u32(10).u32(0xFFFFFFF0).u32(0);  // stored size longer than the file
        cases.push_back({"minor 3 data length", b.bytes, {"a"}});
    }
    {
        ByteBuilder b = start(1);
        b.u32(0).u32(0xFFFFFFF0).chars("d");  // subdirectory name longer than the file
        cases.push_back({"directory name", b.bytes, {"a"}});
    }
    {
        ByteBuilder b = start(1);
        b.u32(0);  // the file list ends, then the subdirectories run out
        cases.push_back({"subdirectory count", b.bytes, {"a"}});
    }
    {
        // Directories nested far deeper than any real pack.
        ByteBuilder b;
        b.u32(1).u32(1);
        for (int i = 0; i < 100000; ++i) {
            // Each level holds name length 1, "d", one subdirectory and the zero that ends its
            // empty file list. Over 100000 levels no file is listed, yet open still succeeds.
            b.u32(1).chars("d").u32(1).u32(0);
        }
        cases.push_back({"nesting", b.bytes, {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(pathIn("h.007"), c.file);
        auto pack = OO7::open(pathIn("h.007"));
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pathsOf(*pack), c.listed);
    }
}

TEST_F(Oo7Test, MinorThreeTreeCutShortPlacesNoDataInsideIt) {
    // The tree stops at a name that runs past the end; the data of the files
    // listed before cannot be told apart from the tree, so they read as nothing.
    ByteBuilder b;
    // Header 1.3, unnamed root, no subdirectories, then the minor 3 skipped word.
    b.u32(1).u32(3).u32(0).u32(0).u32(0);
    // File "a": uncompressed, 4 bytes, its data meant to sit after the tree.
    b.u32(1).chars("a").u8(0).u32(4).u32(0);
    // A name length of 0xFFFF with only 3 bytes left ends the tree here, so no checksum follows
    // either.
    b.u32(0xFFFF).chars("xyz");
    writeFile(pathIn("cut.007"), b.bytes);
    auto pack = OO7::open(pathIn("cut.007"));
    ASSERT_NE(pack, nullptr);
    EXPECT_TRUE(pack->containsEntry("a"));
    EXPECT_FALSE(pack->readEntry("a"));
    EXPECT_FALSE(pack->hasPackFileChecksum());
}

} // namespace

// Cache files built from the layout: directory paths, stored, encrypted and
// compressed data, the key request, piece checksums, and damaged files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "packfile/formats/gcf.h"
#include "packfile/pack_file.h"
#include "tests/packfile/gcf_builder.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using namespace gcf_test;
using packfile::GCF;
using packfile::PackFile;

namespace {

// Text-like content that compresses well.
Bytes compressibleBytes(std::size_t size) {
    // Cycling through the phrase with a step of 7, plus a drift of one every 13 bytes, gives
    // repetitive text that zlib shrinks well.
    static const std::string words = "lighthouse fog bell channel marker buoy tide ";
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::byte>(words[(i * 7 + i / 13) % words.size()]);
    }
    return out;
}

// Truncates or zero-pads the key to size, so a request can answer with a key of the wrong length.
Bytes keyBytes(const std::array<std::byte, 16>& key, std::size_t size = 16) {
    Bytes out(key.begin(), key.end());
    out.resize(size);
    return out;
}

// Counts how often an open asks for a property and answers each time with testKey cut or padded to
// answerSize bytes.
struct KeyRequests {
    int asked = 0;
    std::size_t answerSize = 16;
    packfile::OpenPropertyRequest request() {
        // Captures this, so the KeyRequests must outlive every call of the returned request.
        return [this](PackFile*, packfile::OpenProperty property) {
            EXPECT_EQ(property, packfile::OpenProperty::DecryptionKey);
            ++asked;
            return keyBytes(testKey(), answerSize);
        };
    }
};

class GcfTest : public ScratchDirTest {
protected:
    // Every call with the default name overwrites cache.gcf.
    std::string write(const Bytes& file, const std::string& name = "cache.gcf") {
        const std::string path = pathIn(name);
        writeFile(path, file);
        return path;
    }
};

TEST_F(GcfTest, ReadsEveryKindOfFileUnderItsDirectoryPath) {
    GcfBuilder builder;
    const Bytes level = patternBytes(10000, 1);
    const Bytes secret = patternBytes(40000, 2);
    const Bytes packed = compressibleBytes(40000);
    // Four blocks, which the builder splits into two block entries of two blocks each.
    const Bytes split = patternBytes(3 * blockSize + 100, 3);
    const std::uint32_t maps = builder.directory("Maps");
    const std::uint32_t deep = builder.directory("Sub", maps);
    builder.file("Level.bsp", level, Storage::Stored, maps);
    builder.file("readme.TXT", bytesOf("hello"));
    builder.file("secret.dat", secret, Storage::Encrypted, deep);
    // Two chunk records: the first 32,768 plain bytes, then the remaining 7,232.
    builder.compressedFile("packed.bin", packed, {pieceSize, 40000 - pieceSize});
    builder.file("split.bin", split, Storage::Stored, GcfBuilder::root, 2);
    builder.file("empty.txt", {});
    const std::string path = write(builder.build());

    KeyRequests keys;
    std::vector<std::string> visited;
    auto pack = GCF::open(path, [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); },
                          keys.request());
    ASSERT_NE(pack, nullptr);
    // Both the encrypted and the compressed file need the key, yet it is asked for once, during
    // open.
    EXPECT_EQ(keys.asked, 1);
    // The callback sees files only, in item order, with their directory names joined by '/'.
    EXPECT_EQ(visited, (std::vector<std::string>{"Maps/Level.bsp", "readme.TXT", "Maps/Sub/secret.dat", "packed.bin",
                                                 "split.bin", "empty.txt"}));

    const struct {
        std::string path;
        Bytes expected;
    } files[] = {
        {"Maps/Level.bsp", level}, {"readme.TXT", bytesOf("hello")}, {"Maps/Sub/secret.dat", secret},
        {"packed.bin", packed},    {"split.bin", split},            {"empty.txt", {}},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const auto entry = pack->lookupEntry(file.path);
        ASSERT_TRUE(entry);
        // length is the plain size, for compressed and encrypted files as well.
        EXPECT_EQ(entry->length, file.expected.size());
        const auto data = pack->readEntry(file.path);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, file.expected);
    }
    // Case is kept and matters.
    EXPECT_FALSE(pack->readEntry("maps/level.bsp"));
    EXPECT_TRUE(pack->verifyEntryChecksums().empty());
    EXPECT_TRUE(pack->isReadOnly());
    // A read-only pack refuses to bake.
    EXPECT_FALSE(pack->bake(rootText()));
    // Version 6 comes from the third header word; AppID 220 and app version 3 are the builder's
    // defaults.
    EXPECT_EQ(static_cast<std::string>(*pack), "cache.gcf (Read-Only) | Version v6 | AppID 220 | App Version v3");
}

TEST_F(GcfTest, OpensThroughTheRegistryWithItsKeyRequest) {
    GcfBuilder builder;
    builder.file("a.bin", patternBytes(100, 4), Storage::Encrypted);
    const std::string path = write(builder.build());
    KeyRequests keys;
    auto pack = PackFile::open(path, nullptr, keys.request());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(keys.asked, 1);
    EXPECT_EQ(pack->readEntry("a.bin"), patternBytes(100, 4));
}

TEST_F(GcfTest, EncryptedPiecesMatchAnIndependentCipher) {
    // Each 0x8000-byte piece must be what the command-line cipher gives for
    // that piece alone with a zero IV; and the pack must read it back.
    const Bytes plain = patternBytes(40000, 5);
    const Bytes sealed = encryptPieces(testKey(), plain);
    std::string keyHex;
    // openssl enc -K takes the raw key as hex digits.
    for (const std::byte b : testKey()) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", std::to_integer<unsigned>(b));
        keyHex += digits;
    }
    // 40000 bytes give two runs, a full 32,768-byte piece and a 7,232-byte piece, each encrypted
    // from a fresh zero IV.
    for (std::size_t start = 0; start < plain.size(); start += pieceSize) {
        const std::size_t size = std::min<std::size_t>(pieceSize, plain.size() - start);
        SCOPED_TRACE(size);
        const fs::path in = root / "piece.plain";
        const fs::path out = root / "piece.sealed";
        writeFile(in, Bytes(plain.begin() + static_cast<std::ptrdiff_t>(start),
                            plain.begin() + static_cast<std::ptrdiff_t>(start + size)));
        // -nopad because CFB is a stream mode and the builder's output is as long as its input.
        const std::string command = "openssl enc -aes-128-cfb -nopad -K " + keyHex +
                                    " -iv 00000000000000000000000000000000 -in " + in.string() + " -out " +
                                    out.string();
        // Needs the openssl command on PATH; a non-zero exit status fails the test.
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(readFile(out), Bytes(sealed.begin() + static_cast<std::ptrdiff_t>(start),
                                       sealed.begin() + static_cast<std::ptrdiff_t>(start + size)));
    }

    GcfBuilder builder;
    builder.file("secret.dat", plain, Storage::Encrypted);
    KeyRequests keys;
    auto pack = GCF::open(write(builder.build()), nullptr, keys.request());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->readEntry("secret.dat"), plain);
}

TEST_F(GcfTest, KeyIsAskedOnlyForEncryptedFilesAndOnce) {
    GcfBuilder plainBuilder;
    plainBuilder.file("a.txt", bytesOf("plain"));
    const std::string plainPath = write(plainBuilder.build(), "plain.gcf");

    GcfBuilder sealedBuilder;
    sealedBuilder.file("a.bin", patternBytes(500, 6), Storage::Encrypted);
    sealedBuilder.file("b.bin", patternBytes(600, 7), Storage::Encrypted);
    sealedBuilder.compressedFile("c.bin", compressibleBytes(900), {900});
    const std::string sealedPath = write(sealedBuilder.build(), "sealed.gcf");

    KeyRequests keys;
    EXPECT_NE(GCF::open(plainPath, nullptr, keys.request()), nullptr);
    // A cache without encrypted or compressed blocks never calls the request.
    EXPECT_EQ(keys.asked, 0);
    EXPECT_NE(GCF::open(plainPath), nullptr) << "no request is needed without encrypted blocks";

    auto pack = GCF::open(sealedPath, nullptr, keys.request());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(keys.asked, 1);
    EXPECT_EQ(pack->readEntry("b.bin"), patternBytes(600, 7));
    EXPECT_EQ(pack->readEntry("c.bin"), compressibleBytes(900));
    EXPECT_EQ(keys.asked, 1) << "reading uses the key given at open";

    // Keys of 15 and 17 bytes are both refused, so only a 16-byte answer opens this cache.
    keys.answerSize = 15;
    EXPECT_EQ(GCF::open(sealedPath, nullptr, keys.request()), nullptr);
    keys.answerSize = 17;
    EXPECT_EQ(GCF::open(sealedPath, nullptr, keys.request()), nullptr);
    // With no request, opening a cache that needs the key calls an empty std::function, which
    // throws bad_function_call.
    EXPECT_THROW(static_cast<void>(GCF::open(sealedPath)), std::bad_function_call);
}

TEST_F(GcfTest, HeaderAndSectionChecks) {
    GcfBuilder builder;
    builder.file("a.txt", bytesOf("content"));
    const Bytes good = builder.build();
    // Copied because these offsets describe good, the file that every case patches.
    const GcfBuilder::Offsets at = builder.offsets;

    const auto patched = [&](std::size_t offset, std::uint32_t value) {
        Bytes file = good;
        GcfBuilder::putU32(file, offset, value);
        return file;
    };
    // Replaces the three fixed words at bytes 0, 4 and 8.
    const auto headerWith = [&](std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
        Bytes file = patched(0, w0);
        GcfBuilder::putU32(file, 4, w1);
        GcfBuilder::putU32(file, 8, w2);
        return file;
    };
    // Current values, so a case can change a field by exactly one.
    const auto sizeWord = GcfBuilder::getU32(good, 28);
    const auto blockChecksum = GcfBuilder::getU32(good, at.blockEntryHeader + 28);
    const auto mapChecksum = GcfBuilder::getU32(good, at.fragmentationMapHeader + 12);

    const struct {
        const char* name;
        Bytes file;
        bool opens;
    } cases[] = {
        {"unchanged", good, true},
        {"only the first fixed word matches", headerWith(1, 1, 5), true},
        {"only the version matches", headerWith(2, 2, 6), true},
        {"no fixed word matches", headerWith(2, 2, 5), false},
        {"file size one too large", patched(28, sizeWord + 1), false},
        {"file size one too small", patched(28, sizeWord - 1), false},
        {"block-entry checksum off by one", patched(at.blockEntryHeader + 28, blockChecksum + 1), false},
        {"block-entry count differs from the header", patched(at.blockEntryHeader, 2), false},
        {"fragmentation map checksum off", patched(at.fragmentationMapHeader + 12, mapChecksum + 1), false},
        {"checksum map format code", patched(at.checksumMapHeader, 0x14893722), false},
        {"checksum map second word", patched(at.checksumMapHeader + 4, 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.file);
        EXPECT_EQ(GCF::open(path) != nullptr, c.opens);
    }
    EXPECT_EQ(GCF::open(pathIn("missing.gcf")), nullptr);
}

TEST_F(GcfTest, VerificationReportsEachDamagedPiece) {
    GcfBuilder builder;
    const Bytes big = patternBytes(4 * pieceSize, 8);  // 16 data blocks, 4 pieces
    builder.file("big.bin", big);
    builder.file("fine.txt", bytesOf("fine"));
    builder.file("gone.bin", patternBytes(100, 9));
    Bytes file = builder.build();
    // The blocks of big.bin are the last 16, handed out backwards: the block
    // holding file offset k*8192 is block (last - k).
    const std::uint32_t blocks = GcfBuilder::getU32(file, 36);
    // With 18 blocks (16 + 1 + 1), big.bin holds blocks 17 down to 2: offset 0 lies in block 17
    // and offset 32,768 in block 13.
    const auto blockAt = [&](std::uint32_t fileOffset) {
        return builder.offsets.dataBlocks + std::size_t{blocks - 1 - fileOffset / blockSize} * blockSize;
    };
    // One flipped byte in the first block of pieces 0, 2 and 3 leaves piece 1 intact; each damaged
    // piece is reported under the file name.
    for (const std::uint32_t piece : {0u, 2u, 3u}) {
        file[blockAt(piece * pieceSize) + 17] ^= std::byte{0x5A};
    }
    // gone.bin's only block entry is not in use any more: unreadable, so not listed.
    const std::size_t goneEntry = builder.offsets.blockEntries;  // last file, listed first
    // Clears the word holding 0x8000 and the mode, so the entry reads as unused.
    GcfBuilder::putU32(file, goneEntry, 0);

    auto pack = GCF::open(write(file));
    ASSERT_NE(pack, nullptr);
    EXPECT_FALSE(pack->readEntry("gone.bin"));
    EXPECT_EQ(pack->verifyEntryChecksums(), (std::vector<std::string>{"big.bin", "big.bin", "big.bin"}));
}

TEST_F(GcfTest, ChecksumReferencesOutsideTheirTablesFailVerification) {
    GcfBuilder builder;
    builder.file("a.txt", bytesOf("alpha"));
    builder.file("b.txt", bytesOf("bravo"));
    Bytes file = builder.build();
    // a.txt names a checksum map record that does not exist; b.txt's record
    // names checksums past the end of the table.
    const std::size_t aEntry = builder.offsets.directoryEntries + 28 * 1;
    GcfBuilder::putU32(file, aEntry + 8, 77);
    // Map records start 16 bytes after the header and take 8 bytes each, so +24 is b.txt's
    // checksum count.
    const std::size_t bRecord = builder.offsets.checksumMapHeader + 16 + 8;
    GcfBuilder::putU32(file, bRecord, 0xFFFFFFFF);
    auto pack = GCF::open(write(file));
    ASSERT_NE(pack, nullptr);
    auto failed = pack->verifyEntryChecksums();
    // Sorted, so the order in which failures are reported does not matter.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(GcfTest, ChunkRecordsStartAtTheNextBoundary) {
    // A record that ends exactly on a 0x8000 boundary is followed right
    // there: 8 bytes of sizes plus 32,760 bytes of a stored zlib stream.
    const Bytes first = patternBytes(32749, 10);
    // Level 0 stores the data: 2 bytes of zlib header, 5 of stored-block header, 32,749 of data
    // and 4 of Adler-32 make 32,760, so header and stream end exactly at 32,768.
    ASSERT_EQ(zlibCompress(first, 0).size(), pieceSize - 8);
    const Bytes second = compressibleBytes(5000);
    Bytes plain = first;
    plain.insert(plain.end(), second.begin(), second.end());

    GcfBuilder builder;
    // compressedFile's rounding leaves 32,768 as it is, so the second record starts there with no
    // gap.
    builder.compressedFile("exact.bin", plain, {first.size(), second.size()}, {0, 9});
    // The temporary KeyRequests lives until the end of the full expression, which covers the open
    // where the key is asked for.
    auto pack = GCF::open(write(builder.build()), nullptr, KeyRequests{}.request());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->readEntry("exact.bin"), plain);
    EXPECT_TRUE(pack->verifyEntryChecksums().empty());
}

TEST_F(GcfTest, DamagedDataReadsAsNothing) {
    const Bytes packed = compressibleBytes(40000);
    const auto build = [&](const std::function<void(GcfBuilder&, Bytes&)>& damage) {
        GcfBuilder builder;
        builder.compressedFile("packed.bin", packed, {pieceSize, 40000 - pieceSize});
        builder.file("plain.bin", patternBytes(3 * blockSize, 11));
        Bytes file = builder.build();
        damage(builder, file);
        return file;
    };
    // Block entries are listed last file first: plain.bin, then packed.bin.
    const auto firstBlockOf = [](GcfBuilder& b, const Bytes& file, std::size_t entry) {
        const std::uint32_t block = GcfBuilder::getU32(file, b.offsets.blockEntries + 28 * entry + 12);
        return b.offsets.dataBlocks + std::size_t{block} * blockSize;
    };

    const struct {
        const char* name;
        const char* path;
        std::function<void(GcfBuilder&, Bytes&)> damage;
    } cases[] = {
        {"record size larger than what was gathered", "packed.bin",
         [&](GcfBuilder& b, Bytes& f) { GcfBuilder::putU32(f, firstBlockOf(b, f, 1), 0xFFFFFFF0); }},
        {"record unpacks to more than the file's length", "packed.bin",
         [&](GcfBuilder& b, Bytes& f) { GcfBuilder::putU32(f, firstBlockOf(b, f, 1) + 4, 0xFFFFFFF0); }},
        // The first record holds pieceSize bytes; its stream must give exactly the size it states.
        {"record's stream gives more than its size", "packed.bin",
         [&](GcfBuilder& b, Bytes& f) { GcfBuilder::putU32(f, firstBlockOf(b, f, 1) + 4, pieceSize - 1); }},
        {"record's stream gives less than its size", "packed.bin",
         [&](GcfBuilder& b, Bytes& f) { GcfBuilder::putU32(f, firstBlockOf(b, f, 1) + 4, pieceSize + 1); }},
        {"record does not inflate", "packed.bin",
         [&](GcfBuilder& b, Bytes& f) { f[firstBlockOf(b, f, 1) + 8] ^= std::byte{0xFF}; }},
        {"chain ends early", "plain.bin",
         [&](GcfBuilder& b, Bytes& f) {
             // Ends plain.bin's three-block chain after its first block with an index past every
             // block.
             const std::uint32_t block = GcfBuilder::getU32(f, b.offsets.blockEntries + 12);
             GcfBuilder::putU32(f, b.offsets.fragmentationMap + 4 * block, 0xFFFFFFFF);
         }},
        {"chain comes back to its first block", "plain.bin",
         [&](GcfBuilder& b, Bytes& f) {
             // Links the first block to itself, so following the chain would loop forever; the
             // time limit below catches a reader that does.
             const std::uint32_t block = GcfBuilder::getU32(f, b.offsets.blockEntries + 12);
             GcfBuilder::putU32(f, b.offsets.fragmentationMap + 4 * block, block);
         }},
        {"first block index out of range", "plain.bin",
         [&](GcfBuilder& b, Bytes& f) { GcfBuilder::putU32(f, b.offsets.blockEntries + 12, 0x7FFFFFFF); }},
        {"data blocks start past the end", "plain.bin",
         [&](GcfBuilder& b, Bytes& f) { GcfBuilder::putU32(f, b.offsets.dataBlocks - 12, 0xFFFFFF00); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pack = GCF::open(write(build(c.damage)), nullptr, KeyRequests{}.request());
        ASSERT_NE(pack, nullptr);
        // Each damaged read must fail and must return within two seconds.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(pack->readEntry(c.path));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

TEST_F(GcfTest, DirectoryWhoseParentsCannotEndIsRefused) {
    GcfBuilder builder;
    // Items are root 0, early 1, a 2, b 3 and f 4, so f lives at a/b/f.txt.
    const std::uint32_t early = builder.file("early.txt", bytesOf("e"));
    const std::uint32_t a = builder.directory("a");
    const std::uint32_t b = builder.directory("b", a);
    const std::uint32_t f = builder.file("f.txt", bytesOf("f"), Storage::Stored, b);
    const Bytes good = builder.build();
    const auto withParent = [&](std::uint32_t item, std::uint32_t parent) {
        Bytes file = good;
        // +16 is the parent word of a directory entry.
        GcfBuilder::putU32(file, builder.offsets.directoryEntries + 28 * item + 16, parent);
        return file;
    };
    const auto withNameOffset = [&](std::uint32_t item, std::uint32_t offset) {
        Bytes file = good;
        // +0 is the entry's offset into the name table.
        GcfBuilder::putU32(file, builder.offsets.directoryEntries + 28 * item, offset);
        return file;
    };
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"two directories are each other's parent", withParent(a, b)},
        {"a directory is its own parent", withParent(b, b)},
        {"a parent that comes later", withParent(a, f)},
        {"a parent past the last entry", withParent(f, 4000)},
        {"a file as parent", withParent(b, early)},
        {"a name outside the name table", withNameOffset(f, 0x7FFFFFFF)},
    };
    {
        auto pack = GCF::open(write(good));
        ASSERT_NE(pack, nullptr);
        EXPECT_TRUE(pack->containsEntry("a/b/f.txt"));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GCF::open(write(c.file)), nullptr);
    }
}

TEST_F(GcfTest, CountsLargerThanTheFileAreRefused) {
    GcfBuilder builder;
    builder.file("a.txt", bytesOf("a"));
    const Bytes good = builder.build();
    const auto patched = [&](std::size_t offset, std::uint32_t value) {
        Bytes file = good;
        GcfBuilder::putU32(file, offset, value);
        return file;
    };
    // Changes the block count at byte 36 and in the block entry header together, then repairs the
    // header checksum, so only the count's size against the file is wrong. The old count is read
    // before it is overwritten.
    const auto blockCount = [&](std::uint32_t count) {
        Bytes file = patched(36, count);
        const std::size_t header = builder.offsets.blockEntryHeader;
        const std::uint32_t sum = GcfBuilder::getU32(file, header + 28) - GcfBuilder::getU32(file, header) + count;
        GcfBuilder::putU32(file, header, count);
        GcfBuilder::putU32(file, header + 28, sum);
        return file;
    };
    // Offsets of the directory and checksum map headers; the fields the cases patch are counted
    // from them.
    const std::size_t directory = builder.offsets.directoryHeader;
    const std::size_t checksums = builder.offsets.checksumMapHeader;
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"block count", blockCount(0xFFFFFFFF)},
        {"directory items", patched(directory + 12, 0xFFFFFFFF)},
        {"directory size", patched(directory + 24, 0xFFFFFFF0)},
        {"checksum map records", patched(checksums + 8, 0xFFFFFFFF)},
        {"checksums", patched(checksums + 12, 0xFFFFFFFF)},
        {"checksum section size", patched(checksums - 4, 0xFFFFFFF0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GCF::open(write(c.file)), nullptr);
    }
}

}  // namespace

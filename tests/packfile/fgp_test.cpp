// FGP packs: the path hash, both table layouts with their big-endian integers, the name
// trailer of version 3, the header entry kept through edits, and bakes with compression.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packfile/formats/fgp.h"
#include "packfile/pack_file.h"
#include "tests/packfile/zlib_fixture.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::FGP;
using packfile::PackFile;

namespace {

// The hash as the format defines it, written here apart from the library's.
std::uint32_t pathHash(std::string_view path) {
    // Worked example for "abc": 0xAAAAAAAA times 33 wraps to 0xFFFFFFEA, and adding 'a' (97) wraps
    // again to 75; then 75*33+98 = 2573 and 2573*33+99 = 85008, which is 0x00014C10, the value
    // KnownValues expects. Unsigned arithmetic makes each wrap defined.
    std::uint32_t h = 0xAAAAAAAA;
    for (const char c : path) {
        // The inner cast keeps bytes above 0x7F from reaching tolower as negative values, and the
        // outer one keeps them from being sign-extended into the sum; lowering the case makes
        // "ABC" hash like "abc".
        h = h * 33 + static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return h;
}

// "__hashed__/" and the hash's bytes in hex, least significant first.
std::string hashedName(std::string_view path) {
    const std::uint32_t hash = pathHash(path);
    std::string name = "__hashed__/";
    for (int i = 0; i < 4; ++i) {
        // Example: for 0x00014C10 the bytes come out 10, 4c, 01, 00, giving "__hashed__/104c0100";
        // every byte gives two lowercase digits, so the name is always 19 characters.
        const unsigned byte = (hash >> (8 * i)) & 0xFF;
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 15];
    }
    return name;
}

// One table record for fgpFile to write; compressed makes it store zlibOf(data) and record both
// lengths.
struct Record {
    std::string path;  // version 2: the stored path; version 3: hashed for the record
    Bytes data;
    bool compressed = false;
};

// A whole pack for fgpFile to build; the defaults give a version-3 pack with no records, no
// trailer and header index 0.
struct FgpLayout {
    std::uint32_t version = 3;
    std::vector<Record> records;
    // Written straight into the header; version 2 ignores it, and version 3 takes the record at
    // this index as the header entry.
    std::uint32_t headerEntryIndex = 0;
    // Version 3: names written into the trailer.
    std::vector<std::string> trailerNames;
    // When false nothing follows the data, so version-3 names can come only from the hashes.
    bool trailer = false;
    // Zero means the trailer's real start is written; any other value replaces it, so a test can
    // point the trailer somewhere else.
    std::uint64_t trailerPositionOverride = 0;
};

// Lays out a 16-byte header (magic, then version, record count and header index as big-endian
// u32), one record per entry, the data of all records back to back, and an optional trailer. A
// record is a 260-byte path field in version 2 or a 4-byte hash in version 3, then offset, length
// and compressed length: 272 or 16 bytes, as headerAndTableSize expects.
Bytes fgpFile(const FgpLayout& layout) {
    ByteBuilder file;
    file.chars(std::string_view("FGP\0", 4));
    file.u32be(layout.version).u32be(static_cast<std::uint32_t>(layout.records.size())).u32be(layout.headerEntryIndex);
    Bytes data;
    for (const Record& record : layout.records) {
        const Bytes stored = record.compressed ? zlibOf(record.data) : record.data;
        if (layout.version == 2) {
            file.fixedText(record.path, 260);
        } else {
            file.u32be(pathHash(record.path));
        }
        // The offset counts from the start of the data area, not the file, so the first record's
        // offset is always 0; the length is the uncompressed size even for compressed records.
        file.u32be(static_cast<std::uint32_t>(data.size())).u32be(static_cast<std::uint32_t>(record.data.size()));
        // Zero in this field marks an uncompressed record; for a compressed one it holds the size
        // of the zlib stream, while the field before it keeps the inflated size.
        file.u32be(record.compressed ? static_cast<std::uint32_t>(stored.size()) : 0);
        data.insert(data.end(), stored.begin(), stored.end());
    }
    file.raw(data);
    if (layout.trailer) {
        // Taken before the marker is written, so the position at the end points back at the
        // trailer's first byte.
        const std::uint64_t start = file.size();
        // Marker, a u32 of 1 and the name count; each name then gets its hash, a 16-bit length and
        // its characters with no NUL.
        file.chars("DODIVOVA").u32be(1).u32be(static_cast<std::uint32_t>(layout.trailerNames.size()));
        for (const std::string& name : layout.trailerNames) {
            file.u32be(pathHash(name)).u16be(static_cast<std::uint16_t>(name.size())).chars(name);
        }
        // Ending with the start position and the marker again lets the trailer be located from the
        // end of the file.
        file.u64be(layout.trailerPositionOverride != 0 ? layout.trailerPositionOverride : start).chars("DODIVOVA");
    }
    return file.bytes;
}

// Keeps the order in which forEachEntry visits entries, so comparisons of these vectors are
// order-sensitive.
std::vector<std::string> pathsOf(const PackFile& pack) {
    std::vector<std::string> paths;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry&) { paths.push_back(path); });
    return paths;
}

class FgpTest : public ScratchDirTest {
protected:
    // Always writes p.grp, so each call replaces the file from the call before.
    std::unique_ptr<PackFile> openBytes(const Bytes& bytes) {
        writeFile(pathIn("p.grp"), bytes);
        return PackFile::open(pathIn("p.grp"));
    }
    // A dynamic_cast to a reference throws std::bad_cast when the pack is not an FGP, so a wrong
    // type fails the test instead of yielding null.
    static FGP& fgp(PackFile& pack) { return dynamic_cast<FGP&>(pack); }
};

TEST(FgpHashTest, KnownValues) {
    // The empty path leaves the starting value unchanged.
    EXPECT_EQ(FGP::hashFilePath(""), 0xAAAAAAAAu);
    EXPECT_EQ(FGP::hashFilePath("abc"), 0x00014C10u);
    EXPECT_EQ(FGP::hashFilePath("ABC"), 0x00014C10u);
    // Bytes above 0x7F are taken as they are.
    EXPECT_EQ(FGP::hashFilePath("\xC4"), pathHash("\xC4"));
    // 16 header bytes plus 272 per record in version 2 (260-byte path and three u32) or 16 per
    // record in version 3 (hash and three u32).
    EXPECT_EQ(FGP::headerAndTableSize(2, 3), 16u + 3 * 272);
    EXPECT_EQ(FGP::headerAndTableSize(3, 3), 16u + 3 * 16);
}

TEST_F(FgpTest, CreateWritesAnEmptyVersionThreePack) {
    auto pack = FGP::create(pathIn("new.grp"));
    ASSERT_NE(pack, nullptr);
    // Should equal what fgpFile({}) builds: the 16-byte header with version 3, no records and
    // header index 0.
    EXPECT_EQ(readFile(pathIn("new.grp")),
              (Bytes{std::byte{0x46}, std::byte{0x47}, std::byte{0x50}, std::byte{0}, std::byte{0}, std::byte{0},
                     std::byte{0}, std::byte{3}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},
                     std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}}));
    EXPECT_EQ(pack->entryCount(), 0u);
    EXPECT_EQ(fgp(*pack).getHeaderEntryPath(), "");
    EXPECT_EQ(static_cast<std::string>(*pack), "new.grp | Version v3");
}

TEST_F(FgpTest, RefusedHeaders) {
    // A valid empty version-3 file, so each case differs from something that opens by a single
    // byte.
    Bytes version3 = fgpFile({});
    struct Case {
        std::string name;
        std::size_t at;
        std::byte value;
    };
    for (const Case& c : {Case{"version 1", 7, std::byte{1}}, Case{"version 4", 7, std::byte{4}},
                          Case{"magic", 0, std::byte{'X'}}}) {
        SCOPED_TRACE(c.name);
        Bytes file = version3;
        // Byte 7 is the low byte of the big-endian version at bytes 4 to 7, so writing 1 or 4
        // there gives version 1 or 4.
        file[c.at] = c.value;
        EXPECT_EQ(openBytes(file), nullptr);
    }
    // The magic with its four bytes in reverse order must be refused too.
    Bytes bigEndianMagic = version3;
    bigEndianMagic[0] = std::byte{0};
    bigEndianMagic[1] = std::byte{0x50};
    bigEndianMagic[2] = std::byte{0x47};
    bigEndianMagic[3] = std::byte{0x46};
    EXPECT_EQ(openBytes(bigEndianMagic), nullptr);
}

TEST_F(FgpTest, VersionTwoKeepsPathsAndDropsTheDevelopmentPrefix) {
    FgpLayout layout;
    layout.version = 2;
    layout.records = {{"Z:\\Dev\\Valve\\Game\\TF\\Materials\\A.vmt", bytesOf("material")},
                    {"z:/dev/valve/game/tf/", bytesOf("prefix only")},
                    {"Sound/B.wav", patternBytes(3000, 9), true}};
    layout.headerEntryIndex = 2;  // not used by version 2
    auto pack = openBytes(fgpFile(layout));
    ASSERT_NE(pack, nullptr);
    // Paths come back lowercased with backslashes turned into slashes, and the leading prefix that
    // makes up the whole second record is dropped; a path that is only that prefix is kept but
    // loses its trailing slash. The expected order is not the record order.
    EXPECT_EQ(pathsOf(*pack), (std::vector<std::string>{"materials/a.vmt", "sound/b.wav", "z:/dev/valve/game/tf"}));
    EXPECT_EQ(pack->readEntry("materials/a.vmt"), bytesOf("material"));
    EXPECT_EQ(pack->readEntry("z:/dev/valve/game/tf"), bytesOf("prefix only"));
    EXPECT_EQ(pack->readEntry("sound/b.wav"), patternBytes(3000, 9));
    // Version 2 leaves crc32 at zero; in version 3 it carries the path hash.
    EXPECT_EQ(pack->lookupEntry("materials/a.vmt")->crc32, 0u);
    EXPECT_EQ(fgp(*pack).getHeaderEntryPath(), "");
}

TEST_F(FgpTest, VersionThreeNamesComeFromTheTrailerOrTheHash) {
    FgpLayout layout;
    layout.records = {{"a.txt", bytesOf("a")}, {"b.txt", bytesOf("bb")}, {"c.txt", bytesOf("ccc")}, {"d.txt", bytesOf("dddd")}};
    layout.headerEntryIndex = 3;  // the fourth record
    struct Case {
        bool trailer;
        std::string a;
        std::string d;
    };
    // Without the trailer every name is the hashed form; with it, the names listed in the trailer
    // take the place of their hashes.
    for (const Case& c : {Case{false, hashedName("a.txt"), hashedName("d.txt")}, Case{true, "a.txt", "d.txt"}}) {
        SCOPED_TRACE(c.trailer);
        layout.trailer = c.trailer;
        // "A.txt" is written with a capital but read back as "a.txt", and it matches record a
        // because the hash ignores case; "b.txt" is never listed, so it stays hashed either way.
        layout.trailerNames = {"A.txt", "d.txt"};
        auto pack = openBytes(fgpFile(layout));
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pack->readEntry(c.a), bytesOf("a"));
        EXPECT_EQ(pack->readEntry(hashedName("b.txt")), bytesOf("bb"));
        EXPECT_EQ(pack->readEntry(c.d), bytesOf("dddd"));
        EXPECT_EQ(pack->lookupEntry(c.d)->crc32, pathHash("d.txt"));
        // Index 3 picks the fourth record, so the header entry path is whatever name d got in this
        // case.
        EXPECT_EQ(fgp(*pack).getHeaderEntryPath(), c.d);
    }
}

TEST_F(FgpTest, TrailerPositionPastTheEndLeavesTheTableIntact) {
    FgpLayout layout;
    layout.records = {{"a.txt", bytesOf("first")}, {"b.txt", patternBytes(500, 3), true}};
    layout.trailer = true;
    layout.trailerNames = {"a.txt", "b.txt"};
    // A trailer position far beyond the file size must not fail the open; the trailer is ignored
    // instead.
    layout.trailerPositionOverride = 0x7FFFFFFFFFFF;
    auto pack = openBytes(fgpFile(layout));
    ASSERT_NE(pack, nullptr);
    ASSERT_EQ(pack->entryCount(), 2u);
    pack->forEachEntry([&](const std::string& path, const packfile::Entry& entry) {
        // With the trailer ignored every name falls back to its hashed form, while the table's
        // lengths and data stay usable.
        EXPECT_TRUE(path.starts_with("__hashed__/")) << path;
        EXPECT_NE(entry.length, 0u);
        EXPECT_TRUE(pack->readEntry(path));
    });
}

TEST_F(FgpTest, BakeRoundTripsAtEveryStrength) {
    const std::vector<std::pair<std::string, Bytes>> added{
        {"Maps/Level.bsp", patternBytes(20000, 1)}, {"readme.txt", bytesOf("read me")}, {"empty.bin", {}}};
    for (const std::uint32_t version : {2u, 3u}) {
        for (const std::int16_t strength : {std::int16_t{0}, std::int16_t{9}}) {
            SCOPED_TRACE(std::to_string(version) + " at " + std::to_string(strength));
            FgpLayout layout;
            layout.version = version;
            // One record stored plain and one compressed, so the bake must carry both kinds over.
            layout.records = {{"old/stored.txt", bytesOf("kept as stored")}, {"old/packed.bin", patternBytes(4000, 5), true}};
            // In version 3 only "old/stored.txt" gets a real name; "old/packed.bin" stays hashed,
            // which is why it is looked up by its hashed name at the end.
            layout.trailer = version == 3;
            layout.trailerNames = {"old/stored.txt"};
            writeFile(pathIn("p.grp"), fgpFile(layout));
            auto pack = PackFile::open(pathIn("p.grp"));
            ASSERT_NE(pack, nullptr);
            const auto before = pack->entryCount();
            for (const auto& [path, data] : added) {
                ASSERT_TRUE(pack->addEntry(path, data));
            }
            packfile::BakeOptions options;
            options.compressionStrength = strength;
            // An empty path bakes onto p.grp itself.
            ASSERT_TRUE(pack->bake("", options));
            EXPECT_EQ(pack->entryCount(false), before + added.size());

            auto reopened = PackFile::open(pathIn("p.grp"));
            ASSERT_NE(reopened, nullptr);
            EXPECT_EQ(pathsOf(*reopened), pathsOf(*pack));
            for (const auto& [path, data] : added) {
                EXPECT_EQ(reopened->readEntry(path), data) << path;
                const auto entry = reopened->lookupEntry(path);
                // Strength 0 must leave every added entry uncompressed and strength 9 must
                // compress each one, the empty file included.
                EXPECT_EQ(entry->compressedLength != 0, strength != 0) << path;
            }
            EXPECT_EQ(reopened->readEntry("old/stored.txt"), bytesOf("kept as stored"));
            // The entry already compressed is copied as it was stored.
            EXPECT_EQ(reopened->lookupEntry(version == 2 ? "old/packed.bin" : hashedName("old/packed.bin"))->compressedLength,
                      zlibOf(patternBytes(4000, 5)).size());
        }
    }
}

TEST_F(FgpTest, BakedTrailerNamesOnlyRealNames) {
    FgpLayout layout;
    // No trailer in this layout, so "nameless" opens under its hashed name.
    layout.records = {{"nameless", bytesOf("x")}};
    writeFile(pathIn("p.grp"), fgpFile(layout));
    auto pack = PackFile::open(pathIn("p.grp"));
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("named.txt", bytesOf("y")));
    ASSERT_TRUE(pack->bake());
    const std::string file = textOf(readFile(pathIn("p.grp")));
    ASSERT_GE(file.size(), 16u);
    // The baked file ends with the trailer marker, so the bake writes a trailer although the
    // source had none.
    EXPECT_EQ(file.substr(file.size() - 8), "DODIVOVA");
    EXPECT_NE(file.find("named.txt"), std::string::npos);
    // The hashed name of "nameless" is not written into the trailer, only real names are, and the
    // reopened pack still lists both entries.
    EXPECT_EQ(file.find("__hashed__"), std::string::npos);
    auto reopened = PackFile::open(pathIn("p.grp"));
    EXPECT_EQ(reopened->readEntry("named.txt"), bytesOf("y"));
    EXPECT_EQ(pathsOf(*reopened).size(), 2u);
}

TEST_F(FgpTest, HeaderEntryFollowsEdits) {
    auto pack = FGP::create(pathIn("h.grp"));
    ASSERT_NE(pack, nullptr);
    FGP& f = fgp(*pack);
    for (const char* path : {"a/first.txt", "a/b/header.txt", "c/other.txt"}) {
        ASSERT_TRUE(pack->addEntry(path, bytesOf(path)));
    }
    // A path with no entry leaves the header entry unset instead of storing the path.
    f.setHeaderEntryPath("missing.txt");
    EXPECT_EQ(f.getHeaderEntryPath(), "");
    // Matching ignores case, and the stored path is the entry's lowercase form.
    f.setHeaderEntryPath("A/B/Header.txt");
    EXPECT_EQ(f.getHeaderEntryPath(), "a/b/header.txt");

    EXPECT_TRUE(pack->renameEntry("a/b/header.txt", "a/b/head.txt"));
    EXPECT_EQ(f.getHeaderEntryPath(), "a/b/head.txt");
    // Renaming directory "a" moves the header entry and also turns "a/first.txt" into
    // "z/first.txt", which the last step uses.
    EXPECT_TRUE(pack->renameDirectory("a", "z"));
    EXPECT_EQ(f.getHeaderEntryPath(), "z/b/head.txt");

    // Kept through a bake: the index written leads back to the same path.
    ASSERT_TRUE(pack->bake());
    auto reopened = PackFile::open(pathIn("h.grp"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(fgp(*reopened).getHeaderEntryPath(), "z/b/head.txt");

    // A failed removal leaves the header entry alone, and so does removing a directory that does
    // not hold it.
    EXPECT_FALSE(pack->removeEntry("missing"));
    EXPECT_EQ(f.getHeaderEntryPath(), "z/b/head.txt");
    EXPECT_EQ(pack->removeDirectory("c"), 1u);
    EXPECT_EQ(f.getHeaderEntryPath(), "z/b/head.txt");
    // Removing the directory that holds the header entry clears it.
    EXPECT_EQ(pack->removeDirectory("z/b"), 1u);
    EXPECT_EQ(f.getHeaderEntryPath(), "");

    f.setHeaderEntryPath("z/first.txt");
    EXPECT_TRUE(pack->removeEntry("z/first.txt"));
    EXPECT_EQ(f.getHeaderEntryPath(), "");
}

TEST_F(FgpTest, RemovingTheRootClearsTheHeaderEntry) {
    auto pack = FGP::create(pathIn("r.grp"));
    ASSERT_NE(pack, nullptr);
    for (const char* path : {"a", "b", "c"}) {
        ASSERT_TRUE(pack->addEntry(path, bytesOf(path)));
    }
    fgp(*pack).setHeaderEntryPath("b");
    // The empty path names the root, so all three entries go and the header entry with them.
    EXPECT_EQ(pack->removeDirectory(""), 3u);
    EXPECT_EQ(fgp(*pack).getHeaderEntryPath(), "");
}

TEST_F(FgpTest, CompressedEntriesThatDoNotInflateToTheirLengthReadAsNothing) {
    FgpLayout layout;
    layout.version = 2;
    layout.records = {{"short", patternBytes(100, 1), true}, {"bad", bytesOf("not zlib at all"), false}};
    Bytes file = fgpFile(layout);
    // First record: claim 99 bytes for a stream of 100. Second: mark plain bytes as compressed.
    ByteBuilder patch;
    // Record 0's length field sits at 16 + 260 + 4 = 280 (past the header, path and offset); 99
    // there claims less than the 100 bytes the stream inflates to.
    patch.u32be(99);
    std::copy(patch.bytes.begin(), patch.bytes.end(), file.begin() + 16 + 264);
    ByteBuilder compressed;
    // Record 1 starts at 16 + 272 and its compressed-length field lies 268 into it; 15 is the size
    // of "not zlib at all", so the reader tries to inflate plain text.
    compressed.u32be(15);
    std::copy(compressed.bytes.begin(), compressed.bytes.end(), file.begin() + 16 + 272 + 268);
    auto pack = openBytes(file);
    ASSERT_NE(pack, nullptr);
    // Both reads give an empty optional instead of partial data.
    EXPECT_FALSE(pack->readEntry("short"));
    EXPECT_FALSE(pack->readEntry("bad"));
}

TEST_F(FgpTest, VersionTwoPathLongerThanItsFieldFailsTheBake) {
    FgpLayout layout;
    layout.version = 2;
    layout.records = {{"a", bytesOf("a")}};
    auto pack = openBytes(fgpFile(layout));
    ASSERT_NE(pack, nullptr);
    // A path of exactly 260 characters fills the version-2 field and still bakes and reads back.
    const std::string fits(260, 'f');
    ASSERT_TRUE(pack->addEntry(fits, bytesOf("fits")));
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(PackFile::open(pathIn("p.grp"))->readEntry(fits), bytesOf("fits"));

    const Bytes before = readFile(pathIn("p.grp"));
    // One character more no longer fits: the bake fails and the file on disk stays unchanged.
    ASSERT_TRUE(pack->addEntry(std::string(261, 'g'), bytesOf("too long")));
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(readFile(pathIn("p.grp")), before);
}

TEST_F(FgpTest, EntryCutByTheEndOfTheFileFailsTheBake) {
    FgpLayout layout;
    layout.version = 2;
    layout.records = {{"whole", bytesOf("whole")}, {"cut", patternBytes(100, 1)}};
    Bytes file = fgpFile(layout);
    // Cutting the last 10 bytes shortens the data of "cut", the last record, while its table
    // record still claims 100 bytes.
    file.resize(file.size() - 10);
    auto pack = openBytes(file);
    ASSERT_NE(pack, nullptr);
    EXPECT_FALSE(pack->readEntry("cut"));
    // Unlike the flat formats, which bake an unreadable entry as empty, this bake is refused and
    // leaves the file as it was until the entry is removed.
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(readFile(pathIn("p.grp")), file);
    ASSERT_TRUE(pack->removeEntry("cut"));
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(PackFile::open(pathIn("p.grp"))->readEntry("whole"), bytesOf("whole"));
}

} // namespace

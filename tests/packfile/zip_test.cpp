// ZIP packs over hand-made archives: listing, lookups, reading every way an entry can be
// damaged, entry methods and levels, the XZP read-only mark, and bakes that fail at every step
// without losing the old archive or the pack's added entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "packfile/formats/zip.h"
#include "packfile/pack_file.h"
#include "zip/reader.h"
#include "tests/packfile/zip_test_support.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using namespace zip_pack_test;
using packfile::PackFile;
using packfile::ZIP;

namespace {

// The names in a directory (a bake's temporary archives must not be among them afterwards).
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    // std::filesystem::directory_iterator does not recurse, so a nested folder shows up as one
    // name; that is why a later test sees "out" beside "pack.zip" and nothing from inside it.
    for (const auto& item : fs::directory_iterator(dir)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

// Reads a little-endian 16-bit value: the byte at offset is the low half and the next byte the
// high half, so the bytes 0x50 0x4B give 0x4B50. Nothing is bounds-checked, so offset + 1 must lie
// inside bytes.
std::uint16_t u16At(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) |
                                      std::to_integer<unsigned>(bytes[offset + 1]) << 8);
}

// Builds a little-endian 32-bit value from two 16-bit halves, with the half at offset + 2 as the
// high 16 bits.
std::uint32_t u32At(const Bytes& bytes, std::size_t offset) {
    return u16At(bytes, offset) | static_cast<std::uint32_t>(u16At(bytes, offset + 2)) << 16;
}

// Holds the three central-header fields the tests compare. dosDate is the 32-bit value at offset
// 12 of a central header, so it holds the modification time and the date together: two records
// match only when both agree.
struct CentralRecord {
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t dosDate = 0;
};

// The central records of an archive without a comment, by name.
std::map<std::string, CentralRecord> centralRecords(const Bytes& archive) {
    // An end-of-central-directory record with an empty comment is exactly 22 bytes, so it starts
    // 22 bytes before the end. For the 22-byte archive that create writes, end is 0.
    const std::size_t end = archive.size() - 22;
    // Offset 16 of the end record holds where the central directory starts.
    std::size_t at = u32At(archive, end + 16);
    std::map<std::string, CentralRecord> records;
    // Offset 10 of the end record holds the total number of central records. It is read again on
    // each pass, and the walk trusts it and the recorded offset, with no signature checks.
    for (unsigned i = 0; i < u16At(archive, end + 10); ++i) {
        // A central header is 46 fixed bytes followed by the name, whose length is stored at
        // offset 28.
        const std::size_t nameLength = u16At(archive, at + 28);
        const std::string name(reinterpret_cast<const char*>(archive.data()) + at + 46, nameLength);
        // Fields are taken in CentralRecord order: method (offset 10), general-purpose flags
        // (offset 8), then time and date (offset 12). A second record with the same name replaces
        // the first in the map.
        records[name] = {u16At(archive, at + 10), u16At(archive, at + 8), u32At(archive, at + 12)};
        // Steps to the next record past the fixed header, the name, the extra field (length at 30)
        // and the comment (length at 32).
        at += 46 + nameLength + u16At(archive, at + 30) + u16At(archive, at + 32);
    }
    return records;
}

// Splits text at each '\n' and drops the newlines. Only lines that a newline ends are kept, so
// text after the last newline is left out. Sorting makes the comparison ignore the order in which
// entries were printed.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Gives each test a scratch directory through ScratchDirTest (root and pathIn).
class ZipPackTest : public ScratchDirTest {
protected:
    // Writes the bytes under the scratch directory and returns the full path. Tests that loop can
    // therefore reuse one name and overwrite the previous case's file.
    std::string writeArchive(const std::string& name, const Bytes& bytes) {
        const std::string path = pathIn(name);
        writeFile(path, bytes);
        return path;
    }
};

TEST_F(ZipPackTest, CreateWritesTheEmptyEndRecordAndOpensIt) {
    const std::string path = pathIn("new.zip");
    // create must leave a pack with zero entries and, on disk, an archive that holds only an end
    // record.
    auto pack = ZIP::create(path);
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->entryCount(), 0u);
    // The end record is its four-byte signature followed by zeroed counts, sizes, offset and
    // comment length. resize pads the expected bytes to 22 with zero bytes.
    Bytes expected = bytesOf("PK\x05\x06");
    expected.resize(22);
    EXPECT_EQ(readFile(path), expected);
    // Only the new archive is in the folder; no temporary file is left beside it.
    EXPECT_EQ(namesIn(root), std::set<std::string>{"new.zip"});
}

TEST_F(ZipPackTest, OpensThroughEveryExtensionListingFilesWithTheirRecords) {
    // "Dir/" is a directory record with no data. The visitor and the contents below leave it out,
    // so only records holding files are listed.
    const Bytes archive = buildZip({
        {.name = "Dir/", .externalAttributes = 0x10},
        {.name = "Dir/File.TXT", .data = bytesOf("stored text")},
        {.name = "b.bin", .data = patternBytes(3000, 1), .method = 8},
        {.name = "empty", .data = {}},
    });
    // The same bytes are opened under every extension, including upper-case ".ZIP", so
    // PackFile::open must pick the ZIP type for each of them.
    for (const char* extension : {".bee_pack", ".bmz", ".fpk", ".pk3", ".pk4", ".pkz", ".zip", ".ZIP"}) {
        SCOPED_TRACE(extension);
        const std::string path = writeArchive(std::string("pack") + extension, archive);
        std::vector<std::string> visited;
        // The visitor passed to open is called once for each listed entry, in the order that the
        // expected list gives.
        auto pack = PackFile::open(path, [&](const std::string& entryPath, const packfile::Entry&) {
            visited.push_back(entryPath);
        });
        // The dynamic_cast checks that PackFile::open chose the ZIP class and not some other pack
        // type.
        ASSERT_NE(dynamic_cast<ZIP*>(pack.get()), nullptr);
        EXPECT_EQ(visited, (std::vector<std::string>{"Dir/File.TXT", "b.bin", "empty"}));
        EXPECT_EQ(contentsOf(*pack), (Contents{{"Dir/File.TXT", bytesOf("stored text")},
                                               {"b.bin", patternBytes(3000, 1)},
                                               {"empty", {}}}));
        const auto entry = pack->lookupEntry("b.bin");
        ASSERT_TRUE(entry);
        // Entry flags keep the method in the high 16 bits and the level in the low 16 bits, so an
        // opened deflate entry reads 0x00080000: method 8, level 0.
        EXPECT_EQ(entry->flags, 0x00080000u);
        EXPECT_EQ(entry->length, 3000u);
        // compressedLength is the size stored in the record, here 3005 for 3000 bytes of pattern
        // data.
        EXPECT_EQ(entry->compressedLength, 3005u);
        EXPECT_EQ(entry->crc32, crc32Of(patternBytes(3000, 1)));
        // Paths keep their case, and only the exact case finds them.
        EXPECT_FALSE(pack->readEntry("dir/file.txt"));
        EXPECT_FALSE(pack->containsEntry("B.BIN"));
        // verifyEntryChecksums returns the names of entries whose data does not match; an empty
        // list means every entry checked out.
        EXPECT_TRUE(pack->verifyEntryChecksums().empty());
        EXPECT_FALSE(pack->isReadOnly());
    }
}

TEST_F(ZipPackTest, ArchivesTheEngineCannotOpenAreRefused) {
    // A missing file, a file that is not an archive, and a directory whose name ends in ".zip"
    // each give nullptr instead of a pack.
    EXPECT_EQ(ZIP::open(pathIn("missing.zip")), nullptr);
    EXPECT_EQ(ZIP::open(writeArchive("text.zip", bytesOf("not an archive at all"))), nullptr);
    fs::create_directories(root / "folder.zip");
    EXPECT_EQ(ZIP::open(pathIn("folder.zip")), nullptr);
}

// A directory that the end record counts but that is not where it says opens no pack: an
// empty pack would be baked over every entry the file holds.
TEST_F(ZipPackTest, ArchivesWhoseCountedDirectoryIsNotFoundAreRefused) {
    const BuiltZip built = buildZipWithOffsets(
        {{.name = "a.txt", .data = bytesOf("the first entry")}, {.name = "b.txt", .data = bytesOf("the second")}});
    // The first central record's offset is where the end record says the directory starts.
    const std::size_t directory = built.centralRecordOffsets[0];
    Bytes changedSignature = built.bytes;
    // Changing the fourth signature byte means the bytes at the recorded offset no longer begin
    // with a central-header signature.
    changedSignature[directory + 3] = std::byte{3};
    // An append killed early leaves its new entry's local header over the old directory,
    // which the old end record still points at.
    Bytes killedAppend = built.bytes;
    // Copies the archive's first bytes, up to the first entry's data, that is the first local
    // header, over the start of the directory.
    std::copy_n(built.bytes.begin(), built.dataOffsets[0],
                killedAppend.begin() + static_cast<std::ptrdiff_t>(directory));
    // Each case holds a reference to its Bytes; both vectors outlive the loop below.
    const struct {
        const char* what;
        const Bytes& bytes;
    } cases[] = {
        {"a changed signature byte in the first central header", changedSignature},
        {"a local header written over the directory's start", killedAppend},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is written under the same name, replacing the previous case's file before it
        // is opened.
        EXPECT_TRUE(ZIP::open(writeArchive("damaged.zip", c.bytes)) == nullptr);
    }
}

// Stored names that normalisation changes are found through the entry's own record, and so are
// entries a rename has moved.
TEST_F(ZipPackTest, EntriesStayReadableWhateverTheirStoredNameAndAfterARename) {
    // The stored names use a leading slash, backslashes, or both, and mixed case.
    const std::string path = writeArchive("names.zip", buildZip({
                                                           {.name = "/lead.txt", .data = bytesOf("leading slash")},
                                                           {.name = "back\\slash.txt", .data = bytesOf("backslash")},
                                                           {.name = "/Dir\\Mixed.TXT", .data = bytesOf("mixed")},
                                                           {.name = "plain.txt", .data = bytesOf("plain")},
                                                       }));
    auto pack = ZIP::open(path);
    ASSERT_NE(pack, nullptr);
    // Listed paths drop the leading slash and turn backslashes into slashes, but keep their case.
    // The data is still found, through each entry's own record.
    EXPECT_EQ(contentsOf(*pack), (Contents{{"lead.txt", bytesOf("leading slash")},
                                           {"back/slash.txt", bytesOf("backslash")},
                                           {"Dir/Mixed.TXT", bytesOf("mixed")},
                                           {"plain.txt", bytesOf("plain")}}));

    // Both renames are read back before any bake, so moved entries must still point at their
    // original records.
    ASSERT_TRUE(pack->renameEntry("plain.txt", "moved/plain.txt"));
    ASSERT_TRUE(pack->renameDirectory("back", "front"));
    EXPECT_EQ(pack->readEntry("moved/plain.txt"), bytesOf("plain"));
    EXPECT_EQ(pack->readEntry("front/slash.txt"), bytesOf("backslash"));

    // A bake in place writes the normalised and renamed paths. The pack and a fresh open of the
    // file must then agree.
    ASSERT_TRUE(pack->bake());
    const Contents expected = {{"lead.txt", bytesOf("leading slash")},
                               {"front/slash.txt", bytesOf("backslash")},
                               {"Dir/Mixed.TXT", bytesOf("mixed")},
                               {"moved/plain.txt", bytesOf("plain")}};
    EXPECT_EQ(contentsOf(*pack), expected);
    auto reopened = ZIP::open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(contentsOf(*reopened), expected);
}

// Every way an entry can fail to read whole answers nothing, never a part or a padded buffer.
TEST_F(ZipPackTest, EntriesThatCannotBeReadWholeAnswerNothing) {
    // text is exactly 20 bytes, so the sizes 21 and 19 below are each one byte off.
    const Bytes text = bytesOf("twenty bytes of text");
    struct Case {
        const char* what;
        ZipFixtureEntry entry;
    };
    const std::vector<Case> cases = {
        {"CRC-32 that does not match", {.name = "e", .data = text, .crc = 0x12345678}},
        {"deflate CRC-32 that does not match", {.name = "e", .data = text, .method = 8, .crc = 0x12345678}},
        {"stored size claims more than is stored", {.name = "e", .data = text, .uncompressedSize = 21}},
        {"stored size claims less than is stored", {.name = "e", .data = text, .uncompressedSize = 19}},
        {"deflate data ends before its size", {.name = "e", .data = text, .method = 8, .uncompressedSize = 200}},
        {"deflate data runs past its size", {.name = "e", .data = text, .method = 8, .uncompressedSize = 10}},
        {"deflate size beyond what its data can give",
         {.name = "e", .data = text, .method = 8, .uncompressedSize = 0xFFFFFFF0}},
        {"encrypted", {.name = "e", .data = text, .flags = 1}},
        {"method the engine lacks", {.name = "e", .data = text, .method = 77}},
        {"AES", {.name = "e", .data = text, .method = 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good entry sits behind each damaged one, so one unreadable entry must not stop the
        // next entry from reading.
        auto pack = ZIP::open(writeArchive("bad.zip", buildZip({c.entry, {.name = "good", .data = text}})));
        ASSERT_NE(pack, nullptr);
        EXPECT_FALSE(pack->readEntry("e"));
        EXPECT_EQ(pack->readEntry("good"), text);
        // Only the damaged entry is named by the checksum pass; the good one is not.
        EXPECT_EQ(pack->verifyEntryChecksums(), std::vector<std::string>{"e"});
    }
}

TEST_F(ZipPackTest, DataCutByTheEndOfTheFileAnswersNothing) {
    const Bytes data = patternBytes(5000, 3);
    BuiltZip built = buildZipWithOffsets({{.name = "a", .data = data}});
    // The directory stays whole; the data it points at is cut after 100 bytes.
    Bytes cut(built.bytes.begin(), built.bytes.begin() + static_cast<std::ptrdiff_t>(built.dataOffsets[0] + 100));
    // Takes everything from the central record to the end, so both the directory and the end
    // record stay whole.
    const Bytes directory(built.bytes.begin() + static_cast<std::ptrdiff_t>(built.centralRecordOffsets[0]),
                          built.bytes.end());
    // The directory will start where the cut data ends, so that length becomes its new offset.
    const std::size_t directoryOffset = cut.size();
    cut.insert(cut.end(), directory.begin(), directory.end());
    // With an empty comment, the end record's 4-byte directory offset sits at bytes 16 to 19 of
    // 22, which is 6 bytes before the end.
    const std::size_t offsetField = cut.size() - 6;
    // Writes the offset little-endian, low byte first; an offset of 0x0123 would become 0x23,
    // 0x01, 0x00, 0x00.
    for (int i = 0; i < 4; ++i) {
        cut[offsetField + static_cast<std::size_t>(i)] = static_cast<std::byte>((directoryOffset >> (8 * i)) & 0xFF);
    }
    auto pack = ZIP::open(writeArchive("cut.zip", cut));
    ASSERT_NE(pack, nullptr);
    // The entry is still listed because its directory record is whole; only reading its data can
    // find that it is short.
    ASSERT_TRUE(pack->containsEntry("a"));
    EXPECT_FALSE(pack->readEntry("a"));
}

TEST_F(ZipPackTest, EntryFlagsHoldTheMethodAndLevelOfEachEntry) {
    auto pack = ZIP::create(pathIn("flags.zip"));
    ASSERT_NE(pack, nullptr);
    struct Case {
        const char* path;
        packfile::EntryOptions options;
        std::uint32_t flags;
    };
    // Per these cases, the default options give type 0 and level 5. A type of -1 becomes 0 while
    // the level is kept, and a level of -1 is kept as 0xFFFF in the low half.
    const std::vector<Case> cases = {
        {"default", {}, 0x00000005},
        {"type -1 level 7", {.compressionType = -1, .compressionStrength = 7}, 0x00000007},
        {"type 8 level -1", {.compressionType = 8, .compressionStrength = -1}, 0x0008FFFF},
        {"bzip2 level 9", {.compressionType = 12, .compressionStrength = 9}, 0x000C0009},
        {"zstd level 3", {.compressionType = 93, .compressionStrength = 3}, 0x005D0003},
        {"xz level 6", {.compressionType = 95, .compressionStrength = 6}, 0x005F0006},
        {"PPMd level 6", {.compressionType = 98, .compressionStrength = 6}, 0x00620006},
    };
    for (const Case& c : cases) {
        // Each entry's data is its own path, so every entry differs and can be checked after the
        // round trip.
        ASSERT_TRUE(pack->addEntry(c.path, bytesOf(c.path), c.options));
        EXPECT_EQ(pack->lookupEntry(c.path)->flags, c.flags) << c.path;
    }
    auto& zip = dynamic_cast<ZIP&>(*pack);
    // Added entries are not looked at.
    EXPECT_EQ(zip.entryCompressionType("type 8 level -1"), 0);
    ASSERT_TRUE(pack->bake());
    // After the bake the entry is baked, and its stored type and level are reported.
    EXPECT_EQ(zip.entryCompressionType("type 8 level -1"), 8);
    EXPECT_EQ(zip.entryCompressionStrength("type 8 level -1"), 0xFFFF);
    EXPECT_EQ(zip.entryCompressionType("bzip2 level 9"), 12);
    // Each setter rewrites only its own half of the flags. Setting type 14 on "default" turns
    // 0x00000005 into 0x000E0005, and the level setter turns 0x00000007 into 0x00000003.
    zip.setEntryCompressionType("default", 14);
    zip.setEntryCompressionStrength("type -1 level 7", 3);
    EXPECT_EQ(pack->lookupEntry("default")->flags, 0x000E0005u);
    EXPECT_EQ(pack->lookupEntry("type -1 level 7")->flags, 0x00000003u);
    // Setting a value on a path that does not exist changes nothing, and the getter for it answers
    // 0.
    zip.setEntryCompressionType("missing", 8);
    EXPECT_EQ(zip.entryCompressionType("missing"), 0);

    // Each entry is written with its own method; the archive reads back whole.
    ASSERT_TRUE(pack->bake());
    // The written central records must carry each entry's own method number, not one method for
    // the whole archive.
    const auto records = centralRecords(readFile(pathIn("flags.zip")));
    EXPECT_EQ(records.at("default").method, 14);
    EXPECT_EQ(records.at("type 8 level -1").method, 8);
    EXPECT_EQ(records.at("bzip2 level 9").method, 12);
    EXPECT_EQ(records.at("zstd level 3").method, 93);
    EXPECT_EQ(records.at("xz level 6").method, 95);
    EXPECT_EQ(records.at("PPMd level 6").method, 98);
    auto reopened = ZIP::open(pathIn("flags.zip"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(contentsOf(*reopened), contentsOf(*pack));

    // A method the engine does not know fails the bake and changes nothing.
    const Bytes before = readFile(pathIn("flags.zip"));
    ASSERT_TRUE(pack->addEntry("unknown method", bytesOf("x"), {.compressionType = 77}));
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(readFile(pathIn("flags.zip")), before);
    EXPECT_EQ(namesIn(root), std::set<std::string>{"flags.zip"});
    // The failed bake leaves the new entry unbaked, so it is still held by the pack.
    EXPECT_TRUE(pack->lookupEntry("unknown method")->unbaked);
}

TEST_F(ZipPackTest, DefaultBakeStoresMethodEightDeflatesAndOneBakeHasOneDate) {
    const Bytes compressible(20000, std::byte{'z'});
    auto pack = ZIP::create(pathIn("out.zip"));
    ASSERT_NE(pack, nullptr);
    for (const char* name : {"a.txt", "b/c.txt", "d/e/f.txt"}) {
        // No options are given, so each entry gets the default flags, type 0 and level 5, as the
        // previous test shows.
        ASSERT_TRUE(pack->addEntry(name, compressible));
    }
    ASSERT_TRUE(pack->bake());
    auto records = centralRecords(readFile(pathIn("out.zip")));
    ASSERT_EQ(records.size(), 3u);
    for (const auto& [name, record] : records) {
        // Type 0 is written as method 0, stored without compression.
        EXPECT_EQ(record.method, 0) << name;
        // Both bits must be set on every record. 0x0800 is the UTF-8 name mark checked in a later
        // test, and 0x0008 is the ZIP format's data-descriptor bit.
        EXPECT_EQ(record.flags & 0x0808, 0x0808) << name;
        // Every record carries the same time and date as the first record in name order, so the
        // bake stamped all entries once.
        EXPECT_EQ(record.dosDate, records.begin()->second.dosDate) << name;
        // Stored entries take their full 20000 bytes.
        EXPECT_EQ(pack->lookupEntry(name)->compressedLength, 20000u) << name;
    }

    // The bake's own options set method 8 at level 5 for these entries, whose own type is 0.
    ASSERT_TRUE(pack->bake("", {.compressionType = 8, .compressionStrength = 5}));
    records = centralRecords(readFile(pathIn("out.zip")));
    for (const auto& [name, record] : records) {
        EXPECT_EQ(record.method, 8) << name;
        EXPECT_EQ(record.dosDate, records.begin()->second.dosDate) << name;
        // 20000 identical bytes deflate to far fewer than 1000.
        EXPECT_LT(pack->lookupEntry(name)->compressedLength, 1000u) << name;
    }

    // An opened deflate archive's entries have level 0 of their own: a default bake deflates
    // them again at the bake's level.
    auto reopened = ZIP::open(pathIn("out.zip"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->lookupEntry("a.txt")->flags, 0x00080000u);
    // With level 0 of their own, the reopened entries take the bake's default level and stay
    // method 8 in the written records.
    ASSERT_TRUE(reopened->bake());
    for (const auto& [name, record] : centralRecords(readFile(pathIn("out.zip")))) {
        EXPECT_EQ(record.method, 8) << name;
    }
    EXPECT_EQ(contentsOf(*reopened),
              (Contents{{"a.txt", compressible}, {"b/c.txt", compressible}, {"d/e/f.txt", compressible}}));
}

TEST_F(ZipPackTest, XzpVersionTwoOrThreeMakesThePackReadOnly) {
    struct Case {
        const char* comment;
        bool readOnly;
    };
    // Only "XZP2" or "XZP3", upper case, at the start of the archive comment marks the pack
    // read-only. "XZP1" and lower case do not.
    for (const Case& c : {Case{"XZP3 9", true}, Case{"XZP2 1", true}, Case{"XZP1 9", false},
                          Case{"xzp3 9", false}, Case{"plain comment", false}}) {
        SCOPED_TRACE(c.comment);
        const Bytes archive = buildZip({{.name = "a.txt", .data = bytesOf("abc")}}, c.comment);
        const std::string path = writeArchive("marked.zip", archive);
        auto pack = ZIP::open(path);
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pack->isReadOnly(), c.readOnly);
        // A read-only pack refuses both to add and to remove. On a writable pack the removal
        // succeeds, so "a.txt" can no longer be read.
        EXPECT_EQ(pack->addEntry("b.txt", bytesOf("new")), !c.readOnly);
        EXPECT_EQ(pack->removeEntry("a.txt"), !c.readOnly);
        EXPECT_EQ(pack->readEntry("a.txt").has_value(), c.readOnly);
        if (c.readOnly) {
            // Removing the root directory removes no entries from a read-only pack.
            EXPECT_EQ(pack->removeDirectory(""), 0u);
            EXPECT_EQ(pack->entryCount(), 1u);
            // Nothing has been written to the file.
            EXPECT_EQ(readFile(path), archive);
            // A bake still writes the entries, into an archive without the mark.
            ASSERT_TRUE(pack->bake(pathIn("copy")));
            auto copy = ZIP::open(pathIn("copy/marked.zip"));
            ASSERT_NE(copy, nullptr);
            EXPECT_FALSE(copy->isReadOnly());
            EXPECT_EQ(copy->readEntry("a.txt"), bytesOf("abc"));
        }
    }
}

// A bake that meets an entry it cannot read fails before anything is written over: the old
// archive stays byte for byte, the added entries stay added, no temporary file stays behind.
TEST_F(ZipPackTest, BakeThatMeetsAnUnreadableEntryChangesNothing) {
    const Bytes text = bytesOf("entry text");
    struct Case {
        const char* what;
        ZipFixtureEntry entry;
    };
    const std::vector<Case> cases = {
        {"encrypted", {.name = "bad", .data = text, .flags = 1}},
        {"CRC-32 that does not match", {.name = "bad", .data = text, .crc = 1}},
        {"short data", {.name = "bad", .data = text, .method = 8, .uncompressedSize = 100}},
        {"unknown method", {.name = "bad", .data = text, .method = 77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scratch folder is emptied each time so namesIn sees only this case's files.
        fs::remove_all(root);
        fs::create_directories(root);
        // The good entry comes first, so the bake has already read one entry when it meets the bad
        // one.
        const Bytes archive = buildZip({{.name = "good", .data = text}, c.entry});
        const std::string path = writeArchive("pack.zip", archive);
        auto pack = ZIP::open(path);
        ASSERT_NE(pack, nullptr);
        ASSERT_TRUE(pack->addEntry("added", bytesOf("added data")));
        EXPECT_FALSE(pack->bake());
        EXPECT_EQ(readFile(path), archive);
        EXPECT_EQ(namesIn(root), std::set<std::string>{"pack.zip"});
        // Passing false leaves out unbaked entries: the archive's two entries are counted, and the
        // added one is not.
        EXPECT_EQ(pack->entryCount(false), 2u);
        // The added entry's data is still held after the failure, and the archive's good entry
        // still reads.
        EXPECT_EQ(pack->readEntry("added"), bytesOf("added data"));
        EXPECT_EQ(pack->readEntry("good"), text);
    }
}

TEST_F(ZipPackTest, BakeFailsForAnAddedFileThatHasGone) {
    const std::string path = writeArchive("pack.zip", buildZip({{.name = "a", .data = bytesOf("a")}}));
    const Bytes before = readFile(path);
    writeFile(root / "disk.txt", bytesOf("on disk"));
    auto pack = ZIP::open(path);
    ASSERT_NE(pack, nullptr);
    // The entry is added from a file on disk, which is then deleted before the bake reads it.
    ASSERT_TRUE(pack->addEntry("from/disk.txt", pathIn("disk.txt")));
    fs::remove(root / "disk.txt");
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(readFile(path), before);
    // The failed bake leaves the archive as it was and leaves no temporary file behind.
    EXPECT_EQ(namesIn(root), std::set<std::string>{"pack.zip"});
}

TEST_F(ZipPackTest, FailedMoveIntoPlaceKeepsThePackAsItWas) {
    const Bytes archive = buildZip({{.name = "a.txt", .data = bytesOf("old a")}});
    const std::string path = writeArchive("pack.zip", archive);
    auto pack = ZIP::open(path);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("b.txt", bytesOf("added b")));
    // The output's name is taken by a directory with something in it.
    writeFile(root / "out" / "pack.zip" / "keep", bytesOf("keep"));
    EXPECT_FALSE(pack->bake(pathIn("out")));
    // The pack keeps pointing at its old file.
    EXPECT_EQ(pack->filePath(), path);
    EXPECT_EQ(namesIn(root / "out"), std::set<std::string>{"pack.zip"});
    EXPECT_EQ(readFile(root / "out" / "pack.zip" / "keep"), bytesOf("keep"));
    EXPECT_EQ(readFile(path), archive);
    // The added entry stays unbaked, so the count without unbaked entries is still 1.
    EXPECT_EQ(pack->entryCount(false), 1u);
    EXPECT_EQ(contentsOf(*pack), (Contents{{"a.txt", bytesOf("old a")}, {"b.txt", bytesOf("added b")}}));

    // The pack still bakes where it can.
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(pack->entryCount(false), 2u);
    // The successful bake writes in place, and nothing is added beside the archive and the "out"
    // folder.
    EXPECT_EQ(namesIn(root), (std::set<std::string>{"out", "pack.zip"}));
}

// Opens like ZIP::open, but fails the next reopens of one path.
class ReopenFailingZip : public ZIP {
public:
    // Follows the order the pack needs: build the object, open the file, then read its directory;
    // if openZip fails, no directory is read.
    static std::unique_ptr<ReopenFailingZip> open(const std::string& path) {
        std::unique_ptr<ReopenFailingZip> pack(new ReopenFailingZip(path));
        if (!pack->openZip(path)) {
            return nullptr;
        }
        // failuresLeft is still 0 here, so the first open always goes through; only later opens
        // made during a bake can be made to fail.
        pack->readDirectory(nullptr);
        return pack;
    }

    // The path whose opens fail, compared as an exact string.
    std::string failingPath;
    // Each failed open of failingPath uses up one failure; at 0, opens succeed again.
    int failuresLeft = 0;

protected:
    using ZIP::ZIP;

    // Fails instead of opening while failuresLeft is above 0, and otherwise hands the path to the
    // ZIP class's own openZip.
    bool openZip(const std::string& path) override {
        if (path == failingPath && failuresLeft > 0) {
            --failuresLeft;
            return false;
        }
        return ZIP::openZip(path);
    }
};

TEST_F(ZipPackTest, FailedReopenPutsTheOldArchiveBack) {
    const Bytes archive = buildZip({{.name = "a.txt", .data = bytesOf("old a")}});
    const std::string path = writeArchive("pack.zip", archive);
    auto pack = ReopenFailingZip::open(path);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("b.txt", bytesOf("added b")));
    const Contents everything = {{"a.txt", bytesOf("old a")}, {"b.txt", bytesOf("added b")}};

    // Onto its own file: the old archive comes back.
    pack->failingPath = path;
    pack->failuresLeft = 1;
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(readFile(path), archive);
    EXPECT_EQ(namesIn(root), std::set<std::string>{"pack.zip"});
    // The added entry is still unbaked after the failure; the count without unbaked entries stays
    // 1.
    EXPECT_EQ(pack->entryCount(false), 1u);
    EXPECT_EQ(contentsOf(*pack), everything);

    // Into another directory where the name was free: it stays free.
    pack->failingPath = pathIn("out/pack.zip");
    pack->failuresLeft = 1;
    EXPECT_FALSE(pack->bake(pathIn("out")));
    // The failed bake leaves no file at the output name where there was none before.
    EXPECT_TRUE(namesIn(root / "out").empty());
    EXPECT_EQ(pack->filePath(), path);
    EXPECT_EQ(contentsOf(*pack), everything);

    // Into another directory over an older file: the older file comes back.
    writeFile(root / "out" / "pack.zip", bytesOf("older"));
    pack->failuresLeft = 1;
    EXPECT_FALSE(pack->bake(pathIn("out")));
    EXPECT_EQ(readFile(root / "out" / "pack.zip"), bytesOf("older"));
    EXPECT_EQ(namesIn(root / "out"), std::set<std::string>{"pack.zip"});

    // With failuresLeft back at 0 the bake succeeds, and the pack moves to the new file.
    ASSERT_TRUE(pack->bake(pathIn("out")));
    EXPECT_EQ(pack->filePath(), pathIn("out/pack.zip"));
    EXPECT_EQ(contentsOf(*pack), everything);
    EXPECT_EQ(pack->entryCount(false), 2u);
}

// After a bake the entries describe the new archive as a fresh open would, and the visitor sees
// each entry as written.
TEST_F(ZipPackTest, BakedEntriesMatchAFreshOpen) {
    const std::string path = writeArchive("pack.zip", buildZip({
                                                          {.name = "keep.txt", .data = bytesOf("keep")},
                                                          {.name = "drop.txt", .data = bytesOf("drop")},
                                                          {.name = "big.bin", .data = patternBytes(100000, 5)},
                                                      }));
    auto pack = ZIP::open(path);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->removeEntry("drop.txt"));
    // The added entry asks for method 8 on its own, so it deflates even under the bake's default
    // options.
    ASSERT_TRUE(pack->addEntry("new/zero.bin", Bytes(50000, std::byte{0}), {.compressionType = 8}));
    std::vector<std::string> visited;
    // The visitor sees entries in path order. Only the added entry still reports unbaked at that
    // point, and the removed one is not visited.
    ASSERT_TRUE(pack->bake("", {}, [&](const std::string& entryPath, const packfile::Entry& entry) {
        visited.push_back(entryPath);
        EXPECT_TRUE(entry.unbaked == (entryPath == "new/zero.bin"));
    }));
    EXPECT_EQ(visited, (std::vector<std::string>{"big.bin", "keep.txt", "new/zero.bin"}));
    auto fresh = ZIP::open(path);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->entryCount(), pack->entryCount());
    // Every field a fresh open reads, offset included, must already be set on the baked pack's
    // entries, and both must read the same data.
    fresh->forEachEntry([&](const std::string& entryPath, const packfile::Entry& opened) {
        const auto baked = pack->lookupEntry(entryPath);
        ASSERT_TRUE(baked) << entryPath;
        EXPECT_EQ(baked->length, opened.length) << entryPath;
        EXPECT_EQ(baked->compressedLength, opened.compressedLength) << entryPath;
        EXPECT_EQ(baked->crc32, opened.crc32) << entryPath;
        EXPECT_EQ(baked->offset, opened.offset) << entryPath;
        EXPECT_EQ(pack->readEntry(entryPath), fresh->readEntry(entryPath)) << entryPath;
    });
    EXPECT_LT(pack->lookupEntry("new/zero.bin")->compressedLength, 1000u);
}

// Names read from an older archive keep their bytes through a bake; only those that are UTF-8
// are marked so, and a reader that trusts the mark can read every entry.
TEST_F(ZipPackTest, BakeMarksOnlyUtf8NamesAsUtf8) {
    const struct {
        std::string name;
        bool utf8;
        // These bytes are what the Python check below prints for the name.
        std::string shownByPython; // the name as Python's zipfile gives it, in UTF-8
    } names[] = {
        {"caf\x82.txt", false, "caf\xC3\xA9.txt"}, // code page 437
        {"na\xC3\xAFve.txt", true, "na\xC3\xAFve.txt"},
        {"plain.txt", true, "plain.txt"},
        {"half\xC3.txt", false, "half\xE2\x94\x9C.txt"}, // a cut sequence, 0xC3 in code page 437
        {"over\xC0\xAF.txt", false, "over\xE2\x94\x94\xC2\xBB.txt"}, // an overlong '/'
    };
    std::vector<ZipFixtureEntry> entries;
    for (const auto& entry : names) {
        // Each entry's data includes its name, so a mix-up between entries would show.
        entries.push_back({.name = entry.name, .data = bytesOf("data of " + entry.name)});
    }
    const std::string path = writeArchive("names.zip", buildZip(entries));
    auto pack = ZIP::open(path);
    ASSERT_NE(pack, nullptr);
    // A bake in place rewrites every name from the opened archive.
    ASSERT_TRUE(pack->bake());
    const Bytes baked = readFile(path);
    const auto records = centralRecords(baked);
    ASSERT_EQ(records.size(), std::size(names));
    for (const auto& entry : names) {
        ASSERT_TRUE(records.contains(entry.name)) << entry.name;
        // Only names that are valid UTF-8 carry the 0x0800 mark; the cut and overlong sequences do
        // not.
        EXPECT_EQ((records.at(entry.name).flags & 0x0800) != 0, entry.utf8) << entry.name;
        EXPECT_EQ(pack->readEntry(entry.name), bytesOf("data of " + entry.name)) << entry.name;
    }
    // Python's zipfile decodes a marked name as UTF-8 and refuses the archive when it is not.
    const ToolRun python = runTool("PYTHONIOENCODING=utf-8 python3 -c 'import sys, zipfile\n"
                                   "for info in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                   "    print(info.filename, zipfile.ZipFile(sys.argv[1]).read(info).hex())' '" +
                                   path + "'");
    ASSERT_EQ(python.status, 0) << python.output;
    std::string expected;
    for (const auto& entry : names) {
        std::string hex;
        // Iterating a std::string gives its characters without a trailing null, so only the data's
        // bytes are encoded.
        for (const char c : "data of " + entry.name) {
            static const char digits[] = "0123456789abcdef";
            // Writes the high nibble and then the low nibble in lower-case hex, matching Python's
            // bytes.hex().
            hex += digits[static_cast<unsigned char>(c) >> 4];
            hex += digits[static_cast<unsigned char>(c) & 15];
        }
        expected += entry.shownByPython + " " + hex + "\n";
    }
    // Sorting both sides lets the lines match whatever order the archive lists its entries in.
    EXPECT_EQ(sortedLines(python.output), sortedLines(expected));
}

// Python writes, for each case named on its command line (after the folder), an archive whose
// first entry's local header spells its name another way than the directory, then "next.txt":
// "<case number>-0.zip" alone, "<case number>-1000.zip" behind 1,000 bytes of a script (its
// recorded offsets still count from the archive's own start).
const char* const otherLocalNameWriter = R"(
import os, struct, sys, zlib
utf8 = "caf\u00e9.txt".encode("utf-8")
cp437 = "caf\u00e9.txt".encode("cp437")
body = struct.pack("<BI", 1, zlib.crc32(cp437)) + utf8
unicodePath = struct.pack("<HH", 0x7075, len(body)) + body
# central name and flags, local name, flags and extra
cases = {
    "case": (b"Dir/File.TXT", 0, b"dir/file.txt", 0, b""),
    "code page": (utf8, 0x800, cp437, 0, b""),
    "unicode path field": (utf8, 0x800, cp437, 0, unicodePath),
    "UTF-8 local, code page central": (cp437, 0, utf8, 0x800, b""),
    "dot slash": (b"a.txt", 0, b"./a.txt", 0, b""),
    "trailing slash": (b"a.txt", 0, b"a.txt/", 0, b""),
    "empty": (b"a.txt", 0, b"", 0, b""),
}
def archive(case):
    entries = [cases[case] + (("data of the %s case\n" % case).encode() * 40,),
               (b"next.txt", 0, b"next.txt", 0, b"", b"the entry behind it\n" * 30)]
    out = bytearray()
    directory = bytearray()
    for centralName, centralFlags, localName, localFlags, localExtra, data in entries:
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        packed = packer.compress(data) + packer.flush()
        crc = zlib.crc32(data)
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x31E, 20, centralFlags, 8, 0, 0x5A21, crc,
                                 len(packed), len(data), len(centralName), 0, 0, 0, 0, 0o100644 << 16, len(out))
        directory += centralName
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, localFlags, 8, 0, 0x5A21, crc, len(packed), len(data),
                           len(localName), len(localExtra)) + localName + localExtra + packed
    return out + directory + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 2, 2, len(directory), len(out), 0)
for number, case in enumerate(sys.argv[2:]):
    for stub in (0, 1000):
        with open(os.path.join(sys.argv[1], "%d-%d.zip" % (number, stub)), "wb") as file:
            file.write((b"#!/bin/sh\nexit 0\n" * 100)[:stub] + archive(case))
)";

// Tools spell an entry's name in its local header in many ways; only the directory's name
// counts. Each such entry reads, through the engine's reader and through the pack (read and
// baked in place), with the archive alone and behind other data.
TEST_F(ZipPackTest, EntriesWhoseLocalHeaderSpellsTheNameAnotherWayRead) {
    const std::string writer = pathIn("write_other_local_name.py");
    {
        std::ofstream script(writer);
        script << otherLocalNameWriter;
    }
    const struct {
        const char* what;
        std::string name; // as the directory holds it
    } cases[] = {
        {"case", "Dir/File.TXT"},
        {"code page", "caf\xC3\xA9.txt"},
        {"unicode path field", "caf\xC3\xA9.txt"},
        {"UTF-8 local, code page central", "caf\x82.txt"},
        {"dot slash", "a.txt"},
        {"trailing slash", "a.txt"},
        {"empty", "a.txt"},
    };
    // The script numbers the cases in the order they are given, which matches the order of the
    // cases array, so the file names line up with the loop's numbers.
    std::string command = "python3 '" + writer + "' '" + root.string() + "'";
    for (const auto& c : cases) {
        command += std::string(" '") + c.what + "'";
    }
    const ToolRun made = runTool(command);
    ASSERT_EQ(made.status, 0) << made.output;
    // Matches the script's 30 repetitions of the line for "next.txt".
    const Bytes next = bytesOf([] {
        std::string text;
        for (int i = 0; i < 30; ++i) {
            text += "the entry behind it\n";
        }
        return text;
    }());
    for (std::size_t number = 0; number < std::size(cases); ++number) {
        const auto& c = cases[number];
        std::string text;
        // Matches the script's 40 repetitions of the first entry's data line.
        for (int i = 0; i < 40; ++i) {
            text += std::string("data of the ") + c.what + " case\n";
        }
        const Contents expected = {{c.name, bytesOf(text)}, {"next.txt", next}};
        for (const int stub : {0, 1000}) {
            SCOPED_TRACE(std::string(c.what) + (stub > 0 ? ", behind other data" : ""));
            // Matches the script's "<case number>-<stub>.zip" naming.
            const std::string path = pathIn(std::to_string(number) + "-" + std::to_string(stub) + ".zip");

            Contents read;
            // The engine's reader is a C-style handle: it is created, opened (0 means success),
            // walked while each move returns 0, and destroyed.
            zip::ZipReader* reader = zip::ZipReader::create();
            ASSERT_EQ(zip::ZipReader::openFile(reader, path.c_str()), 0);
            for (std::int32_t walk = zip::ZipReader::moveToFirstEntry(reader); walk == 0;
                 walk = zip::ZipReader::moveToNextEntry(reader)) {
                zip::ZipFileInfo* info = nullptr;
                zip::ZipReader::entryInfo(reader, &info);
                // The buffer is sized from the reported length, with a negative length clamped to
                // 0.
                Bytes data(static_cast<std::size_t>(std::max(zip::ZipReader::entryBufferLength(reader), 0)));
                EXPECT_EQ(zip::ZipReader::saveEntryToBuffer(reader, data.data(), static_cast<std::int32_t>(data.size())),
                          0)
                    << info->name;
                // Entries are keyed by the name the reader reports, which must be the central
                // directory's spelling.
                read[info->name] = data;
            }
            zip::ZipReader::destroy(&reader);
            EXPECT_EQ(read, expected);

            auto pack = ZIP::open(path);
            ASSERT_NE(pack, nullptr);
            EXPECT_EQ(contentsOf(*pack), expected);
            // A bake in place must also read the entries whose local headers disagree with the
            // directory, and keep their data whole.
            EXPECT_TRUE(pack->bake());
            EXPECT_EQ(contentsOf(*pack), expected);
            auto baked = ZIP::open(path);
            ASSERT_NE(baked, nullptr);
            EXPECT_EQ(contentsOf(*baked), expected);
        }
    }
}

} // namespace

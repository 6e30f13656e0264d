// Godot resource packs from hand-built fixtures and from our own bakes: both pack versions,
// packs behind an executable, the directory's padding and prefix rules, and entry flags.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/formats/pck.h"
#include "packfile/pack_file.h"
#include "tests/packfile/pack_contents.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::PCK;

namespace {

struct Record {
    std::string storedPath;
    Bytes data;
    std::uint32_t flags = 0;
};

// Defaults are pack version 1 and Godot 3.2; pckFile always writes patch version 4.
struct PckLayout {
    std::uint32_t version = 1;
    std::uint32_t major = 3;
    std::uint32_t minor = 2;
    std::uint32_t packFlags = 0;
    std::vector<Record> records;
    // Bytes in front of the pack; the pack then ends the file with its trailer.
    Bytes executable;
};

// Offsets are stored relative to the pack's start when pack flag 2 is set, absolute otherwise.
Bytes pckFile(const PckLayout& layout) {
    // The header is magic, version and Godot major, minor and 4. Version 2 adds the pack flags and
    // a u64 of 0, then come 64 reserved zero bytes and the count, giving 88 bytes for version 1
    // and 100 for version 2.
    ByteBuilder pack;
    pack.chars("GDPC").u32(layout.version).u32(layout.major).u32(layout.minor).u32(4);
    if (layout.version == 2) {
        pack.u32(layout.packFlags).u64(0);
    }
    pack.zeros(64).u32(static_cast<std::uint32_t>(layout.records.size()));
    std::size_t directorySize = 0;
    for (const Record& record : layout.records) {
        // Each record holds a 4-byte length, the path, an 8-byte offset, an 8-byte size and a
        // 16-byte MD5, plus 4 bytes of flags in version 2.
        directorySize += 4 + record.storedPath.size() + 32 + (layout.version == 2 ? 4 : 0);
    }
    const bool relative = (layout.packFlags & 2) != 0;
    std::uint64_t position = pack.size() + directorySize + (relative ? 0 : layout.executable.size());
    for (const Record& record : layout.records) {
        const auto digest = md5Of(record.data);
        pack.u32(static_cast<std::uint32_t>(record.storedPath.size())).chars(record.storedPath);
        pack.u64(position).u64(record.data.size()).raw(Bytes(digest.begin(), digest.end()));
        if (layout.version == 2) {
            pack.u32(record.flags);
        }
        // Data is placed back to back with no alignment padding.
        position += record.data.size();
    }
    for (const Record& record : layout.records) {
        pack.raw(record.data);
    }
    if (layout.executable.empty()) {
        return pack.bytes;
    }
    ByteBuilder file;
    // The trailer is the pack's length as a u64, then the magic, so a reader can count back from
    // the end of the file.
    file.raw(layout.executable).raw(pack.bytes).u64(pack.size()).chars("GDPC");
    return file.bytes;
}

std::vector<std::string> pathsOf(const PackFile& pack) {
    std::vector<std::string> paths;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry&) { paths.push_back(path); });
    return paths;
}

std::uint32_t u32At(const Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Builds a little-endian value from byte at+3 down to byte at. For example, the bytes 01 02 00
    // 00 give 0x0201.
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

std::uint64_t u64At(const Bytes& bytes, std::size_t at) {
    // The low word comes first and the high word is shifted above it.
    return u32At(bytes, at) | (static_cast<std::uint64_t>(u32At(bytes, at + 4)) << 32);
}

// The directory of a baked pack as stored: (path field, offset, size, flags) per record.
struct Stored {
    std::string pathField;
    std::uint64_t offset;
    std::uint64_t size;
};

std::vector<Stored> storedDirectory(const Bytes& file, std::size_t start = 0) {
    const std::uint32_t version = u32At(file, start + 4);
    // The count sits after the magic, four u32 values and 64 reserved bytes: at 84, or at 96 once
    // version 2 adds flags and a u64.
    std::size_t at = start + (version == 2 ? 96 : 84);
    const std::uint32_t count = u32At(file, at);
    at += 4;
    std::vector<Stored> records;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t length = u32At(file, at);
        // The path field is kept raw, including any NUL padding, so tests can check the stored
        // padding.
        Stored record{textOf(Bytes(file.begin() + at + 4, file.begin() + at + 4 + length)), 0, 0};
        at += 4 + length;
        record.offset = u64At(file, at);
        record.size = u64At(file, at + 8);
        // Skips offset, size and MD5 (32 bytes) and, in version 2, the flags.
        at += 32 + (version == 2 ? 4 : 0);
        records.push_back(record);
    }
    return records;
}

class PckTest : public ScratchDirTest {
protected:
    std::unique_ptr<PackFile> openBytes(const Bytes& bytes, const std::string& name = "p.pck") {
        writeFile(pathIn(name), bytes);
        // Opening through PackFile::open makes the format be found from the bytes rather than from
        // a given type.
        return PackFile::open(pathIn(name));
    }
    // Throws std::bad_cast if the pack opened as some other format.
    static PCK& pck(PackFile& pack) { return dynamic_cast<PCK&>(pack); }
};

TEST_F(PckTest, CreateWritesAnEmptyPack) {
    struct Case {
        std::uint32_t version;
        std::uintmax_t size;
    };
    // An empty pack is just its header and a zero count: 88 bytes for version 1, 100 for version
    // 2.
    for (const Case c : {Case{1, 88}, Case{2, 100}}) {
        SCOPED_TRACE(c.version);
        auto pack = PCK::create(pathIn("new.pck"), c.version, 4, 2, 1);
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(fs::file_size(pathIn("new.pck")), c.size);
        EXPECT_EQ(pack->entryCount(), 0u);
        EXPECT_EQ(static_cast<std::string>(*pack), "new.pck | Version v" + std::to_string(c.version) +
                                                       " | Godot Version v4.2.1");
    }
    // Pack version 3 is refused before anything is written.
    EXPECT_EQ(PCK::create(pathIn("three.pck"), 3, 4, 2, 1), nullptr);
    EXPECT_FALSE(fs::exists(pathIn("three.pck")));
}

TEST_F(PckTest, ReadsBothVersionsWithPathsAsStored) {
    for (const std::uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        PckLayout layout;
        layout.version = version;
        layout.records = {{"res://Scenes/Main.tscn", bytesOf("[scene]")},
                        {"icon.png", patternBytes(1000, 3)},
                        {std::string("res://padded\0\0\0", 15), bytesOf("p")}};
        auto pack = openBytes(pckFile(layout));
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pathsOf(*pack), (std::vector<std::string>{"Scenes/Main.tscn", "icon.png", "padded"}));
        EXPECT_EQ(pack->readEntry("Scenes/Main.tscn"), bytesOf("[scene]"));
        EXPECT_FALSE(pack->readEntry("scenes/main.tscn"));
        EXPECT_EQ(pack->readEntry("icon.png"), patternBytes(1000, 3));
        const auto digest = md5Of(patternBytes(1000, 3));
        // extraData holds the record's stored MD5 digest.
        EXPECT_EQ(pack->lookupEntry("icon.png")->extraData, Bytes(digest.begin(), digest.end()));
    }
}

TEST_F(PckTest, EveryExtensionOpensByName) {
    PckLayout layout;
    layout.records = {{"res://a", bytesOf("a")}};
    // The extension has no effect: each name opens the same pack.
    for (const char* name : {"p.pck", "game.exe", "data.bin", "game.x86_64"}) {
        SCOPED_TRACE(name);
        auto pack = openBytes(pckFile(layout), name);
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pack->readEntry("a"), bytesOf("a"));
    }
}

TEST_F(PckTest, RefusedFiles) {
    PckLayout two;
    two.version = 2;
    two.records = {{"a", bytesOf("a")}};
    struct Case {
        std::string name;
        Bytes file;
    };
    // This text has the magic neither at its start nor as a trailer.
    std::vector<Case> cases{{"no magic", bytesOf("not a pack at all, not at its end either")}};
    for (const std::uint32_t version : {0u, 3u}) {
        Bytes file = pckFile(two);
        // Overwrites the low byte of the version at offset 4, giving versions 0 and 3, and both
        // are expected to be refused.
        file[4] = static_cast<std::byte>(version);
        cases.push_back({"version " + std::to_string(version), file});
    }
    two.packFlags = 1;
    cases.push_back({"encrypted directory", pckFile(two)});
    // 4 bytes, then a trailer claiming a 1000-byte pack, in a 16-byte file: the pack would start
    // before the file does.
    Bytes lostTrailer = bytesOf("MZ..");
    ByteBuilder trailer;
    trailer.u64(1000).chars("GDPC");
    lostTrailer.insert(lostTrailer.end(), trailer.bytes.begin(), trailer.bytes.end());
    cases.push_back({"trailer pointing before the file", lostTrailer});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openBytes(c.file), nullptr);
    }
}

TEST_F(PckTest, EntryFlags) {
    PckLayout layout;
    layout.version = 2;
    layout.major = 4;
    // The flag 1 entry is listed but cannot be read, and the flag 2 entry is not listed at all.
    layout.records = {{"plain", bytesOf("plain")}, {"secret", bytesOf("ciphered"), 1}, {"gone", bytesOf("old"), 2}};
    auto pack = openBytes(pckFile(layout));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pathsOf(*pack), (std::vector<std::string>{"plain", "secret"}));
    EXPECT_EQ(pack->lookupEntry("secret")->flags, 1u);
    EXPECT_FALSE(pack->readEntry("secret"));

    // The encrypted entry cannot be carried over: the bake is refused and the file kept.
    const Bytes before = readFile(pathIn("p.pck"));
    // The bake is refused while the flag 1 entry is present, and the file stays byte-identical.
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(readFile(pathIn("p.pck")), before);
    ASSERT_TRUE(pack->removeEntry("secret"));
    ASSERT_TRUE(pack->bake());
    auto reopened = PackFile::open(pathIn("p.pck"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(pathsOf(*reopened), (std::vector<std::string>{"plain"}));
    EXPECT_EQ(reopened->readEntry("plain"), bytesOf("plain"));
}

TEST_F(PckTest, EntryCutByTheEndOfTheFileFailsTheBake) {
    PckLayout layout;
    layout.records = {{"whole", bytesOf("whole")}, {"cut", patternBytes(100, 1)}};
    Bytes file = pckFile(layout);
    // Cutting the last 10 bytes cuts into "cut", whose 100 bytes come last. The pack still opens,
    // but that entry cannot be read and the bake refuses, leaving the file as it was.
    file.resize(file.size() - 10);
    auto pack = openBytes(file);
    ASSERT_NE(pack, nullptr);
    EXPECT_FALSE(pack->readEntry("cut"));
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(readFile(pathIn("p.pck")), file);
}

TEST_F(PckTest, BakeLaysOutPaddedPathsAndAlignedData) {
    auto pack = PCK::create(pathIn("b.pck"), 2, 4, 4, 0);  // 4.4: no "res://"
    ASSERT_NE(pack, nullptr);
    const std::vector<std::pair<std::string, Bytes>> added{
        {"abcd.txt", patternBytes(17, 1)}, {"abcde.txt", patternBytes(32, 2)}, {"Dir/Z", bytesOf("z")}};
    for (const auto& [path, data] : added) {
        ASSERT_TRUE(pack->addEntry(path, data));
    }
    ASSERT_TRUE(pack->bake());
    const Bytes file = readFile(pathIn("b.pck"));
    const auto records = storedDirectory(file);
    // Each path field is padded with NULs to a multiple of 4 bytes, with none added when it
    // already is one: 5 becomes 8 and 9 becomes 12.
    ASSERT_EQ(records.size(), 3u);
    // Walk order: "Dir/Z" sorts before the lower-case names.
    EXPECT_EQ(records[0].pathField, std::string("Dir/Z", 5) + std::string(3, '\0'));
    EXPECT_EQ(records[1].pathField, "abcd.txt");                              // 8 characters, no NUL
    EXPECT_EQ(records[2].pathField, "abcde.txt" + std::string(3, '\0'));     // 9 characters, 3 NULs
    // The data begins right behind the directory, every entry on a multiple of 16.
    const std::size_t directoryEnd = 100 + (4 + 8 + 36) + (4 + 8 + 36) + (4 + 12 + 36);
    EXPECT_EQ(records[0].offset, directoryEnd);
    EXPECT_EQ(records[1].offset, directoryEnd + 16);
    EXPECT_EQ(records[2].offset, directoryEnd + 16 + 32);  // 17 bytes and 15 zeros
    EXPECT_EQ(file.size(), directoryEnd + 16 + 32 + 32);    // 32 bytes and no padding
    // The 15 bytes between the end of the 17-byte entry and the next entry must be zeros.
    EXPECT_EQ(Bytes(file.begin() + records[1].offset + 17, file.begin() + records[2].offset), Bytes(15));

    auto reopened = PackFile::open(pathIn("b.pck"));
    ASSERT_NE(reopened, nullptr);
    for (const auto& [path, data] : added) {
        EXPECT_EQ(reopened->readEntry(path), data) << path;
        const auto digest = md5Of(data);
        EXPECT_EQ(reopened->lookupEntry(path)->extraData, Bytes(digest.begin(), digest.end()));
    }
}

TEST_F(PckTest, ResourcePrefixFollowsTheEngineVersion) {
    struct Case {
        std::uint32_t major;
        std::uint32_t minor;
        bool prefixed;
    };
    for (const Case c : {Case{3, 2, true}, Case{3, 5, true}, Case{3, 6, true}, Case{4, 0, true}, Case{4, 3, true},
                         Case{4, 4, false}, Case{5, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(PCK::pathsNeedResourcePrefix(c.major, c.minor), c.prefixed);
        auto pack = PCK::create(pathIn("r.pck"), 1, c.major, c.minor, 0);
        ASSERT_NE(pack, nullptr);
        ASSERT_TRUE(pack->addEntry("a/b.txt", bytesOf("b")));
        ASSERT_TRUE(pack->bake());
        const auto records = storedDirectory(readFile(pathIn("r.pck")));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].pathField.starts_with("res://a/b.txt"), c.prefixed);
        EXPECT_EQ(records[0].pathField.starts_with("a/b.txt"), !c.prefixed);
        EXPECT_EQ(PackFile::open(pathIn("r.pck"))->readEntry("a/b.txt"), bytesOf("b"));
    }
}

TEST_F(PckTest, BakeInPlaceKeepsEveryEntryOrChangesNothing) {
    // A stored path that normalises to the empty key reads as the entry "". Written back with
    // the "res://" prefix it would read as "res:", losing the entry while the bake answers true.
    for (const std::uint32_t minor : {2u, 4u}) {
        // Each of these stored paths reads as the entry "". The test accepts either outcome of the
        // bake: every entry survives, or the file stays byte-identical.
        for (const char* storedPath : {"", "/", "res:///"}) {
            SCOPED_TRACE("4." + std::to_string(minor) + " \"" + storedPath + "\"");
            PckLayout layout;
            layout.major = 4;
            layout.minor = minor;
            layout.records = {{storedPath, bytesOf("unnamed")}, {"res://kept.txt", bytesOf("kept")}};
            const Bytes file = pckFile(layout);
            auto pack = openBytes(file);
            ASSERT_NE(pack, nullptr);
            const Contents before = contentsOf(*pack);
            // Both entries must be present, the one under "" included.
            ASSERT_EQ(before.size(), 2u);
            if (pack->bake()) {
                auto reopened = PackFile::open(pathIn("p.pck"));
                ASSERT_NE(reopened, nullptr);
                EXPECT_EQ(contentsOf(*reopened), before);
            } else {
                EXPECT_EQ(readFile(pathIn("p.pck")), file);
            }
        }
    }
}

TEST_F(PckTest, PackBehindAnExecutable) {
    const Bytes executable = patternBytes(5000, 42);
    // Pack flags 0 store absolute offsets and pack flags 2 relative ones; both layouts must open.
    for (const std::uint32_t packFlags : {0u, 2u}) {
        SCOPED_TRACE(packFlags);
        PckLayout layout;
        layout.version = 2;
        layout.major = 4;
        layout.packFlags = packFlags;
        layout.executable = executable;
        layout.records = {{"res://data.bin", patternBytes(300, 5)}};
        auto pack = openBytes(pckFile(layout), "game.x86_64");
        ASSERT_NE(pack, nullptr);
        // Godot version v4.2.4 comes from major 4, minor 2 and the patch 4 that pckFile always
        // writes.
        EXPECT_EQ(static_cast<std::string>(*pack), "game.x86_64 | Version v2 | Godot Version v4.2.4 | Embedded");
        EXPECT_EQ(pack->readEntry("data.bin"), patternBytes(300, 5));

        ASSERT_TRUE(pack->addEntry("added.txt", bytesOf("added")));
        ASSERT_TRUE(pack->bake());
        const Bytes file = readFile(pathIn("game.x86_64"));
        EXPECT_EQ(Bytes(file.begin(), file.begin() + executable.size()), executable);
        // The trailer leads back to the pack, which now keeps absolute offsets and clear flags.
        EXPECT_EQ(textOf(Bytes(file.end() - 4, file.end())), "GDPC");
        // The trailer's u64 sits 12 bytes before the end and must equal the pack's length:
        // everything between the executable and the 12-byte trailer.
        EXPECT_EQ(u64At(file, file.size() - 12), file.size() - 12 - executable.size());
        // At offset 20 into the pack (after magic, version and three Godot version values) come
        // the version 2 pack flags, and at 24 the following u64; both must be zero after the bake.
        EXPECT_EQ(u32At(file, executable.size() + 20), 0u);
        EXPECT_EQ(u64At(file, executable.size() + 24), 0u);

        auto reopened = PackFile::open(pathIn("game.x86_64"));
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->readEntry("data.bin"), patternBytes(300, 5));
        EXPECT_EQ(reopened->readEntry("added.txt"), bytesOf("added"));
    }
}

TEST_F(PckTest, VersionsCanBeChangedForTheNextBake) {
    auto pack = PCK::create(pathIn("v.pck"), 1, 3, 2, 3);
    ASSERT_NE(pack, nullptr);
    PCK& p = pck(*pack);
    // Version 3 is ignored, and the pack keeps version 1.
    p.setVersion(3);
    EXPECT_EQ(p.getVersion(), 1u);
    p.setVersion(2);
    // The new versions take effect in the next bake; the reopened pack reports them.
    p.setGodotVersion(4, 1, 0);
    EXPECT_EQ(p.getGodotVersion(), std::make_tuple(4u, 1u, 0u));
    ASSERT_TRUE(pack->addEntry("x", bytesOf("x")));
    ASSERT_TRUE(pack->bake());
    auto reopened = PackFile::open(pathIn("v.pck"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(pck(*reopened).getVersion(), 2u);
    EXPECT_EQ(pck(*reopened).getGodotVersion(), std::make_tuple(4u, 1u, 0u));
    EXPECT_EQ(reopened->readEntry("x"), bytesOf("x"));
    // This pack reports only Length and Md5 among its entry attributes.
    EXPECT_EQ(reopened->supportedEntryAttributes(), packfile::EntryAttribute::Length | packfile::EntryAttribute::Md5);
}

} // namespace

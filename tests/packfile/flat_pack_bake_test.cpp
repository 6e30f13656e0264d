// Creating and baking the flat formats (APK, PAK, WAD3, and ORE's create): the exact bytes of an
// empty pack, what a bake writes read back by the reader in flat_pack_reference.h (which shares
// no code with the library), entries that cannot be read, and the bakes that are refused.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packfile/formats/apk.h"
#include "packfile/formats/ore.h"
#include "packfile/formats/pak.h"
#include "packfile/formats/wad3.h"
#include "packfile/pack_file.h"
#include "tests/packfile/flat_pack_reference.h"
#include "tests/packfile/pack_fixture.h"

using namespace pack_test;
using packfile::APK;
using packfile::ORE;
using packfile::PackFile;
using packfile::PAK;
using packfile::WAD3;

namespace {

// Paths and contents: nested directories, an empty entry, one large enough to need several
// reads, and names that sort differently by case.
std::map<std::string, Bytes> sampleEntries() {
    // std::map keeps these in key order, so bakeSample adds "empty.txt" and
    // "materials/models/a.vmt" before its first bake.
    return {
        {"materials/models/a.vmt", bytesOf("\"UnlitGeneric\" {}")},
        {"empty.txt", {}},
        {"sound/big.wav", patternBytes(300000, 7)},
        {"z/last.bin", patternBytes(17, 3)},
    };
}

class FlatPackBakeTest : public PackFixtureTest {
protected:
    // Creates a pack, adds the sample entries in two bakes (the second onto the pack's own
    // file), and returns the bytes of the result.
    Bytes bakeSample(const std::function<std::unique_ptr<PackFile>(const std::string&)>& create,
                     const std::string& name) {
        const std::string path = pathIn(name);
        auto pack = create(path);
        // EXPECT_NE does not end the test, so the null case has to return empty bytes itself.
        EXPECT_NE(pack, nullptr);
        if (!pack) {
            return {};
        }
        int added = 0;
        for (const auto& [entryPath, data] : sampleEntries()) {
            EXPECT_TRUE(pack->addEntry(entryPath, data));
            // Baking after the second entry means the final bake has to carry those two entries
            // over from a file the pack already wrote.
            if (++added == 2) {
                EXPECT_TRUE(pack->bake());
            }
        }
        EXPECT_TRUE(pack->bake());
        return readFile(path);
    }
};

TEST_F(FlatPackBakeTest, CreateWritesExactlyTheEmptyPack) {
    struct Case {
        const char* fileName;
        std::function<std::unique_ptr<PackFile>(const std::string&)> create;
        Bytes expected;
    };
    // The APK header is the magic, header size 16, count 0, a first-record position of 16 and four
    // zero bytes; the PAK and WAD3 headers are a magic and two zero u32.
    const std::vector<Case> cases = {
        {"new.apk", &APK::create, ByteBuilder().u32(0x2357).u32(16).u32(0).u32(16).u32(0).bytes},
        {"new.pak", [](const std::string& p) { return PAK::create(p, PAK::Type::PACK); },
         ByteBuilder().chars("PACK").u32(0).u32(0).bytes},
        {"new.sin", [](const std::string& p) { return PAK::create(p, PAK::Type::SPAK); },
         ByteBuilder().chars("SPAK").u32(0).u32(0).bytes},
        {"hrot.pak", [](const std::string& p) { return PAK::create(p, PAK::Type::HROT); },
         ByteBuilder().chars("HROT").u32(0).u32(0).bytes},
        {"new.wad", &WAD3::create, ByteBuilder().chars("WAD3").u32(0).u32(0).bytes},
        {"new.ore", &ORE::create, ByteBuilder().u32(8).u32(0).u32(0).bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        // Whatever was at the path is replaced.
        writeFile(root / c.fileName, bytesOf("an older file of another kind"));
        auto pack = c.create(pathIn(c.fileName));
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pack->entryCount(), 0u);
        EXPECT_EQ(readFile(root / c.fileName), c.expected);
        // Each of these formats supports only the Length attribute.
        EXPECT_EQ(pack->supportedEntryAttributes(), packfile::EntryAttribute::Length);
        // The registry opens it by its extension.
        auto opened = PackFile::open(pathIn(c.fileName));
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(opened->entryCount(), 0u);
    }
}

TEST_F(FlatPackBakeTest, UnreadableEntryIsBakedEmpty) {
    // Each pack holds "ok" (the bytes abc) and "gone", whose length runs past the end of the file.
    struct Case {
        const char* fileName;
        std::function<std::unique_ptr<PackFile>(const std::string&)> open;
        Bytes file;
        std::string gone;
        std::uint64_t goneOffsetAfterBake;
    };
    ByteBuilder apk;
    // The first-record position 23 lies just after the 20-byte header and "abc"; the "ok" record
    // (4 + 3 + 16 bytes) runs to 46, where "gone" starts with a length of 1000.
    apk.u32(0x2357).u32(16).u32(2).u32(23).u32(0).chars("abc");
    apk.u32(2).text("ok").u32(20).u32(3).u32(46).u32(0);
    apk.u32(4).text("gone").u32(20).u32(1000).u32(0).u32(0);
    ByteBuilder pak;
    // "abc" sits at 12 and the directory at 15 holds two 64-byte records (56-byte name, offset,
    // length); "gone" claims 5000 bytes from offset 12.
    pak.chars("PACK").u32(15).u32(128).chars("abc");
    pak.fixedText("ok", 56).u32(12).u32(3).fixedText("gone", 56).u32(12).u32(5000);
    ByteBuilder wad;
    // Two 32-byte lump records starting at 12 end at 76, where "abc" lies; "gone" claims 4000
    // bytes at 76.
    wad.chars("WAD3").u32(2).u32(12);
    wad.u32(76).u32(3).u32(3).u8(0).u8(0).u16(0).fixedText("ok", 16);
    wad.u32(76).u32(4000).u32(4000).u8(0).u8(0).u16(0).fixedText("gone", 16).chars("abc");
    // The last field is the offset the library gives the emptied entry after the bake: 20 for APK,
    // 12 for PAK, 0 for WAD3.
    const std::vector<Case> cases = {
        {"u.apk", [](const std::string& p) { return APK::open(p); }, apk.bytes, "gone", 20},
        {"u.pak", [](const std::string& p) { return PAK::open(p); }, pak.bytes, "gone", 12},
        {"u.wad", [](const std::string& p) { return WAD3::open(p); }, wad.bytes, "gone", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        auto pack = c.open(writeFileIn(c.fileName, c.file));
        ASSERT_NE(pack, nullptr);
        EXPECT_FALSE(pack->readEntry(c.gone).has_value());
        // The bake goes into directory "out" and succeeds despite the unreadable entry, which is
        // written with length zero.
        ASSERT_TRUE(pack->bake(pathIn("out")));
        EXPECT_EQ(pack->lookupEntry(c.gone)->offset, c.goneOffsetAfterBake);
        EXPECT_EQ(pack->lookupEntry(c.gone)->length, 0u);
        auto reopened = c.open(pathIn(std::string("out/") + c.fileName));
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->readEntry(c.gone), Bytes{});
        EXPECT_EQ(reopened->readEntry("ok"), bytesOf("abc"));
    }
}

TEST_F(FlatPackBakeTest, ApkBakeReadsBack) {
    const auto listing = flat_pack_reference::readApk(bakeSample(&APK::create, "s.apk"));
    ASSERT_TRUE(listing.has_value());
    // The reference reader shares no code with the library, so equality with the input checks the
    // bytes on disk against the layout itself.
    EXPECT_EQ(*listing, sampleEntries());
}

TEST_F(FlatPackBakeTest, PakBakeReadsBackInEveryVariant) {
    for (const auto& [type, magic] : {std::pair{PAK::Type::PACK, "PACK"}, std::pair{PAK::Type::SPAK, "SPAK"},
                                      std::pair{PAK::Type::HROT, "HROT"}}) {
        std::string foundMagic;
        const auto listing = flat_pack_reference::readPak(
            bakeSample([type](const std::string& p) { return PAK::create(p, type); }, "s.pak"), &foundMagic);
        ASSERT_TRUE(listing.has_value()) << magic;
        EXPECT_EQ(foundMagic, magic);
        EXPECT_EQ(*listing, sampleEntries()) << magic;
    }
}

TEST_F(FlatPackBakeTest, Wad3BakeReadsBack) {
    const auto lumps = flat_pack_reference::readWad3(bakeSample(&WAD3::create, "s.wad"));
    ASSERT_TRUE(lumps.has_value());
    // Lump names drop the extension; none of these extensions names a type.
    std::map<std::string, Bytes> byName;
    for (const auto& [name, lump] : *lumps) {
        EXPECT_EQ(lump.type, 0) << name;
        byName[name] = lump.data;
    }
    // Names are also cut to the 16-byte field: "materials/models/a" is 18 characters and ends up
    // as "materials/models".
    EXPECT_EQ(byName, (std::map<std::string, Bytes>{
                          {"materials/models", sampleEntries()["materials/models/a.vmt"]},
                          {"empty", {}},
                          {"sound/big", sampleEntries()["sound/big.wav"]},
                          {"z/last", sampleEntries()["z/last.bin"]},
                      }));
}

struct RefusedBake {
    const char* name;
    std::function<std::unique_ptr<PackFile>(const std::string&)> create;
    std::vector<std::string> paths;
    // Empty: bake onto the pack's own file; otherwise a directory that cannot be made.
    bool unwritableDirectory;
};

TEST_F(FlatPackBakeTest, RefusedBakeKeepsTheFileAndTheAddedEntries) {
    // "textures/" plus 47 characters makes 56, the PACK name width, so "_one" and "_two" are both
    // cut off and the two paths collide.
    const std::string cutTo56 = "textures/" + std::string(47, 'x');
    const std::vector<RefusedBake> cases = {
        {"APK, directory under a file", &APK::create, {"a.txt"}, true},
        {"PAK, directory under a file", [](const std::string& p) { return PAK::create(p); }, {"a.txt"}, true},
        {"WAD3, directory under a file", &WAD3::create, {"a.mip"}, true},
        {"PAK, two paths cut to one name", [](const std::string& p) { return PAK::create(p); },
         {cutTo56 + "_one", cutTo56 + "_two"}, false},
        {"WAD3, two paths written as one lump", &WAD3::create, {"wall.bmp", "wall.tga"}, false},
    };
    // Because "plain" is a file, "plain/sub" cannot be made as a directory.
    writeFile(root / "plain", bytesOf("a file where a directory is wanted"));
    for (const RefusedBake& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = pathIn("p.pack");
        auto pack = c.create(path);
        ASSERT_NE(pack, nullptr);
        ASSERT_TRUE(pack->addEntry("kept.mip", bytesOf("baked before")));
        ASSERT_TRUE(pack->bake());
        const Bytes before = readFile(path);
        for (const std::string& entryPath : c.paths) {
            ASSERT_TRUE(pack->addEntry(entryPath, bytesOf(entryPath)));
        }
        EXPECT_FALSE(pack->bake(c.unwritableDirectory ? pathIn("plain/sub") : std::string()));
        // A refused bake must not touch the file on disk or switch the pack to another path.
        EXPECT_EQ(readFile(path), before);
        EXPECT_EQ(pack->filePath(), path);
        // The count with false is expected to stay at the one entry baked before, while the added
        // entries remain unbaked and still read back.
        EXPECT_EQ(pack->entryCount(false), 1u);
        for (const std::string& entryPath : c.paths) {
            ASSERT_TRUE(pack->lookupEntry(entryPath).has_value()) << entryPath;
            EXPECT_TRUE(pack->lookupEntry(entryPath)->unbaked) << entryPath;
            EXPECT_EQ(pack->readEntry(entryPath), bytesOf(entryPath));
        }
        EXPECT_EQ(pack->readEntry("kept.mip"), bytesOf("baked before"));
    }
}

} // namespace

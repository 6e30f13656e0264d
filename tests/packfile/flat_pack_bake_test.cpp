// Bakes of the APK, PAK and WAD3 formats: what they write, read back by the reader in
// flat_pack_reference.h (which shares no code with the library), and the bakes they refuse.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packfile/formats/apk.h"
#include "packfile/formats/pak.h"
#include "packfile/formats/wad3.h"
#include "packfile/pack_file.h"
#include "tests/packfile/flat_pack_reference.h"
#include "tests/packfile/pack_fixture.h"

using namespace pack_test;
using packfile::APK;
using packfile::PackFile;
using packfile::PAK;
using packfile::WAD3;

namespace {

// Paths and contents: nested directories, an empty entry, one large enough to need several
// reads, and names that sort differently by case.
std::map<std::string, Bytes> sampleEntries() {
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
        EXPECT_NE(pack, nullptr);
        if (!pack) {
            return {};
        }
        int added = 0;
        for (const auto& [entryPath, data] : sampleEntries()) {
            EXPECT_TRUE(pack->addEntry(entryPath, data));
            if (++added == 2) {
                EXPECT_TRUE(pack->bake());
            }
        }
        EXPECT_TRUE(pack->bake());
        return readFile(path);
    }
};

TEST_F(FlatPackBakeTest, ApkBakeReadsBack) {
    const auto listing = flat_pack_reference::readApk(bakeSample(&APK::create, "s.apk"));
    ASSERT_TRUE(listing.has_value());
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
    const std::string cutTo56 = "textures/" + std::string(47, 'x');
    const std::vector<RefusedBake> cases = {
        {"APK, directory under a file", &APK::create, {"a.txt"}, true},
        {"PAK, directory under a file", [](const std::string& p) { return PAK::create(p); }, {"a.txt"}, true},
        {"WAD3, directory under a file", &WAD3::create, {"a.mip"}, true},
        {"PAK, two paths cut to one name", [](const std::string& p) { return PAK::create(p); },
         {cutTo56 + "_one", cutTo56 + "_two"}, false},
        {"WAD3, two paths written as one lump", &WAD3::create, {"wall.bmp", "wall.tga"}, false},
    };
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
        EXPECT_EQ(readFile(path), before);
        EXPECT_EQ(pack->filePath(), path);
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

// Numbered pack sets: which members an open reaches, what a bake writes, and
// that a bake which cannot finish leaves the old set as it was.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_vtmb.h"
#include "packfile/pack_file.h"
#include "tests/packfile/vpk_vtmb_fixture.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::VPK_VTMB;

namespace {

using Record = VtmbRecord;

// Every entry of a pack with its data, by path.
std::map<std::string, Bytes> contentsOf(const PackFile& pack) {
    std::map<std::string, Bytes> out;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry&) {
        out[path] = pack.readEntry(path).value_or(bytesOf("<unreadable>"));
    });
    return out;
}

const Bytes bareTail(9);

class VpkVtmbTest : public ScratchDirTest {
protected:
    void writeArchive(std::uint32_t number, const std::vector<Record>& records = {}, std::uint8_t flag = 0,
                      const fs::path& directory = {}) {
        writeFile((directory.empty() ? root : directory) / vtmbArchiveName(number), vtmbArchiveBytes(records, flag));
    }
    // The scratch folder holds these archive files and nothing else.
    void writeOnlyFiles(const std::map<std::uint32_t, Bytes>& files) {
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [number, bytes] : files) {
            writeFile(member(number), bytes);
        }
    }
    std::string member(std::uint32_t number, const fs::path& directory = {}) const {
        return ((directory.empty() ? root : directory) / vtmbArchiveName(number)).string();
    }
    std::set<std::string> filesIn(const fs::path& directory) const {
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(directory)) {
            names.insert(item.path().filename().string());
        }
        return names;
    }
};

TEST_F(VpkVtmbTest, OpenScansTheSetInBlocksOfAHundred) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> present;
        std::vector<std::uint32_t> read;
        // Above every archive file, read or not, so that new entries never land in one.
        std::uint32_t next;
    } cases[] = {
        {"two blocks", {0, 1, 2, 3, 4, 100, 101}, {0, 1, 2, 3, 4, 100, 101}, 102},
        {"a gap inside a block ends it", {0, 1, 2, 3, 4, 6}, {0, 1, 2, 3, 4}, 7},
        {"a missing block start ends the scan", {0, 1, 2, 3, 4, 101}, {0, 1, 2, 3, 4}, 102},
        {"no archive 000", {1, 2}, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        for (const std::uint32_t number : c.present) {
            writeArchive(number, {{"from/" + std::to_string(number) + ".txt", bytesOf(std::to_string(number))}});
        }
        auto pack = VPK_VTMB::open(member(c.present.back()));
        ASSERT_NE(pack, nullptr);
        const auto& set = dynamic_cast<const VPK_VTMB&>(*pack);
        EXPECT_EQ(set.archiveNumbers(), c.read);
        EXPECT_EQ(set.nextArchiveNumber(), c.next);
        EXPECT_EQ(pack->entryCount(), c.read.size());
        for (const std::uint32_t number : c.read) {
            EXPECT_EQ(pack->readEntry("from/" + std::to_string(number) + ".txt"), bytesOf(std::to_string(number)));
        }
        if (c.read.empty()) {
            EXPECT_FALSE(pack->bake(rootText()));
        }
    }
}

TEST_F(VpkVtmbTest, OnlyMemberNamesOpen) {
    for (const char* name : {"Pack000.vpk", "pack00a.vpk", "pack0000.vpk", "pack00.vpk", "packs00.vpk"}) {
        SCOPED_TRACE(name);
        writeFile(root / name, vtmbArchiveBytes({{"a.txt", bytesOf("a")}}));
        EXPECT_EQ(VPK_VTMB::open(pathIn(name)), nullptr);
    }
    EXPECT_EQ(VPK_VTMB::open(pathIn("pack005.vpk")), nullptr) << "missing file";
}

TEST_F(VpkVtmbTest, ReadsPathsAndKeepsTheFirstArchivesEntry) {
    writeArchive(0, {{"Materials\\Stone.VMT", bytesOf("stone")}, {"shared.txt", bytesOf("first")}});
    // A path field may hold a NUL: the path ends there.
    writeArchive(1, {{"shared.txt", bytesOf("second")}, {std::string("cut.txt\0junk", 12), bytesOf("cut")}});
    std::vector<std::string> visited;
    auto pack = VPK_VTMB::open(member(1), [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); });
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(visited, (std::vector<std::string>{"materials/stone.vmt", "shared.txt", "shared.txt", "cut.txt"}));
    EXPECT_EQ(contentsOf(*pack), (std::map<std::string, Bytes>{{"materials/stone.vmt", bytesOf("stone")},
                                                                {"shared.txt", bytesOf("first")},
                                                                {"cut.txt", bytesOf("cut")}}));
    const auto entry = pack->lookupEntry("cut.txt");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->archiveIndex, 1u);
    EXPECT_EQ(entry->offset, 6u);
    EXPECT_EQ(pack->supportedEntryAttributes(),
              packfile::EntryAttribute::ArchiveIndex | packfile::EntryAttribute::Length);
    EXPECT_EQ(pack->truncatedFileName(), "pack.vpk");
}

TEST_F(VpkVtmbTest, FlaggedArchivesAreLeftOutAndKept) {
    writeArchive(0, {{"a.txt", bytesOf("a")}});
    writeArchive(1, {{"b.txt", bytesOf("b")}}, 1);
    writeArchive(2, {{"c.txt", bytesOf("c")}});
    writeArchive(3, {{"d.txt", bytesOf("d")}}, 1);
    auto pack = VPK_VTMB::open(member(0));
    ASSERT_NE(pack, nullptr);
    const auto& set = dynamic_cast<const VPK_VTMB&>(*pack);
    EXPECT_EQ(set.archiveNumbers(), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(set.nextArchiveNumber(), 4u);
    EXPECT_FALSE(pack->containsEntry("b.txt"));

    // A bake rewrites the set but keeps a flagged archive inside it as it is,
    // in place and in another directory.
    const Bytes flagged = readFile(member(1));
    ASSERT_TRUE(pack->removeEntry("c.txt"));
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(readFile(member(1)), flagged);
    EXPECT_EQ(readFile(member(2)), bareTail);
    const fs::path elsewhere = root / "elsewhere";
    ASSERT_TRUE(pack->bake(elsewhere.string()));
    EXPECT_EQ(readFile(member(1, elsewhere)), flagged);
    auto reopened = VPK_VTMB::open(member(0, elsewhere));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(contentsOf(*reopened), (std::map<std::string, Bytes>{{"a.txt", bytesOf("a")}}));
}

TEST_F(VpkVtmbTest, NewEntriesGoAboveEveryArchiveFileAndNoneOutsideTheSetIsWritten) {
    const Bytes setStart = vtmbArchiveBytes({{"a.txt", bytesOf("a")}});
    const Bytes outside = vtmbArchiveBytes({{"outside.txt", bytesOf("outside")}});
    const struct {
        const char* name;
        std::map<std::uint32_t, Bytes> files;
        // Files that are not part of the set: kept byte for byte.
        std::vector<std::uint32_t> kept;
        // Where the new entry goes; 1000 refuses the bake.
        std::uint32_t newArchive;
        // What the set reads after the bake besides a.txt and the new entry.
        std::map<std::string, Bytes> alsoRead;
    } cases[] = {
        {"a flagged archive above the set",
         {{0, setStart}, {1, vtmbArchiveBytes({{"f.txt", bytesOf("f")}}, 1)}},
         {1},
         2,
         {}},
        {"an archive too short for a tail", {{0, setStart}, {1, Bytes(5)}}, {1}, 2, {}},
        // The bake fills the gap, so the scan then reaches the archive beyond it.
        {"an archive beyond a gap", {{0, setStart}, {2, outside}}, {2}, 3, {{"outside.txt", bytesOf("outside")}}},
        {"an archive beyond a gap below the next block",
         {{0, setStart}, {2, outside}, {100, vtmbArchiveBytes({{"h.txt", bytesOf("h")}})}},
         {2},
         101,
         {{"outside.txt", bytesOf("outside")}, {"h.txt", bytesOf("h")}}},
        {"archive 999 present", {{0, setStart}, {999, outside}}, {999}, 1000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeOnlyFiles(c.files);
        auto pack = VPK_VTMB::open(member(0));
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(dynamic_cast<const VPK_VTMB&>(*pack).nextArchiveNumber(), c.newArchive);
        ASSERT_TRUE(pack->addEntry("new.txt", bytesOf("new")));
        if (c.newArchive >= VPK_VTMB::ARCHIVE_LIMIT) {
            const auto filesBefore = filesIn(root);
            EXPECT_FALSE(pack->bake());
            EXPECT_EQ(filesIn(root), filesBefore);
        } else {
            ASSERT_TRUE(pack->bake());
            EXPECT_EQ(pack->lookupEntry("new.txt")->archiveIndex, c.newArchive);
            std::map<std::string, Bytes> expected = c.alsoRead;
            expected["a.txt"] = bytesOf("a");
            expected["new.txt"] = bytesOf("new");
            auto reopened = VPK_VTMB::open(member(0));
            ASSERT_NE(reopened, nullptr);
            EXPECT_EQ(contentsOf(*reopened), expected);
        }
        for (const std::uint32_t number : c.kept) {
            EXPECT_EQ(readFile(member(number)), c.files.at(number)) << vtmbArchiveName(number);
        }
    }
}

// A file among the set's that the set does not list (a flagged archive), which a bake into an
// empty folder copies along as it is, keeps that file's permission bits less the set-id bits (the
// copy is the runner's), as the copied archives of a VPK do: a private one stays private.
TEST_F(VpkVtmbTest, AFileOutsideTheSetCopiedElsewhereKeepsItsPermissionBits) {
    const struct {
        mode_t given;
        mode_t kept;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0604, 0604}, {04755, 0755}, {02750, 0750}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given));
        writeOnlyFiles({{0, vtmbArchiveBytes({{"a.txt", bytesOf("a")}})},
                        {1, vtmbArchiveBytes({{"f.txt", bytesOf("f")}}, 1)},
                        {2, vtmbArchiveBytes({{"c.txt", bytesOf("c")}})}});
        ASSERT_EQ(::chmod(member(1).c_str(), c.given), 0);
        auto pack = VPK_VTMB::open(member(0));
        ASSERT_NE(pack, nullptr);
        const fs::path elsewhere = root / "elsewhere";
        ASSERT_TRUE(pack->bake(elsewhere.string()));
        EXPECT_EQ(readFile(member(1, elsewhere)), readFile(member(1)));
        struct stat copied {};
        ASSERT_EQ(::lstat(member(1, elsewhere).c_str(), &copied), 0);
        EXPECT_EQ(copied.st_mode & 07777, c.kept);
    }
}

TEST_F(VpkVtmbTest, OpenPutsBackAnArchiveAnEarlierBakeHadMovedAside) {
    // An earlier version's bake moved each old archive aside as "<archive>.<uuid>.old" before
    // putting the new one in place; one killed in between left pack001.vpk only moved aside,
    // and one killed before tidying left the old pack000.vpk beside the new.
    writeArchive(0, {{"a.txt", bytesOf("new a")}});
    writeArchive(1, {{"b.txt", bytesOf("b")}});
    fs::rename(member(1), root / "pack001.vpk.0f8e2c1a-4b5d-4e6f-8a9b-0c1d2e3f4a5b.old");
    writeFile(root / "pack000.vpk.11111111-2222-4333-8444-555555555555.old",
              vtmbArchiveBytes({{"a.txt", bytesOf("old a")}}));
    writeArchive(2, {{"c.txt", bytesOf("c")}});
    auto pack = VPK_VTMB::open(member(2));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(contentsOf(*pack), (std::map<std::string, Bytes>{
                                     {"a.txt", bytesOf("new a")}, {"b.txt", bytesOf("b")}, {"c.txt", bytesOf("c")}}));
    EXPECT_EQ(filesIn(root), (std::set<std::string>{"pack000.vpk", "pack001.vpk", "pack002.vpk"}));
}

TEST_F(VpkVtmbTest, BakeInPlaceOfADamagedSetKeepsEveryEntryThatRead) {
    // Sets as damaged packs come: the entries that read before the bake read the same after it,
    // through every member, or the bake answers false and changes no file.
    const Bytes cutShort = [] {
        ByteBuilder archive;  // "whole.txt" reads; "cut.txt" claims bytes the archive lacks
        archive.chars("whole");
        archive.u32(9).chars("whole.txt").u32(0).u32(5);
        archive.u32(7).chars("cut.txt").u32(0).u32(900);
        return archive.u32(2).u32(5).u8(0).bytes;
    }();
    const Bytes countTooHigh = [] {
        ByteBuilder archive;  // the tail counts five records; two follow
        archive.chars("xy");
        archive.u32(5).chars("x.txt").u32(0).u32(1);
        archive.u32(5).chars("y.txt").u32(1).u32(1);
        return archive.u32(5).u32(2).u8(0).bytes;
    }();
    const struct {
        const char* name;
        std::map<std::uint32_t, Bytes> files;
    } cases[] = {
        {"one key in three archives",
         {{0, vtmbArchiveBytes({{"dup.txt", bytesOf("first")}})},
          {1, vtmbArchiveBytes({{"dup.txt", bytesOf("second")}, {"b.txt", bytesOf("b")}})},
          {2, vtmbArchiveBytes({{"DUP.TXT", bytesOf("third")}})}}},
        {"paths that normalise alike",
         {{0,
           vtmbArchiveBytes({{"Dir\\A.txt", bytesOf("1")}, {"/dir/a.txt/", bytesOf("2")}, {"dir//a.txt", bytesOf("3")}})},
          {1, vtmbArchiveBytes({{std::string("dir/a.txt\0other", 15), bytesOf("4")}, {"//", bytesOf("root")}})}}},
        {"a flagged archive between two",
         {{0, vtmbArchiveBytes({{"a.txt", bytesOf("a")}})},
          {1, vtmbArchiveBytes({{"a.txt", bytesOf("flagged")}, {"f.txt", bytesOf("f")}}, 1)},
          {2, vtmbArchiveBytes({{"c.txt", bytesOf("c")}})}}},
        {"archive 000 flagged",
         {{0, vtmbArchiveBytes({{"a.txt", bytesOf("a")}}, 1)}, {1, vtmbArchiveBytes({{"b.txt", bytesOf("b")}})}}},
        {"an archive too short between two",
         {{0, vtmbArchiveBytes({{"a.txt", bytesOf("a")}})}, {1, Bytes(4)}, {2, vtmbArchiveBytes({{"c.txt", bytesOf("c")}})}}},
        {"gaps in the numbering",
         {{0, vtmbArchiveBytes({{"a.txt", bytesOf("a")}})},
          {2, vtmbArchiveBytes({{"beyond.txt", bytesOf("beyond")}})},
          {100, vtmbArchiveBytes({{"a.txt", bytesOf("later")}, {"h.txt", bytesOf("h")}})},
          {102, vtmbArchiveBytes({{"i.txt", bytesOf("i")}})}}},
        {"an unreadable entry shadowing a readable one",
         {{0, cutShort}, {1, vtmbArchiveBytes({{"cut.txt", bytesOf("readable")}, {"whole.txt", bytesOf("other")}})}}},
        {"a count higher than the records", {{0, countTooHigh}, {1, vtmbArchiveBytes({{"z.txt", bytesOf("z")}})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeOnlyFiles(c.files);
        auto pack = VPK_VTMB::open(member(0));
        ASSERT_NE(pack, nullptr);
        std::map<std::string, Bytes> readBefore;
        pack->forEachEntry([&](const std::string& path, const packfile::Entry&) {
            if (const auto data = pack->readEntry(path)) {
                readBefore[path] = *data;
            }
        });
        ASSERT_FALSE(readBefore.empty());
        std::map<std::string, Bytes> filesBefore;
        for (const std::string& name : filesIn(root)) {
            filesBefore[name] = readFile(root / name);
        }
        if (!pack->bake()) {
            std::map<std::string, Bytes> filesNow;
            for (const std::string& name : filesIn(root)) {
                filesNow[name] = readFile(root / name);
            }
            EXPECT_EQ(filesNow, filesBefore);
            continue;
        }
        for (const std::string& name : filesIn(root)) {
            SCOPED_TRACE("opened through " + name);
            auto reopened = VPK_VTMB::open((root / name).string());
            ASSERT_NE(reopened, nullptr);
            for (const auto& [path, data] : readBefore) {
                EXPECT_EQ(reopened->readEntry(path), data) << path;
            }
        }
    }
}

// Each name in dir with the bytes of a regular file or the target of a link (never followed).
std::map<std::string, Bytes> namesWithContents(const fs::path& dir) {
    std::map<std::string, Bytes> listing;
    for (const auto& item : fs::directory_iterator(dir)) {
        listing[item.path().filename().string()] = item.is_symlink() ? bytesOf(fs::read_symlink(item.path()).string())
                                                                     : readFile(item.path());
    }
    return listing;
}

// The set opened through path; nothing, with a failure, when the open throws.
std::unique_ptr<PackFile> openWithoutThrowing(const std::string& path) {
    try {
        return VPK_VTMB::open(path);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the open through " << path << " threw: " << error.what();
        return nullptr;
    }
}

// The bake's answer; false, with a failure, when it throws.
bool bakeWithoutThrowing(PackFile& pack, const std::string& outputDir) {
    try {
        return pack.bake(outputDir);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the bake threw: " << error.what();
        return false;
    }
}

// A name beside a set that cannot be looked at (a link that loops, one to no file) is no member:
// the scan stops there as at a missing archive, and nothing throws. Opens through the members
// read the set below it (the name itself opens nothing); a bake in place with a new entry answers
// false and changes nothing, or leaves every entry readable, the new one too; a bake into a
// folder holding such a name beside an older set replaces that set.
TEST_F(VpkVtmbTest, NameThatCannotBeLookedAtEndsTheScanWithoutThrowing) {
    const struct {
        const char* name;
        std::map<std::uint32_t, std::string> links;  // archive number -> what its link names
        // Numbers [first, end) holding files the scan never reaches (new entries go above them).
        std::pair<std::uint32_t, std::uint32_t> filesBeyond{0, 0};
    } cases[] = {
        {"a link to itself", {{2, "pack002.vpk"}}},
        {"two links to each other", {{2, "pack003.vpk"}, {3, "pack002.vpk"}}},
        {"a link to no file", {{2, "gone.vpk"}}},
        // The first name of a block ends the whole scan, not only its block.
        {"a link to itself first in a block, its block full of files", {{100, "pack100.vpk"}}, {101, 200}},
    };
    const std::map<std::string, Bytes> set = {{"a.txt", bytesOf("a")}, {"b.txt", bytesOf("b")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto writeSetAndLinks = [&](const fs::path& dir) {
            writeArchive(0, {{"a.txt", bytesOf("a")}}, 0, dir);
            writeArchive(1, {{"b.txt", bytesOf("b")}}, 0, dir);
            for (const auto& [number, target] : c.links) {
                fs::create_symlink(target, dir / vtmbArchiveName(number));
            }
            for (std::uint32_t number = c.filesBeyond.first; number < c.filesBeyond.second; ++number) {
                writeFile(dir / vtmbArchiveName(number), bytesOf("beyond"));
            }
        };
        fs::remove_all(root);
        writeSetAndLinks(root);
        for (const std::uint32_t number : {0u, 1u}) {
            const auto pack = openWithoutThrowing(member(number));
            ASSERT_NE(pack, nullptr);
            EXPECT_EQ(contentsOf(*pack), set);
        }
        EXPECT_EQ(openWithoutThrowing(member(2)), nullptr);

        const auto before = namesWithContents(root);
        const auto pack = openWithoutThrowing(member(0));
        ASSERT_NE(pack, nullptr);
        ASSERT_TRUE(pack->addEntry("new.txt", bytesOf("new")));
        if (bakeWithoutThrowing(*pack, "")) {
            auto withNew = set;
            withNew["new.txt"] = bytesOf("new");
            const auto reopened = openWithoutThrowing(member(0));
            ASSERT_NE(reopened, nullptr);
            EXPECT_EQ(contentsOf(*reopened), withNew);
        } else {
            EXPECT_EQ(namesWithContents(root), before);
        }

        const fs::path other = root / "other";
        const fs::path out = root / "out";
        writeArchive(0, {{"c.txt", bytesOf("c")}}, 0, other);
        writeSetAndLinks(out);
        const auto otherSet = openWithoutThrowing(member(0, other));
        ASSERT_NE(otherSet, nullptr);
        EXPECT_TRUE(bakeWithoutThrowing(*otherSet, out.string()));
        const auto baked = openWithoutThrowing(member(0, out));
        ASSERT_NE(baked, nullptr);
        EXPECT_EQ(contentsOf(*baked), (std::map<std::string, Bytes>{{"c.txt", bytesOf("c")}}));
    }
}

TEST_F(VpkVtmbTest, CreateAddBakeElsewhereReopens) {
    auto pack = VPK_VTMB::create(member(0));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(readFile(member(0)), bareTail);
    auto& set = dynamic_cast<VPK_VTMB&>(*pack);
    EXPECT_EQ(set.archiveNumbers(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(set.nextArchiveNumber(), 1u);

    ASSERT_TRUE(pack->addEntry("Models/Boat.mdl", patternBytes(3000, 1)));
    ASSERT_TRUE(pack->addEntry("readme.txt", bytesOf("hello")));
    std::vector<std::string> reported;
    const fs::path out = root / "out";
    ASSERT_TRUE(pack->bake(out.string(), {}, [&](const std::string& p, const packfile::Entry& e) {
        reported.push_back(p);
        EXPECT_EQ(e.archiveIndex, 1u);
    }));
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_EQ(filesIn(out), (std::set<std::string>{"pack000.vpk", "pack001.vpk"}));
    EXPECT_EQ(readFile(member(0, out)), bareTail);
    EXPECT_EQ(pack->filePath(), member(0, out));
    EXPECT_EQ(set.nextArchiveNumber(), 2u);
    EXPECT_EQ(set.archiveNumbers(), (std::vector<std::uint32_t>{0, 1}));

    const std::map<std::string, Bytes> expected{{"models/boat.mdl", patternBytes(3000, 1)},
                                                {"readme.txt", bytesOf("hello")}};
    EXPECT_EQ(contentsOf(*pack), expected);
    auto reopened = VPK_VTMB::open(member(1, out));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(contentsOf(*reopened), expected);
    // The source directory keeps only its empty archive.
    EXPECT_EQ(filesIn(root), (std::set<std::string>{"out", "pack000.vpk"}));
}

TEST_F(VpkVtmbTest, BakedArchiveHasTheLayoutByteForByte) {
    auto pack = VPK_VTMB::create(member(0));
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("a.txt", bytesOf("alpha")));
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(readFile(member(1)), vtmbArchiveBytes({{"a.txt", bytesOf("alpha")}}));
}

TEST_F(VpkVtmbTest, EmptiedArchiveIsWrittenAsTheBareTail) {
    writeArchive(0, {{"keep.txt", bytesOf("keep")}});
    writeArchive(1, {{"gone/a.txt", bytesOf("a")}, {"gone/b.txt", bytesOf("b")}});
    writeArchive(2, {{"last.txt", bytesOf("last")}});
    auto pack = VPK_VTMB::open(member(2));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->removeDirectory("gone"), 2u);
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(readFile(member(1)), bareTail);
    auto reopened = VPK_VTMB::open(member(0));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(contentsOf(*reopened),
              (std::map<std::string, Bytes>{{"keep.txt", bytesOf("keep")}, {"last.txt", bytesOf("last")}}));

    // Emptying the highest archive works the same way.
    ASSERT_TRUE(reopened->removeEntry("last.txt"));
    ASSERT_TRUE(reopened->bake());
    EXPECT_EQ(readFile(member(2)), bareTail);
    EXPECT_EQ(contentsOf(*VPK_VTMB::open(member(0))), (std::map<std::string, Bytes>{{"keep.txt", bytesOf("keep")}}));
}

TEST_F(VpkVtmbTest, RoundTripAcrossThreeArchives) {
    writeArchive(0, {{"a/one.txt", patternBytes(700, 1)}, {"a/two.txt", {}}});
    writeArchive(1, {{"b/three.bin", patternBytes(5000, 2)}});
    auto pack = VPK_VTMB::open(member(0));
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("c/four.bin", patternBytes(4000, 3)));
    ASSERT_TRUE(pack->bake());
    std::map<std::string, Bytes> expected{{"a/one.txt", patternBytes(700, 1)},
                                          {"a/two.txt", {}},
                                          {"b/three.bin", patternBytes(5000, 2)},
                                          {"c/four.bin", patternBytes(4000, 3)}};
    EXPECT_EQ(pack->lookupEntry("c/four.bin")->archiveIndex, 2u);
    EXPECT_EQ(contentsOf(*pack), expected);

    // A second bake in place after more changes keeps every old entry's bytes.
    ASSERT_TRUE(pack->addEntry("d/five.txt", bytesOf("five")));
    ASSERT_TRUE(pack->removeEntry("a/one.txt"));
    ASSERT_TRUE(pack->bake());
    expected.erase("a/one.txt");
    expected["d/five.txt"] = bytesOf("five");
    EXPECT_EQ(pack->lookupEntry("d/five.txt")->archiveIndex, 3u);
    EXPECT_EQ(contentsOf(*pack), expected);
    EXPECT_EQ(contentsOf(*VPK_VTMB::open(member(3))), expected);
    EXPECT_EQ(filesIn(root), (std::set<std::string>{"pack000.vpk", "pack001.vpk", "pack002.vpk", "pack003.vpk"}));
}

TEST_F(VpkVtmbTest, StoredEntryRunningPastTheEndIsWrittenWithoutData) {
    // fine.txt holds "fine"; cut.txt claims 5000 bytes the archive does not have.
    ByteBuilder archive;
    archive.chars("fine");
    archive.u32(8).chars("fine.txt").u32(0).u32(4);
    archive.u32(7).chars("cut.txt").u32(0).u32(5000);
    writeFile(member(0), archive.u32(2).u32(4).u8(0).bytes);
    auto pack = VPK_VTMB::open(member(0));
    ASSERT_NE(pack, nullptr);
    EXPECT_FALSE(pack->readEntry("cut.txt"));
    ASSERT_TRUE(pack->bake());
    const auto entry = pack->lookupEntry("cut.txt");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->offset, 0u);
    EXPECT_EQ(entry->length, 0u);
    auto reopened = VPK_VTMB::open(member(0));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->readEntry("cut.txt"), Bytes{});
    EXPECT_EQ(reopened->readEntry("fine.txt"), bytesOf("fine"));
}

TEST_F(VpkVtmbTest, BakeThatWouldNeedArchiveOneThousandIsRefused) {
    for (std::uint32_t block = 0; block < 1000; block += 100) {
        writeArchive(block);
    }
    for (std::uint32_t number = 901; number < 1000; ++number) {
        writeArchive(number);
    }
    auto pack = VPK_VTMB::open(member(999));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(dynamic_cast<const VPK_VTMB&>(*pack).nextArchiveNumber(), 1000u);
    ASSERT_TRUE(pack->addEntry("late.txt", bytesOf("late")));
    const auto before = filesIn(root);
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(filesIn(root), before);
    EXPECT_TRUE(pack->lookupEntry("late.txt")->unbaked);
}

TEST_F(VpkVtmbTest, CreateRefusesANameItCouldNotOpenWithoutWriting) {
    const fs::path other = root / "pak01_dir.vpk";
    writeFile(other, bytesOf("someone's pack"));
    EXPECT_EQ(VPK_VTMB::create(other.string()), nullptr);
    EXPECT_EQ(readFile(other), bytesOf("someone's pack"));
    EXPECT_EQ(VPK_VTMB::create(pathIn("pack1.vpk")), nullptr);
    EXPECT_FALSE(fs::exists(root / "pack1.vpk"));
}

// Files larger than the limit cannot be written while it holds.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // A write past the limit then fails instead of ending the process.
        savedHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, savedHandler);
    }

private:
    rlimit saved{};
    sighandler_t savedHandler = SIG_DFL;
};

// Points the system's temporary directory elsewhere while it lives.
class TemporaryDirectoryOverride {
public:
    explicit TemporaryDirectoryOverride(const fs::path& directory) {
        if (const char* old = std::getenv("TMPDIR")) {
            saved = old;
        }
        setenv("TMPDIR", directory.c_str(), 1);
    }
    ~TemporaryDirectoryOverride() {
        if (saved) {
            setenv("TMPDIR", saved->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> saved;
};

TEST_F(VpkVtmbTest, FailedBakeLeavesTheOldSetWholeAndNoTemporaryFiles) {
    // Anything a bake left in the system's temporary directory would show here.
    const fs::path temp = root / "tmp";
    fs::create_directories(temp);
    const TemporaryDirectoryOverride tempOverride(temp);

    writeArchive(0, {{"small.txt", bytesOf("small")}});
    writeArchive(1, {{"big.bin", patternBytes(200000, 4)}});
    writeArchive(2, {{"other.txt", bytesOf("other")}});
    const std::map<std::string, Bytes> before{{"pack000.vpk", readFile(member(0))},
                                              {"pack001.vpk", readFile(member(1))},
                                              {"pack002.vpk", readFile(member(2))}};
    auto pack = VPK_VTMB::open(member(0));
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->removeEntry("small.txt"));
    ASSERT_TRUE(pack->addEntry("new.txt", bytesOf("new")));

    const auto setAsItIs = [&] {
        std::map<std::string, Bytes> now;
        for (const auto& [name, bytes] : before) {
            now[name] = readFile(root / name);
        }
        return now;
    };
    {
        // Archive 000 is written first and fits; archive 001 does not.
        FileSizeLimit limit(100000);
        EXPECT_FALSE(pack->bake());
    }
    EXPECT_EQ(setAsItIs(), before);
    EXPECT_EQ(filesIn(root), (std::set<std::string>{"pack000.vpk", "pack001.vpk", "pack002.vpk", "tmp"}));
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_TRUE(pack->lookupEntry("new.txt")->unbaked);

    // An archive that is a directory cannot be replaced: nothing is.
    fs::create_directories(root / "pack003.vpk");
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(setAsItIs(), before);
    EXPECT_EQ(filesIn(root),
              (std::set<std::string>{"pack000.vpk", "pack001.vpk", "pack002.vpk", "pack003.vpk", "tmp"}));
    fs::remove(root / "pack003.vpk");

    // The same pack bakes once the obstacles are gone.
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(contentsOf(*VPK_VTMB::open(member(0))),
              (std::map<std::string, Bytes>{{"big.bin", patternBytes(200000, 4)},
                                            {"other.txt", bytesOf("other")},
                                            {"new.txt", bytesOf("new")}}));
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(VpkVtmbTest, RegistryReachesTheSetAfterTheDirectoryFormat) {
    // Members whose bytes end in zeros, or start with them, as small sets do.
    writeArchive(0, {{"a.txt", {}}});
    writeArchive(1, {{"b.bin", Bytes{std::byte{0}, std::byte{0}, std::byte{1}}}});
    writeArchive(2, {{"c.txt", bytesOf("text")}});
    for (std::uint32_t number : {0u, 1u, 2u}) {
        SCOPED_TRACE(number);
        // Without a header, a tree that names no entry is not taken for a directory file.
        EXPECT_EQ(packfile::VPK::open(member(number)), nullptr);
        auto pack = PackFile::open(member(number));
        ASSERT_NE(pack, nullptr);
        EXPECT_NE(dynamic_cast<VPK_VTMB*>(pack.get()), nullptr);
        EXPECT_EQ(pack->entryCount(), 3u);
    }
}

// A set's archive begins with the bytes of the first file it stores. When that file is itself a
// directory file of the other ".vpk" format (with or without a header), the archive still opens
// as the set through the registry, whichever member is named.
TEST_F(VpkVtmbTest, ArchivesWhoseFirstFileIsADirectoryFileOpenAsTheSet) {
    for (const std::uint32_t version : {0u, 1u, 2u}) {
        SCOPED_TRACE("stored directory file of version " + std::to_string(version));
        writeOnlyFiles({});
        const fs::path inner = root / "inner" / "a_dir.vpk";
        fs::create_directories(inner.parent_path());
        {
            auto vpk = packfile::VPK::create(inner.string(), version);
            ASSERT_NE(vpk, nullptr);
            packfile::EntryOptions inDirectoryFile;
            inDirectoryFile.saveToDirectory = true;
            ASSERT_TRUE(vpk->addEntry("inner.txt", bytesOf("inner data"), inDirectoryFile));
            ASSERT_TRUE(vpk->bake());
        }
        const Bytes directoryFile = readFile(inner);
        fs::remove_all(inner.parent_path());

        // Baked by the set itself: archive 000 stays the bare tail, the entries land in 001.
        auto set = VPK_VTMB::create(member(0));
        ASSERT_NE(set, nullptr);
        ASSERT_TRUE(set->addEntry("a_dir.vpk", directoryFile));
        ASSERT_TRUE(set->addEntry("z.txt", bytesOf("last")));
        ASSERT_TRUE(set->bake());
        const std::map<std::string, Bytes> expected{{"a_dir.vpk", directoryFile}, {"z.txt", bytesOf("last")}};

        for (const std::uint32_t number : {0u, 1u}) {
            SCOPED_TRACE(vtmbArchiveName(number));
            EXPECT_EQ(packfile::VPK::open(member(number)), nullptr);
            auto pack = PackFile::open(member(number));
            ASSERT_NE(pack, nullptr);
            EXPECT_NE(dynamic_cast<VPK_VTMB*>(pack.get()), nullptr);
            EXPECT_EQ(contentsOf(*pack), expected);
        }
    }
}

// A member whose tail names no record may hold a few bytes before that tail, or a whole directory
// file of the other ".vpk" format. Beside a member that names records it is part of that set,
// which the registry reads whichever member is named, and a bake in place keeps its new entries
// in the set; only where the whole set names no record is such a file read as a directory file.
TEST_F(VpkVtmbTest, MemberNamingNoRecordBesideOneThatDoesOpensAsTheSet) {
    const auto beforeAnEmptyTail = [](const Bytes& before) {
        return ByteBuilder().raw(before).u32(0).u32(static_cast<std::uint32_t>(before.size())).u8(0).bytes;
    };
    const Bytes readme = bytesOf("readme...");
    ByteBuilder tree;
    tree.text("txt").text(" ").text("readme").record(0, 0, 0x7FFF, 0, static_cast<std::uint32_t>(readme.size()));
    tree.u8(0).u8(0).u8(0);
    struct Case {
        const char* name;
        Bytes member000;
        std::size_t entriesReadAlone;  // as a directory file, with no other member there
    };
    const Case cases[] = {
        {"1 byte before the tail", beforeAnEmptyTail(Bytes{std::byte{7}}), 0},
        {"2 bytes before the tail", beforeAnEmptyTail(Bytes{std::byte{7}, std::byte{8}}), 0},
        {"a version-1 directory file before the tail", beforeAnEmptyTail(versionOneFile(tree.bytes, readme)), 1},
    };
    const std::map<std::string, Bytes> set{{"b.txt", bytesOf("bee")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeOnlyFiles({{0, c.member000}, {1, vtmbArchiveBytes({{"b.txt", bytesOf("bee")}})}});
        for (const std::uint32_t number : {0u, 1u}) {
            SCOPED_TRACE(vtmbArchiveName(number));
            auto pack = PackFile::open(member(number));
            ASSERT_NE(pack, nullptr);
            EXPECT_NE(dynamic_cast<VPK_VTMB*>(pack.get()), nullptr);
            EXPECT_EQ(contentsOf(*pack), set);
        }
        auto pack = PackFile::open(member(0));
        ASSERT_NE(pack, nullptr);
        ASSERT_TRUE(pack->addEntry("new.txt", bytesOf("new")));
        ASSERT_TRUE(pack->bake());
        auto reopened = PackFile::open(member(0));
        ASSERT_NE(reopened, nullptr);
        EXPECT_NE(dynamic_cast<VPK_VTMB*>(reopened.get()), nullptr);
        EXPECT_EQ(contentsOf(*reopened), (std::map<std::string, Bytes>{{"b.txt", bytesOf("bee")},
                                                                       {"new.txt", bytesOf("new")}}));

        writeOnlyFiles({{0, c.member000}});
        auto alone = PackFile::open(member(0));
        ASSERT_NE(alone, nullptr);
        EXPECT_NE(dynamic_cast<packfile::VPK*>(alone.get()), nullptr);
        EXPECT_EQ(alone->entryCount(), c.entriesReadAlone);
    }
}

}  // namespace

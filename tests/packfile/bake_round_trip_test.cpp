// Every writable format, one row each: create, add, bake, reopen gives the same paths and bytes;
// a second bake in place after more adds and a remove keeps every old entry's bytes.
//
// A format joins with one row in writableFormats(): how to make an empty pack at a path and how
// to open one.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "packfile/staged_file.h"
#include "packfile/formats/apk.h"
#include "packfile/formats/fgp.h"
#include "packfile/formats/fpx.h"
#include "packfile/formats/gma.h"
#include "packfile/formats/pak.h"
#include "packfile/formats/pck.h"
#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_vtmb.h"
#include "packfile/formats/wad3.h"
#include "packfile/formats/zip.h"
#include "packfile/pack_file.h"
#include "tests/packfile/pack_contents.h"
#include "tests/support/bake_interruption.h"
#include "tests/support/file_attributes.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;

namespace {

struct WritableFormat {
    const char* name;
    const char* fileName;
    std::function<std::unique_ptr<PackFile>(const std::string& path)> create;
    std::function<std::unique_ptr<PackFile>(const std::string& path)> open;
    // For a format that cannot store every path so that it reads back the same: the path each
    // sample entry is added under instead (unchanged when not set).
    std::function<std::string(const std::string& path)> storablePath = nullptr;
};

std::vector<WritableFormat> writableFormats() {
    auto vpkOfVersion = [](std::uint32_t version) {
        return [version](const std::string& path) { return packfile::VPK::create(path, version); };
    };
    auto openVpk = [](const std::string& path) { return packfile::VPK::open(path); };
    return {
        {"VPK v1", "pack_dir.vpk", vpkOfVersion(1), openVpk},
        {"VPK v2", "pack_dir.vpk", vpkOfVersion(2), openVpk},
        {"FPX", "pack_fdr.fpx", [](const std::string& path) { return packfile::FPX::create(path); },
         [](const std::string& path) { return packfile::FPX::open(path); }},
        // There is no empty GMA to create: start from a header with an empty list.
        {"GMA", "pack.gma",
         [](const std::string& path) {
             ByteBuilder empty;
             empty.chars("GMAD").u8(3).u64(0).u64(0).text("").text("name").text("desc").text("author").u32(1);
             writeFile(path, empty.u32(0).u32(0).bytes);
             return packfile::GMA::open(path);
         },
         [](const std::string& path) { return packfile::GMA::open(path); }},
        {"FGP", "pack.grp", [](const std::string& path) { return packfile::FGP::create(path); },
         [](const std::string& path) { return packfile::FGP::open(path); }},
        {"PCK v1", "pack.pck", [](const std::string& path) { return packfile::PCK::create(path, 1, 3, 2, 3); },
         [](const std::string& path) { return packfile::PCK::open(path); }},
        {"PCK v2 behind an executable", "game.exe",
         [](const std::string& path) {
             // A fake executable, then an empty pack and the trailer that finds it.
             ByteBuilder file;
             file.raw(patternBytes(3000, 9));
             file.chars("GDPC").u32(2).u32(4).u32(2).u32(0).u32(0).u64(0).zeros(64).u32(0);
             writeFile(path, file.u64(100).chars("GDPC").bytes);
             return packfile::PCK::open(path);
         },
         [](const std::string& path) { return packfile::PCK::open(path); }},
        // New entries go to the archive after the highest: here pack001.vpk beside the empty pack000.vpk.
        {"VPK_VTMB", "pack000.vpk", [](const std::string& path) { return packfile::VPK_VTMB::create(path); },
         [](const std::string& path) { return packfile::VPK_VTMB::open(path); }},
        {"APK", "pack.apk", [](const std::string& path) { return packfile::APK::create(path); },
         [](const std::string& path) { return packfile::APK::open(path); }},
        {"PAK", "pack.pak", [](const std::string& path) { return packfile::PAK::create(path); },
         [](const std::string& path) { return packfile::PAK::open(path); }},
        {"PAK SPAK", "pack.pak",
         [](const std::string& path) { return packfile::PAK::create(path, packfile::PAK::Type::SPAK); },
         [](const std::string& path) { return packfile::PAK::open(path); }},
        // A lump keeps its extension only as a lump type: give every entry a type's extension.
        {"WAD3", "pack.wad", [](const std::string& path) { return packfile::WAD3::create(path); },
         [](const std::string& path) { return packfile::WAD3::open(path); },
         [](const std::string& path) { return path.substr(0, path.rfind('.')) + ".mip"; }},
        {"ZIP", "pack.zip", [](const std::string& path) { return packfile::ZIP::create(path); },
         [](const std::string& path) { return packfile::ZIP::open(path); }},
    };
}

Contents storableBy(const WritableFormat& format, const Contents& contents) {
    if (!format.storablePath) {
        return contents;
    }
    Contents stored;
    for (const auto& [path, data] : contents) {
        stored[format.storablePath(path)] = data;
    }
    return stored;
}

class BakeRoundTripTest : public ScratchDirTest {};

TEST_F(BakeRoundTripTest, CreateAddBakeReopenAndRebakeInPlace) {
    const Contents firstSample = {
        {"empty.txt", {}},
        {"materials/a.vmt", bytesOf("first entry")},
        {"materials/deep/b.bin", patternBytes(70 * 1024, 1)},
        {"readme", bytesOf("no extension")},
    };
    const Contents secondSample = {
        {"materials/c.vmt", bytesOf("added later")},
        {"sound/d.wav", patternBytes(5000, 2)},
    };
    for (const WritableFormat& format : writableFormats()) {
        SCOPED_TRACE(format.name);
        const Contents first = storableBy(format, firstSample);
        const Contents second = storableBy(format, secondSample);
        const std::string removed = format.storablePath ? format.storablePath("materials/a.vmt") : "materials/a.vmt";
        fs::remove_all(root);
        fs::create_directories(root);
        const std::string path = pathIn(format.fileName);

        auto pack = format.create(path);
        ASSERT_NE(pack, nullptr);
        for (const auto& [entryPath, data] : first) {
            ASSERT_TRUE(pack->addEntry(entryPath, data));
        }
        ASSERT_TRUE(pack->bake());
        EXPECT_EQ(contentsOf(*pack), first);
        auto reopened = format.open(path);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(contentsOf(*reopened), first);

        // More entries, one removed, baked onto the same file.
        for (const auto& [entryPath, data] : second) {
            ASSERT_TRUE(reopened->addEntry(entryPath, data));
        }
        ASSERT_TRUE(reopened->removeEntry(removed));
        ASSERT_TRUE(reopened->bake());
        Contents expected = first;
        expected.erase(removed);
        expected.insert(second.begin(), second.end());
        EXPECT_EQ(contentsOf(*reopened), expected);
        auto again = format.open(path);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(contentsOf(*again), expected);
    }
}

// A new pack at path holding a.txt ("first"), baked; null when that fails.
std::unique_ptr<PackFile> bakedWithOneEntry(const WritableFormat& format, const std::string& path) {
    fs::remove_all(fs::path(path).parent_path());
    fs::create_directories(fs::path(path).parent_path());
    auto pack = format.create(path);
    if (!pack || !pack->addEntry("a.txt", bytesOf("first")) || !pack->bake()) {
        return nullptr;
    }
    return pack;
}

// Whether the format's bake adds a numbered archive beside the files of a pack baked with one entry
// and opened again (VPK and FPX begin a new archive, VPK_VTMB a new member of its set).
bool addsArchives(const WritableFormat& format) {
    const std::string_view name = format.name;
    return name.starts_with("VPK") || name == "FPX";
}

// A bake writes each file of a pack beside the old one and renames it over it: in place, or into
// another folder over an older pack of the same name, every file replaced keeps its mode and,
// where the runner may set them (root), its owner and group; a file the bake adds beside them (a
// new numbered archive) takes the mode of the pack's main file, less set-id bits, and not its
// owner. Every entry reads back right.
TEST_F(BakeRoundTripTest, BakedFilesKeepTheModeAndOwnerOfTheFilesTheyReplace) {
    using test_support::FileAttributes;
    for (const bool elsewhere : {false, true}) {
        for (const test_support::ReplacedFileCase& c : test_support::replacedFileCases()) {
            if (c.needsRoot && !test_support::runsAsRoot()) {
                continue;  // only root gives files away
            }
            for (const WritableFormat& format : writableFormats()) {
                SCOPED_TRACE(std::string(format.name) + (elsewhere ? ", into another folder over " : ", in place, ") +
                             c.name);
                const std::string source = pathIn("pack/" + std::string(format.fileName));
                const fs::path dir = root / (elsewhere ? "out" : "pack");
                const std::string target = (dir / format.fileName).string();
                fs::remove_all(root);
                ASSERT_NE(bakedWithOneEntry(format, source), nullptr);
                if (elsewhere) {
                    ASSERT_NE(bakedWithOneEntry(format, target), nullptr);  // the older pack there
                }
                auto pack = format.open(source);
                ASSERT_NE(pack, nullptr);
                test_support::giveAttributesBelow(dir, c.given);
                const auto before = test_support::attributesBelow(dir);

                const std::string added = format.storablePath ? format.storablePath("b.txt") : "b.txt";
                ASSERT_TRUE(pack->addEntry(added, bytesOf("second")));
                ASSERT_TRUE(pack->bake(elsewhere ? dir.string() : std::string()));
                const FileAttributes newFile = test_support::runnersWith(c.given.mode & ~(S_ISUID | S_ISGID));
                std::size_t addedFiles = 0;
                for (const auto& [name, attributes] : test_support::attributesBelow(dir)) {
                    const auto old = before.find(name);
                    EXPECT_EQ(attributes, old != before.end() ? old->second : newFile) << name;
                    addedFiles += old == before.end() ? 1 : 0;
                }
                EXPECT_EQ(addedFiles > 0, addsArchives(format));
                auto reopened = format.open(target);
                ASSERT_NE(reopened, nullptr);
                EXPECT_EQ(contentsOf(*reopened), contentsOf(*pack));
                EXPECT_EQ(reopened->readEntry(added), bytesOf("second"));
            }
        }
    }
}

// A pack written where nothing stood, by a bake in place after its create or by a bake into an
// empty folder, gets the mode a plain new file gets there (the runner's default), under the usual
// umask, a private one and none.
TEST_F(BakeRoundTripTest, APackWrittenWhereNothingStoodGetsTheDefaultMode) {
    const mode_t umaskBefore = ::umask(022);
    for (const mode_t mask : {022, 077, 0}) {
        ::umask(mask);
        for (const WritableFormat& format : writableFormats()) {
            SCOPED_TRACE(std::string(format.name) + ", umask " + std::to_string(mask));
            auto pack = bakedWithOneEntry(format, pathIn("new/" + std::string(format.fileName)));
            ASSERT_NE(pack, nullptr);
            fs::remove_all(root / "empty");
            fs::create_directories(root / "empty");
            ASSERT_TRUE(pack->bake(pathIn("empty")));
            for (const char* folder : {"new", "empty"}) {
                const auto plain = test_support::runnersWith(test_support::defaultNewFileMode(root / folder));
                for (const auto& [name, attributes] : test_support::attributesBelow(root / folder)) {
                    EXPECT_EQ(attributes, plain) << folder << "/" << name;
                }
            }
        }
    }
    ::umask(umaskBefore);
}

// The staging files a bake writes a private pack's new bytes into are the runner's alone from the
// moment they are made, under the usual umask too: a descriptor opened on one while it could be
// read by others would read every byte written to it later, whatever mode it takes at the move, and
// a killed bake leaves it behind. Tried in place, into another folder over an older pack (whose
// files are private too) and into an empty folder.
TEST_F(BakeRoundTripTest, StagingFilesAreTheRunnersAloneFromTheStart) {
    const mode_t umaskBefore = ::umask(022);
    for (const char* where : {"in place", "over an older pack", "into an empty folder"}) {
        const std::string_view into = where;
        for (const WritableFormat& format : writableFormats()) {
            SCOPED_TRACE(std::string(format.name) + ", " + where);
            const std::string source = pathIn("pack/" + std::string(format.fileName));
            const fs::path dir = root / (into == "in place" ? "pack" : "out");
            fs::remove_all(root);
            ASSERT_NE(bakedWithOneEntry(format, source), nullptr);
            if (into == "over an older pack") {
                ASSERT_NE(bakedWithOneEntry(format, (dir / format.fileName).string()), nullptr);
            }
            fs::create_directories(dir);
            auto pack = format.open(source);
            ASSERT_NE(pack, nullptr);
            test_support::giveAttributesBelow(root, test_support::runnersWith(0600));
            std::map<std::string, mode_t> made;
            packfile::StagedFile::afterStagingFileMade = [&](const std::string& staging) {
                made[fs::path(staging).filename().string()] = test_support::attributesOf(staging).mode;
            };
            const std::string added = format.storablePath ? format.storablePath("b.txt") : "b.txt";
            const bool baked = pack->addEntry(added, bytesOf("second")) && pack->bake(into == "in place" ? "" : dir.string());
            packfile::StagedFile::afterStagingFileMade = nullptr;
            ASSERT_TRUE(baked);
            EXPECT_FALSE(made.empty());
            for (const auto& [name, mode] : made) {
                EXPECT_EQ(mode & 077, 0u) << name;
            }
        }
    }
    ::umask(umaskBefore);
}

// A disk entry is read only when the pack is baked, so a source that is not a regular file (it
// would read as nothing, or block) is refused when added rather than failing every later bake.
TEST_F(BakeRoundTripTest, OnlyRegularFilesAreAddedAsDiskFiles) {
    for (const WritableFormat& format : writableFormats()) {
        SCOPED_TRACE(format.name);
        const std::string path = pathIn("pack/" + std::string(format.fileName));
        auto pack = bakedWithOneEntry(format, path);
        ASSERT_NE(pack, nullptr);
        fs::create_directories(root / "sources/directory");
        ASSERT_EQ(::mkfifo(pathIn("sources/fifo").c_str(), 0600), 0);
        fs::create_directory_symlink(root / "sources/directory", root / "sources/link-to-directory");
        writeFile(root / "sources/file.bin", bytesOf("regular"));
        fs::create_symlink(root / "sources/file.bin", root / "sources/link-to-file");

        const std::string added = format.storablePath ? format.storablePath("b.txt") : "b.txt";
        for (const char* refused : {"directory", "fifo", "link-to-directory"}) {
            EXPECT_FALSE(pack->addEntry(added, pathIn("sources/" + std::string(refused)))) << refused;
            EXPECT_FALSE(pack->containsEntry(added)) << refused;
        }
        EXPECT_TRUE(pack->addEntry(added, pathIn("sources/link-to-file")));
        ASSERT_TRUE(pack->bake());
        auto reopened = format.open(path);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->entryCount(), 2u);
        EXPECT_EQ(reopened->readEntry(added), bytesOf("regular"));
        fs::remove_all(root / "sources");
    }
}

// Every file in the scratch directory (the pack's own files among them) with its bytes.
std::map<std::string, Bytes> filesBelow(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& file : fs::recursive_directory_iterator(dir)) {
        if (file.is_regular_file()) {
            files[fs::relative(file.path(), dir).string()] = readFile(file.path());
        }
    }
    return files;
}

// A bake that cannot write every entry as it is answers false and changes nothing: the old
// files, the pack's path, its baked entries and the added ones stay as they were.
TEST_F(BakeRoundTripTest, FailedBakeKeepsTheOldFileAndTheAddedEntries) {
    struct Failure {
        const char* name;
        // Adds b.txt so that baking it must fail; answers the directory to bake into ("" for in
        // place) and what b.txt reads as meanwhile (a gone file: nothing, or no bytes).
        std::function<std::pair<std::string, Bytes>(PackFile& pack)> arrange;
    };
    std::vector<Failure> failures = {
        {"output directory cannot be made",
         [this](PackFile& pack) {
             EXPECT_TRUE(pack.addEntry("b.txt", bytesOf("second")));
             writeFile(pathIn("blocker"), bytesOf("not a directory"));
             return std::pair{pathIn("blocker") + "/sub", bytesOf("second")};
         }},
        // Writing it empty would lose the entry's data while reporting success.
        {"added disk file has gone",
         [this](PackFile& pack) {
             writeFile(pathIn("later.txt"), bytesOf("soon gone"));
             EXPECT_TRUE(pack.addEntry("b.txt", pathIn("later.txt")));
             fs::remove(pathIn("later.txt"));
             return std::pair{std::string(), Bytes{}};
         }},
    };
    // Root reads files whatever their mode, so the unreadable case only shows for a user.
    if (::geteuid() != 0) {
        failures.push_back({"added disk file cannot be read", [this](PackFile& pack) {
                                 writeFile(pathIn("locked.txt"), bytesOf("kept from us"));
                                 EXPECT_TRUE(pack.addEntry("b.txt", pathIn("locked.txt")));
                                 fs::permissions(pathIn("locked.txt"), fs::perms::none);
                                 return std::pair{std::string(), Bytes{}};
                             }});
    }
    for (const Failure& failure : failures) {
        for (const WritableFormat& format : writableFormats()) {
            SCOPED_TRACE(std::string(format.name) + ", " + failure.name);
            const std::string path = pathIn(format.fileName);
            auto pack = bakedWithOneEntry(format, path);
            ASSERT_NE(pack, nullptr);
            const auto [outputDir, addedData] = failure.arrange(*pack);
            const auto before = filesBelow(root);

            EXPECT_FALSE(pack->bake(outputDir));
            EXPECT_EQ(filesBelow(root), before);
            EXPECT_EQ(pack->filePath(), path);
            EXPECT_EQ(pack->entryCount(false), 1u);
            EXPECT_EQ(pack->readEntry("a.txt"), bytesOf("first"));
            ASSERT_TRUE(pack->lookupEntry("b.txt").has_value());
            EXPECT_TRUE(pack->lookupEntry("b.txt")->unbaked);
            EXPECT_EQ(pack->readEntry("b.txt").value_or(Bytes{}), addedData);
        }
    }
}

// Whoever may write the output directory can put a link to a file of their choice (or a second
// name of it) at a staging name as soon as the staging file is made. A bake never writes that
// file: it answers false, leaving nothing in the output directory, or puts the right pack there.
TEST_F(BakeRoundTripTest, NothingPutAtAStagingNameIsWrittenThrough) {
    enum class Plant { link, secondName };
    struct Case {
        const char* name;
        WritableFormat format;
        // Adds to the pack (baked with a.txt) what the bake must write into the staged file.
        std::function<void(PackFile& pack)> addEntries;
        const char* stagedName;  // the target whose staging name is taken over
        Plant plant;
    };
    const auto formatNamed = [](std::string_view name) {
        const auto formats = writableFormats();
        return *std::find_if(formats.begin(), formats.end(),
                             [&](const WritableFormat& format) { return format.name == name; });
    };
    const WritableFormat vpk = formatNamed("VPK v1");
    const WritableFormat zip = formatNamed("ZIP");
    const auto inArchive = [](PackFile& pack) {
        ASSERT_TRUE(pack.addEntry("b.txt", bytesOf("second, in an archive")));
    };
    const auto intoNewArchive = [](PackFile& pack) {
        // Only directory-stored data so far: the archive is made by the bake into out.
        packfile::EntryOptions inDirectory;
        inDirectory.saveToDirectory = true;
        ASSERT_TRUE(pack.removeEntry("a.txt"));
        ASSERT_TRUE(pack.addEntry("a.txt", bytesOf("first"), inDirectory));
        ASSERT_TRUE(pack.bake());
        ASSERT_TRUE(pack.addEntry("b.txt", bytesOf("second, in an archive")));
    };
    const auto anything = [](PackFile& pack) { ASSERT_TRUE(pack.addEntry("b.txt", bytesOf("second"))); };
    const Case cases[] = {
        {"VPK: a link at a copied archive's staging name", vpk, inArchive, "pack_000.vpk", Plant::link},
        {"VPK: another name of a file at a copied archive's staging name", vpk, inArchive, "pack_000.vpk",
         Plant::secondName},
        {"VPK: a link at a new archive's staging name", vpk, intoNewArchive, "pack_000.vpk", Plant::link},
        {"VPK: another name of a file at the directory file's staging name", vpk, inArchive, "pack_dir.vpk",
         Plant::secondName},
        {"ZIP: another name of a file at the new archive's staging name", zip, anything, "pack.zip",
         Plant::secondName},
    };
    const Bytes precious = bytesOf("someone else's file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pack = bakedWithOneEntry(c.format, pathIn("src/" + std::string(c.format.fileName)));
        ASSERT_NE(pack, nullptr);
        c.addEntries(*pack);
        const Contents expected = contentsOf(*pack);
        fs::remove_all(root / "out");
        fs::create_directories(root / "out");
        writeFile(root / "victim", precious);

        bool planted = false;
        packfile::StagedFile::afterStagingFileMade = [&](const std::string& staging) {
            const std::string name = fs::path(staging).filename().string();
            const auto target = packfile::targetOfStagingName(name);
            if (planted || fs::path(staging).parent_path() != root / "out" || target != c.stagedName) {
                return;
            }
            planted = true;
            fs::remove(staging);
            if (c.plant == Plant::link) {
                fs::create_symlink(root / "victim", staging);
            } else {
                fs::create_hard_link(root / "victim", staging);
            }
        };
        const bool baked = pack->bake(pathIn("out"));
        packfile::StagedFile::afterStagingFileMade = nullptr;

        EXPECT_TRUE(planted);
        EXPECT_EQ(readFile(root / "victim"), precious);
        if (baked) {
            auto reopened = c.format.open(pathIn("out/" + std::string(c.format.fileName)));
            ASSERT_NE(reopened, nullptr);
            EXPECT_EQ(contentsOf(*reopened), expected);
        } else {
            EXPECT_TRUE(fs::is_empty(root / "out"));
        }
    }
}

// A bake killed at any moment, or whose writes start failing there (a full disk), leaves a pack
// that reads every entry exactly as before the bake or exactly as after it. The kills fall on
// many moments of the writing (at growing file sizes) and of the whole run (after growing
// delays). The formats of the VPK family (VPK, FPX, VPK_VTMB) have tests of their own.
TEST_F(BakeRoundTripTest, InterruptedBakeLeavesTheOldOrTheNewPack) {
    using test_support::Interruption;
    using test_support::JobEnd;
    const Contents oldSample = {
        {"keep/a.txt", bytesOf("kept as it was")},
        {"keep/big.bin", patternBytes(24 * 1024, 3)},
        {"gone.txt", bytesOf("removed by the bake")},
    };
    const Contents addedSample = {
        {"new/c.bin", patternBytes(16 * 1024, 4)},
        {"new/d.txt", bytesOf("added by the bake")},
    };
    for (const WritableFormat& format : writableFormats()) {
        if (std::string_view(format.name).starts_with("VPK")) {
            continue;
        }
        SCOPED_TRACE(format.name);
        const Contents old = storableBy(format, oldSample);
        const Contents added = storableBy(format, addedSample);
        const std::string removed = format.storablePath ? format.storablePath("gone.txt") : "gone.txt";
        const fs::path dir = root / "interrupted";
        const std::string path = (dir / format.fileName).string();
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            auto pack = format.create(path);
            ASSERT_NE(pack, nullptr);
            for (const auto& [entryPath, data] : old) {
                ASSERT_TRUE(pack->addEntry(entryPath, data));
            }
            ASSERT_TRUE(pack->bake());
        }
        const auto oldFiles = filesBelow(dir);
        const auto restoreOldFiles = [&] {
            fs::remove_all(dir);
            for (const auto& [name, bytes] : oldFiles) {
                writeFile(dir / name, bytes);
            }
        };
        const auto bakeChanges = [&] {
            auto pack = format.open(path);
            if (!pack || !pack->removeEntry(removed)) {
                return false;
            }
            for (const auto& [entryPath, data] : added) {
                if (!pack->addEntry(entryPath, data)) {
                    return false;
                }
            }
            return pack->bake();
        };
        Contents after = old;
        after.erase(removed);
        after.insert(added.begin(), added.end());

        // One run uninterrupted: it must give the new pack, and it tells how large the files it
        // writes grow and how long it takes.
        const auto duration = test_support::durationOf(bakeChanges);
        {
            auto baked = format.open(path);
            ASSERT_NE(baked, nullptr);
            ASSERT_EQ(contentsOf(*baked), after);
        }
        std::uint64_t largestFile = 0;
        for (const auto& [name, bytes] : filesBelow(dir)) {
            largestFile = std::max<std::uint64_t>(largestFile, bytes.size());
        }

        const auto expectOldOrNew = [&](JobEnd end, const std::string& moment) {
            SCOPED_TRACE(moment + ", " + test_support::describe(end));
            ASSERT_NE(end, JobEnd::crashed);
            auto pack = format.open(path);
            ASSERT_NE(pack, nullptr);
            const Contents now = contentsOf(*pack);
            if (end == JobEnd::answeredTrue) {
                EXPECT_EQ(now, after);
            } else if (end == JobEnd::answeredFalse) {
                EXPECT_EQ(now, old);
            } else {
                EXPECT_TRUE(now == old || now == after);
            }
        };
        for (const std::uint64_t limit : test_support::spreadOver(largestFile, 16)) {
            restoreOldFiles();
            expectOldOrNew(test_support::runJobInChild(bakeChanges, Interruption::killAtFileSize(limit)),
                           "killed at " + std::to_string(limit) + " bytes");
            restoreOldFiles();
            expectOldOrNew(test_support::runJobInChild(bakeChanges, Interruption::failAtFileSize(limit)),
                           "writes failing from " + std::to_string(limit) + " bytes");
        }
        for (const std::uint64_t delay : test_support::spreadOver(static_cast<std::uint64_t>(duration.count()), 10)) {
            restoreOldFiles();
            expectOldOrNew(
                test_support::runJobInChild(bakeChanges, Interruption::killAfter(std::chrono::microseconds(delay))),
                "killed after " + std::to_string(delay) + " us");
        }
    }
}

} // namespace

// VPK bakes stopped part-way, as on a user's machine: the process killed at moments spread over
// the bake and before each rename that puts its files in place, or its writes failing as on a
// full disk. Afterwards the pack, opened through each of its files, reads every entry exactly as
// before the bake or exactly as after it, and a bake that answered false has left nothing of its
// own behind. A bake into another directory that already holds an older pack of the same name
// replaces that pack as a whole or not at all.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"
#include "tests/support/bake_interruption.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::BakeOptions;
using packfile::EntryOptions;
using packfile::PackFile;
using packfile::VPK;
using test_support::Interruption;
using test_support::JobEnd;

namespace {

using Contents = std::map<std::string, Bytes>;
using Files = std::map<std::string, Bytes>;

// Every entry of the pack opened through path, read whole; nothing when it does not open or
// an entry does not read.
std::optional<Contents> contentsThrough(const fs::path& path) {
    const auto pack = VPK::open(path.string());
    if (!pack) {
        return std::nullopt;
    }
    Contents seen;
    bool whole = true;
    pack->forEachEntry([&](const std::string& entryPath, const packfile::Entry&) {
        auto data = pack->readEntry(entryPath);
        whole = whole && data.has_value();
        seen[entryPath] = data.value_or(Bytes{});
    });
    if (!whole) {
        return std::nullopt;
    }
    return seen;
}

// Every regular file directly in dir, by name.
Files filesIn(const fs::path& dir) {
    Files files;
    std::error_code error;
    for (const auto& file : fs::directory_iterator(dir, error)) {
        if (file.is_regular_file()) {
            files[file.path().filename().string()] = readFile(file.path());
        }
    }
    return files;
}

std::map<std::string, std::uintmax_t> sizesOf(const Files& files) {
    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& [name, bytes] : files) {
        sizes[name] = bytes.size();
    }
    return sizes;
}

std::uint64_t largestFileIn(const fs::path& dir) {
    std::uint64_t largest = 0;
    for (const auto& [name, bytes] : filesIn(dir)) {
        largest = std::max<std::uint64_t>(largest, bytes.size());
    }
    return largest;
}

// "<name>_dir.vpk" and its numbered archives: the files a pack of that name opens through.
bool isFileOfThePack(const std::string& fileName) {
    return fileName == "pak_dir.vpk" ||
           (fileName.size() == 11 && fileName.starts_with("pak_") && fileName.ends_with(".vpk"));
}

struct Scenario {
    const char* name;
    std::uint32_t version;
    bool numberedArchives;
    bool intoAnotherDirectory;
    bool overAnOlderPack = false;  // the other directory holds a pack of the same name
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

std::string entryName(const char* group, int i) {
    std::string name = group;
    name += "/";
    name += std::to_string(i);
    name += ".bin";
    return name;
}

// Sizes that differ from entry to entry, so that each freed space fits one new entry best.
std::size_t oldEntrySize(int i) {
    return 600 + 173 * static_cast<std::size_t>(i);
}

class VpkBakeInterruptionTest : public ScratchDirTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        packDir = root / "pack";
        targetDir = root / "elsewhere";
        fs::create_directories(packDir);
    }

    // The pack as the interrupted bake finds it: baked twice (the second bake gave back the space
    // of four removed entries), then changed in memory: six more entries removed, whose bytes the
    // directory on disk still names, and new ones added in their sizes and in the sizes of the
    // space given back, in the directory file, and from disk files that grow and shrink before
    // the bake.
    void preparePack() {
        const Scenario& s = GetParam();
        pack = VPK::create((packDir / "pak_dir.vpk").string(), s.version);
        ASSERT_TRUE(pack);
        dynamic_cast<VPK&>(*pack).setArchiveSizeLimit(16 * 1024);
        for (int i = 0; i < 24; ++i) {
            ASSERT_TRUE(pack->addEntry(entryName("old", i), patternBytes(oldEntrySize(i), i), placement(i, 0)));
        }
        ASSERT_TRUE(pack->bake());
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(pack->removeEntry(entryName("old", i)));
        }
        ASSERT_TRUE(pack->bake());
        snapshot = filesIn(packDir);
        const auto baked = contentsThrough(packDir / "pak_dir.vpk");
        ASSERT_TRUE(baked);
        before = *baked;
        if (s.overAnOlderPack) {
            prepareOlderPackInTarget();
        }

        after = before;
        for (int i = 4; i < 10; ++i) {
            ASSERT_TRUE(pack->removeEntry(entryName("old", i)));
            after.erase(entryName("old", i));
        }
        for (int i : {1, 3, 4, 5, 7, 9}) {
            const Bytes data = patternBytes(oldEntrySize(i), 100 + i);
            ASSERT_TRUE(pack->addEntry(entryName("new", i), data, placement(i, 1)));
            after[entryName("new", i)] = data;
        }
        if (s.numberedArchives) {
            // The fixture does what it says: new/1 has space given back by the second bake, new/4
            // space the directory on disk still names.
            for (const char* given : {"new/1.bin", "new/4.bin"}) {
                ASSERT_EQ(pack->lookupEntry(given)->flags, packfile::VPK_FLAG_REUSING_FREED_RANGE) << given;
            }
        }
        addDiskFile("disk/grows.bin", 2000, 7000, 0);
        addDiskFile("disk/shrinks.bin", 5000, 1200, 1);
        const Bytes inDirectory = patternBytes(3000, 200);
        ASSERT_TRUE(pack->addEntry("new/in_directory.bin", inDirectory, placement(0, 2)));
        after["new/in_directory.bin"] = inDirectory;
    }

    // A pack of the same name with other entries, in fewer archives than the new one: each of its
    // archives is replaced by one its directory file does not describe.
    void prepareOlderPackInTarget() {
        auto older = VPK::create((targetDir / "pak_dir.vpk").string(), GetParam().version);
        ASSERT_TRUE(older);
        dynamic_cast<VPK&>(*older).setArchiveSizeLimit(16 * 1024);
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(older->addEntry(entryName("older", i), patternBytes(900 + 61 * i, 500 + i), placement(i, 2)));
        }
        ASSERT_TRUE(older->bake());
        targetSnapshot = filesIn(targetDir);
        targetBefore = contentsThrough(targetDir / "pak_dir.vpk");
        ASSERT_TRUE(targetBefore);
    }

    // Every third entry of the archive scenarios lies in the directory file; the rest, and all
    // of them without numbered archives, as the scenario says.
    EntryOptions placement(int i, int salt) const {
        EntryOptions options;
        options.saveToDirectory = !GetParam().numberedArchives || (i + salt) % 3 == 0;
        options.preloadBytes = static_cast<std::uint16_t>((i % 2) * 16);
        return options;
    }

    void addDiskFile(const std::string& entry, std::size_t sizeAtAdd, std::size_t sizeAtBake, int salt) {
        const fs::path file = root / "src" / fs::path(entry).filename();
        writeFile(file, patternBytes(sizeAtAdd, 300 + salt));
        ASSERT_TRUE(pack->addEntry(entry, file.string(), placement(salt, 1)));
        writeFile(file, patternBytes(sizeAtBake, 400 + salt));
        after[entry] = patternBytes(sizeAtBake, 400 + salt);
    }

    // The bake under test, run in a child process: the pack object here stays as it was. With
    // swapStop the child is killed before that step of putting the files in place.
    JobEnd bakeInChild(Interruption interruption, std::optional<std::size_t> swapStop = std::nullopt) {
        return test_support::runJobInChild(
            [this, swapStop] {
                if (swapStop) {
                    VPK::beforeSwapStep = [stop = *swapStop](std::size_t step) {
                        if (step == stop) {
                            ::raise(SIGKILL);
                        }
                    };
                }
                return bake();
            },
            interruption);
    }

    bool bake() {
        BakeOptions options;
        options.generateArchiveMd5s = GetParam().version == 2;
        return pack->bake(GetParam().intoAnotherDirectory ? targetDir.string() : std::string(), options, nullptr);
    }

    void restoreThePackAsBefore() {
        fs::remove_all(packDir);
        fs::remove_all(targetDir);
        for (const auto& [name, bytes] : snapshot) {
            writeFile(packDir / name, bytes);
        }
        for (const auto& [name, bytes] : targetSnapshot) {
            writeFile(targetDir / name, bytes);
        }
    }

    // What one bake left: see the header of this file.
    void expectBeforeOrAfter(JobEnd end) {
        EXPECT_NE(end, JobEnd::crashed);
        if (!GetParam().intoAnotherDirectory) {
            expectPackReadsBeforeOrAfter(packDir, end, before);
            if (end == JobEnd::answeredFalse) {
                // Nothing added: no staging file, no new archive, no archive grown.
                EXPECT_EQ(sizesOf(filesIn(packDir)), sizesOf(snapshot));
                EXPECT_EQ(readFile(packDir / "pak_dir.vpk"), snapshot["pak_dir.vpk"]);
            }
            return;
        }
        // Baking elsewhere never touches the pack's own files. It holds their lock while it reads
        // them: a killed bake leaves that lock's file, which the next bake of the pack removes.
        Files packFiles = filesIn(packDir);
        if (end == JobEnd::killed) {
            packFiles.erase("pak.vpk.lock");
        }
        EXPECT_EQ(packFiles, snapshot);
        expectPackReadsBeforeOrAfter(targetDir, end, targetBefore);
        if (end == JobEnd::answeredFalse) {
            EXPECT_EQ(sizesOf(filesIn(targetDir)), sizesOf(targetSnapshot));
            EXPECT_EQ(filesIn(targetDir), targetSnapshot);
        }
    }

    // Opened through each of its files (named before the first open, which finishes what a
    // stopped bake left) and through its directory file whether there or not, the pack in dir
    // reads as the pack there before the bake (none when asBefore is empty) or as the baked one.
    void expectPackReadsBeforeOrAfter(const fs::path& dir, JobEnd end, const std::optional<Contents>& asBefore) {
        std::set<std::string> names = {"pak_dir.vpk"};
        for (const auto& [name, bytes] : filesIn(dir)) {
            if (isFileOfThePack(name)) {
                names.insert(name);
            }
        }
        for (const std::string& name : names) {
            SCOPED_TRACE("opened through " + name);
            const auto contents = contentsThrough(dir / name);
            if (!contents && names.size() == 1 && !fs::exists(dir / name)) {
                EXPECT_FALSE(asBefore) << "the pack there has gone";
                EXPECT_NE(end, JobEnd::answeredTrue);
                return;
            }
            ASSERT_TRUE(contents) << "does not open or read whole";
            const bool readsAsBefore = asBefore && *contents == *asBefore;
            const bool readsAsAfter = *contents == after;
            EXPECT_TRUE(readsAsBefore || readsAsAfter) << "reads neither as before nor as after the bake";
            if (end == JobEnd::answeredTrue) {
                EXPECT_TRUE(readsAsAfter);
            }
            if (end == JobEnd::answeredFalse) {
                EXPECT_TRUE(readsAsBefore);
            }
        }
    }

    fs::path packDir;
    fs::path targetDir;
    std::unique_ptr<PackFile> pack;
    Files snapshot;
    Contents before;
    Contents after;
    Files targetSnapshot;                 // the other directory's files before the bake
    std::optional<Contents> targetBefore;  // the older pack there, when there is one
};

TEST_P(VpkBakeInterruptionTest, EveryMomentLeavesThePackAsBeforeOrAsAfter) {
    preparePack();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path outputDir = GetParam().intoAnotherDirectory ? targetDir : packDir;

    {
        SCOPED_TRACE("not interrupted");
        restoreThePackAsBefore();
        const JobEnd end = bakeInChild(Interruption::none());
        ASSERT_EQ(end, JobEnd::answeredTrue);
        ASSERT_EQ(contentsThrough(outputDir / "pak_dir.vpk"), after);
        expectBeforeOrAfter(end);
    }
    const std::uint64_t largestFile = largestFileIn(outputDir);
    std::size_t filesOfThePack = 0;
    for (const auto& [name, bytes] : filesIn(outputDir)) {
        filesOfThePack += isFileOfThePack(name) ? 1 : 0;
    }
    restoreThePackAsBefore();
    const auto duration = test_support::durationOf([this] { return bake(); });

    struct Moment {
        std::string name;
        Interruption interruption;
        std::optional<std::size_t> swapStop;
    };
    std::vector<Moment> moments;
    for (std::uint64_t limit : test_support::spreadOver(largestFile, 16)) {
        moments.push_back(
            {"killed at file size " + std::to_string(limit), Interruption::killAtFileSize(limit), std::nullopt});
        moments.push_back(
            {"writes fail at file size " + std::to_string(limit), Interruption::failAtFileSize(limit), std::nullopt});
    }
    for (std::uint64_t delay : test_support::spreadOver(static_cast<std::uint64_t>(duration.count()), 6)) {
        moments.push_back({"killed after " + std::to_string(delay) + " us",
                           Interruption::killAfter(std::chrono::microseconds(delay)), std::nullopt});
    }
    if (GetParam().intoAnotherDirectory && GetParam().numberedArchives) {
        // Each file of the pack takes its name in a rename of its own; a stop between two leaves
        // new and old files side by side. The last stop lies past the end of the swap.
        for (std::size_t stop = 0; stop <= filesOfThePack + 2; ++stop) {
            moments.push_back({"killed before swap step " + std::to_string(stop), Interruption::none(), stop});
        }
    }
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        restoreThePackAsBefore();
        const JobEnd end = bakeInChild(moment.interruption, moment.swapStop);
        SCOPED_TRACE(test_support::describe(end));
        expectBeforeOrAfter(end);
    }
}

// Something outside the bake removes a staging file just before the swap moves it into place:
// the bake answers false and the other directory holds what it held before, the files that had
// already moved put back. Only bakes of archives into another directory move several files.
using VpkSwapFailureTest = VpkBakeInterruptionTest;

TEST_P(VpkSwapFailureTest, StagingFileGoneDuringTheSwapFailsTheBakeAndKeepsTheFilesThere) {
    preparePack();
    ASSERT_FALSE(HasFatalFailure());
    restoreThePackAsBefore();
    ASSERT_EQ(bakeInChild(Interruption::none()), JobEnd::answeredTrue);
    std::size_t filesOfThePack = 0;
    for (const auto& [name, bytes] : filesIn(targetDir)) {
        filesOfThePack += isFileOfThePack(name) ? 1 : 0;
    }
    for (std::size_t step = 1; step <= filesOfThePack; ++step) {
        SCOPED_TRACE("staging file gone before swap step " + std::to_string(step));
        restoreThePackAsBefore();
        const JobEnd end = test_support::runJobInChild([this, step] {
            VPK::beforeSwapStep = [this, step](std::size_t reached) {
                if (reached == step) {
                    test_support::removeStagingFileOfStep(targetDir / "pak_dir.vpk.swap", step);
                }
            };
            return bake();
        });
        EXPECT_EQ(end, JobEnd::answeredFalse);
        expectBeforeOrAfter(end);
    }
}

const Scenario elsewhereWithArchives{"elsewhere_with_archives", 1, true, true};
const Scenario elsewhereOverAnOlderPack{"elsewhere_over_an_older_pack", 2, true, true, true};

INSTANTIATE_TEST_SUITE_P(Bakes, VpkBakeInterruptionTest,
                         ::testing::Values(Scenario{"in_place_with_archives", 1, true, false},
                                           Scenario{"in_place_with_archives_and_checksums", 2, true, false},
                                           Scenario{"in_place_directory_only", 1, false, false},
                                           elsewhereWithArchives,
                                           Scenario{"elsewhere_directory_only", 2, false, true},
                                           elsewhereOverAnOlderPack),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(SwapsElsewhere, VpkSwapFailureTest,
                         ::testing::Values(elsewhereWithArchives, elsewhereOverAnOlderPack),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The journal under which a bake moves several files of a pack into place together, met in a
// hostile or read-only folder. Something planted under the journal's name (a FIFO, a link, lines
// naming files up to a NUL byte) is not a journal: the open reads the pack as it is, within a
// time and memory limit, and neither the open nor the bake renames anything for it. A swap that a
// stop left with nothing more to move reads from a folder no one may write; one with moves left
// is refused there and finished once the folder is writable again. A second bake of the same pack
// meanwhile answers false and touches nothing; a bake into another folder while another run bakes
// over the pack's own folder makes a pack of one whole version or answers false; a swap whose
// staging files a user removed after a crash never opens as a mix of old and new files; and a
// killed swap's staging files and second names are gone after the next bake.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packfile/bake_lock.h"
#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_vtmb.h"
#include "packfile/pack_file.h"
#include "tests/packfile/vpk_vtmb_fixture.h"
#include "tests/support/bake_interruption.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::EntryOptions;
using packfile::PackFile;
using packfile::VPK;
using packfile::VPK_VTMB;
using test_support::JobEnd;

namespace {

using Contents = std::map<std::string, Bytes>;

constexpr std::string_view journalHeading = "numbered set swap";
// An open or a bake of these small packs takes milliseconds; a hang or a runaway read of a
// planted journal runs into these.
constexpr unsigned secondsAllowed = 20;
constexpr std::uint64_t memoryAllowed = 256ull << 20;

// Every entry of a pack, read whole.
Contents contentsOf(const PackFile& pack) {
    Contents out;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry&) {
        out[path] = pack.readEntry(path).value_or(bytesOf("<unreadable>"));
    });
    return out;
}

// A name of the form a bake gives the staging file of target.
std::string stagingNameOf(const std::string& target) {
    return target + ".4242-123456-0123abcd-0.0f8e2c1a-4b5d-4e6f-8a9b-0c1d2e3f4a5b.tmp";
}

// The two packs whose bakes move several files together. Each lays itself out in a directory,
// opens from there, and bakes with one entry more from one directory into another (which takes
// a swap of all its files).
struct PackKind {
    const char* name;
    const char* journalName;
    const char* archiveName;  // one of its numbered files
    const char* lockName;     // the lock a bake of it holds
    // Two of its entries, in different files of the pack: bakes that differ in which one they
    // remove differ in more than one file.
    std::array<const char*, 2> removable;
    std::function<void(const fs::path& dir)> write;
    std::function<std::unique_ptr<PackFile>(const fs::path& dir)> open;
    std::function<void(std::function<void(std::size_t step)> seam)> setSwapSeam;

    bool bakeAddingInto(const fs::path& from, const fs::path& into) const {
        auto pack = open(from);
        return pack && pack->addEntry("added.txt", bytesOf("added")) && pack->bake(into.string());
    }
    // Bakes the pack in from into another directory without one entry and with "added.txt"; the
    // two variants differ in both, so that files of the one and of the other read as neither.
    bool bakeVariantInto(const fs::path& from, const fs::path& into, std::size_t variant) const {
        auto pack = open(from);
        return pack && pack->removeEntry(removable[variant]) &&
               pack->addEntry("added.txt", addedBytes(variant)) && pack->bake(into.string());
    }
    // What bakeVariantInto bakes.
    std::optional<Contents> contentsOfVariant(const fs::path& from, std::size_t variant) const {
        auto contents = contentsIn(from);
        if (contents) {
            contents->erase(removable[variant]);
            (*contents)["added.txt"] = addedBytes(variant);
        }
        return contents;
    }
    static Bytes addedBytes(std::size_t variant) { return patternBytes(500 + 300 * variant, 40 + variant); }

    std::optional<Contents> contentsIn(const fs::path& dir) const {
        const auto pack = open(dir);
        return pack ? std::optional(contentsOf(*pack)) : std::nullopt;
    }
};

void writeNumberedSet(const fs::path& dir) {
    writeFile(dir / vtmbArchiveName(0), vtmbArchiveBytes({{"a.txt", patternBytes(300, 1)}, {"b.txt", bytesOf("b")}}));
    writeFile(dir / vtmbArchiveName(1), vtmbArchiveBytes({{"c.bin", patternBytes(900, 2)}}));
    writeFile(dir / vtmbArchiveName(2), vtmbArchiveBytes({{"d.bin", patternBytes(500, 3)}}));
}

void writeVpkNamed(const fs::path& dir, const std::string& directoryFileName) {
    fs::create_directories(dir);
    auto pack = VPK::create((dir / directoryFileName).string(), 1);
    ASSERT_TRUE(pack);
    dynamic_cast<VPK&>(*pack).setArchiveSizeLimit(1000);
    EntryOptions inArchive;
    inArchive.saveToDirectory = false;
    ASSERT_TRUE(pack->addEntry("a.bin", patternBytes(800, 1), inArchive));
    ASSERT_TRUE(pack->addEntry("b.bin", patternBytes(700, 2), inArchive));
    EntryOptions inDirectory;
    inDirectory.saveToDirectory = true;
    ASSERT_TRUE(pack->addEntry("c.txt", bytesOf("in the directory file"), inDirectory));
    ASSERT_TRUE(pack->bake());
}

void writeVpkWithArchives(const fs::path& dir) { writeVpkNamed(dir, "pak_dir.vpk"); }

const PackKind packKinds[] = {
    {"numbered set", "pack.swap", "pack000.vpk", "pack.lock", {"d.bin", "a.txt"}, writeNumberedSet,
     [](const fs::path& dir) { return VPK_VTMB::open((dir / "pack000.vpk").string()); },
     [](std::function<void(std::size_t)> seam) { VPK_VTMB::beforeSwapStep = std::move(seam); }},
    {"VPK with archives", "pak_dir.vpk.swap", "pak_000.vpk", "pak.vpk.lock", {"b.bin", "a.bin"},
     writeVpkWithArchives,
     [](const fs::path& dir) { return VPK::open((dir / "pak_dir.vpk").string()); },
     [](std::function<void(std::size_t)> seam) { VPK::beforeSwapStep = std::move(seam); }},
};

// What a directory holds: each entry's name with its type, and a regular file's bytes (a FIFO is
// never opened, a link never followed). Staging files are left out unless asked for: an open may
// tidy away those of runs that have ended.
enum class StagingFiles { leftOut, listed };
std::map<std::string, std::pair<fs::file_type, Bytes>> listingOf(const fs::path& dir,
                                                                 StagingFiles staging = StagingFiles::leftOut) {
    std::map<std::string, std::pair<fs::file_type, Bytes>> listing;
    for (const auto& item : fs::directory_iterator(dir)) {
        if (staging == StagingFiles::leftOut && item.path().extension() == ".tmp") {
            continue;
        }
        const fs::file_type type = item.symlink_status().type();
        listing[item.path().filename().string()] = {type, type == fs::file_type::regular ? readFile(item.path())
                                                                                         : Bytes{}};
    }
    return listing;
}

Bytes journalOf(const std::vector<std::string>& lines) {
    std::string text = std::string(journalHeading) + "\n";
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return bytesOf(text);
}

class SwapJournalTest : public ScratchDirTest {
protected:
    void TearDown() override {
        for (const fs::path& dir : frozen) {
            setImmutable(dir, false);
        }
        ScratchDirTest::TearDown();
    }

    // Makes dir immutable: nothing in it can be created, renamed or removed, not even by root,
    // as on a read-only disk. False where the file system or the user cannot set that.
    bool freeze(const fs::path& dir) {
        if (!setImmutable(dir, true)) {
            return false;
        }
        frozen.push_back(dir);
        return true;
    }

    static bool setImmutable(const fs::path& dir, bool immutable) {
        const int descriptor = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) {
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(descriptor);
        return done;
    }

    std::vector<fs::path> frozen;
};

// A pack of kind baked into a directory from variant 0 of a source, over which a bake of variant 1
// is then stopped: what the two read as, and the older pack's files to put back before each bake.
struct OlderAndNewer {
    Contents older;
    Contents newer;
    std::map<std::string, std::pair<fs::file_type, Bytes>> olderFiles;
};

void bakeOlderPack(const PackKind& kind, const fs::path& source, const fs::path& dir, OlderAndNewer& packs) {
    fs::remove_all(source);
    fs::remove_all(dir);
    kind.write(source);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(kind.bakeVariantInto(source, dir, 0));
    const std::optional<Contents> older = kind.contentsIn(dir);
    const std::optional<Contents> newer = kind.contentsOfVariant(source, 1);
    ASSERT_TRUE(older && newer);
    ASSERT_NE(older, newer);
    packs = {*older, *newer, listingOf(dir, StagingFiles::listed)};
}

// Runs job in a child process within the time and memory limit.
JobEnd runBounded(const std::function<bool()>& job) {
    return test_support::runJobInChild([&] {
        test_support::boundTimeAndMemory(secondsAllowed, memoryAllowed);
        return job();
    });
}

// Puts dir back to the older files listed, then runs bake (into dir) in a child that is killed
// right before swap step stop (or answers, when the swap has fewer steps).
JobEnd bakeOverOlderFilesKilledAt(const PackKind& kind, const fs::path& dir,
                                  const std::map<std::string, std::pair<fs::file_type, Bytes>>& olderFiles,
                                  std::size_t stop, const std::function<bool()>& bake) {
    fs::remove_all(dir);
    for (const auto& [name, file] : olderFiles) {
        writeFile(dir / name, file.second);
    }
    return test_support::runJobInChild([&] {
        kind.setSwapSeam([stop](std::size_t step) {
            if (step == stop) {
                ::raise(SIGKILL);
            }
        });
        return bake();
    });
}

// The same for a bake of variant 1 of source.
JobEnd bakeOverOlderFilesKilledAt(const PackKind& kind, const fs::path& source, const fs::path& dir,
                                  const std::map<std::string, std::pair<fs::file_type, Bytes>>& olderFiles,
                                  std::size_t stop) {
    return bakeOverOlderFilesKilledAt(kind, dir, olderFiles, stop, [&] { return kind.bakeVariantInto(source, dir, 1); });
}

struct Plant {
    const char* name;
    // Puts the thing under the journal's name in dir (and whatever it names).
    std::function<void(const PackKind& kind, const fs::path& dir, const fs::path& scratch)> plant;
};

const Plant plants[] = {
    {"a FIFO",
     [](const PackKind& kind, const fs::path& dir, const fs::path&) {
         ASSERT_EQ(::mkfifo((dir / kind.journalName).c_str(), 0600), 0);
     }},
    {"a link to /dev/zero",
     [](const PackKind& kind, const fs::path& dir, const fs::path&) {
         fs::create_symlink("/dev/zero", dir / kind.journalName);
     }},
    {"a link to a journal elsewhere naming a staging file here",
     [](const PackKind& kind, const fs::path& dir, const fs::path& scratch) {
         writeFile(scratch / "elsewhere.swap", journalOf({stagingNameOf(kind.archiveName)}));
         writeFile(dir / stagingNameOf(kind.archiveName), patternBytes(64, 9));
         fs::create_symlink(scratch / "elsewhere.swap", dir / kind.journalName);
     }},
    {"a line naming another file up to a NUL byte",
     [](const PackKind& kind, const fs::path& dir, const fs::path&) {
         writeFile(dir / kind.journalName, journalOf({kind.archiveName + std::string(".bak\0x-0.a.tmp", 14)}));
         writeFile(dir / (kind.archiveName + std::string(".bak")), patternBytes(64, 10));
     }},
    // A file's identity that cannot be told exactly makes the whole file no journal: read
    // loosely (a number wrapped past 64 bits, the line tied to no name) it could pass a removed
    // staging file for a moved one.
    {"a staging file's identity past 64 bits",
     [](const PackKind& kind, const fs::path& dir, const fs::path&) {
         writeFile(dir / kind.journalName,
                   journalOf({stagingNameOf(kind.archiveName), "staged 1 2 18446744073709551616"}));
         writeFile(dir / stagingNameOf(kind.archiveName), patternBytes(64, 11));
     }},
    {"an identity before any name",
     [](const PackKind& kind, const fs::path& dir, const fs::path&) {
         writeFile(dir / kind.journalName, journalOf({"staged 1 2 3", stagingNameOf(kind.archiveName)}));
         writeFile(dir / stagingNameOf(kind.archiveName), patternBytes(64, 12));
     }},
    {"a replaced file's identity tied to no staged line",
     [](const PackKind& kind, const fs::path& dir, const fs::path&) {
         writeFile(dir / kind.journalName, journalOf({stagingNameOf(kind.archiveName), "replaces 1 2 3"}));
         writeFile(dir / stagingNameOf(kind.archiveName), patternBytes(64, 13));
     }},
    {"a line naming the journal itself up to a NUL byte",
     [](const PackKind& kind, const fs::path& dir, const fs::path&) {
         writeFile(dir / kind.journalName, journalOf({kind.journalName + std::string("\0x-0.a.tmp", 10)}));
     }},
};

// What is planted is not a journal: an open reads the pack as it is and changes nothing in the
// folder; a bake works and the pack then reads with the entry it added.
TEST_F(SwapJournalTest, PlantedJournalNeitherHangsNorRenamesAnything) {
    for (const PackKind& kind : packKinds) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(kind.name) + ", " + plant.name);
            const fs::path dir = root / "pack";
            fs::remove_all(root);
            kind.write(dir);
            ASSERT_FALSE(HasFatalFailure());
            const std::optional<Contents> before = kind.contentsIn(dir);
            ASSERT_TRUE(before);
            plant.plant(kind, dir, root);
            ASSERT_FALSE(HasFatalFailure());
            const auto listing = listingOf(dir);

            EXPECT_EQ(runBounded([&] { return kind.contentsIn(dir) == before; }), JobEnd::answeredTrue);
            EXPECT_EQ(listingOf(dir), listing);

            Contents after = *before;
            after["added.txt"] = bytesOf("added");
            EXPECT_EQ(runBounded([&] { return kind.bakeAddingInto(dir, dir) && kind.contentsIn(dir) == after; }),
                      JobEnd::answeredTrue);
        }
    }
}

// A bake into another directory stopped before its journal's removal (every file moved) or
// before its first move, in a folder that then cannot be written.
TEST_F(SwapJournalTest, StoppedSwapInAFolderThatCannotBeWritten) {
    struct Stop {
        const char* name;
        bool everyFileMoved;  // else: none moved
    };
    const Stop stops[] = {{"before the journal's removal", true}, {"before the first move", false}};
    for (const PackKind& kind : packKinds) {
        for (const Stop& stop : stops) {
            SCOPED_TRACE(std::string(kind.name) + ", stopped " + stop.name);
            const fs::path source = root / "source";
            const fs::path dir = root / "pack";
            const fs::path journal = dir / kind.journalName;
            for (const fs::path& thawed : frozen) {
                setImmutable(thawed, false);
            }
            frozen.clear();
            fs::remove_all(root);
            kind.write(source);
            ASSERT_FALSE(HasFatalFailure());
            fs::create_directories(dir);
            const std::optional<Contents> baked = kind.contentsIn(source);
            ASSERT_TRUE(baked);
            Contents after = *baked;
            after["added.txt"] = bytesOf("added");

            const JobEnd end = test_support::runJobInChild([&] {
                kind.setSwapSeam([&](std::size_t step) {
                    const std::size_t last = test_support::namesInSwapJournal(journal).size() + 1;
                    if (step == (stop.everyFileMoved ? last : 1)) {
                        ::raise(SIGKILL);
                    }
                });
                return kind.bakeAddingInto(source, dir);
            });
            ASSERT_EQ(end, JobEnd::killed);
            ASSERT_TRUE(fs::exists(journal));
            if (!freeze(dir)) {
                GTEST_SKIP() << "cannot make a directory immutable here (needs root on a file system with "
                                "the immutable attribute): a folder that cannot be written is not tried";
            }
            const auto listing = listingOf(dir);
            if (stop.everyFileMoved) {
                // Nothing is left to move: the pack reads although the journal cannot go.
                EXPECT_EQ(runBounded([&] { return kind.contentsIn(dir) == after; }), JobEnd::answeredTrue);
            } else {
                // Moves are left and cannot be made: a pack of old and new files is not read.
                EXPECT_EQ(runBounded([&] { return kind.open(dir) == nullptr; }), JobEnd::answeredTrue);
            }
            EXPECT_EQ(listingOf(dir), listing);

            ASSERT_TRUE(setImmutable(dir, false));
            EXPECT_EQ(kind.contentsIn(dir), after);
            EXPECT_FALSE(fs::exists(journal));
        }
    }
}

// The names in dir that a finished bake and what tidies after it must not leave: staging files,
// second names, the journal and the bake's lock.
std::vector<std::string> bakeLeftoversIn(const fs::path& dir, const PackKind& kind) {
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(dir)) {
        const std::string name = item.path().filename().string();
        if (name.ends_with(".tmp") || name == kind.journalName || name == kind.lockName) {
            left.push_back(name);
        }
    }
    return left;
}

// Waits (a bounded time) until path exists; false when it did not come.
bool waitForFile(const fs::path& path) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(secondsAllowed);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Two processes bake the pack into one directory at once, each pausing at every step of its swap
// as on a slow disk. The first is held at one step of its swap (from before the journal goes in
// place to before its removal) while the second runs whole: the second answers false and leaves
// the directory as it found it, and once the first goes on the directory reads as its pack.
TEST_F(SwapJournalTest, SecondBakeOfOnePackMeanwhileAnswersFalseAndTouchesNothing) {
    constexpr auto pausePerStep = std::chrono::milliseconds(3);
    for (const PackKind& kind : packKinds) {
        for (std::size_t heldAt = 0;; ++heldAt) {
            SCOPED_TRACE(std::string(kind.name) + ", first bake held before swap step " + std::to_string(heldAt));
            const fs::path source = root / "source";
            const fs::path dir = root / "pack";
            const fs::path held = root / "held";
            const fs::path goOn = root / "go_on";
            fs::remove_all(root);
            kind.write(source);
            ASSERT_FALSE(HasFatalFailure());
            fs::create_directories(dir);
            const std::optional<Contents> firstPack = kind.contentsOfVariant(source, 0);
            ASSERT_TRUE(firstPack);

            const pid_t first = test_support::startJobInChild([&] {
                kind.setSwapSeam([&](std::size_t step) {
                    std::this_thread::sleep_for(pausePerStep);
                    if (step == heldAt) {
                        writeFile(held, {});
                        if (!waitForFile(goOn)) {
                            ::_exit(2);
                        }
                    }
                });
                return kind.bakeVariantInto(source, dir, 0);
            });
            // The first bake either reaches the step and waits there, or has no such step.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(secondsAllowed);
            int status = 0;
            pid_t ended = 0;
            while (!fs::exists(held) && (ended = ::waitpid(first, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (ended == first) {
                EXPECT_EQ(test_support::jobEndOfStatus(status), JobEnd::answeredTrue);
                EXPECT_GT(heldAt, 2u) << "the swap has steps";
                break;
            }
            ASSERT_TRUE(fs::exists(held)) << "the first bake neither paused nor ended";

            const auto listing = listingOf(dir, StagingFiles::listed);
            const JobEnd second = test_support::runJobInChild([&] {
                kind.setSwapSeam([&](std::size_t) { std::this_thread::sleep_for(pausePerStep); });
                return kind.bakeVariantInto(source, dir, 1);
            });
            EXPECT_EQ(second, JobEnd::answeredFalse);
            EXPECT_EQ(listingOf(dir, StagingFiles::listed), listing) << "the second bake changed the directory";

            writeFile(goOn, {});
            EXPECT_EQ(test_support::endOfJob(first), JobEnd::answeredTrue);
            EXPECT_EQ(kind.contentsIn(dir), firstPack);
            EXPECT_EQ(bakeLeftoversIn(dir, kind), std::vector<std::string>{});
        }
    }
}

// Whoever may write the folder can plant anything under the name of a bake's lock. The bake
// neither hangs on it nor writes through it nor goes on without its lock: it answers false, and
// the plant, what it points to and the pack stay as they were (an open too leaves them).
TEST_F(SwapJournalTest, PlantedLockIsNeitherFollowedNorWaitedOn) {
    struct LockPlant {
        const char* name;
        std::function<void(const fs::path& lock, const fs::path& victim)> plant;
    };
    const LockPlant lockPlants[] = {
        {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a link to another file",
         [](const fs::path& lock, const fs::path& victim) {
             writeFile(victim, bytesOf("victim"));
             fs::create_symlink(victim, lock);
         }},
        {"a link to no file yet", [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim, lock); }},
        {"a file with bytes", [](const fs::path& lock, const fs::path&) { writeFile(lock, bytesOf("not a lock")); }},
    };
    for (const PackKind& kind : packKinds) {
        for (const LockPlant& plant : lockPlants) {
            SCOPED_TRACE(std::string(kind.name) + ", " + plant.name);
            const fs::path dir = root / "pack";
            const fs::path victim = root / "victim";
            fs::remove_all(root);
            kind.write(dir);
            ASSERT_FALSE(HasFatalFailure());
            const std::optional<Contents> before = kind.contentsIn(dir);
            ASSERT_TRUE(before);
            plant.plant(dir / kind.lockName, victim);
            ASSERT_FALSE(HasFatalFailure());
            const auto listing = listingOf(dir, StagingFiles::listed);
            const bool victimThere = fs::exists(victim);

            EXPECT_EQ(runBounded([&] { return kind.contentsIn(dir) == before; }), JobEnd::answeredTrue);
            EXPECT_EQ(runBounded([&] { return kind.bakeAddingInto(dir, dir); }), JobEnd::answeredFalse);
            EXPECT_EQ(listingOf(dir, StagingFiles::listed), listing);
            EXPECT_EQ(fs::exists(victim), victimThere);
            if (victimThere) {
                EXPECT_EQ(readFile(victim), bytesOf("victim"));
            }
        }
    }
}

// A bake into a directory holding an older pack of the same name, killed between the first and
// the last move of its swap; then a user tidies the folder (or a copy of it made after the crash,
// whose files are other inodes), removing every "*.tmp" file (the staging files and the old
// files' second names) and keeping the journal. An open then reads the older pack or the new one
// whole, or refuses; never a pack of old and new files.
TEST_F(SwapJournalTest, KilledSwapWhoseStagingFilesWereRemovedNeverOpensMixed) {
    for (const PackKind& kind : packKinds) {
        // In a copy (other inodes) only a target's size, or bytes it shares with the file it
        // replaced, tells a staging file removed from one moved: the VPK variants' files left to
        // move at some steps keep their sizes, and the open refuses there.
        for (const bool copied : {false, true}) {
            const fs::path source = root / "source";
            const fs::path dir = root / "pack";
            OlderAndNewer packs;
            bakeOlderPack(kind, source, dir, packs);
            ASSERT_FALSE(HasFatalFailure());

            // Step 0 puts the journal in place, step 1 makes the first move.
            for (std::size_t stop = 2;; ++stop) {
                SCOPED_TRACE(std::string(kind.name) + (copied ? ", folder copied" : "") + ", killed before swap step " +
                             std::to_string(stop));
                const JobEnd end = bakeOverOlderFilesKilledAt(kind, source, dir, packs.olderFiles, stop);
                ASSERT_EQ(end, JobEnd::killed);
                ASSERT_TRUE(fs::exists(dir / kind.journalName));
                if (test_support::namesInSwapJournal(dir / kind.journalName).size() + 1 == stop) {
                    EXPECT_GT(stop, 2u) << "the swap moves several files";
                    break;  // every file had moved
                }
                const fs::path tidied = copied ? root / "copy" : dir;
                if (copied) {
                    fs::remove_all(tidied);
                    fs::copy(dir, tidied);
                }
                for (const auto& item : fs::directory_iterator(tidied)) {
                    if (item.path().extension() == ".tmp") {
                        fs::remove(item.path());
                    }
                }

                if (const auto pack = kind.open(tidied)) {
                    const Contents seen = contentsOf(*pack);
                    EXPECT_TRUE(seen == packs.older || seen == packs.newer)
                        << "a mixed pack of " << seen.size() << " entries";
                }
            }
        }
    }
}

// The regular files directly in dir, by name (collected before a walk changes the folder).
std::vector<std::string> regularFileNamesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) {
        if (item.symlink_status().type() == fs::file_type::regular) {
            names.push_back(item.path().filename().string());
        }
    }
    return names;
}

// How a backup put back over a folder (or an older one synced onto it) renews the folder's files:
// each becomes another inode holding the same bytes, while the folder stays the one it was (ext4
// hands a folder deleted and put back at its path its old inode most of the time).
struct Renewal {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& scratch)> renew;
};

const Renewal renewals[] = {
    {"a copy renamed over each file, as rsync does",
     [](const fs::path& dir, const fs::path&) {
         for (const std::string& name : regularFileNamesIn(dir)) {
             const fs::path copy = dir / ("." + name + ".renewing");
             fs::copy_file(dir / name, copy);
             fs::rename(copy, dir / name);
         }
     }},
    // The old inodes stay in use until every file is back, so that none is handed back its own
    // number.
    {"each file unlinked and made again, as tar does",
     [](const fs::path& dir, const fs::path& scratch) {
         const fs::path held = scratch / "held";
         fs::create_directories(held);
         for (const std::string& name : regularFileNamesIn(dir)) {
             fs::create_hard_link(dir / name, held / name);
             const Bytes bytes = readFile(dir / name);
             fs::remove(dir / name);
             writeFile(dir / name, bytes);
         }
         fs::remove_all(held);
     }},
};

// A bake into a directory holding an older pack, killed before each step of its swap; then the
// folder's files renewed (the folder kept), so that no target is still the file the journal names
// for it. An open reads the older pack or the new one whole, or refuses; a bake in place of what
// it reads never answers true over a pack of old and new files.
TEST_F(SwapJournalTest, KilledSwapWhoseFilesABackupRenewedNeverOpensMixed) {
    for (const PackKind& kind : packKinds) {
        for (const Renewal& renewal : renewals) {
            const fs::path source = root / "source";
            const fs::path dir = root / "pack";
            OlderAndNewer packs;
            bakeOlderPack(kind, source, dir, packs);
            ASSERT_FALSE(HasFatalFailure());
            const auto withLater = [](Contents contents) {
                contents["later.txt"] = bytesOf("later");
                return contents;
            };

            for (std::size_t stop = 0;; ++stop) {
                SCOPED_TRACE(std::string(kind.name) + ", " + renewal.name + ", killed before swap step " +
                             std::to_string(stop));
                const JobEnd end = bakeOverOlderFilesKilledAt(kind, source, dir, packs.olderFiles, stop);
                if (end == JobEnd::answeredTrue) {
                    EXPECT_GT(stop, 3u) << "the swap moves several files";
                    break;
                }
                ASSERT_EQ(end, JobEnd::killed);
                renewal.renew(dir, root);

                if (const auto seen = kind.contentsIn(dir)) {
                    EXPECT_TRUE(seen == packs.older || seen == packs.newer)
                        << "a mixed pack of " << seen->size() << " entries";
                }
                auto pack = kind.open(dir);
                if (pack && pack->addEntry("later.txt", bytesOf("later")) && pack->bake()) {
                    const auto baked = kind.contentsIn(dir);
                    EXPECT_TRUE(baked == withLater(packs.older) || baked == withLater(packs.newer))
                        << "a mix baked in place";
                }
            }
        }
    }
}

// Packs of each kind whose bakes from one seed and another differ in the bytes of entries in two
// of their files, every file keeping its size (the VPK's directory file too): there only inodes
// tell a moved file from the one it replaced.
void writeNumberedSetOfSeed(const fs::path& dir, std::uint32_t seed) {
    writeFile(dir / vtmbArchiveName(0), vtmbArchiveBytes({{"a.txt", patternBytes(300, seed)}}));
    writeFile(dir / vtmbArchiveName(1), vtmbArchiveBytes({{"c.bin", patternBytes(900, 2)}}));
    writeFile(dir / vtmbArchiveName(2), vtmbArchiveBytes({{"d.bin", patternBytes(500, seed + 1)}}));
}

void writeVpkOfSeed(const fs::path& dir, std::uint32_t seed) {
    fs::create_directories(dir);
    auto pack = VPK::create((dir / "pak_dir.vpk").string(), 1);
    ASSERT_TRUE(pack);
    dynamic_cast<VPK&>(*pack).setArchiveSizeLimit(1000);
    EntryOptions inArchive;
    inArchive.saveToDirectory = false;
    ASSERT_TRUE(pack->addEntry("a.bin", patternBytes(800, seed), inArchive));
    ASSERT_TRUE(pack->addEntry("b.bin", patternBytes(700, 2), inArchive));
    ASSERT_TRUE(pack->addEntry("c.bin", patternBytes(600, seed + 1), inArchive));
    ASSERT_TRUE(pack->bake());
}

struct SameSizedPacks {
    const PackKind& kind;
    std::function<void(const fs::path& dir, std::uint32_t seed)> write;
};

const SameSizedPacks sameSizedPacks[] = {{packKinds[0], writeNumberedSetOfSeed}, {packKinds[1], writeVpkOfSeed}};

// Sources of both seeds' packs under root ("older", "newer"), the older one baked into root/"pack".
void bakeOlderPackOfTheSameSizes(const SameSizedPacks& packs, const fs::path& root, OlderAndNewer& out) {
    const PackKind& kind = packs.kind;
    for (const char* name : {"pack", "older", "newer"}) {
        fs::remove_all(root / name);
    }
    packs.write(root / "older", 1);
    packs.write(root / "newer", 7);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(kind.open(root / "older")->bake((root / "pack").string()));
    const auto older = kind.contentsIn(root / "pack");
    const auto newer = kind.contentsIn(root / "newer");
    ASSERT_TRUE(older && newer);
    ASSERT_NE(older, newer);
    out = {*older, *newer, listingOf(root / "pack", StagingFiles::listed)};
}

// A bake of the newer pack of packs into dir.
std::function<bool()> bakeOfTheNewer(const SameSizedPacks& packs, const fs::path& root, const fs::path& dir) {
    return [&packs, newerSource = root / "newer", dir] {
        const auto pack = packs.kind.open(newerSource);
        return pack && pack->bake(dir.string());
    };
}

// The first file a journal names and the inode of the file its target held before the move.
std::pair<std::string, std::uint64_t> firstMoveInJournal(const fs::path& journal) {
    std::ifstream in(journal, std::ios::binary);
    std::string staging;
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with(".tmp") && staging.empty()) {
            staging = line;
        } else if (!staging.empty() && line.starts_with("replaces ")) {
            std::istringstream numbers(line.substr(9));
            std::uint64_t device = 0;
            std::uint64_t inode = 0;
            numbers >> device >> inode;
            return {staging.substr(0, staging.find(".vpk.") + 4), inode};
        }
    }
    return {};
}

// A backup put back with tar hands each file it makes the lowest free inode number in the order
// it meets them: a moved file may get the very number of the file it replaced. Here the moved
// target takes over that file (which a killed swap keeps under a second name) with its own bytes,
// and every other file is renewed. False when no second name holds that file.
bool handMovedFileTheNumberItReplaced(const fs::path& dir, const std::string& target, std::uint64_t replacedInode) {
    for (const std::string& name : regularFileNamesIn(dir)) {
        struct stat status {};
        if (name == target || ::lstat((dir / name).c_str(), &status) != 0 || status.st_ino != replacedInode) {
            continue;
        }
        writeFile(dir / name, readFile(dir / target));
        fs::rename(dir / name, dir / target);
        for (const std::string& other : regularFileNamesIn(dir)) {
            if (other != target) {
                fs::copy_file(dir / other, dir / ".renewing");
                fs::rename(dir / ".renewing", dir / other);
            }
        }
        return true;
    }
    return false;
}

// Drops from a journal the lines whose text begins with one of prefixes (never a staging file's
// name), as an earlier build wrote it without them. False when none was there.
bool dropJournalLines(const fs::path& journal, std::initializer_list<std::string_view> prefixes) {
    const Bytes written = readFile(journal);
    std::istringstream lines(std::string(reinterpret_cast<const char*>(written.data()), written.size()));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const bool dropped = !line.ends_with(".tmp") && std::any_of(prefixes.begin(), prefixes.end(), [&](auto prefix) {
                                 return line.starts_with(prefix);
                             });
        if (!dropped) {
            kept += line + "\n";
        }
    }
    writeFile(journal, bytesOf(kept));
    return kept.size() < written.size();
}

// A journal as the build before the lines telling the replaced files wrote it: no such lines, and
// no CRC of the staged files.
void writeJournalOfTheBuildBefore(const fs::path& journal) {
    dropJournalLines(journal, {"replaces ", "checksum "});
}

// The same backup may as well hand a file not yet moved the number of a moved one: here the last
// target takes over the first moved file with its own bytes, the moved file is made anew, and the
// staging files stay as they were. The journal is as the build before wrote it (it tells no
// replaced file).
bool handUnmovedTargetAMovedFilesNumber(const fs::path& journal) {
    const fs::path dir = journal.parent_path();
    const auto [moved, replacedInode] = firstMoveInJournal(journal);
    const std::vector<std::string> names = test_support::namesInSwapJournal(journal);
    if (moved.empty() || names.empty()) {
        return false;
    }
    const std::string unmoved = names.back().substr(0, names.back().find(".vpk.") + 4);
    const Bytes movedBytes = readFile(dir / moved);
    writeFile(dir / moved, readFile(dir / unmoved));
    fs::rename(dir / moved, dir / unmoved);
    writeFile(dir / moved, movedBytes);
    writeJournalOfTheBuildBefore(journal);
    return true;
}

struct Renumbering {
    const char* name;
    std::function<bool(const fs::path& journal)> renumber;
};

const Renumbering renumberings[] = {
    {"the moved file given the number of the one it replaced",
     [](const fs::path& journal) {
         const auto [target, replacedInode] = firstMoveInJournal(journal);
         return !target.empty() && handMovedFileTheNumberItReplaced(journal.parent_path(), target, replacedInode);
     }},
    {"a target not yet moved given the moved file's number, a journal of the build before",
     handUnmovedTargetAMovedFilesNumber},
};

// A bake into a directory holding an older pack of the same sizes, killed after its first move;
// then the folder put back as a backup may put it back, handing out the old files' numbers in
// another order. An open reads the older pack or the new one whole, or refuses; a bake in place
// never answers true over a pack of old and new files.
TEST_F(SwapJournalTest, KilledSwapWhoseFilesABackupRenumberedNeverOpensMixed) {
    for (const SameSizedPacks& packs : sameSizedPacks) {
        for (const Renumbering& renumbering : renumberings) {
            const PackKind& kind = packs.kind;
            const fs::path dir = root / "pack";
            OlderAndNewer baked;
            bakeOlderPackOfTheSameSizes(packs, root, baked);
            ASSERT_FALSE(HasFatalFailure());
            const auto& [older, newer, olderFiles] = baked;

            // Step 0 puts the journal in place, step 1 makes the first move.
            for (std::size_t stop = 2;; ++stop) {
                SCOPED_TRACE(std::string(kind.name) + ", " + renumbering.name + ", killed before swap step " +
                             std::to_string(stop));
                const JobEnd end =
                    bakeOverOlderFilesKilledAt(kind, dir, olderFiles, stop, bakeOfTheNewer(packs, root, dir));
                if (end == JobEnd::answeredTrue) {
                    EXPECT_GT(stop, 3u) << "the swap moves several files";
                    break;
                }
                ASSERT_EQ(end, JobEnd::killed);
                ASSERT_TRUE(renumbering.renumber(dir / kind.journalName));

                if (const auto seen = kind.contentsIn(dir)) {
                    EXPECT_TRUE(seen == older || seen == newer) << "a mixed pack of " << seen->size() << " entries";
                }
                auto pack = kind.open(dir);
                if (pack && pack->addEntry("later.txt", bytesOf("later")) && pack->bake()) {
                    auto baked = kind.contentsIn(dir);
                    ASSERT_TRUE(baked);
                    baked->erase("later.txt");
                    EXPECT_TRUE(baked == older || baked == newer) << "a mix baked in place";
                }
            }
        }
    }
}

// How a folder is copied to another file system and put back from there, as a backup does: every
// file another inode, the staging files a killed run left copied along.
struct Restore {
    const char* name;
    const char* copyCommand;  // from "$1" into "$2", a folder not there yet
};

const Restore restores[] = {
    {"cp -a", "cp -a \"$1\" \"$2\""},
    {"rsync -a", "rsync -a \"$1/\" \"$2/\""},
    {"tar", "mkdir \"$2\" && tar -C \"$1\" -cf - . | tar -C \"$2\" -xf -"},
};

bool copyFolder(const Restore& restore, const fs::path& from, const fs::path& to) {
    const std::string command = std::string("sh -c '") + restore.copyCommand + "' copy '" + from.string() + "' '" +
                                to.string() + "'";
    return std::system(command.c_str()) == 0;
}

// Which journal a killed bake left: this build's, or one as an earlier build wrote it.
struct JournalForm {
    const char* name;
    std::function<void(const fs::path& journal)> rewrite;
    bool tellsChecksums;
};

const JournalForm journalForms[] = {
    {"this build's journal", [](const fs::path&) {}, true},
    {"a journal without checksums", [](const fs::path& journal) { dropJournalLines(journal, {"checksum "}); }, false},
    {"a journal without replaced files", writeJournalOfTheBuildBefore, false},
};

// A bake over an older pack whose files all keep their sizes (only the bytes of some differ),
// killed before each step of its swap; then the folder copied to another file system (a tmpfs)
// and put back from there, by each of the tools a backup uses. No inode tells a moved file from
// the one it replaced there. Both copies read the older pack or the new one whole, never a mix;
// under this build's journal, which tells each staged file's CRC, every staging file gone was
// moved, and the new pack is read whole wherever the journal survived.
TEST_F(SwapJournalTest, KilledSwapOverSameSizedFilesCopiedToAnotherDiskAndBackReadsWhole) {
    const fs::path otherDisk = fs::path("/dev/shm") / root.filename();
    struct stat here {};
    struct stat there {};
    std::error_code error;
    fs::create_directories(otherDisk, error);
    if (error || ::stat(root.c_str(), &here) != 0 || ::stat(otherDisk.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        fs::remove_all(otherDisk, error);
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    struct RemovedAtTheEnd {
        fs::path path;
        ~RemovedAtTheEnd() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } const otherDiskCopies{otherDisk};
    for (const SameSizedPacks& packs : sameSizedPacks) {
        const PackKind& kind = packs.kind;
        const fs::path dir = root / "pack";
        OlderAndNewer baked;
        bakeOlderPackOfTheSameSizes(packs, root, baked);
        ASSERT_FALSE(HasFatalFailure());
        const auto& [older, newer, olderFiles] = baked;

        for (std::size_t stop = 0;; ++stop) {
            const JobEnd end = bakeOverOlderFilesKilledAt(kind, dir, olderFiles, stop, bakeOfTheNewer(packs, root, dir));
            if (end == JobEnd::answeredTrue) {
                EXPECT_GT(stop, 3u) << "the swap moves several files";
                break;
            }
            ASSERT_EQ(end, JobEnd::killed);
            const fs::path killed = root / "killed";
            fs::remove_all(killed);
            fs::rename(dir, killed);
            for (const JournalForm& form : journalForms) {
                for (const Restore& restore : restores) {
                    SCOPED_TRACE(std::string(kind.name) + ", killed before swap step " + std::to_string(stop) + ", " +
                                 form.name + ", copied by " + restore.name);
                    fs::remove_all(dir);
                    fs::copy(killed, dir);
                    const bool journalLeft = fs::exists(dir / kind.journalName);
                    if (journalLeft) {
                        form.rewrite(dir / kind.journalName);
                    }
                    const fs::path copy = otherDisk / "copy";
                    fs::remove_all(copy);
                    ASSERT_TRUE(copyFolder(restore, dir, copy));
                    fs::remove_all(dir);
                    ASSERT_TRUE(copyFolder(restore, copy, dir));
                    for (const fs::path& copied : {copy, dir}) {
                        const auto seen = kind.contentsIn(copied);
                        if (seen) {
                            EXPECT_TRUE(seen == older || seen == newer) << "a mixed pack of " << seen->size()
                                                                        << " entries in " << copied;
                        }
                        if (form.tellsChecksums) {
                            EXPECT_EQ(seen, journalLeft ? newer : older) << "in " << copied;
                        }
                    }
                }
            }
        }
    }
}

// A numbered set baked over an older one whose last member holds the same bytes in both (an
// unchanged archive of a pack baked again), killed before each step of its swap; then the staging
// files removed by hand, in the folder or in a copy of it (other inodes). The unchanged member is
// right either way: once the members that differ have all moved, the new set reads whole; before
// the first move (files move in order, so none after a member not moved was) the old one does;
// where one of them moved and another is lost, the folder holds two sets and is refused.
TEST_F(SwapJournalTest, KilledSwapTidiedTakesAFileThatHeldTheStagedBytesAsRight) {
    const PackKind& kind = packKinds[0];
    const auto writeSet = [](const fs::path& dir, std::uint32_t seed) {
        writeFile(dir / vtmbArchiveName(0), vtmbArchiveBytes({{"a.txt", patternBytes(300, seed)}}));
        writeFile(dir / vtmbArchiveName(1), vtmbArchiveBytes({{"c.bin", patternBytes(900, seed + 1)}}));
        writeFile(dir / vtmbArchiveName(2), vtmbArchiveBytes({{"d.bin", patternBytes(500, 2)}}));
    };
    const SameSizedPacks packs{kind, writeSet};
    const fs::path dir = root / "pack";
    OlderAndNewer baked;
    bakeOlderPackOfTheSameSizes(packs, root, baked);
    ASSERT_FALSE(HasFatalFailure());
    // Moves go member by member from swap step 1 on.
    const std::optional<Contents> expected[] = {baked.older, baked.older, std::nullopt, baked.newer, baked.newer};
    for (const bool copied : {false, true}) {
        for (std::size_t stop = 0; stop < std::size(expected); ++stop) {
            SCOPED_TRACE(std::string(copied ? "copied, " : "") + "killed before swap step " + std::to_string(stop));
            ASSERT_EQ(bakeOverOlderFilesKilledAt(kind, dir, baked.olderFiles, stop, bakeOfTheNewer(packs, root, dir)),
                      JobEnd::killed);
            const fs::path tidied = copied ? root / "copy" : dir;
            if (copied) {
                fs::remove_all(tidied);
                fs::copy(dir, tidied);
            }
            for (const auto& item : fs::directory_iterator(tidied)) {
                if (item.path().extension() == ".tmp") {
                    fs::remove(item.path());
                }
            }
            EXPECT_EQ(kind.contentsIn(tidied), expected[stop]);
        }
    }
}

// Rewrites the first line of a journal that begins with prefix by change; false when there is none.
bool changeFirstJournalLine(const fs::path& journal, std::string_view prefix,
                            const std::function<std::string(const std::string& line)>& change) {
    const Bytes written = readFile(journal);
    std::istringstream lines(std::string(reinterpret_cast<const char*>(written.data()), written.size()));
    std::string text;
    bool changed = false;
    for (std::string line; std::getline(lines, line);) {
        if (!changed && line.starts_with(prefix)) {
            line = change(line);
            changed = true;
        }
        text += line + "\n";
    }
    writeFile(journal, bytesOf(text));
    return changed;
}

// A bake over an older pack of the same sizes killed after its first move, its journal then
// damaged in a line telling a staged file's CRC. That CRC tells nothing, but the rest of the
// journal still does: the open finishes the swap (in the folder it was written in, inode numbers
// tell each file), where dropping the journal would read the pack half old, half new.
TEST_F(SwapJournalTest, KilledSwapWhoseJournalHasADamagedChecksumIsFinished) {
    struct Damage {
        const char* name;
        std::function<std::string(const std::string& line)> change;
    };
    const Damage damages[] = {
        {"not a number", [](const std::string&) { return std::string("checksum 12x4"); }},
        {"repeated", [](const std::string& line) { return line + "\n" + line; }},
        {"past 64 bits", [](const std::string&) { return std::string("checksum 18446744073709551616"); }},
    };
    for (const SameSizedPacks& packs : sameSizedPacks) {
        const PackKind& kind = packs.kind;
        const fs::path dir = root / "pack";
        OlderAndNewer baked;
        bakeOlderPackOfTheSameSizes(packs, root, baked);
        ASSERT_FALSE(HasFatalFailure());
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(kind.name) + ", a checksum " + damage.name);
            ASSERT_EQ(bakeOverOlderFilesKilledAt(kind, dir, baked.olderFiles, 2, bakeOfTheNewer(packs, root, dir)),
                      JobEnd::killed);
            ASSERT_TRUE(changeFirstJournalLine(dir / kind.journalName, "checksum ", damage.change));
            EXPECT_EQ(kind.contentsIn(dir), baked.newer);
        }
    }
}

// A bake of a VPK with archives into a directory holding an older pack, killed before each step of
// its swap, leaves staging files and the old files' second names (full-size copies of the old
// archives). After an open and a bake of the pack there in place none of them is left.
TEST_F(SwapJournalTest, KilledVpkSwapLeavesNoStagingFileAfterTheNextBakeInPlace) {
    const PackKind& kind = packKinds[1];
    const fs::path source = root / "source";
    const fs::path dir = root / "pack";
    kind.write(source);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(kind.bakeVariantInto(source, dir, 0));
    const auto olderFiles = listingOf(dir, StagingFiles::listed);

    for (std::size_t stop = 0;; ++stop) {
        SCOPED_TRACE("killed before swap step " + std::to_string(stop));
        const JobEnd end = bakeOverOlderFilesKilledAt(kind, source, dir, olderFiles, stop);
        if (end == JobEnd::answeredTrue) {
            EXPECT_GT(stop, 2u) << "the swap has steps";
            break;
        }
        ASSERT_EQ(end, JobEnd::killed);

        auto pack = kind.open(dir);
        ASSERT_TRUE(pack);
        ASSERT_TRUE(pack->addEntry("later.txt", bytesOf("later")));
        ASSERT_TRUE(pack->bake());
        EXPECT_EQ(bakeLeftoversIn(dir, kind), std::vector<std::string>{});
    }
}

// A pack's files may have any name, also one that begins as a journal's line telling a folder or
// a file does. A bake of such a pack into a directory holding an older one, killed after its
// first move, is finished by the next open: from the journal as this build writes it, as the
// build before wrote it (no line telling the replaced files), and as the earliest builds wrote it
// (the staging files' names alone).
TEST_F(SwapJournalTest, KilledSwapOfAPackNamedLikeAJournalLineIsFinished) {
    enum class Journal { asWritten, ofTheBuildBefore, ofAnEarlierBuild };
    const char* const directoryFileNames[] = {"staged pak_dir.vpk", "folder pak_dir.vpk", "replaces pak_dir.vpk"};
    for (const char* name : directoryFileNames) {
        for (const Journal written : {Journal::asWritten, Journal::ofTheBuildBefore, Journal::ofAnEarlierBuild}) {
            SCOPED_TRACE(std::string(name) + (written == Journal::asWritten          ? ""
                                              : written == Journal::ofTheBuildBefore ? ", journal of the build before"
                                                                                     : ", journal of an earlier build"));
            const fs::path source = root / "source";
            const fs::path dir = root / "pack";
            const fs::path journal = dir / (std::string(name) + ".swap");
            fs::remove_all(root);
            writeVpkNamed(source, name);
            ASSERT_FALSE(HasFatalFailure());
            {
                auto older = VPK::open((source / name).string());
                ASSERT_TRUE(older && older->removeEntry("b.bin") && older->bake(dir.string()));
            }
            auto newer = contentsOf(*VPK::open((source / name).string()));
            newer["added.txt"] = bytesOf("added");

            const JobEnd end = test_support::runJobInChild([&] {
                VPK::beforeSwapStep = [](std::size_t step) {
                    if (step == 2) {
                        ::raise(SIGKILL);
                    }
                };
                auto pack = VPK::open((source / name).string());
                return pack && pack->addEntry("added.txt", bytesOf("added")) && pack->bake(dir.string());
            });
            ASSERT_EQ(end, JobEnd::killed);
            if (written == Journal::ofAnEarlierBuild) {
                writeFile(journal, journalOf(test_support::namesInSwapJournal(journal)));
            }
            if (written == Journal::ofTheBuildBefore) {
                ASSERT_TRUE(dropJournalLines(journal, {"replaces ", "checksum "})) << "the journal tells the replaced files";
            }

            const auto pack = VPK::open((dir / name).string());
            ASSERT_TRUE(pack);
            EXPECT_EQ(contentsOf(*pack), newer);
            EXPECT_FALSE(fs::exists(journal));
        }
    }
}

// Versions of a pack with the same entries, every entry's bytes and size differing from one
// version to the next: the files of two versions, or the records of one with the data of another,
// read as neither. Their archives take longer to copy than a swap takes.
constexpr std::uint32_t versionArchives = 4;

std::string versionEntryName(std::uint32_t number) {
    return "e" + std::to_string(number) + ".bin";
}

Bytes versionEntryBytes(std::uint32_t version, std::uint32_t number) {
    return patternBytes((std::size_t{64} << 10) + 1000 * version, 10 * version + number);
}

void writeNumberedSetVersion(const fs::path& dir, std::uint32_t version) {
    for (std::uint32_t number = 0; number < versionArchives; ++number) {
        writeFile(dir / vtmbArchiveName(number),
                  vtmbArchiveBytes({{versionEntryName(number), versionEntryBytes(version, number)}}));
    }
}

void writeVpkVersion(const fs::path& dir, std::uint32_t version) {
    fs::create_directories(dir);
    auto pack = VPK::create((dir / "pak_dir.vpk").string(), 1);
    ASSERT_TRUE(pack);
    dynamic_cast<VPK&>(*pack).setArchiveSizeLimit(1000);  // one entry per archive
    EntryOptions inArchive;
    inArchive.saveToDirectory = false;
    for (std::uint32_t number = 0; number < versionArchives; ++number) {
        ASSERT_TRUE(pack->addEntry(versionEntryName(number), versionEntryBytes(version, number), inArchive));
    }
    EntryOptions inDirectory;
    inDirectory.saveToDirectory = true;
    ASSERT_TRUE(pack->addEntry("c.txt", patternBytes(4096 + 100 * version, 10 * version + 9), inDirectory));
    ASSERT_TRUE(pack->bake());
}

struct VersionedPacks {
    const PackKind& kind;
    std::function<void(const fs::path& dir, std::uint32_t version)> write;
};

const VersionedPacks versionedPacks[] = {{packKinds[0], writeNumberedSetVersion}, {packKinds[1], writeVpkVersion}};

// A bake into another folder reads the pack's own files until it has written its own, while
// another run bakes each version of a pack of that name into the pack's folder in turn, swapping
// its files. Every bake elsewhere that answers true made a pack that reads as one whole version,
// byte for byte.
TEST_F(SwapJournalTest, BakeElsewhereWhileAnotherRunBakesOverItsSourceReadsOneWholeVersion) {
    constexpr std::uint32_t versionCount = 3;
    constexpr int rounds = 100;
    for (const VersionedPacks& packs : versionedPacks) {
        const PackKind& kind = packs.kind;
        SCOPED_TRACE(kind.name);
        const fs::path source = root / "source";
        const fs::path out = root / "out";
        const fs::path stop = root / "stop";
        const auto versionDir = [&](std::uint32_t version) { return root / ("version" + std::to_string(version)); };
        fs::remove_all(root);
        std::vector<Contents> versions;
        for (std::uint32_t version = 0; version < versionCount; ++version) {
            packs.write(versionDir(version), version);
            ASSERT_FALSE(HasFatalFailure());
            const auto contents = kind.contentsIn(versionDir(version));
            ASSERT_TRUE(contents);
            versions.push_back(*contents);
        }
        const auto first = kind.open(versionDir(0));
        ASSERT_TRUE(first && first->bake(source.string()));

        const pid_t parent = ::getpid();
        const pid_t other = test_support::startJobInChild([&] {
            for (std::uint32_t round = 1; !fs::exists(stop) && ::getppid() == parent; ++round) {
                // False while the bake elsewhere holds the folder.
                if (const auto pack = kind.open(versionDir(round % versionCount))) {
                    (void)pack->bake(source.string());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return true;
        });
        int answeredTrue = 0;
        int mixed = 0;
        for (int round = 0; round < rounds; ++round) {
            const auto pack = kind.open(source);
            if (!pack || !pack->bake(out.string())) {
                continue;
            }
            ++answeredTrue;
            const auto baked = kind.contentsIn(out);
            if (!baked || std::find(versions.begin(), versions.end(), *baked) == versions.end()) {
                ++mixed;
            }
        }
        writeFile(stop, {});
        EXPECT_EQ(test_support::endOfJob(other), JobEnd::answeredTrue);
        EXPECT_EQ(mixed, 0) << "mixed packs among " << answeredTrue << " bakes that answered true";
        EXPECT_GT(answeredTrue, rounds / 8);
    }
}

// A numbered set whose folder changed after this run opened it: the records read at the open
// name places in files that are gone, or in files whose bytes are no longer those read. Its bake,
// in place or into another folder, answers false and changes no file (it would write the records
// of one set over the bytes of the other).
TEST_F(SwapJournalTest, NumberedSetBakedOverSinceItsOpenIsNotBaked) {
    const PackKind& kind = packKinds[0];
    const struct {
        const char* name;
        std::function<void(const fs::path& source, const fs::path& newer)> change;
    } changes[] = {
        {"another run baked over it",
         [&](const fs::path& source, const fs::path& newer) {
             const auto meanwhile = kind.open(newer);
             ASSERT_TRUE(meanwhile && meanwhile->bake(source.string()));
         }},
        // As cp or rsync --inplace put a file of one size back: the same inode, other bytes.
        {"a member written again where it is, at its size",
         [](const fs::path& source, const fs::path&) {
             const fs::path member = source / vtmbArchiveName(1);
             const Bytes other =
                 vtmbArchiveBytes({{versionEntryName(1), patternBytes(versionEntryBytes(0, 1).size(), 77)}});
             ASSERT_EQ(other.size(), fs::file_size(member));
             const int descriptor = ::open(member.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             ASSERT_GE(descriptor, 0);
             const bool written = ::write(descriptor, other.data(), other.size()) == static_cast<ssize_t>(other.size());
             ::close(descriptor);
             ASSERT_TRUE(written);
         }},
    };
    for (const auto& change : changes) {
        for (const bool inPlace : {true, false}) {
            SCOPED_TRACE(std::string(change.name) + (inPlace ? ", in place" : ", into another folder"));
            const fs::path source = root / "source";
            const fs::path newer = root / "newer";
            const fs::path out = root / "out";
            fs::remove_all(root);
            writeNumberedSetVersion(source, 0);
            writeNumberedSetVersion(newer, 1);
            fs::create_directories(out);
            const auto pack = kind.open(source);
            ASSERT_TRUE(pack);
            change.change(source, newer);
            ASSERT_FALSE(HasFatalFailure());
            const auto sourceFiles = listingOf(source);
            const auto outFiles = listingOf(out);

            EXPECT_FALSE(pack->bake(inPlace ? source.string() : out.string()));
            EXPECT_TRUE(listingOf(source) == sourceFiles) << "the set's folder changed";
            EXPECT_TRUE(listingOf(out) == outFiles) << "the output folder changed";
        }
    }
}

// What a bake into another folder meets at the lock of the pack it reads. Another run holding it
// (a bake over the pack's folder) makes it answer false and leave the output folder as it was.
// A name that cannot be used as that lock (something planted there, neither followed nor waited
// on) or made (a folder this run cannot write: read-only media, another user's folder, where no
// run can bake over the pack either) is no other run's bake: the pack is read without it. The
// pack's folder stays as it was.
TEST_F(SwapJournalTest, BakeElsewhereMeetingItsSourcesLock) {
    struct Meeting {
        const char* name;
        // Readies the pack's folder; false where that cannot be done here.
        std::function<bool(const fs::path& lock, std::optional<packfile::BakeLock>& held)> ready;
        bool answer;
    };
    const Meeting meetings[] = {
        {"held by another run",
         [](const fs::path& lock, std::optional<packfile::BakeLock>& held) {
             // Held through a descriptor of its own, as another run holds it.
             if (auto taken = packfile::BakeLock::take(lock.string())) {
                 held.emplace(std::move(*taken));
             }
             return held.has_value();
         },
         false},
        {"a FIFO planted under its name",
         [](const fs::path& lock, std::optional<packfile::BakeLock>&) {
             return ::mkfifo(lock.c_str(), 0600) == 0;
         },
         true},
        {"in a folder that cannot be written",
         [this](const fs::path& lock, std::optional<packfile::BakeLock>&) { return freeze(lock.parent_path()); },
         true},
    };
    for (const Meeting& meeting : meetings) {
        for (const PackKind& kind : packKinds) {
            SCOPED_TRACE(std::string(kind.name) + ", " + meeting.name);
            const fs::path source = root / (std::string(kind.name) + ", " + meeting.name);
            const fs::path out = root / "out";
            fs::remove_all(out);
            fs::create_directories(out);
            kind.write(source);
            ASSERT_FALSE(HasFatalFailure());
            const auto contents = kind.contentsIn(source);
            ASSERT_TRUE(contents);
            const auto pack = kind.open(source);
            ASSERT_TRUE(pack);
            std::optional<packfile::BakeLock> held;
            if (!meeting.ready(source / kind.lockName, held)) {
                ASSERT_STREQ(meeting.name, "in a folder that cannot be written");
                GTEST_SKIP() << "cannot make a directory immutable here (needs root on a file system with "
                                "the immutable attribute): a folder that cannot be written is not tried";
            }
            const auto sourceBefore = listingOf(source, StagingFiles::listed);

            EXPECT_EQ(pack->bake(out.string()), meeting.answer);
            if (meeting.answer) {
                EXPECT_EQ(kind.contentsIn(out), contents);
            } else {
                EXPECT_TRUE(listingOf(out, StagingFiles::listed).empty()) << "the output folder changed";
            }
            EXPECT_TRUE(listingOf(source, StagingFiles::listed) == sourceBefore) << "the pack's folder changed";
        }
    }
}

}  // namespace

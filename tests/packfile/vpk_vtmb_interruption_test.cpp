// A numbered set's bake stopped at every moment: killed at each write, failing at each write as
// on a full disk, and killed before each rename of its swap. Afterwards every member opens as
// the whole old set or the whole new one, nothing the bake staged stays behind, and the next
// bake works. The same for a bake into another directory, empty or holding an older set: the
// set there is the older one (or none) or the new one, and the baked set is left untouched.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packfile/formats/vpk_vtmb.h"
#include "tests/support/bake_interruption.h"
#include "tests/packfile/vpk_vtmb_fixture.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::VPK_VTMB;
using test_support::Interruption;
using test_support::JobEnd;

namespace {

using Contents = std::map<std::string, Bytes>;

using Record = VtmbRecord;

Contents contentsOf(const PackFile& pack) {
    Contents out;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry&) {
        out[path] = pack.readEntry(path).value_or(bytesOf("<unreadable>"));
    });
    return out;
}

// Three archives (one key in two of them: the first wins); the bake drops an entry, changes
// nothing in archive 002 and adds two entries, which go to a new archive 003.
const std::vector<std::vector<Record>> oldSet = {
    {{"keep/a.txt", patternBytes(3000, 1)}, {"gone.txt", bytesOf("gone")}, {"shared.txt", bytesOf("first")}},
    {{"big.bin", patternBytes(40000, 2)}, {"shared.txt", bytesOf("second")}},
    {{"c.txt", patternBytes(5000, 3)}},
};

class VpkVtmbInterruptionTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        before = {{"keep/a.txt", patternBytes(3000, 1)},
                  {"shared.txt", bytesOf("first")},
                  {"gone.txt", bytesOf("gone")},
                  {"big.bin", patternBytes(40000, 2)},
                  {"c.txt", patternBytes(5000, 3)}};
        after = before;
        after.erase("gone.txt");
        after["new/one.bin"] = patternBytes(20000, 4);
        after["new/two.txt"] = bytesOf("two");
    }

    void writeOldSet() {
        fs::remove_all(root);
        fs::create_directories(root);
        for (std::uint32_t number = 0; number < oldSet.size(); ++number) {
            writeFile(root / vtmbArchiveName(number), vtmbArchiveBytes(oldSet[number]));
        }
    }

    std::string member(std::uint32_t number) const { return (root / vtmbArchiveName(number)).string(); }

    // The bake under test, run in the child: the pack is opened there, so the parent holds no
    // state of it.
    bool bakeChanges() const {
        auto pack = VPK_VTMB::open(member(0));
        return pack && pack->removeEntry("gone.txt") && pack->addEntry("new/one.bin", patternBytes(20000, 4)) &&
               pack->addEntry("new/two.txt", bytesOf("two")) && pack->bake();
    }

    // Size of the largest file an uninterrupted bake writes.
    std::uint64_t largestFileWritten() {
        writeOldSet();
        EXPECT_TRUE(bakeChanges());
        std::uint64_t largest = 0;
        for (const auto& item : fs::directory_iterator(root)) {
            largest = std::max<std::uint64_t>(largest, fs::file_size(item.path()));
        }
        return largest;
    }

    // Every member opens as the whole old or the whole new set (the one the bake's answer
    // tells, when it answered, or the one required), the first open tidies what the bake left,
    // and a later bake works.
    void expectOldOrNewSet(JobEnd end, std::uint32_t openedFirst, const Contents* required = nullptr) {
        SCOPED_TRACE(describe(end));
        ASSERT_NE(end, JobEnd::crashed);
        const auto first = VPK_VTMB::open(member(openedFirst));
        ASSERT_NE(first, nullptr);
        const Contents seen = contentsOf(*first);
        ASSERT_TRUE(seen == before || seen == after) << "a mixed set of " << seen.size() << " entries";
        if (end == JobEnd::answeredTrue) {
            EXPECT_EQ(seen, after);
        } else if (end == JobEnd::answeredFalse) {
            EXPECT_EQ(seen, before);
        }
        if (required) {
            EXPECT_EQ(seen, *required);
        }
        const std::uint32_t members = seen == after ? 4 : 3;
        std::set<std::string> expectedFiles;
        for (std::uint32_t number = 0; number < members; ++number) {
            expectedFiles.insert(vtmbArchiveName(number));
            const auto pack = VPK_VTMB::open(member(number));
            ASSERT_NE(pack, nullptr) << vtmbArchiveName(number);
            EXPECT_EQ(contentsOf(*pack), seen) << vtmbArchiveName(number);
        }
        std::set<std::string> files;
        for (const auto& item : fs::directory_iterator(root)) {
            files.insert(item.path().filename().string());
        }
        EXPECT_EQ(files, expectedFiles);

        const auto next = VPK_VTMB::open(member(0));
        ASSERT_NE(next, nullptr);
        ASSERT_TRUE(next->addEntry("later.txt", bytesOf("later")));
        ASSERT_TRUE(next->bake());
        Contents expected = seen;
        expected["later.txt"] = bytesOf("later");
        EXPECT_EQ(contentsOf(*VPK_VTMB::open(member(0))), expected);
    }

    Contents before;
    Contents after;
};

TEST_F(VpkVtmbInterruptionTest, KilledAtAnyWriteLeavesTheOldOrTheNewSet) {
    const std::uint64_t largest = largestFileWritten();
    std::uint32_t trial = 0;
    for (const std::uint64_t limit : test_support::spreadOver(largest, 24)) {
        SCOPED_TRACE("killed at file size " + std::to_string(limit));
        writeOldSet();
        const JobEnd end = test_support::runJobInChild([&] { return bakeChanges(); },
                                                       Interruption::killAtFileSize(limit));
        expectOldOrNewSet(end, trial++ % 3);
    }
}

TEST_F(VpkVtmbInterruptionTest, WriteFailingAtAnySizeLeavesTheOldSet) {
    const std::uint64_t largest = largestFileWritten();
    std::uint32_t trial = 0;
    for (const std::uint64_t limit : test_support::spreadOver(largest, 24)) {
        SCOPED_TRACE("writes fail past file size " + std::to_string(limit));
        writeOldSet();
        const JobEnd end = test_support::runJobInChild([&] { return bakeChanges(); },
                                                       Interruption::failAtFileSize(limit));
        EXPECT_EQ(end, limit < largest ? JobEnd::answeredFalse : JobEnd::answeredTrue);
        expectOldOrNewSet(end, trial++ % 3);
    }
}

TEST_F(VpkVtmbInterruptionTest, KilledBeforeAnyStepOfTheSwapLeavesTheOldOrTheNewSet) {
    // The journal of planned renames goes in place, four archives move into place, then the
    // journal goes: six steps; stopping "before step six" lets the bake finish.
    for (std::size_t stop = 0; stop <= 6; ++stop) {
        SCOPED_TRACE("killed before swap step " + std::to_string(stop));
        writeOldSet();
        const JobEnd end = test_support::runJobInChild([&] {
            VPK_VTMB::beforeSwapStep = [stop](std::size_t step) {
                if (step == stop) {
                    ::raise(SIGKILL);
                }
            };
            return bakeChanges();
        });
        EXPECT_EQ(end, stop < 6 ? JobEnd::killed : JobEnd::answeredTrue);
        // Once the journal is in place the bake counts as done.
        expectOldOrNewSet(end, static_cast<std::uint32_t>(stop % 3), stop == 0 ? &before : &after);
    }
}

// Something outside the bake removes a staging file just before the swap moves it: the bake
// answers false and the set reads as the old one, with what had already moved put back.
TEST_F(VpkVtmbInterruptionTest, StagingFileGoneDuringTheSwapFailsTheBakeAndKeepsTheOldSet) {
    for (std::size_t step = 1; step <= 4; ++step) {  // the four archives' moves
        SCOPED_TRACE("staging file gone before swap step " + std::to_string(step));
        writeOldSet();
        const JobEnd end = test_support::runJobInChild([&] {
            VPK_VTMB::beforeSwapStep = [this, step](std::size_t reached) {
                if (reached == step) {
                    test_support::removeStagingFileOfStep(root / "pack.swap", step);
                }
            };
            return bakeChanges();
        });
        EXPECT_EQ(end, JobEnd::answeredFalse);
        expectOldOrNewSet(end, static_cast<std::uint32_t>(step % 3), &before);
    }
}

// An open in the middle of the swap (another process's, as far as the files tell) finishes it
// from the journal; the moves it made count as made, and the bake answers true.
TEST_F(VpkVtmbInterruptionTest, OpenFinishingTheSwapMeanwhileLeavesTheBakeDone) {
    for (std::size_t step = 1; step <= 4; ++step) {
        SCOPED_TRACE("opened before swap step " + std::to_string(step));
        writeOldSet();
        const JobEnd end = test_support::runJobInChild([&] {
            VPK_VTMB::beforeSwapStep = [this, step](std::size_t reached) {
                if (reached == step) {
                    [[maybe_unused]] const auto finishing = VPK_VTMB::open(member(0));
                }
            };
            return bakeChanges();
        });
        EXPECT_EQ(end, JobEnd::answeredTrue);
        expectOldOrNewSet(end, static_cast<std::uint32_t>(step % 3), &after);
    }
}

// The files directly in dir, by name, with their bytes.
std::map<std::string, Bytes> filesIn(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& item : fs::directory_iterator(dir)) {
        files[item.path().filename().string()] = readFile(item.path());
    }
    return files;
}

bool isMemberName(const std::string& name) {
    return name.size() == 11 && name.starts_with("pack") && name.ends_with(".vpk");
}

class VpkVtmbElsewhereInterruptionTest : public VpkVtmbInterruptionTest {
protected:
    struct Target {
        const char* name;
        std::vector<std::vector<Record>> olderSet;  // empty: the directory holds no set
    };

    fs::path source() const { return root / "set"; }
    fs::path target() const { return root / "elsewhere"; }

    void writeSets(const Target& t) {
        fs::remove_all(root);
        for (std::uint32_t number = 0; number < oldSet.size(); ++number) {
            writeFile(source() / vtmbArchiveName(number), vtmbArchiveBytes(oldSet[number]));
        }
        fs::create_directories(target());
        for (std::uint32_t number = 0; number < t.olderSet.size(); ++number) {
            writeFile(target() / vtmbArchiveName(number), vtmbArchiveBytes(t.olderSet[number]));
        }
    }

    bool bakeChangesElsewhere() const {
        auto pack = VPK_VTMB::open((source() / vtmbArchiveName(0)).string());
        return pack && pack->removeEntry("gone.txt") && pack->addEntry("new/one.bin", patternBytes(20000, 4)) &&
               pack->addEntry("new/two.txt", bytesOf("two")) && pack->bake(target().string());
    }

    // The set in the target directory before the bake; nothing when there is none.
    static std::optional<Contents> contentsBefore(const Target& t) {
        if (t.olderSet.empty()) {
            return std::nullopt;
        }
        Contents contents;
        for (const auto& archive : t.olderSet) {
            for (const Record& record : archive) {
                contents.emplace(record.path, record.data);  // the first archive's entry wins
            }
        }
        return contents;
    }

    // Every member in the target directory (named before the first open, which finishes what the
    // bake left), and pack000.vpk whether there or not, opens as the set there before the bake or
    // as the new one, all as the same one, that is the one the bake's answer tells (or the one
    // required); the first open tidies what the bake staged. The baked set's own files are as
    // they were.
    void expectOlderOrNewSet(const Target& t, JobEnd end, const std::map<std::string, Bytes>& sourceFiles,
                             const std::map<std::string, Bytes>& targetFiles, const Contents* required) {
        SCOPED_TRACE(describe(end));
        ASSERT_NE(end, JobEnd::crashed);
        // A killed bake leaves the lock it held on the set's files, which the next open removes.
        auto setFiles = filesIn(source());
        if (end == JobEnd::killed) {
            setFiles.erase("pack.lock");
        }
        EXPECT_EQ(setFiles, sourceFiles);
        const std::optional<Contents> older = contentsBefore(t);
        if (end == JobEnd::answeredFalse) {
            EXPECT_EQ(filesIn(target()), targetFiles);
        }
        std::set<std::string> members = {vtmbArchiveName(0)};
        for (const auto& [name, bytes] : filesIn(target())) {
            if (isMemberName(name)) {
                members.insert(name);
            }
        }
        std::optional<Contents> first;
        for (const std::string& name : members) {
            SCOPED_TRACE("opened through " + name);
            const auto pack = VPK_VTMB::open((target() / name).string());
            if (!pack && name == vtmbArchiveName(0) && members.size() == 1) {
                EXPECT_FALSE(older) << "the older set has gone";
                EXPECT_NE(end, JobEnd::answeredTrue);
                EXPECT_TRUE(required == nullptr || required->empty());
                return;
            }
            ASSERT_NE(pack, nullptr);
            const Contents seen = contentsOf(*pack);
            EXPECT_TRUE(seen == after || (older && seen == *older)) << "a mixed set of " << seen.size() << " entries";
            EXPECT_EQ(seen, first.value_or(seen)) << "members disagree";
            first = seen;
            if (end == JobEnd::answeredTrue) {
                EXPECT_EQ(seen, after);
            } else if (end == JobEnd::answeredFalse) {
                EXPECT_EQ(seen, older);
            }
            if (required) {
                EXPECT_EQ(seen, *required);
            }
        }
        for (const auto& [name, bytes] : filesIn(target())) {
            EXPECT_TRUE(isMemberName(name)) << name << " left behind";
        }
    }
};

TEST_F(VpkVtmbElsewhereInterruptionTest, StoppedAtAnyMomentLeavesTheSetThereAsBeforeOrAsAfter) {
    const Target targets[] = {
        {"empty directory", {}},
        // Its archives 004 and 005 lie above the new set's last, 003: an open would read them with it.
        {"older set of the same name",
         {{{"older/a.txt", patternBytes(7000, 11)}, {"c.txt", bytesOf("older c")}},
          {{"older/b.bin", patternBytes(30000, 12)}},
          {},
          {{"older/three.txt", bytesOf("three")}},
          {{"older/four.txt", bytesOf("four")}},
          {{"older/five.txt", bytesOf("five")}}}},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        writeSets(t);
        const auto sourceFiles = filesIn(source());
        const auto targetFiles = filesIn(target());
        ASSERT_TRUE(bakeChangesElsewhere());
        std::uint64_t largest = 0;
        std::size_t archivesWritten = 0;
        for (const auto& [name, bytes] : filesIn(target())) {
            largest = std::max<std::uint64_t>(largest, bytes.size());
            archivesWritten += isMemberName(name) ? 1 : 0;
        }

        struct Moment {
            std::string name;
            Interruption interruption;
            std::optional<std::size_t> swapStop;
        };
        std::vector<Moment> moments;
        for (const std::uint64_t limit : test_support::spreadOver(largest, 8)) {
            moments.push_back({"killed at file size " + std::to_string(limit), Interruption::killAtFileSize(limit), {}});
            moments.push_back(
                {"writes fail past file size " + std::to_string(limit), Interruption::failAtFileSize(limit), {}});
        }
        // The journal goes in place, each archive moves, the journal goes; and a stop past them.
        for (std::size_t stop = 0; stop <= archivesWritten + 2; ++stop) {
            moments.push_back({"killed before swap step " + std::to_string(stop), Interruption::none(), stop});
        }
        const Contents noSet;
        for (const Moment& moment : moments) {
            SCOPED_TRACE(moment.name);
            writeSets(t);
            const JobEnd end = test_support::runJobInChild(
                [&] {
                    if (moment.swapStop) {
                        VPK_VTMB::beforeSwapStep = [stop = *moment.swapStop](std::size_t step) {
                            if (step == stop) {
                                ::raise(SIGKILL);
                            }
                        };
                    }
                    return bakeChangesElsewhere();
                },
                moment.interruption);
            // Once the journal is in place the bake counts as done.
            const std::optional<Contents> older = contentsBefore(t);
            const Contents* required = nullptr;
            if (moment.swapStop) {
                required = *moment.swapStop == 0 ? (older ? &*older : &noSet) : &after;
            }
            expectOlderOrNewSet(t, end, sourceFiles, targetFiles, required);
        }
    }
}

}  // namespace

// A numbered set's bake stopped at every moment: killed at each write, failing at each write as
// on a full disk, and killed before each rename of its swap. Afterwards every member opens as
// the whole old set or the whole new one, nothing the bake staged stays behind, and the next
// bake works.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "packfile/formats/vpk_vtmb.h"
#include "tests/support/bake_interruption.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::VPK_VTMB;
using test_support::Interruption;
using test_support::JobEnd;

namespace {

using Contents = std::map<std::string, Bytes>;

struct Record {
    std::string path;
    Bytes data;
};

Bytes archiveBytes(const std::vector<Record>& records) {
    ByteBuilder data;
    std::vector<std::uint32_t> offsets;
    for (const Record& record : records) {
        offsets.push_back(static_cast<std::uint32_t>(data.size()));
        data.raw(record.data);
    }
    const auto directoryOffset = static_cast<std::uint32_t>(data.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        data.u32(static_cast<std::uint32_t>(records[i].path.size())).raw(bytesOf(records[i].path));
        data.u32(offsets[i]).u32(static_cast<std::uint32_t>(records[i].data.size()));
    }
    data.u32(static_cast<std::uint32_t>(records.size())).u32(directoryOffset).u8(0);
    return data.bytes;
}

std::string archiveName(std::uint32_t number) {
    const std::string digits = std::to_string(number);
    return "pack" + std::string(3 - digits.size(), '0') + digits + ".vpk";
}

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
            writeFile(root / archiveName(number), archiveBytes(oldSet[number]));
        }
    }

    std::string member(std::uint32_t number) const { return (root / archiveName(number)).string(); }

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
            expectedFiles.insert(archiveName(number));
            const auto pack = VPK_VTMB::open(member(number));
            ASSERT_NE(pack, nullptr) << archiveName(number);
            EXPECT_EQ(contentsOf(*pack), seen) << archiveName(number);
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

}  // namespace

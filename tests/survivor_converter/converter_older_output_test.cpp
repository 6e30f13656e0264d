// A converter run over an older add-on of the same name: whatever stops the run (a refused input,
// a full disk, a read-only older file, a kill) leaves the older add-on byte for byte, and only a
// run that finishes replaces it.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "converter_run.h"
#include "foundations/process_tag.h"
#include "run_program.h"
#include "tests/support/ended_process_tag.h"
#include "tests/support/file_attributes.h"
#include "tests/support/other_pid_namespace.h"
#include "survivor_converter/working_pack.h"
#include "test_vpk.h"

namespace {

namespace fs = std::filesystem;
using testrun::readFile;
using testrun::TempDir;
using testrun::writeFile;

using namespace converter_run;

// The working directory of one run, with the program's temporary directory inside it so that a
// test sees whatever a run leaves there.
class OlderOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        work = dir.path() / "work";
        temporary = dir.path() / "tmp";
        fs::create_directories(work);
        fs::create_directories(temporary);
        ::setenv("TMPDIR", temporary.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // A finished run of the converter on a one-model add-on: the older output the test starts from.
    std::string makeOlderOutput(const std::string& inputName, const std::string& outputName) {
        writeFile(work / inputName, testvpk::buildVpk({{"models/survivors/m.mdl", "first version", 0}}));
        const auto run = testrun::runIn(work, converter, {inputName});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return readFile(work / outputFileName(outputName));
    }

    // Whether a bake's staging file for the output is beside it: a run is inside its bake.
    bool stagingFileBeside(const std::string& output) const {
        for (const auto& name : filesIn(work)) {
            if (name != output && name.starts_with(output)) return true;
        }
        return false;
    }

    TempDir dir;
    fs::path work;
    fs::path temporary;
};

TEST_F(OlderOutputTest, RunThatStopsLeavesTheOlderAddonByteForByte) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expectedOutputTail;
        rlim_t fileSizeLimit;
    };
    const std::string output = outputFileName("maya");
    const Case cases[] = {
        {"refused second input", {"maya.vpk", "maya_missing.vpk"},
         "Opening: maya.vpk\nOpening: maya_missing.vpk\n[ERROR] Failed to open: maya_missing.vpk\n", 0},
        {"unreadable input", {"maya.vpk", "maya_broken.vpk"},
         "Opening: maya.vpk\nOpening: maya_broken.vpk\n[ERROR] Failed to open: maya_broken.vpk\n", 0},
        {"disk full during the bake", {"maya.vpk"},
         "Opening: maya.vpk\nid: maya\n[ERROR] Failed to write: " + output + "\n", 60000},
    };
    const std::string older = makeOlderOutput("maya.vpk", "maya");
    // The input has grown since: the new add-on no longer fits under the size limit.
    writeFile(work / "maya.vpk", testvpk::buildVpk({{"models/survivors/m.mdl", bytesOf(200000, 1), 0}}));
    writeFile(work / "maya_broken.vpk", "not a pack at all");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = testrun::runIn(work, converter, c.args, c.fileSizeLimit);
        EXPECT_EQ(run.output, banner + c.expectedOutputTail);
        EXPECT_EQ(run.exitCode, failed);
        EXPECT_EQ(readFile(work / output), older);
        EXPECT_EQ(filesIn(work), (std::set<std::string>{"maya.vpk", "maya_broken.vpk", output}));
        EXPECT_TRUE(fs::is_empty(temporary));
    }

    // A run that finishes replaces it.
    const auto run = testrun::runIn(work, converter, {"maya.vpk"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto entries = testvpk::parseVpk(readFile(work / output)).entries;
    ASSERT_EQ(entries.count("models/hfn/s/maya/m.mdl"), 1u);
    EXPECT_EQ(entries.at("models/hfn/s/maya/m.mdl").data, bytesOf(200000, 1));
    EXPECT_TRUE(fs::is_empty(temporary));
}

// A run that replaces an older add-on bakes the new one beside it and renames it over it: the new
// add-on keeps the older one's mode and, where the runner may set them (root), its owner and
// group. A first run, where nothing stood, gives the add-on the mode a plain new file gets.
TEST_F(OlderOutputTest, FinishedRunKeepsTheModeAndOwnerOfTheOlderAddon) {
    const fs::path output = work / outputFileName("maya");
    makeOlderOutput("maya.vpk", "maya");
    EXPECT_EQ(test_support::attributesOf(output), test_support::runnersWith(test_support::defaultNewFileMode(work)));
    for (const test_support::ReplacedFileCase& c : test_support::replacedFileCases()) {
        if (c.needsRoot && !test_support::runsAsRoot()) {
            continue;  // only root gives files away
        }
        SCOPED_TRACE(c.name);
        fs::remove(output);
        makeOlderOutput("maya.vpk", "maya");
        test_support::giveAttributes(output, c.given);
        writeFile(work / "maya.vpk", testvpk::buildVpk({{"models/survivors/m.mdl", "second version", 0}}));

        const auto run = testrun::runIn(work, converter, {"maya.vpk"});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto entries = testvpk::parseVpk(readFile(output)).entries;
        ASSERT_EQ(entries.count("models/hfn/s/maya/m.mdl"), 1u);
        EXPECT_EQ(entries.at("models/hfn/s/maya/m.mdl").data, "second version");
        EXPECT_EQ(test_support::attributesOf(output), c.given);
        EXPECT_TRUE(fs::is_empty(temporary));
    }
}

TEST_F(OlderOutputTest, ReadOnlyOlderAddonIsReportedAndKept) {
    const std::string older = makeOlderOutput("maya.vpk", "maya");
    const fs::path output = work / outputFileName("maya");
    fs::permissions(output, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto run = testrun::runIn(work, converter, {"maya.vpk"});
    EXPECT_EQ(run.output, banner + "[ERROR] Failed to create: " + outputFileName("maya") + "\n");
    EXPECT_EQ(run.exitCode, failed);
    EXPECT_EQ(readFile(output), older);
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(filesIn(work), (std::set<std::string>{"maya.vpk", outputFileName("maya")}));
}

// Stops the program with SIGKILL: as soon as its bake has begun (its staging file is beside the
// output) or after a fixed delay. A kill that lands before the bake's final swap must leave the
// older add-on byte for byte; on a loaded machine the run may reach the swap first, and then the
// output is the whole new add-on, never anything in between.
TEST_F(OlderOutputTest, KilledRunLeavesTheOlderAddonByteForByte) {
    const std::string older = makeOlderOutput("maya.vpk", "maya");
    const std::string output = outputFileName("maya");
    const std::string bigModel = bytesOf(48u << 20, 2);
    writeFile(work / "maya.vpk", testvpk::buildVpk({{"models/survivors/m.mdl", bigModel, 0}}));

    // What a run that finishes writes, made once in a directory of its own.
    const fs::path finishedWork = work / "finished";
    fs::create_directories(finishedWork);
    fs::copy_file(work / "maya.vpk", finishedWork / "maya.vpk");
    ASSERT_EQ(testrun::runIn(finishedWork, converter, {"maya.vpk"}).exitCode, 0);
    const std::string complete = readFile(finishedWork / output);
    fs::remove_all(finishedWork);

    const auto stagingFileAppeared = [&] { return stagingFileBeside(output); };
    const auto killWhen = [&](const std::function<bool()>& ready) {
        const pid_t pid = testrun::startIn(work, converter, {"maya.vpk"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool stillRunning = true;
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                stillRunning = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (stillRunning) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    };
    // The output is the older add-on or the whole new one; the older one is put back for the
    // next round when the run got through.
    int keptOlder = 0;
    const auto expectOlderOrComplete = [&] {
        const std::string now = readFile(work / output);
        if (now == older) {
            ++keptOlder;
            return;
        }
        EXPECT_TRUE(now == complete) << "the output is neither the older add-on nor the new one ("
                                     << now.size() << " bytes)";
        writeFile(work / output, older);
    };

    int killedDuringBake = 0;
    for (int round = 0; round < 3; ++round) {
        killWhen(stagingFileAppeared);
        killedDuringBake += stagingFileAppeared() ? 1 : 0;
        expectOlderOrComplete();
    }
    for (const int delayMs : {0, 5, 30, 120}) {
        SCOPED_TRACE(delayMs);
        const auto start = std::chrono::steady_clock::now();
        killWhen([&] { return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(delayMs); });
        expectOlderOrComplete();
    }
    EXPECT_GT(killedDuringBake, 0) << "no kill landed inside a bake";
    EXPECT_GT(keptOlder, 0) << "no kill landed before the swap";

    // The next run that finishes replaces the older add-on and leaves no staging file behind.
    const auto run = testrun::runIn(work, converter, {"maya.vpk"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(readFile(work / output) == complete);
    EXPECT_TRUE(testvpk::parseVpk(complete).entries.at("models/hfn/s/maya/m.mdl").data == bigModel);
    EXPECT_EQ(filesIn(work), (std::set<std::string>{"maya.vpk", output}));
    // Nor anything of the killed runs in the temporary directory.
    EXPECT_EQ(filesIn(temporary), std::set<std::string>{});
}

// A run whose output another run is baking (that run stopped inside its bake, holding the bake's
// lock) converts everything, then says that another run is writing the output, which it leaves
// to that run.
TEST_F(OlderOutputTest, RunMeetingAnotherRunsBakeSaysAnotherRunIsWritingTheOutput) {
    const std::string older = makeOlderOutput("maya.vpk", "maya");
    const std::string output = outputFileName("maya");
    const std::string bigModel = bytesOf(8u << 20, 2);
    writeFile(work / "maya.vpk", testvpk::buildVpk({{"models/survivors/m.mdl", bigModel, 0}}));
    fs::create_directories(work / "small");
    writeFile(work / "small" / "maya.vpk", testvpk::buildVpk({{"models/survivors/m.mdl", "small", 0}}));

    // Stopped as soon as its bake has begun; a run that got through first is tried again.
    pid_t baking = -1;
    for (int attempt = 0; attempt < 5 && baking < 0; ++attempt) {
        const pid_t pid = testrun::startIn(work, converter, {"maya.vpk"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool ended = false;
        while (!stagingFileBeside(output) && !ended && std::chrono::steady_clock::now() < deadline) {
            ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!ended) {
            ::kill(pid, SIGSTOP);
        }
        if (!ended && stagingFileBeside(output)) {
            baking = pid;
            break;
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        writeFile(work / output, older);
    }
    ASSERT_GE(baking, 0) << "no run was stopped inside its bake";

    const auto run = testrun::runIn(work, converter, {"small/maya.vpk"});
    EXPECT_EQ(run.output,
              banner + "Opening: small/maya.vpk\nid: maya\n[ERROR] Another run is writing: " + output + "\n");
    EXPECT_EQ(run.exitCode, failed);
    EXPECT_EQ(readFile(work / output), older);

    ::kill(baking, SIGCONT);
    int status = 0;
    ::waitpid(baking, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(testvpk::parseVpk(readFile(work / output)).entries.at("models/hfn/s/maya/m.mdl").data == bigModel);
    EXPECT_EQ(filesIn(work), (std::set<std::string>{"maya.vpk", "small", output}));
    EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(OlderOutputTest, RunRemovesTheScratchDirectoriesOfEndedRunsOnly) {
    const std::string older = makeOlderOutput("maya.vpk", "maya");
    const std::string ended = "hfn_survivor_" + test_support::tagOfAnEndedProcess() + "_Ab12Cd";
    const std::string running = "hfn_survivor_" + ProcessTag::ofThisProcess().value().text() + "_Ef34Gh";
    const std::string untagged = "hfn_survivor_Ij56Kl";
    for (const std::string& name : {ended, running, untagged}) {
        fs::create_directories(temporary / name);
        writeFile(temporary / name / "[hfn_survivor] maya.vpk", "left behind");
    }
    const auto run = testrun::runIn(work, converter, {"maya.vpk"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(filesIn(temporary), (std::set<std::string>{running, untagged}));
}

// A user's directories that merely look like scratch directories stay with their contents; a
// killed run's scratch directory goes on every run, a first one (no older output) included.
TEST_F(OlderOutputTest, RunRemovesExactlyTheScratchDirectoriesRunsMake) {
    const std::string ended = test_support::tagOfAnEndedProcess();
    ASSERT_FALSE(ended.empty());
    const std::string killedRun = "hfn_survivor_" + ended + "_Ab12Cd";
    const std::set<std::string> lookAlikes = {
        "hfn_survivor_2024-05-01_backup",
        "hfn_survivor_1-2-3",
        "hfn_survivor_1-2-3_Ab12Cd",
        "hfn_survivor_" + ended,
        "hfn_survivor_0" + ended + "_Ab12Cd",
        "hfn_survivor_" + ended + "_Ab12C",
        "hfn_survivor_" + ended + "_Ab12Cde",
        "hfn_survivor_" + ended + "_Ab.2Cd",
        "hfn_survivor_" + ended + "_Ab12Cd_old",
        "old_hfn_survivor_" + ended + "_Ab12Cd",
    };
    for (const std::string& name : lookAlikes) {
        fs::create_directories(temporary / name);
        writeFile(temporary / name / "notes.txt", "the user's");
    }
    writeFile(work / "maya.vpk", testvpk::buildVpk({{"models/survivors/m.mdl", "first version", 0}}));
    for (const char* run : {"first run", "run over an older output"}) {
        SCOPED_TRACE(run);
        fs::create_directories(temporary / killedRun);
        writeFile(temporary / killedRun / outputFileName("maya"), "left behind");
        const auto result = testrun::runIn(work, converter, {"maya.vpk"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(filesIn(temporary), lookAlikes);
        for (const std::string& name : lookAlikes) {
            EXPECT_EQ(readFile(temporary / name / "notes.txt"), "the user's") << name;
        }
    }
}

// A converter run inside a PID namespace of its own (a container sharing $TMPDIR) runs under a
// process id that is not, or is another process, out here: a run out here leaves its scratch
// directory alone.
TEST_F(OlderOutputTest, RunLeavesTheScratchDirectoryOfARunInAnotherPidNamespace) {
    const std::string older = makeOlderOutput("maya.vpk", "maya");
    test_support::OtherPidNamespace other([&](const test_support::OtherPidNamespace::Hold& hold) {
        WorkingPack inside((work / outputFileName("maya")).string());
        hold(inside.create() != nullptr ? "made" : "not made");
    });
    if (!other.running()) {
        GTEST_SKIP() << other.whyNot();
    }
    ASSERT_EQ(other.report(), "made");
    const std::set<std::string> scratch = filesIn(temporary);
    ASSERT_EQ(scratch.size(), 1u);
    const fs::path insidePack = temporary / *scratch.begin() / outputFileName("maya");
    ASSERT_TRUE(fs::exists(insidePack));

    const auto run = testrun::runIn(work, converter, {"maya.vpk"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(insidePack));
}

}  // namespace

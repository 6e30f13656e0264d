/*
 * Tests the command-line front end: command words matched without regard to case, quoting of
 * printed paths, usage and refusals, and the copy_valve_data command run as a separate program.
 * copy_valve_data walks the destination tree. For each wave file that has a source counterpart, it
 * rewrites the file with the source's VDAT chunk at the end in place of its own, printing SUCCESS,
 * FAILED or SKIP per file. Other cases kill runs at a file size limit and check three things:
 * later runs clear only the exactly named temporary files of ended runs, they leave the file of a
 * live run in another PID namespace, and the replaced file keeps its mode and owner.
 */
#include "sound_tools/command_line.h"
#include "sound_tools/sentence_copy.h"
#include "sound_tools/temporary_file.h"
#include "tests/support/file_attributes.h"
#include "tests/support/other_pid_namespace.h"

#include "tests/sound_tools/wisp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

using namespace wisp_test;

namespace {

TEST(CommandWord, MatchesAsciiLettersRegardlessOfCaseOnly)
{
    struct Case {
        std::string typed;
        bool matches;
    };
    // Only ASCII letters fold. A '-' in place of '_', a trailing space, a shorter word, a byte
    // above 0x7F and the empty string must not match.
    const Case cases[] = {
        {"copy_valve_data", true},
        {"COPY_VALVE_DATA", true},
        {"Copy_Valve_Data", true},
        {"copy_valve_dat", false},
        {"copy_valve_data ", false},
        {"copy-valve_data", false},
        // '_' and DEL differ only in the bit that case folding flips.
        {"copy\x7Fvalve_data", false},
        {"copy_valve_dat\xC1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(equalsIgnoringAsciiCase(c.typed, "copy_valve_data"), c.matches);
    }
}

TEST(QuotedPathText, EscapesQuotesAndBackslashes)
{
    // Backslashes and double quotes each get a backslash, and the whole path is wrapped in double
    // quotes; other characters pass unchanged.
    EXPECT_EQ(quotedPathText("C:\\game\\sound"), "\"C:\\\\game\\\\sound\"");
    EXPECT_EQ(quotedPathText("/a \"b\"/c"), "\"/a \\\"b\\\"/c\"");
    EXPECT_EQ(quotedPathText("/plain/path"), "\"/plain/path\"");
}

TEST(SourceWispmoth, PrintsUsageOrRefusesBadCommandLines)
{
    TempDir dir;
    // With no arguments, the usage text goes to stdout and the exit status is 255.
    RunResult usage = runWispmoth({}, dir.path(), dir.path());
    EXPECT_EQ(usage.exitCode, 255);
    EXPECT_EQ(usage.out,
        "source_wispmoth v1, by Quenmarde\nUsage: \n\tcopy_valve_data [source directory] [destination directory]\n"
        "\tbuild_sound_cache [source directory]\n");
    EXPECT_EQ(usage.err, "");

    // An unknown command or a wrong number of arguments is refused silently with 255.
    const std::vector<std::vector<std::string>> refused = {
        {"play_sound"},
        {"copy_valve_data"},
        {"copy_valve_data", "only_one"},
        {"Copy_Valve_Data", "only_one"},
    };
    for (const auto& arguments : refused) {
        RunResult run = runWispmoth(arguments, dir.path(), dir.path());
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

// A 22050 Hz mono 16-bit fmt and 20 sample bytes, shared by the trees below.
const Chunk kFmt{"fmt ", fmtPayload(1, 1, 22050, 16)};
const Chunk kData{"data", std::string(20, 'd')};

// Result lines sorted (walk order is not fixed); a reader message is joined to the
// result line that follows it, since it is printed while that file is handled.
std::vector<std::string> resultBlocks(const std::string& out)
{
    std::vector<std::string> blocks;
    std::istringstream lines(out);
    std::string line;
    std::string pending;
    while (std::getline(lines, line)) {
        // Here a reader message comes before its result line, so it is held back and put in front
        // of the next line.
        if (line.starts_with("Not a RIFF File [")) {
            pending += line + " | ";
            continue;
        }
        blocks.push_back(pending + line);
        pending.clear();
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

std::map<std::string, std::string> treeContents(const fs::path& root)
{
    std::map<std::string, std::string> contents;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // Only regular files count. Keys are paths relative to root, so a tree can be compared
        // before and after a run.
        if (item.is_regular_file())
            contents[item.path().lexically_relative(root).string()] = readFile(item.path());
    }
    return contents;
}

TEST(SourceWispmoth, CopyValveDataRewritesRefusesAndSkipsPerFile)
{
    TempDir dir;
    const fs::path source = dir / "src";
    // The quote and backslash in the destination name put quotedPathText to work on the printed
    // path.
    const fs::path destination = dir / "dst \"q\" \\x";
    writeFile(source / "a.wav", riffBytes({kFmt, {"VDAT", "alpha"}, kData}));
    writeFile(source / "sub" / "b.wav", riffBytes({kFmt, kData, {"VDAT", "odd"}}));
    writeFile(source / "c.wav", riffBytes({kFmt, kData}));
    writeFile(source / "d.wav", riffBytes({{"VDAT", "delta"}}));
    writeFile(source / "e.wav", riffBytes({{"VDAT", "echo"}}));
    writeFile(source / "only_in_source.wav", riffBytes({{"VDAT", "x"}}));

    writeFile(destination / "a.wav", riffBytes({kFmt, {"VDAT", "old"}, kData}));
    writeFile(destination / "sub" / "b.wav", riffBytes({kFmt, kData}));
    writeFile(destination / "c.wav", riffBytes({kFmt, {"VDAT", "keep"}, kData}));
    writeFile(destination / "d.wav", riffBytes({kFmt, {"big ", "", 0xFFFFFFF8}, kData}));
    writeFile(destination / "e.wav", "plain text, not riff");
    writeFile(destination / "f.wav", riffBytes({kFmt, kData}));
    writeFile(destination / "sub" / "deeper" / "g.txt", "notes");
    const auto sourceBefore = treeContents(source);
    const auto destinationBefore = treeContents(destination);

    // The command word is in capitals and the paths are relative; the printed paths are absolute,
    // resolved from the working directory.
    RunResult run = runWispmoth({"COPY_VALVE_DATA", "src", destination.filename().string()}, dir.path(), dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    std::istringstream lines(run.out);
    std::string sourceLine, destinationLine;
    std::getline(lines, sourceLine);
    std::getline(lines, destinationLine);
    EXPECT_EQ(sourceLine, "\"" + source.string() + "\"");
    EXPECT_EQ(destinationLine, "\"" + dir.path().string() + "/dst \\\"q\\\" \\\\x\"");
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    // a.wav's VDAT is replaced and moved after data, and sub/b.wav gains one. c.wav, whose source
    // has no VDAT, fails. d.wav's destination has a chunk running past its end, and e.wav's
    // destination is not RIFF. f.wav and g.txt have no source counterpart and are skipped.
    // only_in_source.wav is never listed, because the walk covers the destination.
    std::vector<std::string> expected = {
        " - a.wav [SUCCESS]",
        " - sub/b.wav [SUCCESS]",
        " - c.wav [FAILED]",
        " - d.wav [FAILED]",
        "Not a RIFF File [" + (destination / "e.wav").string() + "] |  - e.wav [FAILED]",
        " - f.wav [SKIP]",
        " - sub/deeper/g.txt [SKIP]",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(resultBlocks(rest), expected);

    auto destinationAfter = treeContents(destination);
    EXPECT_EQ(destinationAfter["a.wav"], riffBytes({kFmt, kData, {"VDAT", "alpha"}}));
    EXPECT_EQ(destinationAfter["sub/b.wav"], riffBytes({kFmt, kData, {"VDAT", "odd"}}));
    // Everything else is byte for byte as it was, and nothing was added.
    for (const char* changed : {"a.wav", "sub/b.wav"})
        destinationAfter[changed] = destinationBefore.at(changed);
    EXPECT_EQ(destinationAfter, destinationBefore);
    EXPECT_EQ(treeContents(source), sourceBefore);
}

// A run killed while it writes (here at a 512-byte file size limit) leaves its temporary file; the
// next run of the same command removes it, having recognised it as one of a process that ended.
TEST(SourceWispmoth, NextRunRemovesTheTemporaryFilesOfKilledRuns)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> makeTree;
        std::vector<std::string> arguments;
    };
    // In both trees the output passes 512 bytes: a 2000-byte data chunk to copy, or an index of
    // sixteen long names.
    const Case cases[] = {
        {"copy_valve_data",
            [](const fs::path& dir) {
                writeFile(dir / "src" / "a.wav", riffBytes({kFmt, {"VDAT", "alpha"}, kData}));
                writeFile(dir / "dst" / "a.wav", riffBytes({kFmt, {"data", std::string(2000, 'd')}}));
            },
            {"copy_valve_data", "src", "dst"}},
        {"build_sound_cache",
            [](const fs::path& dir) {
                for (int i = 0; i < 16; ++i)
                    writeFile(dir / "dst" / "sound" / ("long_file_name_" + std::to_string(i) + ".wav"),
                        riffBytes({kFmt, kData}));
            },
            {"build_sound_cache", "dst/sound"}},
    };
    const auto temporaryFilesBelow = [](const fs::path& root) {
        std::vector<std::string> names;
        for (const auto& item : fs::recursive_directory_iterator(root))
            if (item.path().filename().string().ends_with(kRewriteSuffix))
                names.push_back(item.path().filename().string());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.makeTree(dir.path());
        std::string commandLine = shellQuote(wispmothProgram().string());
        for (const std::string& argument : c.arguments)
            commandLine.append(" ").append(shellQuote(argument));

        // The second killed run already removes what the first left.
        for (int killed = 0; killed < 2; ++killed)
            runShell("ulimit -f 1; " + commandLine, dir.path(), dir.path());
        // Exactly one file is left, because the second killed run removed the first run's file
        // before leaving its own.
        ASSERT_EQ(temporaryFilesBelow(dir / "dst").size(), 1u);
        RunResult run = runWispmoth(c.arguments, dir.path(), dir.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(temporaryFilesBelow(dir / "dst"), std::vector<std::string>{});
    }
}

// The temporary files a run removes are exactly those named as runs name them, by a process that
// has ended: a user's files that merely look alike stay.
TEST(SourceWispmoth, RunRemovesOnlyTemporaryFilesNamedAsRunsNameThem)
{
    TempDir dir;
    writeFile(dir / "src" / "a.wav", riffBytes({kFmt, {"VDAT", "alpha"}, kData}));
    writeFile(dir / "dst" / "a.wav", riffBytes({kFmt, {"data", std::string(2000, 'd')}}));
    runShell("ulimit -f 1; " + shellQuote(wispmothProgram().string()) + " copy_valve_data src dst", dir.path(),
        dir.path());
    std::string killedRun;
    for (const auto& item : fs::directory_iterator(dir / "dst"))
        if (item.path().filename().string().ends_with(kRewriteSuffix))
            killedRun = item.path().filename().string();
    ASSERT_FALSE(killedRun.empty()) << "the killed run left no temporary file";
    // "a.wav.<owner>.<random>_wisp_tmp"
    const std::string owner = killedRun.substr(6, killedRun.rfind('.') - 6);
    const std::string random = "0123456789ab";

    // Each look-alike breaks one part of the pattern. The owner field has another form or a
    // leading zero, or the random part has 4 or 13 characters, is upper case or is followed by
    // more text.
    const std::set<std::string> lookAlikes = {
        "a.wav.1-2-3." + random + kRewriteSuffix,
        "a.wav.2024-05-01." + random + kRewriteSuffix,
        "a.wav.0" + owner + "." + random + kRewriteSuffix,
        "a.wav." + owner + ".0123" + kRewriteSuffix,
        "a.wav." + owner + "." + random + "c" + kRewriteSuffix,
        "a.wav." + owner + ".0123456789AB" + kRewriteSuffix,
        "a.wav." + owner + "." + random + kRewriteSuffix + ".old",
    };
    for (const std::string& name : lookAlikes)
        writeFile(dir / "dst" / name, "the user's");
    // Only this name has the exact form and the owner of a run that ended, so only it is removed.
    writeFile(dir / "dst" / ("a.wav." + owner + "." + random + kRewriteSuffix), "left behind");

    RunResult run = runWispmoth({"copy_valve_data", "src", "dst"}, dir.path(), dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::set<std::string> left;
    for (const auto& item : fs::directory_iterator(dir / "dst"))
        left.insert(item.path().filename().string());
    left.erase("a.wav");
    EXPECT_EQ(left, lookAlikes);
}

// A run inside a PID namespace of its own (a container sharing the folder) is alive though no
// process of its id runs out here: a run out here leaves its temporary file alone.
TEST(SourceWispmoth, RunLeavesTheTemporaryFileOfARunInAnotherPidNamespace)
{
    TempDir dir;
    writeFile(dir / "src" / "a.wav", riffBytes({kFmt, {"VDAT", "alpha"}, kData}));
    writeFile(dir / "dst" / "a.wav", riffBytes({kFmt, kData}));
    // The child creates a temporary file beside dst/a.wav inside its own PID namespace and reports
    // the file's path while it stays alive.
    test_support::OtherPidNamespace other([&](const test_support::OtherPidNamespace::Hold& hold) {
        std::optional<TemporaryFile> inside = CreateTemporaryFileBeside(dir / "dst" / "a.wav");
        hold(inside ? inside->path.string() : std::string());
    });
    // The test is skipped where the namespace cannot be created.
    if (!other.running())
        GTEST_SKIP() << other.whyNot();
    ASSERT_FALSE(other.report().empty());

    RunResult run = runWispmoth({"copy_valve_data", "src", "dst"}, dir.path(), dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The run treats the file as belonging to a live run and leaves it in place.
    EXPECT_TRUE(fs::exists(other.report()));
}

// A destination rewritten by copy_valve_data is a new file renamed over the old one: it keeps the
// old file's mode and, where the runner may set them (root), its owner and group.
TEST(SourceWispmoth, CopyValveDataKeepsTheModeAndOwnerOfTheDestination)
{
    // Same attribute cases as for sound.cache, here applied to a destination wave that
    // copy_valve_data replaces.
    for (const test_support::ReplacedFileCase& c : test_support::replacedFileCases()) {
        if (c.needsRoot && !test_support::runsAsRoot())
            continue; // only root gives files away
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "src" / "a.wav", riffBytes({kFmt, {"VDAT", "alpha"}, kData}));
        writeFile(dir / "dst" / "a.wav", riffBytes({kFmt, {"VDAT", "old"}, kData}));
        test_support::giveAttributes(dir / "dst" / "a.wav", c.given);

        RunResult run = runWispmoth({"copy_valve_data", "src", "dst"}, dir.path(), dir.path());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(readFile(dir / "dst" / "a.wav"), riffBytes({kFmt, kData, {"VDAT", "alpha"}}));
        EXPECT_EQ(test_support::attributesOf(dir / "dst" / "a.wav"), c.given);
    }
}

TEST(SourceWispmoth, CopyValveDataOnAMissingDestinationEndsWithOneErrorLine)
{
    TempDir dir;
    fs::create_directories(dir / "src");
    RunResult run = runWispmoth({"copy_valve_data", "src", "nowhere"}, dir.path(), dir.path());
    EXPECT_EQ(run.exitCode, 255);
    // Both quoted paths are printed before the destination fails, so stdout still holds these two
    // lines.
    const std::string expected =
        std::string("\"").append((dir / "src").string()).append("\"\n\"").append((dir / "nowhere").string()).append("\"\n");
    EXPECT_EQ(run.out, expected);
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find("nowhere"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

} // namespace

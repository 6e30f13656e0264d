/*
 * Tests two functions built on the RIFF walk. ReadSentenceChunk returns the payload of a wave
 * file's first VDAT chunk. TransplantSentenceData rewrites a destination so that its VDAT chunks
 * are dropped and the source's first VDAT is appended last, or it refuses and leaves the
 * destination unchanged. Fixtures come from riffBytes and are compared byte for byte. After every
 * call no file ending in kRewriteSuffix may remain. FailingWriteBinary first counts the writes of
 * a good run, then fails each write in turn and then the close. Other tests plant items at a
 * temporary name and run sox to check that real waves still decode to the same samples.
 */
#include "sound_tools/sentence_copy.h"

#include "sound_tools/riff.h"
#include "tests/sound_tools/wisp_test_support.h"

#include <gtest/gtest.h>

#include <optional>

using namespace wisp_test;

namespace {

const Chunk kFmt{"fmt ", fmtPayload(1, 1, 22050, 16)};
// Ten bytes is an even length, so the data chunk never needs a pad byte in the expected layouts.
const Chunk kData{"data", std::string(10, 'd')};

std::string asText(const std::vector<std::byte>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The scan is recursive, so a temporary file left in either the source or the destination
// directory is found.
bool leftoverTemporaryFiles(const fs::path& dir)
{
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (item.path().filename().string().ends_with(kRewriteSuffix))
            return true;
    }
    return false;
}

TEST(ReadSentenceChunk, GivesTheFirstSentencePayloadOrNothing)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Only the first VDAT counts. In "empty" it is empty, so the result is empty even though a
    // later one holds "later". The last two cases hide the VDAT behind a chunk the walk rejects.
    const Case cases[] = {
        {"first of two", riffBytes({kFmt, {"VDAT", "first"}, kData, {"VDAT", "second"}}), "first"},
        {"none", riffBytes({kFmt, kData}), ""},
        {"empty", riffBytes({kFmt, {"VDAT", ""}, {"VDAT", "later"}}), ""},
        {"not RIFF", "JUNK" + riffBytes({{"VDAT", "x"}}), ""},
        {"declared past the end", riffBytes({kFmt, {"VDAT", "abc", 0x0FFFFFFF}}), ""},
        {"behind an out-of-range header", riffBytes({{"big ", "", 0x20000000}, {"VDAT", "x"}}), ""},
    };
    TempDir dir;
    // The rejected files may print messages, which are captured and dropped so the test output
    // stays quiet.
    testing::internal::CaptureStdout();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeFile(dir / "source.wav", testCase.bytes);
        EXPECT_EQ(asText(ReadSentenceChunk((dir / "source.wav").string())), testCase.expected);
    }
    testing::internal::GetCapturedStdout();
}

struct TransplantCase {
    const char* name;
    std::string source;
    std::string destination;
    std::optional<std::string> rewritten; // nullopt: refused, destination unchanged
};

TEST(TransplantSentenceData, RewritesOrLeavesTheDestinationWhole)
{
    // An odd length would add a pad byte and change the expected layouts.
    const std::string sentence = "sentence-bytes"; // even length
    const Chunk newSentence{"VDAT", sentence};
    const std::string source = riffBytes({kFmt, newSentence, kData});
    // Each destination's VDAT chunks are removed and the new one is appended after every other
    // chunk, in the order the other chunks had.
    const TransplantCase cases[] = {
        {"old sentence chunks are dropped, the new one goes last", source,
            riffBytes({kFmt, {"VDAT", "old1"}, kData, {"VDAT", "old-2"}}), riffBytes({kFmt, kData, newSentence})},
        {"a destination without one gains one", source, riffBytes({kFmt, kData}),
            riffBytes({kFmt, kData, newSentence})},
        {"odd source payload gets a pad byte counted in the RIFF size",
            riffBytes({{"VDAT", "odd"}}), riffBytes({kFmt, kData}), riffBytes({kFmt, kData, {"VDAT", "odd"}})},
        {"odd destination chunks keep their contents and gain pad bytes", source,
            riffBytes({{"odd1", "a"}, {"odd3", "bcd", -1, false}}),
            riffBytes({{"odd1", "a"}, {"odd3", "bcd"}, newSentence})},
        {"the destination's RIFF size field is recomputed", source,
            [] {
                // The RIFF size field is overwritten with 7. The rewrite must recompute it rather
                // than copy it.
                std::string bytes = riffBytes({kFmt, kData});
                bytes.replace(4, 4, u32le(7));
                return bytes;
            }(),
            riffBytes({kFmt, kData, newSentence})},
        {"a header-only destination", source, "RIFF" + u32le(4) + "WAVE", riffBytes({newSentence})},
        {"no sentence in the source", riffBytes({kFmt, kData}), riffBytes({kFmt, kData}), std::nullopt},
        {"empty sentence in the source", riffBytes({{"VDAT", ""}}), riffBytes({kFmt, kData}), std::nullopt},
        {"destination not RIFF", source, "not a wave file at all", std::nullopt},
        {"destination header truncated", source, "RIFF" + u32le(4) + "WA", std::nullopt},
        {"destination of another RIFF form", source, riffBytes({kFmt, kData}, "AVI "), std::nullopt},
        {"destination chunk declared past the end", source, riffBytes({kFmt, {"data", "abc", 5000}}),
            std::nullopt},
        {"destination chunk size out of range hides later chunks", source,
            riffBytes({kFmt, {"big ", "", 0xFFFFFFF8}, kData}), std::nullopt},
        {"destination chunk size at the limit", source, riffBytes({kFmt, {"big ", "", 0x10000000}}),
            std::nullopt},
        {"destination ends inside a chunk header", source, riffBytes({kFmt}) + "dat", std::nullopt},
        {"empty destination", source, "", std::nullopt},
    };
    TempDir dir;
    testing::internal::CaptureStdout();
    for (const TransplantCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeFile(dir / "src" / "a.wav", testCase.source);
        writeFile(dir / "dst" / "a.wav", testCase.destination);
        bool result = TransplantSentenceData(dir / "src" / "a.wav", dir / "dst" / "a.wav");
        EXPECT_EQ(result, testCase.rewritten.has_value());
        // For a refused case the expected bytes are the destination as written.
        EXPECT_EQ(readFile(dir / "dst" / "a.wav"), testCase.rewritten.value_or(testCase.destination));
        EXPECT_FALSE(leftoverTemporaryFiles(dir.path()));
    }
    testing::internal::GetCapturedStdout();
}

TEST(TransplantSentenceData, RewritingTwiceGivesTheSameBytes)
{
    TempDir dir;
    writeFile(dir / "src" / "a.txt", riffBytes({{"VDAT", "words"}}));
    writeFile(dir / "dst" / "a.txt", riffBytes({kFmt, {"VDAT", "old"}, kData}));
    ASSERT_TRUE(TransplantSentenceData(dir / "src" / "a.txt", dir / "dst" / "a.txt"));
    std::string once = readFile(dir / "dst" / "a.txt");
    ASSERT_TRUE(TransplantSentenceData(dir / "src" / "a.txt", dir / "dst" / "a.txt"));
    EXPECT_EQ(readFile(dir / "dst" / "a.txt"), once);
    EXPECT_EQ(once, riffBytes({kFmt, kData, {"VDAT", "words"}}));
}

TEST(TransplantSentenceData, CopiesLargePayloadsWhole)
{
    // Larger than one copy block, so that the blockwise copy is exercised.
    std::string samples;
    // The bytes vary along the payload, so a block copied twice or out of place would show in the
    // comparison.
    for (int i = 0; i < 300000; ++i)
        samples += static_cast<char>(i * 7 + i / 251);
    TempDir dir;
    writeFile(dir / "src" / "a.wav", riffBytes({{"VDAT", "s"}}));
    writeFile(dir / "dst" / "a.wav", riffBytes({kFmt, {"data", samples}}));
    ASSERT_TRUE(TransplantSentenceData(dir / "src" / "a.wav", dir / "dst" / "a.wav"));
    EXPECT_EQ(readFile(dir / "dst" / "a.wav"), riffBytes({kFmt, {"data", samples}, {"VDAT", "s"}}));
}

TEST(TransplantSentenceData, RewrittenSoxWaveStillPlaysTheSameSamples)
{
    TempDir dir;
    fs::create_directory(dir / "dst");
    // sox synthesizes 0.05 seconds of a 300 Hz stereo 16-bit sine at 22050 Hz. The raw samples
    // decoded before and after the rewrite must match.
    runTool("sox -n -r 22050 -c 2 -b 16 dst/a.wav synth 0.05 sine 300", dir.path());
    writeFile(dir / "src" / "a.wav", riffBytes({{"VDAT", "hello"}}));
    std::string before = runTool("sox dst/a.wav -t raw -", dir.path());
    ASSERT_TRUE(TransplantSentenceData(dir / "src" / "a.wav", dir / "dst" / "a.wav"));
    EXPECT_EQ(runTool("sox dst/a.wav -t raw -", dir.path()), before);
    EXPECT_EQ(asText(ReadSentenceChunk((dir / "dst" / "a.wav").string())), "hello");
}

// Passes calls to the stdio writer but fails one chosen write, or the close.
class FailingWriteBinary final : public IFileWriteBinary {
public:
    std::optional<int> failingWrite;
    bool failClose = false;
    // writes is public so the test can read how many Write calls a successful rewrite makes.
    int writes = 0;

    BinaryFileHandle Create(const char* fileName) override { return stdioWriteBinary.Create(fileName); }
    std::size_t Write(const void* buffer, std::size_t n, BinaryFileHandle handle) override
    {
        // The failing call is counted as well, so the indices match those of the counting run.
        if (failingWrite && writes == *failingWrite) {
            ++writes;
            return 0;
        }
        ++writes;
        return stdioWriteBinary.Write(buffer, n, handle);
    }
    int Close(BinaryFileHandle handle) override
    {
        int result = stdioWriteBinary.Close(handle);
        return failClose ? -1 : result;
    }
    int Seek(BinaryFileHandle handle, std::int64_t position) override { return stdioWriteBinary.Seek(handle, position); }
    std::int64_t Tell(BinaryFileHandle handle) override { return stdioWriteBinary.Tell(handle); }
};

TEST(TransplantSentenceData, AnyFailedWriteOrCloseLeavesTheDestinationAlone)
{
    TempDir dir;
    const std::string destination = riffBytes({kFmt, {"VDAT", "old"}, kData});
    writeFile(dir / "src" / "a.wav", riffBytes({{"VDAT", "new"}}));

    // A first run with no failure counts the writes of a successful rewrite. More than five are
    // required so that the loop fails several different steps.
    FailingWriteBinary counting;
    writeFile(dir / "dst" / "a.wav", destination);
    ASSERT_TRUE(TransplantSentenceData(dir / "src" / "a.wav", dir / "dst" / "a.wav", stdioReadBinary, counting));
    ASSERT_GT(counting.writes, 5);

    // Indices 0 to writes - 1 fail one write each. The last pass, at index writes, fails only the
    // close.
    for (int failing = 0; failing <= counting.writes; ++failing) {
        SCOPED_TRACE(failing);
        FailingWriteBinary io;
        if (failing < counting.writes)
            io.failingWrite = failing;
        else
            io.failClose = true;
        // The destination is written again each time, so each pass starts from the same bytes
        // whatever the previous pass did.
        writeFile(dir / "dst" / "a.wav", destination);
        EXPECT_FALSE(TransplantSentenceData(dir / "src" / "a.wav", dir / "dst" / "a.wav", stdioReadBinary, io));
        EXPECT_EQ(readFile(dir / "dst" / "a.wav"), destination);
        EXPECT_FALSE(leftoverTemporaryFiles(dir.path()));
    }
}

// Whatever a copied or unpacked tree brings along at the old fixed temporary name (a link
// pointing anywhere on disk, a directory, a file) is left alone, and the destination is
// rewritten as a real file.
TEST(TransplantSentenceData, WhatIsAtATemporaryNameIsNotTouched)
{
    enum class Planted { LinkToAFileElsewhere, DanglingLink, Directory, File };
    for (Planted planted : {Planted::LinkToAFileElsewhere, Planted::DanglingLink, Planted::Directory, Planted::File}) {
        SCOPED_TRACE(static_cast<int>(planted));
        TempDir dir;
        writeFile(dir / "src" / "a.wav", riffBytes({{"VDAT", "new"}}));
        writeFile(dir / "dst" / "a.wav", riffBytes({kFmt, kData}));
        writeFile(dir / "elsewhere" / "victim.wav", "not to be written");
        // This is the name next to the destination where a temporary file ending in _wisp_tmp
        // would go.
        const fs::path plantedPath = dir / "dst" / "a.wav_wisp_tmp";
        switch (planted) {
        case Planted::LinkToAFileElsewhere:
            fs::create_symlink(dir / "elsewhere" / "victim.wav", plantedPath);
            break;
        case Planted::DanglingLink:
            fs::create_symlink(dir / "elsewhere" / "created_through_the_link.wav", plantedPath);
            break;
        case Planted::Directory:
            writeFile(plantedPath / "keep", "mine");
            break;
        case Planted::File:
            writeFile(plantedPath, "mine");
            break;
        }
        // symlink_status records a link as a link rather than as its target, and the final check
        // compares against this.
        const auto plantedStatus = fs::symlink_status(plantedPath).type();

        ASSERT_TRUE(TransplantSentenceData(dir / "src" / "a.wav", dir / "dst" / "a.wav"));
        // The destination must be a regular file, not the planted link now in its place.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "dst" / "a.wav")));
        EXPECT_EQ(asText(ReadSentenceChunk((dir / "dst" / "a.wav").string())), "new");
        EXPECT_EQ(readFile(dir / "elsewhere" / "victim.wav"), "not to be written");
        EXPECT_FALSE(fs::exists(dir / "elsewhere" / "created_through_the_link.wav"));
        EXPECT_EQ(fs::symlink_status(plantedPath).type(), plantedStatus);
        if (planted == Planted::Directory) {
            EXPECT_EQ(readFile(plantedPath / "keep"), "mine");
        }
        if (planted == Planted::File) {
            EXPECT_EQ(readFile(plantedPath), "mine");
        }
        // Only what was planted is left beside the destination.
        std::size_t besideDestination = 0;
        // Only a.wav and the planted item may remain in dst, so the rewrite's own temporary file
        // must be gone.
        for ([[maybe_unused]] const auto& item : fs::directory_iterator(dir / "dst"))
            ++besideDestination;
        EXPECT_EQ(besideDestination, 2u);
    }
}

} // namespace

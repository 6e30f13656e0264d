/*
 * Tests RIFF reading and writing on byte strings built by hand and written into temporary
 * directories. A RiffReader opens a file through an IFileReadBinary such as stdioReadBinary and
 * parses its header. A RiffChunkIterator then walks chunk headers over the reader's Size, and walk
 * records each chunk's id, size and header position together with whether the walk reached the
 * end. RiffWriter and RiffChunkWriter write chunks with Begin, Write and End or with WriteChunk,
 * and the RIFF size is set when the writer closes or is destroyed. FailingWriteBinary wraps
 * stdioWriteBinary so that a short write or a failed close has to show up as a false Close.
 */
#include "sound_tools/riff.h"

#include "tests/sound_tools/wisp_test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace wisp_test;

namespace {

struct SeenChunk {
    std::string id;
    std::uint32_t size;
    std::int64_t position;
    bool operator==(const SeenChunk&) const = default;
};

// This lets gtest print a mismatched chunk as id/size@position.
std::ostream& operator<<(std::ostream& out, const SeenChunk& chunk)
{
    return out << chunk.id << "/" << chunk.size << "@" << chunk.position;
}

// The id's four bytes are copied back into text in memory order, so they compare with the ids
// written in the cases.
std::string idText(std::uint32_t id)
{
    std::string text(4, '\0');
    std::memcpy(text.data(), &id, 4);
    return text;
}

struct WalkResult {
    std::vector<SeenChunk> chunks;
    bool reachedEnd = false;
};

WalkResult walk(const fs::path& file)
{
    RiffReader reader(file.c_str(), stdioReadBinary);
    WalkResult result;
    // The walk is bounded by reader.Size(). The header's size field does not bound it; the "header
    // size field is not trusted" case checks this.
    RiffChunkIterator chunk(reader, reader.Size());
    for (; chunk.IsValid(); chunk.Next())
        result.chunks.push_back({idText(chunk.Id()), chunk.Size(), chunk.Position()});
    // ReachedEnd is read after the loop. It is false only when the walk stopped on a chunk it
    // would not accept, as in the huge-size cases.
    result.reachedEnd = chunk.ReachedEnd();
    return result;
}

struct WalkCase {
    const char* name;
    std::string bytes;
    std::vector<SeenChunk> expected;
    bool reachedEnd;
};

TEST(RiffChunkIterator, WalksChunkHeadersAsTheFileLaysThemOut)
{
    // The file is 12 + (8 + 16) + (8 + 960) = 1004 bytes. The RIFF size field at bytes 4 to 7 is
    // then overwritten to claim 100.
    std::string thousandBytesClaimingHundred = riffBytes({{"fmt ", std::string(16, 'f')}, {"data", std::string(960, 'd')}});
    thousandBytesClaimingHundred.replace(4, 4, u32le(100));
    // Positions are header offsets. "odd " starts at 12 and holds 5 bytes plus a pad byte, so
    // "next" is at 12 + 8 + 5 + 1 = 26. In the cut case "tail" sits at 24, where the missing size
    // reads as 0. The oversized chunks themselves are not listed.
    const WalkCase cases[] = {
        {"header only", "RIFF" + u32le(4) + "WAVE", {}, true},
        {"odd chunk is followed by a pad byte",
            riffBytes({{"odd ", "12345"}, {"next", "ab"}}),
            {{"odd ", 5, 12}, {"next", 2, 26}}, true},
        {"huge size ends the walk at that chunk",
            riffBytes({{"fmt ", "abcd"}, {"big ", "", 0xFFFFFFF8}, {"data", "zz"}}),
            {{"fmt ", 4, 12}}, false},
        {"size just at the limit ends the walk",
            riffBytes({{"big ", "", 0x10000000}, {"data", "zz"}}), {}, false},
        {"header cut 4 bytes before the end reads size 0",
            riffBytes({{"fmt ", "abcd"}}) + "tail", {{"fmt ", 4, 12}, {"tail", 0, 24}}, true},
        {"header size field is not trusted", thousandBytesClaimingHundred,
            {{"fmt ", 16, 12}, {"data", 960, 36}}, true},
        {"not RIFF", "RIFX" + u32le(4) + "WAVE" + chunkBytes({"fmt ", "abcd"}), {}, true},
        {"truncated header", "RIFF" + u32le(4) + "WA", {}, true},
        {"empty file", "", {}, true},
    };
    TempDir dir;
    for (const WalkCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeFile(dir / "case.wav", testCase.bytes);
        WalkResult result = walk(dir / "case.wav");
        EXPECT_EQ(result.chunks, testCase.expected);
        EXPECT_EQ(result.reachedEnd, testCase.reachedEnd);
    }
}

TEST(RiffChunkIterator, ReportsPayloadsThatRunPastTheFile)
{
    TempDir dir;
    // The data chunk declares 1000 bytes but holds only "xy". Its header is still visited; only
    // PayloadInRange reports the overrun.
    writeFile(dir / "short.wav", riffBytes({{"fmt ", "abcd"}, {"data", "xy", 1000}}));
    RiffReader reader((dir / "short.wav").c_str(), stdioReadBinary);
    RiffChunkIterator chunk(reader, reader.Size());
    EXPECT_TRUE(chunk.PayloadInRange());
    ASSERT_TRUE(chunk.Next());
    EXPECT_EQ(chunk.Size(), 1000u);
    EXPECT_FALSE(chunk.PayloadInRange());
}

TEST(RiffReader, ReadsTheHeaderAndNamesNonRiffFiles)
{
    TempDir dir;
    writeFile(dir / "good.wav", riffBytes({{"fmt ", "abcd"}}));
    writeFile(dir / "bad.wav", "NOPE-not-a-riff-file");
    {
        RiffReader reader((dir / "good.wav").c_str(), stdioReadBinary);
        EXPECT_TRUE(reader.IsRiff());
        EXPECT_EQ(reader.FormType(), kWaveId);
        EXPECT_EQ(reader.Size(), 12);
    }
    // The non-RIFF file makes the reader print a message. stdout is flushed before the capture
    // ends so that the buffered line is caught.
    testing::internal::CaptureStdout();
    {
        RiffReader reader((dir / "bad.wav").c_str(), stdioReadBinary);
        EXPECT_TRUE(reader.IsOpen());
        EXPECT_FALSE(reader.IsRiff());
        // A file that opens but is not RIFF reports Size 0 and FormType 0, the same as a missing
        // file.
        EXPECT_EQ(reader.Size(), 0);
        EXPECT_EQ(reader.FormType(), 0u);
    }
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not a RIFF File [" + (dir / "bad.wav").string() + "]\n");
    {
        RiffReader reader((dir / "missing.wav").c_str(), stdioReadBinary);
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_EQ(reader.Size(), 0);
    }
}

TEST(StdIOReadBinary, OpensOnlyRegularFiles)
{
    TempDir dir;
    fs::create_directory(dir / "folder.wav");
    // The FIFO and the directory both carry a .wav name, so only the file type can make Open
    // refuse them.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    // A FIFO without a writer would block a plain open; it must be refused at once.
    EXPECT_EQ(stdioReadBinary.Open((dir / "pipe.wav").c_str()), 0u);
    EXPECT_EQ(stdioReadBinary.Open((dir / "folder.wav").c_str()), 0u);
    // Handle 0 is what a refused Open returns. Size and Close on it return 0.
    EXPECT_EQ(stdioReadBinary.Size(0), 0);
    EXPECT_EQ(stdioReadBinary.Close(0), 0);
}

TEST(RiffWriter, WritesChunksWithPadBytesAndFixesTheSize)
{
    TempDir dir;
    {
        RiffWriter writer((dir / "out.wav").c_str(), stdioWriteBinary);
        RiffChunkWriter chunks(writer);
        chunks.Begin(riffId("abc "));
        chunks.Write("xyz", 3);
        chunks.End();
        chunks.Begin(riffId("four"));
        chunks.Write("1234", 4);
        chunks.End();
        EXPECT_TRUE(writer.Close());
    }
    // The RIFF size is 4 for "WAVE", plus 8 + 3 + 1 pad byte for "abc ", plus 8 + 4 for "four",
    // which makes 28. The chunk's own size stays 3 and does not count the zero pad byte.
    std::string expected = "RIFF" + u32le(28) + "WAVE" + "abc " + u32le(3) + "xyz" + std::string(1, '\0') + "four"
        + u32le(4) + "1234";
    EXPECT_EQ(readFile(dir / "out.wav"), expected);
}

TEST(RiffWriter, WriteChunkAndTheDestructorGiveTheSameLayout)
{
    TempDir dir;
    {
        // Close is never called. Leaving the block runs the destructor, which must fix the size
        // exactly as Close did above.
        RiffWriter writer((dir / "out.wav").c_str(), stdioWriteBinary);
        RiffChunkWriter chunks(writer);
        chunks.WriteChunk(riffId("abc "), "xyz", 3);
        chunks.WriteChunk(riffId("four"), "1234", 4);
    }
    EXPECT_EQ(readFile(dir / "out.wav"), "RIFF" + u32le(28) + "WAVE" + "abc " + u32le(3) + "xyz" + std::string(1, '\0')
            + "four" + u32le(4) + "1234");
}

TEST(RiffWriter, WithoutAFileEveryOperationDoesNothing)
{
    TempDir dir;
    // Creating the file fails because its directory does not exist. The chunk calls must then do
    // nothing, and no directory may be created.
    RiffWriter writer((dir / "no such dir" / "out.wav").c_str(), stdioWriteBinary);
    RiffChunkWriter chunks(writer);
    EXPECT_FALSE(writer.IsOpen());
    chunks.Begin(riffId("abc "));
    EXPECT_FALSE(chunks.Write("xyz", 3));
    chunks.End();
    EXPECT_EQ(chunks.Tell(), 0);
    EXPECT_FALSE(writer.Close());
    EXPECT_FALSE(fs::exists(dir / "no such dir"));
}

// Passes calls to the stdio writer but fails the n-th write, or the close.
class FailingWriteBinary final : public IFileWriteBinary {
public:
    // failingWrite is the zero-based index of the Write call to cut short. The count advances only
    // while it is set.
    std::optional<int> failingWrite;
    bool failClose = false;

    BinaryFileHandle Create(const char* fileName) override { return stdioWriteBinary.Create(fileName); }
    std::size_t Write(const void* buffer, std::size_t n, BinaryFileHandle handle) override
    {
        if (failingWrite && writes++ == *failingWrite)
            return n / 2;
        return stdioWriteBinary.Write(buffer, n, handle);
    }
    int Close(BinaryFileHandle handle) override
    {
        int result = stdioWriteBinary.Close(handle);
        // The real handle is closed either way; only the reported result is changed.
        return failClose ? -1 : result;
    }
    int Seek(BinaryFileHandle handle, std::int64_t position) override { return stdioWriteBinary.Seek(handle, position); }
    std::int64_t Tell(BinaryFileHandle handle) override { return stdioWriteBinary.Tell(handle); }

private:
    int writes = 0;
};

TEST(RiffWriter, RemembersAFailedWriteOrClose)
{
    TempDir dir;
    // Each of the first six Write calls fails in turn, and each must make Close return false.
    for (int failing = 0; failing < 6; ++failing) {
        SCOPED_TRACE(failing);
        FailingWriteBinary io;
        io.failingWrite = failing;
        RiffWriter writer((dir / "out.wav").c_str(), io);
        RiffChunkWriter chunks(writer);
        chunks.Begin(riffId("abc "));
        chunks.Write("xyz", 3);
        chunks.End();
        EXPECT_FALSE(writer.Close());
    }
    FailingWriteBinary io;
    io.failClose = true;
    RiffWriter writer((dir / "out.wav").c_str(), io);
    // With every write passed through, Failed stays false; the failed close alone has to make
    // Close return false.
    EXPECT_FALSE(writer.Failed());
    EXPECT_FALSE(writer.Close());
}

} // namespace

/*
 * Tests the binary FileStream class and the free swapBytes helper against real files in a
 * temporary directory made fresh for each test. Each fixture test seeds files with putFile, drives
 * a FileStream through its open flags, typed reads and writes in either byte order, string
 * helpers, padding, skipping and seeking, then inspects the file through fileBytes, which does not
 * use FileStream. Many checks close the stream in an inner scope first, so its buffered output
 * reaches the file before it is inspected. Failures are checked through fail(), eof() and boolean
 * conversion; only the big-endian record cases expect an exception.
 */
#include "foundations/file_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes through a binary ifstream, so file contents can be compared
// without relying on FileStream.
std::vector<std::uint8_t> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the exact bytes of the string, including embedded NULs, because the length comes from
// size() rather than a terminator; trunc replaces any earlier content.
void putFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Converts text to unsigned bytes so it compares element-for-element with the result of fileBytes.
std::vector<std::uint8_t> asBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// A plain aggregate that FileStream treats as a non-scalar record; two 4-byte and two 2-byte
// fields leave no padding, which the static_assert pins so that three records make exactly 36
// bytes.
struct Record12 {
    std::uint32_t first;
    std::uint32_t second;
    std::uint16_t third;
    std::uint16_t fourth;
};
static_assert(sizeof(Record12) == 12);

// Gives every test its own directory named from the process id and the test name, so concurrent
// test processes and different tests never share files.
class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("hfn_file_stream_" + std::to_string(::getpid()) + "_" + info->name());
        // Clears anything left under the same name by an earlier run before recreating the
        // directory empty.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

} // namespace

// swapBytes reverses the bytes of a value in place for each width; a one-byte value comes back
// unchanged.
TEST(SwapBytes, ReversesEveryWidth) {
    std::uint16_t u16 = 0x1122;
    std::uint32_t u32 = 0x11223344;
    std::uint64_t u64 = 0x1122334455667788ULL;
    std::uint8_t u8 = 0x11;
    swapBytes(u16);
    swapBytes(u32);
    swapBytes(u64);
    swapBytes(u8);
    EXPECT_EQ(u16, 0x2211);
    EXPECT_EQ(u32, 0x44332211u);
    EXPECT_EQ(u64, 0x8877665544332211ULL);
    EXPECT_EQ(u8, 0x11);

    // Swapping a double twice must restore the exact bit pattern, so the swap works on the value's
    // bytes and does not convert it.
    double value = 1234.5678;
    swapBytes(value);
    swapBytes(value);
    EXPECT_EQ(value, 1234.5678);
}

// Opening a missing path read-only sets the failure state, converts to false and does not create
// the file.
TEST_F(FileStreamTest, MissingFileOpenedForReadFailsQuietlyAndCreatesNothing) {
    const fs::path path = dir / "missing.bin";
    FileStream stream(path, FileStreamFlags::Read);
    EXPECT_TRUE(stream.fail());
    EXPECT_FALSE(stream);
    EXPECT_FALSE(fs::exists(path));
    // Later operations neither throw nor produce anything.
    EXPECT_EQ(stream.read<std::uint32_t>(), 0u);
    EXPECT_TRUE(stream.readBytes(0).empty());
}

TEST_F(FileStreamTest, DirectoryCannotBeOpened) {
    // Every flag combination, including Truncate with CreateIfMissing, must fail on a directory
    // and leave the directory in place.
    for (FileStreamFlags flags : {FileStreamFlags::Read, FileStreamFlags::Read | FileStreamFlags::Write,
                                  FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing}) {
        FileStream stream(dir, flags);
        EXPECT_TRUE(stream.fail());
    }
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(FileStreamTest, CreateIfMissingMakesParentsAndEmptyFile) {
    const fs::path path = dir / "a" / "b" / "c.bin";
    {
        // CreateIfMissing also creates the missing parent directories; Truncate alone is enough to
        // allow writing, as the write below shows.
        FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
        ASSERT_FALSE(stream.fail());
        EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(fs::file_size(path), 0u);
        // The default byte order is little-endian, so 0x0201 lands on disk as 0x01 then 0x02.
        stream.write<std::uint16_t>(0x0201);
    }
    EXPECT_EQ(fileBytes(path), (std::vector<std::uint8_t>{0x01, 0x02}));
}

TEST_F(FileStreamTest, CreateIfMissingKeepsExistingContentWithoutTruncate) {
    const fs::path path = dir / "existing.bin";
    putFile(path, "abcdef");
    {
        // Without Truncate, CreateIfMissing opens the existing file as it is, and reading three
        // bytes leaves all six intact.
        FileStream stream(path, FileStreamFlags::Read | FileStreamFlags::Write | FileStreamFlags::CreateIfMissing);
        ASSERT_FALSE(stream.fail());
        EXPECT_EQ(stream.readString(3, false), "abc");
    }
    EXPECT_EQ(fileBytes(path), asBytes("abcdef"));

    {
        // Adding Truncate empties the file at open time even though Write is not among the flags.
        FileStream stream(path, FileStreamFlags::Read | FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
        ASSERT_FALSE(stream.fail());
    }
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(FileStreamTest, UpdateOpenOfNewPathWorksOnlyWithCreateIfMissing) {
    const fs::path plain = dir / "plain.bin";
    // Read with Write on a path that does not exist is refused unless CreateIfMissing is also
    // given, and nothing is created.
    FileStream refused(plain, FileStreamFlags::Read | FileStreamFlags::Write);
    EXPECT_TRUE(refused.fail());
    EXPECT_FALSE(fs::exists(plain));

    const fs::path created = dir / "created.bin";
    {
        FileStream stream(created, FileStreamFlags::Read | FileStreamFlags::Write | FileStreamFlags::CreateIfMissing);
        ASSERT_FALSE(stream.fail());
        // writeString with addNul false and length 0 writes just the three characters; the stream
        // then reads back its own write after seekIn.
        stream.writeString("xyz", false, 0);
        stream.seekIn(1);
        EXPECT_EQ(stream.read<std::uint8_t>(), 'y');
    }
    EXPECT_EQ(fileBytes(created), asBytes("xyz"));
}

TEST_F(FileStreamTest, AppendWritesGoToTheEnd) {
    const fs::path path = dir / "append.bin";
    putFile(path, "head");
    {
        // In Append mode every write goes to the end of the file, so the seekOut(0) below does not
        // make "tail" overwrite "head".
        FileStream stream(path, FileStreamFlags::Append);
        ASSERT_FALSE(stream.fail());
        stream.seekOut(0);
        stream.writeString("tail", false, 0);
    }
    EXPECT_EQ(fileBytes(path), asBytes("headtail"));
}

TEST_F(FileStreamTest, ValuesInBothByteOrders) {
    struct Case {
        bool bigEndian;
        std::vector<std::uint8_t> expected;
    };
    // Expected bytes per byte order; for example 0x0102 as u16 is 02 01 in little-endian and 01 02
    // in big-endian, and the float and i32 rows follow the same reversal of their IEEE 754 and
    // two's-complement bytes.
    const Case cases[] = {
        {false, {0x01,                                           // u8
                 0x02, 0x01,                                     // u16
                 0x04, 0x03, 0x02, 0x01,                         // u32
                 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // u64
                 0x00, 0x00, 0x80, 0x3F,                         // float 1.0
                 0xFE, 0xFF, 0xFF, 0xFF}},                       // i32 -2
        {true, {0x01,
                0x01, 0x02,
                0x01, 0x02, 0x03, 0x04,
                0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                0x3F, 0x80, 0x00, 0x00,
                0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bigEndian ? "big-endian" : "little-endian");
        const fs::path path = dir / "values.bin";
        // Passed to write as a named value so the check after the block can confirm the caller's
        // variable is left as it was.
        const std::uint32_t u32 = 0x01020304;
        {
            FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
            stream.setBigEndian(c.bigEndian);
            // Each write returns the stream, so the values chain and land back to back with no
            // padding between them.
            stream.write<std::uint8_t>(0x01)
                .write<std::uint16_t>(0x0102)
                .write(u32)
                .write<std::uint64_t>(0x0102030405060708ULL)
                .write(1.0f)
                .write<std::int32_t>(-2);
        }
        EXPECT_EQ(u32, 0x01020304u) << "the caller's value must not be swapped";
        EXPECT_EQ(fileBytes(path), c.expected);

        // Reading with the same byte order as the writer restores every value; read(out) is the
        // overload that fills a variable by reference.
        FileStream stream(path, FileStreamFlags::Read);
        stream.setBigEndian(c.bigEndian);
        EXPECT_EQ(stream.read<std::uint8_t>(), 0x01);
        EXPECT_EQ(stream.read<std::uint16_t>(), 0x0102);
        std::uint32_t readU32 = 0;
        stream.read(readU32);
        EXPECT_EQ(readU32, 0x01020304u);
        EXPECT_EQ(stream.read<std::uint64_t>(), 0x0102030405060708ULL);
        EXPECT_EQ(stream.read<float>(), 1.0f);
        EXPECT_EQ(stream.read<std::int32_t>(), -2);
        EXPECT_FALSE(stream.fail());
    }
}

TEST_F(FileStreamTest, SequencesOfValuesSwapEachElementButBytesNever) {
    const fs::path path = dir / "sequences.bin";
    const std::array<std::uint16_t, 2> shorts{0x0102, 0x0304};
    const std::vector<std::uint32_t> words{0x01020304};
    const std::array<std::byte, 3> raw{std::byte{1}, std::byte{2}, std::byte{3}};
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian);
        {
            FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
            stream.setBigEndian(bigEndian);
            // Integer containers are written element by element with each element swapped, while
            // std::byte containers are written as they are in both modes.
            stream.write(shorts).write(words).write(std::span<const std::uint32_t>(words)).write(raw);
            stream.write(std::vector<std::uint32_t>{}); // nothing
        }
        // Little-endian trace: shorts 0x0102 and 0x0304 give 2 1 4 3, each u32 0x01020304 gives 4
        // 3 2 1 (once from the vector and once from the span), and the raw bytes stay 1 2 3.
        const std::vector<std::uint8_t> expected =
            bigEndian ? std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3}
                      : std::vector<std::uint8_t>{2, 1, 4, 3, 4, 3, 2, 1, 4, 3, 2, 1, 1, 2, 3};
        EXPECT_EQ(fileBytes(path), expected);
    }
}

TEST_F(FileStreamTest, RecordsRoundTripInLittleEndian) {
    const fs::path path = dir / "records.bin";
    const Record12 record{0x11223344, 0x55667788, 0x99AA, 0xBBCC};
    {
        FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
        // One record plus a vector of two writes 3 × 12 = 36 bytes, copied from memory as they are
        // in little-endian mode.
        stream.write(record).write(std::vector<Record12>{record, record});
    }
    ASSERT_EQ(fs::file_size(path), 36u);
    FileStream stream(path, FileStreamFlags::Read);
    for (int i = 0; i < 3; ++i) {
        const auto back = stream.read<Record12>();
        EXPECT_EQ(back.first, record.first);
        EXPECT_EQ(back.fourth, record.fourth);
    }
    EXPECT_FALSE(stream.fail());
}

TEST_F(FileStreamTest, RecordsAreRefusedInBigEndianMode) {
    const fs::path path = dir / "records.bin";
    // Thirteen bytes: one 12-byte record followed by the marker byte 'X'.
    putFile(path, "0123456789abX");

    FileStream reader(path, FileStreamFlags::Read);
    reader.setBigEndian(true);
    Record12 record{};
    try {
        // In big-endian mode a record cannot be byte-swapped, so read throws
        // std::invalid_argument.
        reader.read(record);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Cannot change endianness of complex types!");
    }
    // The bytes were consumed before the refusal.
    EXPECT_EQ(reader.tellIn(), 12u);
    EXPECT_EQ(reader.read<std::uint8_t>(), 'X');

    FileStream writer(path, FileStreamFlags::Read | FileStreamFlags::Write);
    writer.setBigEndian(true);
    // The writer opens without Truncate, so the 13 bytes stay, and writing starts from the end.
    writer.seekOut(0, std::ios::end);
    EXPECT_THROW(writer.write(record), std::invalid_argument);
    EXPECT_THROW(writer.write(std::vector<Record12>{record, record}), std::invalid_argument);
    // Flushing before file_size ensures any bytes the refused writes had buffered would be
    // counted; the size must still be 13.
    writer.flush();
    EXPECT_EQ(fs::file_size(path), 13u);
}

TEST_F(FileStreamTest, ReadString) {
    const fs::path path = dir / "text.bin";
    putFile(path, std::string("ab\0cdefgX", 9));
    struct Case {
        std::uint64_t n;
        bool stopAtNul;
        std::string expected;
        std::uint64_t positionAfter;
    };
    // readString always advances by n, but with stopAtNul it returns only the bytes before the
    // first NUL; for example n = 3 reads "ab\0", returns "ab" and leaves the position at 3.
    const Case cases[] = {
        {8, true, "ab", 8},
        {8, false, std::string("ab\0cdefg", 8), 8},
        {2, true, "ab", 2},
        {3, true, "ab", 3},
        {0, true, "", 0},
        {0, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " stopAtNul=" << c.stopAtNul);
        FileStream stream(path, FileStreamFlags::Read);
        EXPECT_EQ(stream.readString(c.n, c.stopAtNul), c.expected);
        EXPECT_EQ(stream.tellIn(), c.positionAfter);
    }

    FileStream stream(path, FileStreamFlags::Read);
    // The overload that takes an output string replaces its previous content rather than appending
    // to it.
    std::string out = "old";
    stream.seekIn(8);
    stream.readString(out, 1, true);
    EXPECT_EQ(out, "X");
}

TEST_F(FileStreamTest, ReadStringPastTheEnd) {
    const fs::path path = dir / "short.bin";
    putFile(path, "abc");
    {
        FileStream stream(path, FileStreamFlags::Read);
        // Without stopAtNul, the three missing bytes come back as NULs, so the result still has
        // six characters, and the stream fails.
        EXPECT_EQ(stream.readString(6, false), std::string("abc\0\0\0", 6));
        EXPECT_TRUE(stream.fail());
    }
    {
        FileStream stream(path, FileStreamFlags::Read);
        // With stopAtNul the NUL-filled tail is cut off, so only "abc" is returned, and the stream
        // still fails.
        EXPECT_EQ(stream.readString(6, true), "abc");
        EXPECT_TRUE(stream.fail());
    }
}

TEST_F(FileStreamTest, ReadNulTerminatedString) {
    const fs::path path = dir / "strings.bin";
    putFile(path, std::string("first\0\0last", 11));
    FileStream stream(path, FileStreamFlags::Read);
    // The terminator is consumed: "first" takes five bytes plus its NUL, leaving the position at
    // 6.
    EXPECT_EQ(stream.readNulTerminatedString(), "first");
    EXPECT_EQ(stream.tellIn(), 6u);
    EXPECT_EQ(stream.readNulTerminatedString(), "");
    std::string out = "old";
    stream.readNulTerminatedString(out);
    // The last string has no terminator and ends at the end of the file, but it is still returned
    // whole.
    EXPECT_EQ(out, "last");
    // Once the stream is at the end, the result is an empty string.
    EXPECT_EQ(stream.readNulTerminatedString(), "");
}

TEST_F(FileStreamTest, WriteString) {
    struct Case {
        std::string text;
        bool addNul;
        std::uint64_t length;
        std::string expected;
    };
    // length 0 writes the text plus an optional NUL; a nonzero length fixes the field size,
    // padding with NULs or truncating, so "abcdef" in 4 bytes is "abcd" with no terminator; the
    // text ends at its first embedded NUL, so "ab\0" without addNul writes only "ab".
    const Case cases[] = {
        {"abc", true, 0, std::string("abc\0", 4)},
        {"abc", false, 0, "abc"},
        {"abc", true, 6, std::string("abc\0\0\0", 6)},
        {"abc", false, 6, std::string("abc\0\0\0", 6)},
        {"abcdef", true, 4, "abcd"},
        {std::string("ab\0", 3), true, 0, std::string("ab\0", 3)},
        {std::string("ab\0", 3), false, 0, "ab"},
        {"", true, 0, std::string("\0", 1)},
        {"", false, 0, ""},
    };
    const fs::path path = dir / "written.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text size " << c.text.size() << " addNul=" << c.addNul
                                        << " length=" << c.length);
        {
            FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
            stream.writeString(c.text, c.addNul, c.length);
        }
        EXPECT_EQ(fileBytes(path), asBytes(c.expected));
        {
            FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
            // The string_view overload must give the same bytes as the std::string overload for
            // every case.
            stream.writeString(std::string_view(c.text), c.addNul, c.length);
        }
        EXPECT_EQ(fileBytes(path), asBytes(c.expected));
    }
}

TEST_F(FileStreamTest, PadAndSkip) {
    const fs::path path = dir / "padded.bin";
    {
        FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
        // pad(n) writes n zero bytes and pad<T>(n) writes n × sizeof(T) zeros: 1 + 0 + 2 + 4 zeros
        // + 1 gives the eight bytes checked below.
        stream.write<std::uint8_t>(1).pad(0).pad(2).pad<std::uint32_t>(1).write<std::uint8_t>(2);
    }
    EXPECT_EQ(fileBytes(path), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 2}));

    FileStream stream(path, FileStreamFlags::Read);
    // skip<T>(n) advances by n × sizeof(T): 1 + 2 + 0 = 3, and the following skip of one u32
    // reaches offset 7.
    stream.skip(1).skip<std::uint16_t>(1).skip<std::uint32_t>(0);
    EXPECT_EQ(stream.tellIn(), 3u);
    stream.skip<std::uint32_t>(1);
    EXPECT_EQ(stream.read<std::uint8_t>(), 2);
}

TEST_F(FileStreamTest, SeekFromTheEndCountsBackwards) {
    const fs::path path = dir / "ten.bin";
    putFile(path, "0123456789");
    FileStream stream(path, FileStreamFlags::Read | FileStreamFlags::Write);
    // With std::ios::end a positive offset counts back from the end: 10 − 4 = 6, and seekOut(3,
    // end) gives 7.
    stream.seekIn(4, std::ios::end);
    EXPECT_EQ(stream.tellIn(), 6u);
    stream.seekIn(0, std::ios::end);
    EXPECT_EQ(stream.tellIn(), 10u);
    stream.seekOut(3, std::ios::end);
    EXPECT_EQ(stream.tellOut(), 7u);
    // std::ios::cur adds to the current position: 2 + 3 = 5.
    stream.seekIn(2).seekIn(3, std::ios::cur);
    EXPECT_EQ(stream.tellIn(), 5u);
}

TEST_F(FileStreamTest, InputAndOutputShareOnePosition) {
    const fs::path path = dir / "shared.bin";
    putFile(path, "0123456789");
    {
        FileStream stream(path, FileStreamFlags::Read | FileStreamFlags::Write);
        // Reads and writes share a single position, so seeking the input side moves the output
        // side as well.
        stream.seekIn(4);
        EXPECT_EQ(stream.tellOut(), 4u);
        stream.writeString("AB", false, 0);
        EXPECT_EQ(stream.tellIn(), 6u);
        stream.seekOut(8);
        EXPECT_EQ(stream.read<std::uint8_t>(), '8');
        stream.seekIn(0);
        EXPECT_EQ(stream.readString(10, false), "0123AB6789");
    }
    EXPECT_EQ(fileBytes(path), asBytes("0123AB6789"));

    // Switching sides without a seek in between keeps the position too.
    {
        FileStream stream(path, FileStreamFlags::Read | FileStreamFlags::Write);
        // After reading "01", the write overwrites bytes 2 and 3, and the next read continues at
        // byte 4 without any seek.
        EXPECT_EQ(stream.readString(2, false), "01");
        stream.writeString("cd", false, 0);
        EXPECT_EQ(stream.readString(2, false), "AB");
        stream.writeString("ef", false, 0);
    }
    EXPECT_EQ(fileBytes(path), asBytes("01cdABef89"));
}

TEST_F(FileStreamTest, ReadsPastTheEndYieldZerosAndSetFail) {
    const fs::path path = dir / "three.bin";
    putFile(path, "\x01\x02\x03");
    {
        FileStream stream(path, FileStreamFlags::Read);
        // A scalar read that finds only three of its four bytes returns 0 rather than the partial
        // bytes, and sets both fail and eof.
        EXPECT_EQ(stream.read<std::uint32_t>(), 0u);
        EXPECT_TRUE(stream.fail());
        EXPECT_TRUE(stream.eof());
        EXPECT_EQ(stream.read<std::uint8_t>(), 0) << "later reads do nothing";
    }
    {
        FileStream stream(path, FileStreamFlags::Read);
        // readBytes returns the requested count, with zeros filling the bytes that lie past the
        // end.
        const auto bytes = stream.readBytes(5);
        EXPECT_EQ(bytes, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{0},
                                                 std::byte{0}}));
        EXPECT_TRUE(stream.fail());
    }
    {
        FileStream stream(path, FileStreamFlags::Read);
        std::vector<std::byte> out(9, std::byte{7});
        // A count of zero empties the output vector, so the old content is not kept; the next call
        // replaces it with the two bytes read.
        stream.readBytes(out, 0);
        EXPECT_TRUE(out.empty());
        stream.readBytes(out, 2);
        EXPECT_EQ(out, (std::vector<std::byte>{std::byte{1}, std::byte{2}}));
        EXPECT_FALSE(stream.fail());
        stream.seekIn(0);
        // A fixed-size byte array read past the end keeps the bytes that were present and
        // zero-fills the rest, so byte 2 is 3 and byte 3 is 0.
        const auto digest = stream.read<std::array<std::byte, 16>>();
        EXPECT_EQ(digest[2], std::byte{3});
        EXPECT_EQ(digest[3], std::byte{0});
    }
}

TEST_F(FileStreamTest, RawByteReadAndWrite) {
    const fs::path path = dir / "raw.bin";
    const std::vector<std::byte> bytes{std::byte{0xAA}, std::byte{0xBB}, std::byte{0xCC}};
    {
        FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
        stream.setBigEndian(true); // never applies to bytes
        // Byte data is never swapped; write(pointer, 0) writes nothing, and the subspan adds BB
        // CC, giving five bytes.
        stream.write(bytes).write(bytes.data(), 0).write(std::span<const std::byte>(bytes).subspan(1));
    }
    EXPECT_EQ(fileBytes(path), (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xBB, 0xCC}));
    FileStream stream(path, FileStreamFlags::Read);
    std::array<std::byte, 5> back{};
    // A zero-length read is a no-op, so the second read fills all five bytes from offset 0 without
    // failing.
    stream.read(back.data(), 0).read(back.data(), back.size());
    EXPECT_EQ(back[4], std::byte{0xCC});
    EXPECT_FALSE(stream.fail());
}

TEST_F(FileStreamTest, HostileCountsFailWithoutHugeAllocations) {
    const fs::path path = dir / "small.bin";
    putFile(path, "abcdefgh");
    {
        FileStream stream(path, FileStreamFlags::Read);
        std::vector<std::byte> out(4);
        // A count far beyond the file must fail and leave the output empty instead of allocating
        // that many bytes.
        stream.readBytes(out, std::uint64_t{1} << 60);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(stream.fail());
    }
    {
        FileStream stream(path, FileStreamFlags::Read);
        EXPECT_TRUE(stream.readBytes(~std::uint64_t{0}).empty());
        EXPECT_TRUE(stream.fail());
    }
    {
        FileStream stream(path, FileStreamFlags::Read);
        // A huge string count returns only the eight bytes the file holds and sets fail.
        EXPECT_EQ(stream.readString(std::uint64_t{1} << 62, false), "abcdefgh");
        EXPECT_TRUE(stream.fail());
    }
    {
        // A skip that would wrap around must not move backwards.
        FileStream stream(path, FileStreamFlags::Read);
        stream.skip(2);
        // 2^61 × 8 bytes is 2^64, which wraps to 0 in 64-bit arithmetic, so this skip must fail
        // rather than leave the position unchanged; ~0 × 8 wraps in the same way.
        stream.skip<std::uint64_t>(std::uint64_t{1} << 61);
        EXPECT_TRUE(stream.fail());
        stream.skip<std::uint64_t>(~std::uint64_t{0});
        EXPECT_TRUE(stream.fail());
    }
    {
        // Within the file, a large read still works normally.
        const fs::path large = dir / "large.bin";
        // A 64 MiB + 1 byte file: after skipping one byte, exactly 64 MiB remain, so a read of
        // that size lies inside the file and must succeed.
        putFile(large, std::string((64u << 20) + 1, 'z'));
        FileStream stream(large, FileStreamFlags::Read);
        stream.skip(1);
        const auto bytes = stream.readBytes(64u << 20);
        EXPECT_FALSE(stream.fail());
        ASSERT_EQ(bytes.size(), 64u << 20);
        EXPECT_EQ(bytes.back(), std::byte{'z'});
    }
}

/*
 * Tests loadFileBytes and loadFileText, which read a file from a start offset and can report
 * whether the path exists. It also tests saveFileBytes and saveFileText, which create missing
 * parent directories, replace existing content and return false when opening or writing fails. A
 * fixture gives each test its own temporary directory with three prepared files, a 20-byte file,
 * an empty file and a 4-byte file with a NUL at index 2, and removes the directory afterwards.
 */
#include "foundations/file_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode so embedded NULs and exact lengths survive; a file that
// cannot be opened yields an empty string.
std::string fileContent(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Binary mode with truncation writes the bytes exactly and drops any earlier content.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> toBytes(const std::string& text) {
    std::vector<std::byte> bytes;
    for (char c : text) {
        bytes.push_back(static_cast<std::byte>(c));
    }
    return bytes;
}

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep concurrent runs and different tests from sharing a
        // directory, and remove_all clears anything left from an earlier run under the same name.
        dir = fs::temp_directory_path() / ("hfn_file_io_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        twenty = "0123456789abcdefghij";
        putFile(dir / "twenty.bin", twenty);
        putFile(dir / "empty.bin", "");
        // The length constructor keeps the NUL inside the content, which a plain string literal
        // would cut off.
        putFile(dir / "text.bin", std::string("ab\0c", 4));
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string twenty;
};

} // namespace

TEST_F(FileIoTest, LoadFileBytes) {
    struct Case {
        const char* name;
        std::size_t startOffset;
        std::string expected;
        bool existed;
    };
    const Case cases[] = {
        {"twenty.bin", 0, "0123456789abcdefghij", true},
        {"twenty.bin", 8, "89abcdefghij", true},
        {"twenty.bin", 19, "j", true},
        {"twenty.bin", 20, "", true},
        // Offsets past the end answer empty instead of wrapping into a huge allocation.
        {"twenty.bin", 21, "", true},
        {"twenty.bin", std::numeric_limits<std::size_t>::max(), "", true},
        {"empty.bin", 0, "", true},
        {"missing.bin", 0, "", false},
        {"missing-dir/missing.bin", 0, "", false},
        // A directory cannot be read as a file (as on Windows), but it does exist.
        {".", 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " from " << c.startOffset);
        const fs::path path = dir / c.name;
        EXPECT_EQ(loadFileBytes(path, c.startOffset), toBytes(c.expected));
        // existed starts as the opposite of the expected answer, so the check proves the overload
        // writes it rather than leaving it unchanged.
        bool existed = !c.existed;
        EXPECT_EQ(loadFileBytes(path, existed, c.startOffset), toBytes(c.expected));
        EXPECT_EQ(existed, c.existed);
    }
    bool existed = false;
    // The overload without an offset reads from the start of the file.
    EXPECT_EQ(loadFileBytes(dir / "twenty.bin", existed), toBytes(twenty));
    EXPECT_TRUE(existed);
}

TEST_F(FileIoTest, LoadFileText) {
    struct Case {
        const char* name;
        std::size_t startOffset;
        std::string expected;
        bool existed;
    };
    // loadFileText stops at the first NUL after the start offset: from 0 the content "ab\0c" gives
    // "ab", from 2 it gives "" and from 3 it reads past the NUL to "c".
    const Case cases[] = {
        {"text.bin", 0, "ab", true},
        {"text.bin", 1, "b", true},
        {"text.bin", 2, "", true},
        {"text.bin", 3, "c", true},
        {"text.bin", 100, "", true},
        {"twenty.bin", 10, "abcdefghij", true},
        {"empty.bin", 0, "", true},
        {"missing.bin", 0, "", false},
        {".", 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " from " << c.startOffset);
        const fs::path path = dir / c.name;
        EXPECT_EQ(loadFileText(path, c.startOffset), c.expected);
        bool existed = !c.existed;
        EXPECT_EQ(loadFileText(path, existed, c.startOffset), c.expected);
        EXPECT_EQ(existed, c.existed);
    }
}

TEST_F(FileIoTest, SaveCreatesDirectoriesAndReplacesContent) {
    const fs::path path = dir / "new" / "deeper" / "file.bin";
    ASSERT_TRUE(saveFileBytes(path, toBytes("a longer first content")));
    EXPECT_EQ(fileContent(path), "a longer first content");

    // Saving shorter content leaves no trace of the longer content, so the file is truncated
    // rather than overwritten in place.
    ASSERT_TRUE(saveFileBytes(path, toBytes("short")));
    EXPECT_EQ(fileContent(path), "short");

    ASSERT_TRUE(saveFileBytes(path, {}));
    EXPECT_EQ(fs::file_size(path), 0u);

    const std::string withNulInside("x\0y", 3);
    ASSERT_TRUE(saveFileBytes(path, toBytes(withNulInside)));
    EXPECT_EQ(fileContent(path), withNulInside);
}

TEST_F(FileIoTest, SaveTextWritesNoTerminator) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"\"key\"\n{\n}\n", "\"key\"\n{\n}\n"},
        {std::string("abc\0", 4), "abc"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    const fs::path path = dir / "sub" / "text.txt";
    for (const Case& c : cases) {
        // The same path is reused, so each case also checks that the file is replaced; a final NUL
        // is not written, while a NUL inside the text is.
        ASSERT_TRUE(saveFileText(path, c.text));
        EXPECT_EQ(fileContent(path), c.expected);
    }
}

TEST_F(FileIoTest, SaveReportsFailure) {
    // Cannot be opened: the path is a directory, or a parent is a plain file.
    EXPECT_FALSE(saveFileBytes(dir, toBytes("x")));
    EXPECT_FALSE(saveFileText(dir, "x"));
    EXPECT_FALSE(saveFileBytes(dir / "twenty.bin" / "child.bin", toBytes("x")));
    EXPECT_FALSE(saveFileText(dir / "twenty.bin" / "child.txt", "x"));
    // The failed attempts leave the existing file untouched.
    EXPECT_EQ(fileContent(dir / "twenty.bin"), twenty);
}

TEST_F(FileIoTest, SaveReportsAFailedWrite) {
    // Opens fine, but every write fails with "no space left".
    const fs::path full = "/dev/full";
    if (!fs::exists(full)) {
        GTEST_SKIP() << "no /dev/full here";
    }
    EXPECT_FALSE(saveFileBytes(full, toBytes("some bytes")));
    EXPECT_FALSE(saveFileText(full, "some text"));
    // A 1 MiB buffer checks that a failed write is reported for large writes as well as short
    // ones.
    EXPECT_FALSE(saveFileBytes(full, std::vector<std::byte>(1 << 20)));
}

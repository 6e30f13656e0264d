#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "packfile/staged_file.h"
#include "packfile/record_reader.h"
#include "tests/support/allocation_cap.h"
#include "tests/support/bake_interruption.h"
#include "tests/support/bounded_reader_cases.h"
#include "tests/support/pack_test_helpers.h"

namespace fs = std::filesystem;
using packfile::FileRecordReader;

namespace {

using pack_test::ByteBuilder;
using pack_test::Bytes;
using pack_test::bytesOf;
using pack_test::patternBytes;
using pack_test::readFile;
using pack_test::writeFile;

class RecordReaderTest : public pack_test::ScratchDirTest {};

TEST_F(RecordReaderTest, ReadsLikeEveryBoundedReader) {
    for (const auto& c : reader_cases::cases()) {
        SCOPED_TRACE(c.name);
        writeFile(root / "case.bin", c.bytes);
        auto in = FileRecordReader::open(pathIn("case.bin"));
        ASSERT_NE(in, nullptr);
        c.check(*in);
    }
}

TEST_F(RecordReaderTest, RecordsAcrossItsReadWindow) {
    // Values and texts that straddle the reader's 64 KiB window, far into a large file.
    constexpr std::size_t edge = 64 * 1024;
    Bytes data = patternBytes(3 * edge, 5);
    ByteBuilder tail;
    tail.u32(0xDEADBEEF).text(std::string(100, 'n')).u64be(42);
    std::copy(tail.bytes.begin(), tail.bytes.end(), data.begin() + edge - 2);
    writeFile(root / "big.bin", data);

    auto in = FileRecordReader::open(pathIn("big.bin"));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->size(), data.size());
    in->seek(edge - 2);
    EXPECT_EQ(in->read<std::uint32_t>(), 0xDEADBEEFu);
    EXPECT_EQ(in->text(), std::string(100, 'n'));
    EXPECT_EQ(in->readBigEndian<std::uint64_t>(), 42u);
    in->seek(10);
    EXPECT_EQ(in->bytes(2 * edge), Bytes(data.begin() + 10, data.begin() + 10 + 2 * edge));
    EXPECT_FALSE(in->pastEnd());
}

TEST_F(RecordReaderTest, OpensOnlyRegularFiles) {
    writeFile(root / "empty.bin", {});
    fs::create_directories(root / "dir");
    ASSERT_EQ(::mkfifo(pathIn("fifo").c_str(), 0600), 0);
    EXPECT_NE(FileRecordReader::open(pathIn("empty.bin")), nullptr);
    EXPECT_EQ(FileRecordReader::open(pathIn("dir")), nullptr);
    EXPECT_EQ(FileRecordReader::open(pathIn("fifo")), nullptr);  // at once, not waiting for a writer
    EXPECT_EQ(FileRecordReader::open(pathIn("absent.bin")), nullptr);
    EXPECT_EQ(packfile::regularFileSize(pathIn("empty.bin")), 0u);
    EXPECT_EQ(packfile::regularFileSize(pathIn("dir")), std::nullopt);
    EXPECT_EQ(packfile::regularFileSize(pathIn("absent.bin")), std::nullopt);
}

TEST_F(RecordReaderTest, RangesOutsideTheFileReadNothing) {
    writeFile(root / "f.bin", bytesOf("0123456789"));
    const std::string path = pathIn("f.bin");
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::optional<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {0, 10, bytesOf("0123456789")},
        {4, 3, bytesOf("456")},
        {10, 0, Bytes{}},
        {9, 2, std::nullopt},
        {11, 0, std::nullopt},
        {1, UINT64_MAX, std::nullopt},
        {UINT64_MAX, 2, std::nullopt},
    };
    allocation_cap::Scope cap(1 << 20);
    for (const auto& c : cases) {
        EXPECT_EQ(packfile::readFileRange(path, c.offset, c.length), c.expected) << c.offset << "+" << c.length;
    }
    EXPECT_FALSE(cap.anyRefused());
    EXPECT_EQ(packfile::readFileRange(pathIn("absent.bin"), 0, 0), std::nullopt);

    Bytes seen;
    int blocks = 0;
    EXPECT_TRUE(packfile::forEachBlock(
        path, 1, 8,
        [&](std::span<const std::byte> block) {
            ++blocks;
            seen.insert(seen.end(), block.begin(), block.end());
        },
        3));
    EXPECT_EQ(seen, bytesOf("12345678"));
    EXPECT_EQ(blocks, 3);
    EXPECT_FALSE(packfile::forEachBlock(path, 5, 6, [&](std::span<const std::byte>) { ADD_FAILURE(); }));
}

TEST_F(RecordReaderTest, KeptDescriptorsReadTheFileTheyOpened) {
    const std::string path = pathIn("data.bin");
    writeFile(path, bytesOf("first version"));
    packfile::OpenDataFiles files;
    EXPECT_EQ(files.readRange(path, 0, 5, bytesOf(">")), bytesOf(">first"));

    // Replaced by a rename behind the reader's back: the file held open is read on, in step with
    // whatever was read from it before; once closed, the file the path names now is read.
    writeFile(pathIn("next.bin"), bytesOf("second"));
    fs::rename(pathIn("next.bin"), path);
    EXPECT_EQ(files.readRange(path, 6, 7), bytesOf("version"));
    files.closeAll();
    EXPECT_EQ(files.readRange(path, 0, 6), bytesOf("second"));
    // Grown in place: the new bytes are reached (the size is asked again past the size last seen).
    writeFile(pathIn("grown.bin"), bytesOf("ab"));
    EXPECT_EQ(files.readRange(pathIn("grown.bin"), 0, 2), bytesOf("ab"));
    writeFile(pathIn("grown.bin"), bytesOf("abcdef"));  // truncates and rewrites the same file
    EXPECT_EQ(files.readRange(pathIn("grown.bin"), 2, 4), bytesOf("cdef"));
    // Cut short in place: a range past the new end answers nothing.
    fs::resize_file(path, 3);
    EXPECT_EQ(files.readRange(path, 4, 2), std::nullopt);
    // Gone before it was ever opened.
    files.closeAll();
    fs::remove(path);
    EXPECT_EQ(files.readRange(path, 0, 1), std::nullopt);
}

TEST_F(RecordReaderTest, SmallRangesReadInRunsGiveTheFilesBytes) {
    // Several runs of small ranges read in turn, ranges read out of order, a range across the
    // end of a cached block, and a long range: each answers exactly the file's bytes.
    Bytes content(300 * 1024);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<std::byte>((i * 131) >> 3);
    }
    const std::string path = pathIn("runs.bin");
    writeFile(path, content);
    const auto expected = [&](std::uint64_t offset, std::uint64_t length) {
        return Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                     content.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
    packfile::OpenDataFiles files;
    std::vector<std::uint64_t> next = {0, 100 * 1024, 200 * 1024};
    for (int step = 0; step < 400; ++step) {
        std::uint64_t& offset = next[static_cast<std::size_t>(step) % next.size()];
        const std::uint64_t length = 1 + static_cast<std::uint64_t>(step * 37 % 700);
        ASSERT_EQ(files.readRange(path, offset, length), expected(offset, length)) << step;
        offset += length;
    }
    for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {5000, 10}, {70000, 9000}, {64 * 1024 - 3, 6}, {0, 300 * 1024}, {300 * 1024 - 1, 1}}) {
        EXPECT_EQ(files.readRange(path, offset, length, bytesOf("p")),
                  [&] {
                      Bytes withPrefix = bytesOf("p");
                      const Bytes part = expected(offset, length);
                      withPrefix.insert(withPrefix.end(), part.begin(), part.end());
                      return withPrefix;
                  }())
            << offset;
    }
    EXPECT_EQ(files.readRange(path, 300 * 1024, 1), std::nullopt);
}

TEST_F(RecordReaderTest, CachedBlocksAnswerNothingPastANewEnd) {
    // A run of small ranges fills a cached block; then another process cuts the file short or
    // rewrites it shorter. Ranges inside the cached block but past the file's new end must
    // answer nothing, as they do when read from the file itself.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
    };
    const std::vector<Case> cases = {
        {"cut short in place", [](const std::string& path) { fs::resize_file(path, 100); }},
        {"rewritten shorter in place", [](const std::string& path) { writeFile(path, patternBytes(100, 9)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = pathIn("cut.bin");
        const Bytes content = patternBytes(20 * 1024, 4);
        writeFile(path, content);
        packfile::OpenDataFiles files;
        for (std::uint64_t offset = 0; offset < 400; offset += 40) {
            ASSERT_EQ(files.readRange(path, offset, 40), Bytes(content.begin() + offset, content.begin() + offset + 40));
        }
        c.change(path);
        EXPECT_EQ(files.readRange(path, 400, 40), std::nullopt);
        EXPECT_EQ(files.readRange(path, 200, 40), std::nullopt);
        EXPECT_EQ(files.readRange(path, 90, 20), std::nullopt);
        EXPECT_EQ(files.readRange(path, 0, 100), readFile(path));
    }
}

TEST_F(RecordReaderTest, KeptDescriptorsAreBounded) {
    // More files than are kept open, read round after round: every read answers, and the
    // process never holds more than the bound (counted in /proc/self/fd).
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const std::size_t count = packfile::OpenDataFiles::maxOpen * 3;
    // Each file is named by its own contents, a number.
    for (std::size_t i = 0; i < count; ++i) {
        writeFile(root / std::to_string(i), bytesOf(std::to_string(i)));
    }
    const auto before = openDescriptors();
    packfile::OpenDataFiles files;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string text = std::to_string(i);
            EXPECT_EQ(files.readRange(pathIn(text), 0, text.size()), bytesOf(text));
        }
    }
    EXPECT_LE(openDescriptors() - before, static_cast<std::ptrdiff_t>(packfile::OpenDataFiles::maxOpen));
    files.closeAll();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RecordReaderTest, StagedOutputReplacesItsTargetOnlyWhenWhole) {
    const std::string target = pathIn("pack.bin");
    writeFile(target, bytesOf("old"));
    {
        // Dropped without a commit: the target stays and no staging file is left.
        packfile::StagedOutput out(target);
        EXPECT_TRUE(out.write(bytesOf("half")));
    }
    EXPECT_EQ(readFile(target), bytesOf("old"));
    {
        packfile::StagedOutput out(target);
        EXPECT_TRUE(out.write(bytesOf("new ")));
        EXPECT_TRUE(out.writeValue(std::uint16_t{0x4241}));
        EXPECT_EQ(out.written(), 6u);
        EXPECT_TRUE(out.commit());
    }
    EXPECT_EQ(readFile(target), bytesOf("new AB"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

    // Nowhere to write (the parent is a file): every step answers false.
    packfile::StagedOutput nowhere(pathIn("pack.bin/inner.bin"));
    EXPECT_FALSE(nowhere.good());
    EXPECT_FALSE(nowhere.write(bytesOf("x")));
    EXPECT_FALSE(nowhere.commit());
    // A directory in the target's place is not swapped away.
    fs::create_directories(root / "taken");
    packfile::StagedOutput ontoDirectory(pathIn("taken"));
    EXPECT_TRUE(ontoDirectory.write(bytesOf("x")));
    EXPECT_FALSE(ontoDirectory.commit());
    EXPECT_TRUE(fs::is_directory(root / "taken"));
}

// Small writes are gathered, large ones pass straight through, and an overwrite lands on the
// bytes it names whether they were still gathered or written already.
TEST_F(RecordReaderTest, StagedOutputKeepsTheOrderOfSmallLargeAndOverwrittenBytes) {
    const std::string target = pathIn("pack.bin");
    std::vector<std::byte> expected;
    packfile::StagedOutput out(target);
    const auto append = [&](std::size_t size, unsigned seed) {
        std::vector<std::byte> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
        EXPECT_TRUE(out.write(bytes));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    };
    append(10, 1);
    append(40000, 2);
    append(3, 3);
    append(20000, 4);
    append(5, 5);
    for (const std::uint64_t position : {std::uint64_t{2}, std::uint64_t{40005}, expected.size() - 4}) {
        EXPECT_TRUE(out.overwrite(position, bytesOf("OVER")));
        std::copy_n(bytesOf("OVER").begin(), 4, expected.begin() + static_cast<std::ptrdiff_t>(position));
    }
    append(7, 6);
    EXPECT_FALSE(out.overwrite(expected.size() - 2, bytesOf("past the end")));
    EXPECT_EQ(out.written(), expected.size());
    EXPECT_FALSE(out.commit());  // the refused overwrite failed the output
    EXPECT_FALSE(fs::exists(target));

    packfile::StagedOutput again(target);
    EXPECT_TRUE(again.write(expected));
    EXPECT_TRUE(again.overwrite(1, bytesOf("x")));
    expected[1] = std::byte{'x'};
    EXPECT_TRUE(again.commit());
    EXPECT_EQ(readFile(target), expected);
}

// Every staging file holds a descriptor until its bake ends: a bake of more files than the soft
// limit on open descriptors allows raises that limit rather than failing.
TEST_F(RecordReaderTest, StagedOutputsOfAManyFileBakeGetPastALowDescriptorLimit) {
    constexpr int files = 150;
    const auto end = test_support::runJobInChild([&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max < 2 * files) return true;  // no room to show it
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<std::unique_ptr<packfile::StagedOutput>> outputs;
        for (int i = 0; i < files; ++i) {
            outputs.push_back(std::make_unique<packfile::StagedOutput>(pathIn("out/" + std::to_string(i))));
            if (!outputs.back()->write(bytesOf(std::to_string(i))) || !outputs.back()->finish()) return false;
        }
        for (auto& output : outputs) {
            if (!output->commit()) return false;
        }
        return true;
    });
    ASSERT_EQ(end, test_support::JobEnd::answeredTrue);
    for (int i = 0; i < files; i += 37) {
        EXPECT_EQ(readFile(pathIn("out/" + std::to_string(i))), bytesOf(std::to_string(i)));
    }
}

} // namespace

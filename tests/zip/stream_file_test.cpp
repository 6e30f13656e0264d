#include "zip/stream_file.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zip;
using namespace zip_test;

using FileStream = ScratchTest;

namespace {

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// The descriptor of this process that points at path, or -1.
int descriptorOf(const std::string& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == fs::path(path)) {
            return std::atoi(entry.path().filename().c_str());
        }
    }
    return -1;
}

} // namespace

TEST_F(FileStream, OpenModesCreateAppendAndReadAFile) {
    const std::string path = pathIn("data.bin");
    StreamHandle stream(ZipFileStream::create());
    // Write alone names neither append nor create: refused before the disk is touched.
    EXPECT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::write), ZipError::badArgument);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(ZipStream::open(stream.get(), nullptr, ZipOpenMode::read), ZipError::badArgument);

    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
    const Bytes first = patternBytes(70000, 1);
    EXPECT_EQ(ZipStream::write(stream.get(), first.data(), 70000), 70000);
    EXPECT_EQ(ZipStream::tell(stream.get()), 70000);
    EXPECT_EQ(ZipStream::close(stream.get()), 0);

    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::append), 0);
    EXPECT_EQ(ZipStream::tell(stream.get()), 70000);
    EXPECT_EQ(ZipStream::write(stream.get(), "tail", 4), 4);
    EXPECT_EQ(ZipStream::close(stream.get()), 0);

    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::read), 0);
    ASSERT_EQ(ZipStream::seek(stream.get(), -4, zipSeekEnd), 0);
    char tail[8] = {};
    EXPECT_EQ(ZipStream::read(stream.get(), tail, 8), 4); // short at the end, no error
    EXPECT_STREQ(tail, "tail");
    EXPECT_EQ(ZipStream::error(stream.get()), 0);
    EXPECT_EQ(ZipStream::write(stream.get(), "x", 1), 0); // read-only descriptor
    EXPECT_EQ(ZipStream::error(stream.get()), EBADF);
    EXPECT_EQ(ZipStream::seek(stream.get(), 0, 7), ZipError::seekFailed);
    EXPECT_EQ(ZipStream::close(stream.get()), 0);
    EXPECT_EQ(readFile(path).size(), 70004u);
}

TEST_F(FileStream, SeeksPastFourGibibytesOnASparseFile) {
    const std::string path = pathIn("sparse.bin");
    StreamHandle stream(ZipFileStream::create());
    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
    const std::int64_t far = 5LL << 30;
    ASSERT_EQ(ZipStream::seek(stream.get(), far, zipSeekSet), 0);
    EXPECT_EQ(ZipStream::write(stream.get(), "end", 3), 3);
    EXPECT_EQ(ZipStream::tell(stream.get()), far + 3);
    ASSERT_EQ(ZipStream::seek(stream.get(), -3, zipSeekEnd), 0);
    EXPECT_EQ(ZipStream::tell(stream.get()), far);
    EXPECT_EQ(ZipStream::close(stream.get()), 0);
}

TEST_F(FileStream, FailuresKeepTheSystemErrorAndAreReportedAsErrors) {
    StreamHandle stream(ZipFileStream::create());
    const std::string missing = pathIn("missing.bin");
    EXPECT_EQ(ZipStream::open(stream.get(), missing.c_str(), ZipOpenMode::read), ZipError::openFailed);
    EXPECT_EQ(ZipStream::error(stream.get()), ENOENT);
    EXPECT_EQ(ZipStream::open(stream.get(), missing.c_str(), ZipOpenMode::write | ZipOpenMode::append),
              ZipError::openFailed);
    EXPECT_EQ(ZipStream::tell(stream.get()), ZipError::streamFailure); // not open

    // A close that the system refuses (here: the descriptor vanished behind the
    // stream's back) is reported, not hidden behind a 0.
    const std::string path = pathIn("present.bin");
    writeFile(path, bytesOf("abc"));
    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::read), 0);
    const int descriptor = descriptorOf(path);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    EXPECT_EQ(ZipStream::tell(stream.get()), ZipError::tellFailed); // not position 0
    EXPECT_EQ(ZipStream::close(stream.get()), ZipError::closeFailed);
    EXPECT_EQ(ZipStream::error(stream.get()), EBADF);
}

TEST_F(FileStream, DestroyingAnOpenStreamReleasesItsDescriptor) {
    const std::string path = pathIn("held.bin");
    writeFile(path, bytesOf("abc"));
    const std::size_t before = openDescriptorCount();
    for (int i = 0; i < 5; ++i) {
        StreamHandle stream(ZipFileStream::create());
        ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::read), 0);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(FileStream, SeeksReadsAndWritesMeetAtTheSamePositions) {
    const std::string path = pathIn("moves.bin");
    StreamHandle stream(ZipFileStream::create());
    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
    EXPECT_EQ(ZipStream::write(stream.get(), "0123456789", 10), 10);
    ASSERT_EQ(ZipStream::seek(stream.get(), 2, zipSeekSet), 0);
    EXPECT_EQ(ZipStream::write(stream.get(), "ab", 2), 2);
    ASSERT_EQ(ZipStream::seek(stream.get(), 3, zipSeekCurrent), 0);
    EXPECT_EQ(ZipStream::tell(stream.get()), 7);
    char two[2] = {};
    EXPECT_EQ(ZipStream::read(stream.get(), two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "78");
    ASSERT_EQ(ZipStream::seek(stream.get(), -9, zipSeekCurrent), 0);
    EXPECT_EQ(ZipStream::read(stream.get(), two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "01");

    // Refused moves leave the position where it was and keep the system's reason.
    EXPECT_EQ(ZipStream::seek(stream.get(), -1, zipSeekSet), ZipError::seekFailed);
    EXPECT_EQ(ZipStream::seek(stream.get(), -3, zipSeekCurrent), ZipError::seekFailed);
    EXPECT_EQ(ZipStream::error(stream.get()), EINVAL);
    EXPECT_EQ(ZipStream::seek(stream.get(), INT64_MAX, zipSeekCurrent), ZipError::seekFailed);
    EXPECT_EQ(ZipStream::tell(stream.get()), 2);

    // Past the end a read gives nothing and a write leaves a hole of zeros.
    ASSERT_EQ(ZipStream::seek(stream.get(), 5, zipSeekEnd), 0);
    EXPECT_EQ(ZipStream::read(stream.get(), two, 2), 0);
    EXPECT_EQ(ZipStream::write(stream.get(), "z", 1), 1);
    EXPECT_EQ(ZipStream::tell(stream.get()), 16);
    EXPECT_EQ(ZipStream::close(stream.get()), 0);
    const Bytes expected = {'0', '1', 'a', 'b', '4', '5', '6', '7', '8', '9', 0, 0, 0, 0, 0, 'z'};
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(FileStream, APipeIsReadAndWrittenInOrder) {
    const std::string path = pathIn("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const Bytes sent = patternBytes(20000, 4);
    // The writing end opens once the reading end does; both run in this process.
    StreamHandle reader(ZipFileStream::create());
    StreamHandle writer(ZipFileStream::create());
    const int holder = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ZipStream::open(writer.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
    ASSERT_EQ(ZipStream::open(reader.get(), path.c_str(), ZipOpenMode::read), 0);
    ::close(holder);
    EXPECT_EQ(ZipStream::write(writer.get(), sent.data(), 20000), 20000);
    EXPECT_EQ(ZipStream::close(writer.get()), 0);
    Bytes received(20000);
    EXPECT_EQ(ZipStream::read(reader.get(), received.data(), 20000), 20000);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(ZipStream::read(reader.get(), received.data(), 1), 0);
    EXPECT_EQ(ZipStream::close(reader.get()), 0);
}

// A file opened for reading serves small reads from bytes it read ahead: whatever mix of
// small and large reads, forwards, backwards and across the end, each answers exactly the
// file's bytes at its position, and the position moves by what was read.
TEST_F(FileStream, ReadsAheadWithoutChangingWhatAnyReadAnswers) {
    const std::string path = pathIn("ahead.bin");
    const Bytes file = patternBytes(700001, 9);
    writeFile(path, file);
    const auto size = static_cast<std::int64_t>(file.size());
    struct Step {
        const char* what;
        std::int64_t position;
        bool fromEnd;
        std::int32_t count;
    };
    const Step steps[] = {
        {"small at the start", 0, false, 30},
        {"on from there", 30, false, 4000},
        {"across where the first window ends", 4000, false, 200},
        {"sequential reads that grow the window", 4200, false, 9000},
        {"more of them", 13200, false, 70000},
        {"a read as large as the biggest window", 83200, false, 128 * 1024},
        {"a large read starting inside the window", 83200 + 128 * 1024 - 100, false, 300000},
        {"backwards in small steps", 50000, false, 1024},
        {"one step further back", 48976, false, 1024},
        {"a jump forward", 600000, false, 17},
        {"a read running past the end", -10, true, 50},
        {"a read at the end", 0, true, 8},
        {"a read past the end", 5, true, 8},
        {"back near the start", 1, false, 1},
    };
    StreamHandle stream(ZipFileStream::create());
    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::read), 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::int64_t at = step.fromEnd ? size + step.position : step.position;
        ASSERT_EQ(ZipStream::seek(stream.get(), at, zipSeekSet), 0);
        Bytes got(static_cast<std::size_t>(step.count), 0xEE);
        const auto expected = static_cast<std::int32_t>(std::clamp<std::int64_t>(size - at, 0, step.count));
        ASSERT_EQ(ZipStream::read(stream.get(), got.data(), step.count), expected);
        if (expected > 0) {
            EXPECT_TRUE(std::equal(file.begin() + at, file.begin() + at + expected, got.begin()));
        }
        EXPECT_EQ(ZipStream::tell(stream.get()), at + expected);
        EXPECT_EQ(ZipStream::error(stream.get()), 0);
    }
    // Reading the whole file in pieces of every size from 1 byte up gives the file.
    ASSERT_EQ(ZipStream::seek(stream.get(), 0, zipSeekSet), 0);
    Bytes whole;
    for (std::int32_t piece = 1; static_cast<std::int64_t>(whole.size()) < size; piece = piece * 3 + 1) {
        Bytes got(static_cast<std::size_t>(piece));
        const std::int32_t count = ZipStream::read(stream.get(), got.data(), piece);
        ASSERT_GT(count, 0);
        whole.insert(whole.end(), got.begin(), got.begin() + count);
    }
    EXPECT_EQ(whole, file);
}

// The bytes read ahead belong to the file they came from: a stream reopened on another
// file (as a split archive does from disk to disk), or on the same file after it changed,
// reads the file as it is now.
TEST_F(FileStream, ReopeningNeverServesBytesReadAheadBefore) {
    const std::string first = pathIn("first.bin");
    const std::string second = pathIn("second.bin");
    writeFile(first, patternBytes(10000, 1));
    writeFile(second, patternBytes(10000, 2));
    StreamHandle stream(ZipFileStream::create());
    Bytes got(100);
    ASSERT_EQ(ZipStream::open(stream.get(), first.c_str(), ZipOpenMode::read), 0);
    ASSERT_EQ(ZipStream::read(stream.get(), got.data(), 100), 100);
    const Bytes firstBytes = patternBytes(10000, 1);
    EXPECT_EQ(got, Bytes(firstBytes.begin(), firstBytes.begin() + 100));

    // Opened again without a close in between, then closed and opened once more.
    ASSERT_EQ(ZipStream::open(stream.get(), second.c_str(), ZipOpenMode::read), 0);
    ASSERT_EQ(ZipStream::read(stream.get(), got.data(), 100), 100);
    const Bytes secondBytes = patternBytes(10000, 2);
    EXPECT_EQ(got, Bytes(secondBytes.begin(), secondBytes.begin() + 100));
    ASSERT_EQ(ZipStream::close(stream.get()), 0);

    writeFile(second, bytesOf("changed"));
    ASSERT_EQ(ZipStream::open(stream.get(), second.c_str(), ZipOpenMode::read), 0);
    EXPECT_EQ(ZipStream::read(stream.get(), got.data(), 100), 7);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 7), bytesOf("changed"));
    EXPECT_EQ(ZipStream::close(stream.get()), 0);
}

// Bytes already read ahead are no excuse to hide a failing file: a read beyond them
// that the system refuses comes back short with the system's reason.
TEST_F(FileStream, AFailureBeyondTheBytesReadAheadIsReported) {
    const std::string path = pathIn("failing.bin");
    writeFile(path, patternBytes(300000, 3));
    StreamHandle stream(ZipFileStream::create());
    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::read), 0);
    Bytes got(64);
    ASSERT_EQ(ZipStream::read(stream.get(), got.data(), 64), 64);
    const int descriptor = descriptorOf(path);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    ASSERT_EQ(ZipStream::seek(stream.get(), 200000, zipSeekSet), 0);
    EXPECT_EQ(ZipStream::read(stream.get(), got.data(), 64), 0);
    EXPECT_EQ(ZipStream::error(stream.get()), EBADF);
    EXPECT_EQ(ZipStream::close(stream.get()), ZipError::closeFailed);
}

// Writes gathered before they reach the file must land exactly where unbuffered writes
// would: a random mix of small writes, patches inside and before the gathered bytes,
// holes, large writes and reads, compared with a model of the file.
TEST_F(FileStream, GatheredWritesLandWhereEachWriteWasMade) {
    const std::string path = pathIn("gathered.bin");
    StreamHandle stream(ZipFileStream::create());
    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
    Bytes model;
    std::int64_t position = 0;
    std::uint32_t random = 12345;
    const auto next = [&](std::uint32_t bound) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % bound;
    };
    // Writes size bytes of a pattern where the position is, to the file and to the model.
    const auto write = [&](std::size_t size, std::uint32_t seed) {
        const Bytes piece = patternBytes(size, seed);
        ASSERT_EQ(ZipStream::write(stream.get(), piece.data(), static_cast<std::int32_t>(piece.size())),
                  static_cast<std::int32_t>(piece.size()));
        if (model.size() < static_cast<std::size_t>(position) + piece.size()) {
            model.resize(static_cast<std::size_t>(position) + piece.size());
        }
        std::copy(piece.begin(), piece.end(), model.begin() + position);
        position += static_cast<std::int64_t>(piece.size());
    };
    for (int step = 0; step < 3000; ++step) {
        const std::uint32_t kind = next(100);
        if (kind < 60) { // a small write where the position is
            ASSERT_NO_FATAL_FAILURE(write(1 + next(6000), static_cast<std::uint32_t>(step)));
        } else if (kind < 85) { // somewhere already written: near by, as a header patch goes, or anywhere
            const auto size = static_cast<std::int64_t>(model.size());
            position = next(2) == 0 ? std::clamp<std::int64_t>(position + next(12000) - 8000, 0, size)
                                    : (size == 0 ? 0 : next(static_cast<std::uint32_t>(size)));
            ASSERT_EQ(ZipStream::seek(stream.get(), position, zipSeekSet), 0);
        } else if (kind < 90) { // to the end, or past it
            const std::int64_t past = next(3) == 0 ? next(5000) : 0;
            ASSERT_EQ(ZipStream::seek(stream.get(), past, zipSeekEnd), 0);
            position = static_cast<std::int64_t>(model.size()) + past;
        } else if (kind < 93) { // a large write
            ASSERT_NO_FATAL_FAILURE(write(128 * 1024 + next(70000), static_cast<std::uint32_t>(step)));
        } else { // a read sees every write made before it
            Bytes got(1 + next(300));
            const std::int32_t count = ZipStream::read(stream.get(), got.data(), static_cast<std::int32_t>(got.size()));
            const std::size_t available =
                static_cast<std::size_t>(position) < model.size() ? model.size() - static_cast<std::size_t>(position) : 0;
            ASSERT_EQ(count, static_cast<std::int32_t>(std::min(got.size(), available))) << step;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, model.begin() + position)) << step;
            position += count;
        }
        ASSERT_EQ(ZipStream::tell(stream.get()), position) << step;
    }
    ASSERT_EQ(ZipStream::close(stream.get()), 0);
    const Bytes written = readFile(path);
    ASSERT_EQ(written.size(), model.size());
    EXPECT_TRUE(written == model);
}

// Gathered bytes that cannot be written out make the close fail with the system's
// reason; a stream destroyed while open still writes out what it gathered.
TEST_F(FileStream, GatheredBytesAreWrittenOutOrTheFailureReported) {
    const std::string path = pathIn("lost.bin");
    StreamHandle stream(ZipFileStream::create());
    ASSERT_EQ(ZipStream::open(stream.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
    EXPECT_EQ(ZipStream::write(stream.get(), "gathered", 8), 8);
    const int descriptor = descriptorOf(path);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    EXPECT_EQ(ZipStream::close(stream.get()), ZipError::closeFailed);
    EXPECT_EQ(ZipStream::error(stream.get()), EBADF);

    // Out of space: the file may not grow past 4 bytes (SIGXFSZ ignored, so the write
    // fails with EFBIG instead of ending the process).
    const std::string limited = pathIn("limited.bin");
    ASSERT_EQ(ZipStream::open(stream.get(), limited.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
    EXPECT_EQ(ZipStream::write(stream.get(), "0123456789", 10), 10);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool failed = ZipStream::close(stream.get()) == ZipError::closeFailed &&
                            ZipStream::error(stream.get()) == EFBIG;
        ::_exit(failed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    {
        StreamHandle dropped(ZipFileStream::create());
        const std::string kept = pathIn("kept.bin");
        ASSERT_EQ(ZipStream::open(dropped.get(), kept.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
        EXPECT_EQ(ZipStream::write(dropped.get(), "kept", 4), 4);
    }
    EXPECT_EQ(readFile(pathIn("kept.bin")), bytesOf("kept"));
}

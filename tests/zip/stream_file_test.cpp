#include "zip/stream_file.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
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

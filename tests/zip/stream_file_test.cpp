#include "zip/stream_file.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

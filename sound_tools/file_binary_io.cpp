#include "sound_tools/file_binary_io.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

StdIOReadBinary stdioReadBinary;
StdIOWriteBinary stdioWriteBinary;

namespace {

std::FILE* asFile(BinaryFileHandle handle)
{
    return reinterpret_cast<std::FILE*>(handle);
}

BinaryFileHandle asHandle(std::FILE* file)
{
    return reinterpret_cast<BinaryFileHandle>(file);
}

} // namespace

BinaryFileHandle StdIOReadBinary::Open(const char* fileName)
{
    // Opened non-blocking first so that a FIFO cannot hang us, then checked: only
    // regular files are read (a directory or a device is no RIFF file).
    int fd = ::open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return 0;
    }
    // O_NONBLOCK stays: it has no effect on a regular file.
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return 0;
    }
    // Tells the stream its position up front, so that later seeks inside what it has
    // already buffered cost no system call and no re-read.
    ::fseeko(file, 0, SEEK_SET);
    return asHandle(file);
}

int StdIOReadBinary::Read(void* buffer, std::size_t n, BinaryFileHandle handle)
{
    return std::fread(buffer, n, 1, asFile(handle)) == 1 ? 1 : 0;
}

int StdIOReadBinary::Close(BinaryFileHandle handle)
{
    if (handle == 0)
        return 0;
    return std::fclose(asFile(handle));
}

int StdIOReadBinary::Seek(BinaryFileHandle handle, std::int64_t position)
{
    return ::fseeko(asFile(handle), static_cast<off_t>(position), SEEK_SET);
}

std::int64_t StdIOReadBinary::Tell(BinaryFileHandle handle)
{
    return ::ftello(asFile(handle));
}

std::int64_t StdIOReadBinary::Size(BinaryFileHandle handle)
{
    if (handle == 0)
        return 0;
    // The length of the open regular file. Asked of the descriptor rather than by
    // seeking to the end and back, which would throw away the stream's buffer.
    struct stat info {};
    if (::fstat(::fileno(asFile(handle)), &info) != 0)
        return 0;
    return info.st_size;
}

BinaryFileHandle StdIOWriteBinary::Create(const char* fileName)
{
    // As fopen "wb", but a symbolic link at the name is refused rather than written through.
    int fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file)
        ::close(fd);
    return asHandle(file);
}

std::size_t StdIOWriteBinary::Write(const void* buffer, std::size_t n, BinaryFileHandle handle)
{
    return std::fwrite(buffer, 1, n, asFile(handle));
}

int StdIOWriteBinary::Close(BinaryFileHandle handle)
{
    return std::fclose(asFile(handle));
}

int StdIOWriteBinary::Seek(BinaryFileHandle handle, std::int64_t position)
{
    return ::fseeko(asFile(handle), static_cast<off_t>(position), SEEK_SET);
}

std::int64_t StdIOWriteBinary::Tell(BinaryFileHandle handle)
{
    return ::ftello(asFile(handle));
}

#include "zip/stream_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zip {
namespace {

// A regular file keeps its position here and is read and written at it (pread and
// pwrite), so that a seek costs no system call: reading the entries of an archive one
// after another seeks once per entry. Anything else (a pipe, a terminal) moves the
// descriptor's own position as plain reads and writes do.
struct FileStream : ZipStream {
    int handle; // -1 when closed
    std::int32_t lastError;
    bool positional;
    std::int64_t position;
};

FileStream* self(ZipStream* stream) { return static_cast<FileStream*>(stream); }
bool isOpenHandle(const FileStream* s) { return s->handle >= 0; }

ZipStream* fileCreate();

std::int32_t fileOpen(ZipStream* stream, const char* path, std::int32_t mode) {
    FileStream* s = self(stream);
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    int flags = O_CLOEXEC;
    if ((mode & ZipOpenMode::read) != 0 && (mode & ZipOpenMode::write) == 0) {
        flags |= O_RDONLY;
    } else if ((mode & ZipOpenMode::append) != 0) {
        flags |= O_RDWR;
    } else if ((mode & ZipOpenMode::create) != 0) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        return ZipError::badArgument;
    }
    if (isOpenHandle(s)) {
        ::close(s->handle);
        s->handle = -1;
    }
    int handle = -1;
    do {
        handle = ::open(path, flags, 0666);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        s->lastError = errno;
        return ZipError::openFailed;
    }
    s->handle = handle;
    s->lastError = 0;
    struct stat status {};
    s->positional = ::fstat(handle, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
    s->position = 0;
    if ((mode & ZipOpenMode::append) != 0) {
        return ZipStream::seek(stream, 0, zipSeekEnd);
    }
    return ZipError::ok;
}

std::int32_t fileIsOpen(ZipStream* stream) { return isOpenHandle(self(stream)) ? ZipError::ok : ZipError::openFailed; }

// Moves bytes until size of them went, the file ended, or the system failed; gives the
// count obtained either way (callers see a short count and ask error()).
template <class Step>
std::int32_t transferAll(FileStream* s, std::int32_t size, Step step) {
    std::int32_t done = 0;
    while (done < size) {
        const ssize_t moved = step(done);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            s->lastError = errno;
            break;
        }
        if (moved == 0) {
            break;
        }
        done += static_cast<std::int32_t>(moved);
    }
    return done;
}

std::int32_t fileRead(ZipStream* stream, void* buffer, std::int32_t size) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::openFailed;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    const std::int32_t done = transferAll(s, size, [&](std::int32_t done) {
        const auto count = static_cast<std::size_t>(size - done);
        return s->positional ? ::pread(s->handle, bytes + done, count, static_cast<off_t>(s->position + done))
                             : ::read(s->handle, bytes + done, count);
    });
    s->position += done;
    return done;
}

std::int32_t fileWrite(ZipStream* stream, const void* buffer, std::int32_t size) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::openFailed;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const std::int32_t done = transferAll(s, size, [&](std::int32_t done) {
        const auto count = static_cast<std::size_t>(size - done);
        return s->positional ? ::pwrite(s->handle, bytes + done, count, static_cast<off_t>(s->position + done))
                             : ::write(s->handle, bytes + done, count);
    });
    s->position += done;
    return done;
}

std::int64_t fileTell(ZipStream* stream) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::openFailed;
    }
    // Asked of the system even where the position is kept here, so that a descriptor that
    // went bad is reported rather than answered from memory.
    const off_t position = ::lseek(s->handle, 0, SEEK_CUR);
    if (position < 0) {
        s->lastError = errno;
        return ZipError::tellFailed;
    }
    return s->positional ? s->position : position;
}

std::int32_t fileSeek(ZipStream* stream, std::int64_t offset, std::int32_t origin) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::openFailed;
    }
    int whence = SEEK_SET;
    switch (origin) {
    case zipSeekSet: whence = SEEK_SET; break;
    case zipSeekCurrent: whence = SEEK_CUR; break;
    case zipSeekEnd: whence = SEEK_END; break;
    default: return ZipError::seekFailed;
    }
    if (s->positional && whence != SEEK_END) {
        // The checks lseek would make: no position past the 64-bit range, none below 0.
        std::int64_t target = offset;
        if (whence == SEEK_CUR && __builtin_add_overflow(s->position, offset, &target)) {
            s->lastError = EOVERFLOW;
            return ZipError::seekFailed;
        }
        if (target < 0) {
            s->lastError = EINVAL;
            return ZipError::seekFailed;
        }
        s->position = target;
        return ZipError::ok;
    }
    const off_t position = ::lseek(s->handle, static_cast<off_t>(offset), whence);
    if (position < 0) {
        s->lastError = errno;
        return ZipError::seekFailed;
    }
    s->position = position;
    return ZipError::ok;
}

// A failing close(2) is where deferred write errors surface, so it is reported.
std::int32_t fileClose(ZipStream* stream) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::ok;
    }
    const int result = ::close(s->handle);
    s->handle = -1;
    if (result != 0 && errno != EINTR) {
        s->lastError = errno;
        return ZipError::closeFailed;
    }
    return ZipError::ok;
}

std::int32_t fileError(ZipStream* stream) { return self(stream)->lastError; }

void fileDestroy(ZipStream** handle) {
    if (handle != nullptr && *handle != nullptr && isOpenHandle(self(*handle))) {
        ::close(self(*handle)->handle);
    }
    zipDestroyStreamRecord<FileStream>(handle);
}

const ZipStreamOps fileOps = {
    fileOpen, fileIsOpen, fileRead, fileWrite, fileTell, fileSeek, fileClose, fileError,
    fileCreate, fileDestroy, nullptr, nullptr, {},
};

ZipStream* fileCreate() {
    ZipStream* stream = zipCreateStreamRecord<FileStream>(&fileOps);
    if (stream != nullptr) {
        self(stream)->handle = -1;
    }
    return stream;
}

} // namespace

const ZipStreamOps* ZipFileStream::operations() { return &fileOps; }
ZipStream* ZipFileStream::create() { return fileCreate(); }

} // namespace zip

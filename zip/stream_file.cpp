#include "zip/stream_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zip {
namespace {

struct FileStream : ZipStream {
    int handle; // -1 when closed
    std::int32_t lastError;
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
    return transferAll(s, size, [&](std::int32_t done) {
        return ::read(s->handle, bytes + done, static_cast<std::size_t>(size - done));
    });
}

std::int32_t fileWrite(ZipStream* stream, const void* buffer, std::int32_t size) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::openFailed;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    return transferAll(s, size, [&](std::int32_t done) {
        return ::write(s->handle, bytes + done, static_cast<std::size_t>(size - done));
    });
}

std::int64_t fileTell(ZipStream* stream) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::openFailed;
    }
    const off_t position = ::lseek(s->handle, 0, SEEK_CUR);
    if (position < 0) {
        s->lastError = errno;
        return ZipError::tellFailed;
    }
    return position;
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
    if (::lseek(s->handle, static_cast<off_t>(offset), whence) < 0) {
        s->lastError = errno;
        return ZipError::seekFailed;
    }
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

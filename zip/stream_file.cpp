#include "zip/stream_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zip {
namespace {

// A regular file keeps its position here and is read and written at it (pread and
// pwrite), so that a seek costs no system call: reading the entries of an archive one
// after another seeks once per entry. Anything else (a pipe, a terminal) moves the
// descriptor's own position as plain reads and writes do.
//
// A regular file opened only for reading also reads ahead: a read smaller than the
// window's largest size is served from a window of the file, so that the many small
// reads of an archive of small entries (a header, a few KiB of data, the next header)
// cost one system call per window instead of two per entry. The window starts small at
// each place a read jumps to, so that picking single entries out of a large archive
// reads little more than they need, and doubles while the reads go on from where it
// ended. Reads of the largest size or more go straight into the caller's buffer. The
// window is kept across reopening (a split archive reopens its disks) and emptied
// whenever the file may have changed under it: open, close, write.
//
// A regular file opened for writing gathers small writes in a buffer and writes them
// out together: an archive of small entries is written as a header, a few KiB of data
// and a patch of the header's sizes per entry, three system calls where one per buffer
// will do. A write that lands inside or just after the gathered bytes (the patch) goes
// into the buffer; any other write, a read, a seek from the end, a close or a reopen
// writes them out first. A failure to write them out is reported by the call that
// caused it, and again by the close, or by the open that ends the file's use instead.
struct FileStream : ZipStream {
    int handle; // -1 when closed
    std::int32_t lastError;
    bool positional;
    bool readsAhead;
    bool gathersWrites;
    bool gatheredWriteFailed;
    std::int64_t position;
    std::uint8_t* window; // readAheadLimit bytes, allocated by the first read that uses it
    std::int64_t windowStart;
    std::int32_t windowLength;
    std::int32_t aheadSize; // what the last fill asked for
    std::uint8_t* gathered; // gatherLimit bytes, allocated by the first write that uses it
    std::int64_t gatheredStart;
    std::int32_t gatheredLength;
};

constexpr std::int32_t readAheadFirst = 4096;
constexpr std::int32_t readAheadLimit = 128 * 1024;
constexpr std::int32_t gatherLimit = 128 * 1024;

FileStream* self(ZipStream* stream) { return static_cast<FileStream*>(stream); }
bool isOpenHandle(const FileStream* s) { return s->handle >= 0; }

void emptyWindow(FileStream* s) {
    s->windowStart = 0;
    s->windowLength = 0;
}

ZipStream* fileCreate();
std::int32_t closeHandle(FileStream* s);

// Makes handle, open with accessMode (O_RDONLY, O_WRONLY or O_RDWR), the stream's file.
std::int32_t useHandle(ZipStream* stream, int handle, int accessMode, std::int32_t mode) {
    FileStream* s = self(stream);
    s->handle = handle;
    s->lastError = 0;
    struct stat status {};
    s->positional = ::fstat(handle, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
    s->readsAhead = s->positional && accessMode == O_RDONLY;
    s->gathersWrites = s->positional && accessMode != O_RDONLY;
    s->gatheredWriteFailed = false;
    s->gatheredLength = 0;
    s->position = 0;
    emptyWindow(s);
    if ((mode & ZipOpenMode::append) != 0) {
        return ZipStream::seek(stream, 0, zipSeekEnd);
    }
    return ZipError::ok;
}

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
    // Opening again closes the file in use first, and answers what that close met: a
    // failure to write out its last bytes is not lost with the handle.
    if (const std::int32_t closed = closeHandle(s); closed != ZipError::ok) {
        return closed;
    }
    int handle = -1;
    do {
        handle = ::open(path, flags, 0666);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        s->lastError = errno;
        return ZipError::openFailed;
    }
    return useHandle(stream, handle, flags & O_ACCMODE, mode);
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

// Writes size bytes at position (a regular file) or at the descriptor's own position.
std::int32_t writeDirect(FileStream* s, const unsigned char* bytes, std::int32_t size, std::int64_t position) {
    return transferAll(s, size, [&](std::int32_t done) {
        const auto count = static_cast<std::size_t>(size - done);
        return s->positional ? ::pwrite(s->handle, bytes + done, count, static_cast<off_t>(position + done))
                             : ::write(s->handle, bytes + done, count);
    });
}

// Writes out the gathered bytes; false (the reason in lastError) when they did not all go.
bool writeGathered(FileStream* s) {
    if (s->gatheredLength == 0) {
        return true;
    }
    const std::int32_t length = s->gatheredLength;
    s->gatheredLength = 0;
    if (writeDirect(s, s->gathered, length, s->gatheredStart) != length) {
        if (s->lastError == 0) {
            s->lastError = ENOSPC; // the system wrote nothing and gave no reason
        }
        s->gatheredWriteFailed = true;
        return false;
    }
    return true;
}

// Reads size bytes at position (a regular file) or at the descriptor's own position
// straight into bytes.
std::int32_t readDirect(FileStream* s, unsigned char* bytes, std::int32_t size, std::int64_t position) {
    return transferAll(s, size, [&](std::int32_t done) {
        const auto count = static_cast<std::size_t>(size - done);
        return s->positional ? ::pread(s->handle, bytes + done, count, static_cast<off_t>(position + done))
                             : ::read(s->handle, bytes + done, count);
    });
}

// Fills the window from position on with at least wanted bytes (less than the limit)
// where the file has them. A failure after some bytes came keeps them: it is reported
// by the read that asks for the bytes it kept from coming, not by one that did not
// need them.
bool fillWindow(FileStream* s, std::int64_t position, std::int32_t wanted) {
    if (s->window == nullptr) {
        s->window = static_cast<std::uint8_t*>(zipAllocate(readAheadLimit));
        if (s->window == nullptr) {
            s->readsAhead = false;
            return false;
        }
    }
    const std::int64_t windowEnd = s->windowStart + s->windowLength;
    const bool goesOn = s->windowLength > 0 && position >= windowEnd && position - windowEnd < readAheadFirst;
    s->aheadSize = goesOn ? std::min(s->aheadSize * 2, readAheadLimit) : readAheadFirst;
    const std::int32_t count = std::max(s->aheadSize, wanted);
    std::int32_t got = 0;
    int failure = 0;
    while (got < count) {
        const ssize_t moved = ::pread(s->handle, s->window + got, static_cast<std::size_t>(count - got),
                                      static_cast<off_t>(position + got));
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            failure = moved < 0 ? errno : 0;
            break;
        }
        got += static_cast<std::int32_t>(moved);
    }
    s->windowStart = position;
    s->windowLength = got;
    if (got == 0 && failure != 0) {
        s->lastError = failure;
    }
    return got > 0;
}

// Serves a read from the window where it can, refilling it for small reads and going
// straight to the file for the rest of a large one.
std::int32_t readThroughWindow(FileStream* s, unsigned char* bytes, std::int32_t size) {
    std::int32_t done = 0;
    while (done < size) {
        const std::int64_t position = s->position + done;
        const std::int64_t offset = position - s->windowStart;
        if (offset >= 0 && offset < s->windowLength) {
            const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(size - done, s->windowLength - offset));
            std::memcpy(bytes + done, s->window + offset, static_cast<std::size_t>(piece));
            done += piece;
            continue;
        }
        if (size - done < readAheadLimit && s->readsAhead) {
            if (fillWindow(s, position, size - done)) {
                continue;
            }
            if (s->readsAhead) {
                break; // the end of the file, or a failure now in lastError
            }
            // No memory for a window: this stream reads straight from now on.
        }
        done += readDirect(s, bytes + done, size - done, position);
        break;
    }
    return done;
}

std::int32_t fileRead(ZipStream* stream, void* buffer, std::int32_t size) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::openFailed;
    }
    if (!writeGathered(s)) {
        return 0;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    const bool windowed = s->readsAhead && bytes != nullptr;
    const std::int32_t done = windowed ? readThroughWindow(s, bytes, size) : readDirect(s, bytes, size, s->position);
    s->position += done;
    return done;
}

std::int32_t fileWrite(ZipStream* stream, const void* buffer, std::int32_t size) {
    FileStream* s = self(stream);
    if (!isOpenHandle(s)) {
        return ZipError::openFailed;
    }
    emptyWindow(s);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (s->gathersWrites && bytes != nullptr && size > 0 && size < gatherLimit) {
        if (s->gathered == nullptr) {
            s->gathered = static_cast<std::uint8_t*>(zipAllocate(gatherLimit));
        }
        if (s->gathered != nullptr) {
            const std::int64_t offset = s->position - s->gatheredStart;
            const bool joins = s->gatheredLength > 0 && offset >= 0 && offset <= s->gatheredLength &&
                               offset + size <= gatherLimit;
            if (!joins) {
                if (!writeGathered(s)) {
                    return 0;
                }
                s->gatheredStart = s->position;
            }
            const std::int64_t at = s->position - s->gatheredStart;
            std::memcpy(s->gathered + at, bytes, static_cast<std::size_t>(size));
            s->gatheredLength = static_cast<std::int32_t>(std::max<std::int64_t>(s->gatheredLength, at + size));
            s->position += size;
            return size;
        }
    }
    if (!writeGathered(s)) {
        return 0;
    }
    const std::int32_t done = writeDirect(s, bytes, size, s->position);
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
    if (whence == SEEK_END && !writeGathered(s)) {
        return ZipError::seekFailed; // the end is not where the gathered bytes would put it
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
std::int32_t fileClose(ZipStream* stream) { return closeHandle(self(stream)); }

std::int32_t closeHandle(FileStream* s) {
    if (!isOpenHandle(s)) {
        return ZipError::ok;
    }
    const bool written = writeGathered(s) && !s->gatheredWriteFailed;
    const int result = ::close(s->handle);
    const int closeError = errno;
    s->handle = -1;
    emptyWindow(s);
    if (result != 0 && closeError != EINTR) {
        s->lastError = closeError;
        return ZipError::closeFailed;
    }
    return written ? ZipError::ok : ZipError::closeFailed;
}

std::int32_t fileError(ZipStream* stream) { return self(stream)->lastError; }

void fileDestroy(ZipStream** handle) {
    if (handle != nullptr && *handle != nullptr) {
        closeHandle(self(*handle));
        zipFree(self(*handle)->window);
        zipFree(self(*handle)->gathered);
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

std::int32_t ZipFileStream::openHandle(ZipStream* stream, int handle, std::int32_t mode) {
    const int status = handle < 0 ? -1 : ::fcntl(handle, F_GETFL);
    if (stream == nullptr || stream->ops != &fileOps || status < 0) {
        if (handle >= 0) {
            ::close(handle);
        }
        return ZipError::badArgument;
    }
    if (const std::int32_t closed = closeHandle(self(stream)); closed != ZipError::ok) {
        ::close(handle);
        return closed;
    }
    return useHandle(stream, handle, status & O_ACCMODE, mode);
}

ZipStream* ZipFileStream::create() { return fileCreate(); }

} // namespace zip

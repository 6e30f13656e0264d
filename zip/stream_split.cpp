#include "zip/stream_split.h"

#include "zip/os.h"
#include "zip/path.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zip {
namespace {

constexpr std::int32_t lastDisk = -1;

struct SplitStream : ZipStream {
    std::int64_t diskSize; // 0: one file
    std::int64_t totalIn;
    std::int64_t diskIn;
    std::int64_t totalOut;
    std::int64_t diskOut;
    std::uint8_t isOpen;
    std::int32_t mode;
    char* path;
    char* diskName;
    std::int32_t nextDisk; // the diskNumber property
    std::int64_t currentDiskSize;
    std::int32_t openDiskNumber;
    // Numbered disks a reader may open: files beside the set that are numbered past its
    // end record's disk (left from an earlier split of the same name, or stray copies)
    // are not part of it, and a read or seek that runs over a disk's end goes on to the
    // last disk instead.
    std::int32_t numberedDisks;
    // Disks already written in this session are reopened without truncation when the
    // writer comes back to patch a header.
    std::int32_t disksCreated;
    std::uint8_t lastDiskCreated;
};

ZipStream* splitCreate();
void splitDestroy(ZipStream** handle);

SplitStream* self(ZipStream* stream) { return static_cast<SplitStream*>(stream); }

bool writing(const SplitStream* s) { return (s->mode & ZipOpenMode::write) != 0; }
bool isSplit(const SplitStream* s) { return s->diskSize > 0; }
bool diskIsOpen(SplitStream* s) { return ZipStream::isOpen(s->base) == ZipError::ok; }

// Where the last component's extension starts (its '.'), or null when it has none.
char* extensionOf(char* name) {
    char* dot = nullptr;
    for (char* p = name; *p != 0; ++p) {
        if (isSlash(*p)) {
            dot = nullptr;
        } else if (*p == '.') {
            dot = p;
        }
    }
    return dot;
}

// The file name of a disk; notFound for a numbered disk of a path without extension.
std::int32_t nameDisk(SplitStream* s, std::int32_t number) {
    const std::size_t length = std::strlen(s->path);
    std::memcpy(s->diskName, s->path, length + 1);
    if (number < 0 || (writing(s) && !isSplit(s))) {
        return ZipError::ok;
    }
    char* extension = extensionOf(s->diskName);
    if (extension == nullptr || number >= 99999) {
        return ZipError::notFound;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".z%02d", static_cast<unsigned>(number + 1) % 100000u);
    std::memcpy(extension, suffix, std::strlen(suffix) + 1);
    return ZipError::ok;
}

// Whether a writer created or opened the disk in this session.
bool diskWrittenThisSession(const SplitStream* s, std::int32_t number) {
    return number < 0 ? s->lastDiskCreated != 0 : number < s->disksCreated;
}

// Whether a disk was written in this session or is on disk already.
bool diskExists(SplitStream* s, std::int32_t number) {
    if (diskWrittenThisSession(s, number)) {
        return true;
    }
    return nameDisk(s, number) == ZipError::ok && osPathExists(s->diskName) == ZipError::ok;
}

std::int32_t closeDisk(SplitStream* s) {
    if (s->base == nullptr || !diskIsOpen(s)) {
        return ZipError::ok;
    }
    return ZipStream::close(s->base);
}

std::int32_t openDisk(SplitStream* s, std::int32_t number) {
    if (const std::int32_t result = nameDisk(s, number); result != ZipError::ok) {
        return result;
    }
    const bool reading = !writing(s);
    if (reading && (number >= s->numberedDisks || osPathExists(s->diskName) != ZipError::ok)) {
        return ZipError::notFound;
    }
    // A writer opens a disk it wrote before in this session, or one of an archive it
    // appends to, without truncating it; a disk that does not exist yet is created.
    std::int32_t mode = s->mode;
    const bool alreadyWritten = writing(s) && diskWrittenThisSession(s, number);
    const bool fresh = writing(s) && !alreadyWritten &&
                       ((s->mode & ZipOpenMode::append) == 0 || osPathExists(s->diskName) != ZipError::ok);
    if (writing(s)) {
        mode = fresh ? ZipOpenMode::read | ZipOpenMode::write | ZipOpenMode::create
                     : ZipOpenMode::read | ZipOpenMode::write | ZipOpenMode::append;
    }
    if (const std::int32_t result = ZipStream::open(s->base, s->diskName, mode); result != ZipError::ok) {
        return result;
    }
    s->diskIn = 0;
    s->diskOut = 0;
    s->openDiskNumber = number;
    if (writing(s)) {
        if (number < 0) {
            s->lastDiskCreated = 1;
        } else {
            s->disksCreated = std::max(s->disksCreated, number + 1);
        }
    }
    if (number == 0 && isSplit(s) && fresh) {
        if (ZipStream::writeUInt32(s->base, ZipSplitStream::firstDiskMarker) != ZipError::ok) {
            return ZipError::writeFailed;
        }
        s->diskOut += ZipSplitStream::firstDiskMarkerSize;
        s->totalOut += ZipSplitStream::firstDiskMarkerSize;
    } else if (number == 0 && reading) {
        std::uint32_t marker = 0;
        if (ZipStream::readUInt32(s->base, &marker) != ZipError::ok || marker != ZipSplitStream::firstDiskMarker) {
            return ZipError::badFormat;
        }
    }
    const std::int64_t position = ZipStream::tell(s->base);
    if (position < 0 || ZipStream::seek(s->base, 0, zipSeekEnd) != ZipError::ok) {
        return ZipError::seekFailed;
    }
    s->currentDiskSize = ZipStream::tell(s->base);
    return ZipStream::seek(s->base, position, zipSeekSet);
}

// Opens another disk in place of the open one. A change that fails (a disk that is not
// there, or not one of this set) leaves the stream on the disk it was on, at the place
// it was at: with no disk open the stream would count as closed, and every later call,
// even one back to a disk that is there, would fail.
std::int32_t changeDisk(SplitStream* s, std::int32_t number) {
    const bool wasOpen = diskIsOpen(s);
    const std::int32_t previous = s->openDiskNumber;
    const std::int64_t position = wasOpen ? ZipStream::tell(s->base) : -1;
    // Closing a disk is where its last bytes are written out; a disk that did not get
    // them all must not be left behind as if it had.
    if (const std::int32_t closed = closeDisk(s); closed != ZipError::ok) {
        return closed;
    }
    const std::int32_t result = openDisk(s, number);
    if (result == ZipError::ok) {
        s->nextDisk = number;
        return ZipError::ok;
    }
    if (wasOpen && position >= 0) {
        // The disk may have opened before it was found wrong.
        closeDisk(s);
        if (openDisk(s, previous) == ZipError::ok) {
            ZipStream::seek(s->base, position, zipSeekSet);
        }
    }
    return result;
}

std::int32_t gotoDisk(SplitStream* s, std::int32_t number) {
    if (isSplit(s) || !writing(s)) {
        return number != s->openDiskNumber || !diskIsOpen(s) ? changeDisk(s, number) : ZipError::ok;
    }
    return diskIsOpen(s) ? ZipError::ok : openDisk(s, number);
}

// Writing goes on at the start of the next numbered disk, which may be one written
// before in this session (reopened at its end), or on the last disk.
std::int32_t moveOnForWriting(SplitStream* s, std::int32_t number) {
    if (const std::int32_t result = gotoDisk(s, number); result != ZipError::ok) {
        return result;
    }
    return number > 0 ? ZipStream::seek(s->base, 0, zipSeekSet) : ZipError::ok;
}

// Told that a header of `size` bytes comes next: one that does not fit on what is left
// of a numbered disk starts on the next disk, since readers expect headers whole.
std::int32_t keepHeaderTogether(SplitStream* s, std::int64_t size) {
    if (!writing(s) || !isSplit(s) || s->nextDisk < 0) {
        return ZipError::ok;
    }
    // An append resumes on the last numbered disk of the set, at its end: that disk is
    // opened here, so that how full it already is counts as it would have had the
    // entries been written in one session.
    if (const std::int32_t result = gotoDisk(s, s->nextDisk); result != ZipError::ok) {
        return result;
    }
    const std::int64_t position = ZipStream::tell(s->base);
    const std::int64_t diskStart = s->openDiskNumber == 0 ? ZipSplitStream::firstDiskMarkerSize : 0;
    if (position < 0 || position <= diskStart || position + size <= s->diskSize) {
        return ZipError::ok;
    }
    return moveOnForWriting(s, s->openDiskNumber + 1);
}

std::int32_t splitOpen(ZipStream* stream, const char* path, std::int32_t mode) {
    SplitStream* s = self(stream);
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    if (const std::int32_t closed = closeDisk(s); closed != ZipError::ok) {
        return closed;
    }
    zipFree(s->path);
    zipFree(s->diskName);
    const std::size_t length = std::strlen(path);
    s->path = static_cast<char*>(zipAllocate(length + 1));
    s->diskName = static_cast<char*>(zipAllocate(length + 10));
    if (s->path == nullptr || s->diskName == nullptr) {
        return ZipError::outOfMemory;
    }
    std::memcpy(s->path, path, length);
    s->mode = mode;
    s->totalIn = s->totalOut = s->diskIn = s->diskOut = 0;
    s->disksCreated = 0;
    s->lastDiskCreated = 0;
    s->openDiskNumber = lastDisk;
    s->numberedDisks = INT32_MAX;
    const bool startsFresh = (mode & ZipOpenMode::write) != 0 && (mode & ZipOpenMode::append) == 0;
    s->nextDisk = startsFresh ? 0 : lastDisk;
    const std::int32_t result = openDisk(s, s->nextDisk);
    s->isOpen = result == ZipError::ok ? 1 : 0;
    return result;
}

std::int32_t splitIsOpen(ZipStream* stream) {
    SplitStream* s = self(stream);
    return s->isOpen != 0 && diskIsOpen(s) ? ZipError::ok : ZipError::openFailed;
}

// Reading, or a seek forward, goes on at the start of the next numbered disk, or of the
// last disk after them. A writer (an append reads the directory it goes on from) reads
// only disks there are: opening one that is not would create it, and then the next,
// without end. It reopens a disk at its end, so it goes back to the start.
std::int32_t moveOnForReading(SplitStream* s) {
    const std::int32_t following = s->openDiskNumber + 1;
    std::int32_t result =
        writing(s) && !diskExists(s, following) ? ZipError::notFound : gotoDisk(s, following);
    if (result == ZipError::notFound) {
        result = writing(s) && !diskExists(s, lastDisk) ? ZipError::notFound : gotoDisk(s, lastDisk);
    }
    if (result == ZipError::ok && writing(s)) {
        result = ZipStream::seek(s->base, 0, zipSeekSet);
    }
    return result;
}

// Reading runs on across disk boundaries: numbered disks in turn, then the path's
// own file, so that a record split between two disks still reads whole.
std::int32_t splitRead(ZipStream* stream, void* buffer, std::int32_t size) {
    SplitStream* s = self(stream);
    if (const std::int32_t result = gotoDisk(s, s->nextDisk); result != ZipError::ok) {
        return result;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int32_t done = 0;
    while (done < size) {
        const std::int32_t got = ZipStream::read(s->base, out + done, size - done);
        if (got < 0) {
            return got;
        }
        if (got == 0) {
            if (s->openDiskNumber < 0) {
                break;
            }
            if (const std::int32_t result = moveOnForReading(s); result != ZipError::ok) {
                return done > 0 ? done : result;
            }
            continue;
        }
        done += got;
        s->diskIn += got;
        s->totalIn += got;
    }
    return done;
}

std::int32_t splitWrite(ZipStream* stream, const void* bytes, std::int32_t size) {
    SplitStream* s = self(stream);
    if (const std::int32_t result = gotoDisk(s, s->openDiskNumber); result != ZipError::ok) {
        return result;
    }
    std::int64_t position = ZipStream::tell(s->base);
    if (position < 0) {
        return static_cast<std::int32_t>(position);
    }
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::int32_t done = 0;
    while (done < size) {
        if (isSplit(s)) {
            std::int32_t moveTo = s->openDiskNumber;
            if (s->nextDisk == lastDisk && s->openDiskNumber != lastDisk) {
                moveTo = lastDisk;
            } else if (s->openDiskNumber >= 0 && position >= s->diskSize && s->totalOut > 0) {
                moveTo = s->openDiskNumber + 1;
            }
            if (moveTo != s->openDiskNumber) {
                if (const std::int32_t result = moveOnForWriting(s, moveTo); result != ZipError::ok) {
                    return result;
                }
                position = ZipStream::tell(s->base);
                if (position < 0) {
                    return static_cast<std::int32_t>(position);
                }
            }
        }
        std::int64_t piece = size - done;
        if (isSplit(s) && s->openDiskNumber >= 0) {
            piece = std::min(piece, std::max<std::int64_t>(s->diskSize - position, 0));
            if (piece == 0) {
                continue; // a full disk: the next round moves on
            }
        }
        const auto count = static_cast<std::int32_t>(piece);
        if (ZipStream::write(s->base, in + done, count) != count) {
            return ZipError::writeFailed;
        }
        done += count;
        position += count;
        s->diskOut += count;
        s->totalOut += count;
        s->currentDiskSize = std::max(s->currentDiskSize, position);
    }
    return done;
}

// A writer asking where it stands on a full disk is about to start a record there:
// the record begins on the next disk, so that is where it is told it stands.
std::int64_t splitTell(ZipStream* stream) {
    SplitStream* s = self(stream);
    if (const std::int32_t result = gotoDisk(s, s->nextDisk); result != ZipError::ok) {
        return result;
    }
    const std::int64_t position = ZipStream::tell(s->base);
    if (writing(s) && isSplit(s) && s->openDiskNumber >= 0 && position >= s->diskSize &&
        s->nextDisk == s->openDiskNumber) {
        if (const std::int32_t result = moveOnForWriting(s, s->openDiskNumber + 1); result != ZipError::ok) {
            return result;
        }
        return ZipStream::tell(s->base);
    }
    return position;
}

std::int32_t splitSeek(ZipStream* stream, std::int64_t offset, std::int32_t origin) {
    SplitStream* s = self(stream);
    if (const std::int32_t result = gotoDisk(s, s->nextDisk); result != ZipError::ok) {
        return result;
    }
    if (origin == zipSeekCurrent && isSplit(s) && offset > 0) {
        for (;;) {
            const std::int64_t position = ZipStream::tell(s->base);
            if (position < 0) {
                return static_cast<std::int32_t>(position);
            }
            const std::int64_t left = s->currentDiskSize - position;
            if (offset <= left || s->openDiskNumber < 0) {
                break;
            }
            // A writer seeks only over the numbered disks it has, and not on to the last
            // disk.
            if (writing(s) && !diskExists(s, s->openDiskNumber + 1)) {
                return ZipError::seekFailed;
            }
            if (const std::int32_t result = moveOnForReading(s); result != ZipError::ok) {
                return result;
            }
            offset -= left;
        }
    }
    return ZipStream::seek(s->base, offset, origin);
}

std::int32_t splitClose(ZipStream* stream) {
    SplitStream* s = self(stream);
    const std::int32_t result = closeDisk(s);
    s->isOpen = 0;
    return result;
}

std::int32_t splitError(ZipStream* stream) { return ZipStream::error(stream->base); }

std::int32_t splitGetProperty(ZipStream* stream, std::int32_t property, std::int64_t* value) {
    SplitStream* s = self(stream);
    if (value == nullptr) {
        return ZipError::badArgument;
    }
    switch (property) {
    case ZipStreamProperty::bytesOut: *value = s->totalOut; return ZipError::ok;
    case ZipStreamProperty::diskSize: *value = s->diskSize; return ZipError::ok;
    case ZipStreamProperty::diskNumber: *value = s->nextDisk; return ZipError::ok;
    default: return ZipError::notFound;
    }
}

std::int32_t splitSetProperty(ZipStream* stream, std::int32_t property, std::int64_t value) {
    SplitStream* s = self(stream);
    switch (property) {
    case ZipStreamProperty::diskSize:
        if (value < 0) {
            return ZipError::badArgument;
        }
        s->diskSize = value;
        return ZipError::ok;
    case ZipStreamProperty::headerSize: return keepHeaderTogether(s, value);
    case ZipStreamProperty::diskNumber:
        if (value < lastDisk || value > INT32_MAX) {
            return ZipError::badArgument;
        }
        s->nextDisk = static_cast<std::int32_t>(value);
        return ZipError::ok;
    case ZipStreamProperty::numberedDisks:
        if (value < 0) {
            return ZipError::badArgument;
        }
        s->numberedDisks = static_cast<std::int32_t>(std::min<std::int64_t>(value, INT32_MAX));
        return ZipError::ok;
    default: return ZipError::notFound;
    }
}

const ZipStreamOps splitOps = {
    splitOpen,  splitIsOpen, splitRead,    splitWrite,       splitTell,        splitSeek, splitClose,
    splitError, splitCreate, splitDestroy, splitGetProperty, splitSetProperty, {},
};

ZipStream* splitCreate() {
    ZipStream* stream = zipCreateStreamRecord<SplitStream>(&splitOps);
    if (stream != nullptr) {
        self(stream)->nextDisk = lastDisk;
        self(stream)->openDiskNumber = lastDisk;
        self(stream)->numberedDisks = INT32_MAX;
    }
    return stream;
}

void splitDestroy(ZipStream** handle) {
    if (handle != nullptr && *handle != nullptr) {
        zipFree(self(*handle)->path);
        zipFree(self(*handle)->diskName);
    }
    zipDestroyStreamRecord<SplitStream>(handle);
}

} // namespace

const ZipStreamOps* ZipSplitStream::operations() { return &splitOps; }
ZipStream* ZipSplitStream::create() { return splitCreate(); }

} // namespace zip

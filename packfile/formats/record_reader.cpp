/*
 * Reads byte ranges of regular files through open descriptors, checking every range against the
 * file's size at the moment of reading rather than against numbers found in the file. The free
 * functions open a FileRecordReader for a single call and let it close on return. A
 * FileRecordReader serves cursor reads through a refillable 64 KiB window and range reads through
 * positioned reads that leave the reader's state alone. OpenDataFiles keeps readers per path under
 * one mutex, reopening a path whose device and inode changed and evicting the least recently used
 * reader past maxOpen.
 */
#include "packfile/formats/record_reader.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace packfile {

namespace {

// Largest refill of the window; near the end of the file a refill reads fewer bytes.
constexpr std::uint64_t windowSize = 64 * 1024;

} // namespace

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    // One status query answers both questions.
    struct stat status {};
    // stat follows links, so a link to a regular file gives that file's size; any failure or a
    // non-regular file gives nothing.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

std::optional<std::vector<std::byte>> readFileRange(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) {
    const auto file = FileRecordReader::open(path);
    if (!file) {
        return std::nullopt;
    }
    return file->readRange(offset, length);
}

bool forEachBlock(const std::string& path, std::uint64_t offset, std::uint64_t length,
                  const std::function<void(std::span<const std::byte>)>& visit, std::uint64_t blockSize) {
    const auto file = FileRecordReader::open(path);
    // A failed open gives false without visiting anything; the reader closes its descriptor on
    // return.
    return file && file->forEachBlock(offset, length, visit, blockSize);
}

// ---- FileRecordReader ----

std::unique_ptr<FileRecordReader> FileRecordReader::open(const std::string& path) {
    // Without blocking: opening a FIFO for reading would otherwise wait for a writer. Regular
    // files ignore the flag.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat status {};
    // fstat on the descriptor checks the file actually opened, not whatever the path names
    // afterwards; a directory or FIFO is closed here and refused.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    // The constructor is private, hence new rather than make_unique.
    return std::unique_ptr<FileRecordReader>(new FileRecordReader(descriptor, static_cast<std::uint64_t>(status.st_size),
                                                                  static_cast<std::uint64_t>(status.st_dev),
                                                                  static_cast<std::uint64_t>(status.st_ino)));
}

FileRecordReader::FileRecordReader(int descriptor, std::uint64_t size, std::uint64_t device, std::uint64_t inode)
    : BoundedReader(size), descriptor(descriptor), device(device), inode(inode) {}

// Copying is deleted, so each descriptor is closed by exactly one reader.
FileRecordReader::~FileRecordReader() {
    ::close(descriptor);
}

std::optional<std::uint64_t> FileRecordReader::currentSize() const {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

bool FileRecordReader::readAt(std::uint64_t offset, std::span<std::byte> out) const {
    while (!out.empty()) {
        // pread leaves the descriptor's file position untouched, which is why several threads may
        // read through one reader at once.
        const ssize_t got = ::pread(descriptor, out.data(), out.size(), static_cast<off_t>(offset));
        // A read interrupted by a signal is retried; any other error, or 0 bytes because the end
        // came before out was filled, fails.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        // Short reads continue where they stopped: asking 100 bytes and getting 60 reads the other
        // 40 at offset + 60.
        out = out.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::span<const std::byte> FileRecordReader::window(std::uint64_t offset, std::uint64_t wanted) {
    // The subtraction runs only after offset >= bufferStart has held, so it cannot wrap.
    const bool inWindow = offset >= bufferStart && offset - bufferStart < buffer.size();
    if (!inWindow) {
        // The window never reaches past the size the reader was opened with.
        const std::uint64_t count = std::min(windowSize, size() - offset);
        buffer.resize(count);
        bufferStart = offset;
        if (!readAt(offset, buffer)) {
            // An emptied buffer makes the next call miss, so failed bytes are never served as
            // data.
            buffer.clear();
            return {};
        }
    }
    const std::uint64_t start = offset - bufferStart;
    // At most wanted bytes, fewer when the window ends first: a 65536-byte window at 0 asked for
    // 100 bytes at 65500 gives 36.
    return std::span<const std::byte>(buffer).subspan(start, std::min(wanted, buffer.size() - start));
}

std::optional<std::vector<std::byte>> FileRecordReader::readRange(std::uint64_t offset, std::uint64_t length,
                                                                  std::span<const std::byte> prefix) const {
    const auto fileSize = currentSize();
    if (!fileSize) {
        return std::nullopt;
    }
    return readRangeOfSize(*fileSize, offset, length, prefix);
}

std::optional<std::vector<std::byte>> FileRecordReader::readRangeOfSize(std::uint64_t fileSize, std::uint64_t offset,
                                                                        std::uint64_t length,
                                                                        std::span<const std::byte> prefix) const {
    if (!rangeWithin(offset, length, fileSize)) {
        return std::nullopt;
    }
    // Allocation follows the range check, so a length larger than the file allocates nothing.
    std::vector<std::byte> data(prefix.size() + length);
    std::copy(prefix.begin(), prefix.end(), data.begin());
    if (!readAt(offset, std::span<std::byte>(data).subspan(prefix.size()))) {
        return std::nullopt;
    }
    return data;
}

bool FileRecordReader::forEachBlock(std::uint64_t offset, std::uint64_t length,
                                    const std::function<void(std::span<const std::byte>)>& visit,
                                    std::uint64_t blockSize) const {
    const auto fileSize = currentSize();
    if (!fileSize || !rangeWithin(offset, length, *fileSize)) {
        return false;
    }
    // The block is no larger than length and at least 1 byte: length 10 with blockSize 1 MiB gives
    // a 10-byte block; length 0 gives an empty one and the loop does not run.
    std::vector<std::byte> block(std::min(length, std::max<std::uint64_t>(blockSize, 1)));
    return forEachBlock(offset, length, visit, block);
}

bool FileRecordReader::forEachBlock(std::uint64_t offset, std::uint64_t length,
                                    const std::function<void(std::span<const std::byte>)>& visit,
                                    std::span<std::byte> buffer) const {
    const auto fileSize = currentSize();
    // An empty buffer with bytes left to read would never advance, so it is refused.
    if (!fileSize || !rangeWithin(offset, length, *fileSize) || (buffer.empty() && length > 0)) {
        return false;
    }
    while (length > 0) {
        // Example: 2.5 MiB through a 1 MiB buffer visits parts of 1, 1 and 0.5 MiB; a failed read
        // returns false after the earlier parts were already visited.
        const std::span<std::byte> part = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())));
        if (!readAt(offset, part)) {
            return false;
        }
        visit(part);
        offset += part.size();
        length -= part.size();
    }
    return true;
}

// ---- OpenDataFiles ----

std::shared_ptr<const FileRecordReader> OpenDataFiles::file(const std::string& path) const {
    std::uint64_t size = 0;
    return file(path, size);
}

std::shared_ptr<const FileRecordReader> OpenDataFiles::file(const std::string& path, std::uint64_t& size) const {
    struct stat status {};
    // The stat runs before the lock is taken; the map and the use counter are touched only under
    // it.
    if (::stat(path.c_str(), &status) != 0) {
        return nullptr;
    }
    // The status of the file the path names now: when that is the file held open, its size is
    // the size now, and the read needs no second query.
    size = static_cast<std::uint64_t>(status.st_size);
    const std::lock_guard lock(guard);
    auto found = files.find(path);
    if (found != files.end()) {
        const FileRecordReader& held = *found->second.reader;
        // A different device or inode means the path now names another file; erasing drops only
        // the map's reference, callers holding the old reader keep it.
        if (held.device == static_cast<std::uint64_t>(status.st_dev) &&
            held.inode == static_cast<std::uint64_t>(status.st_ino)) {
            // Every access takes a larger stamp, so the smallest lastUse marks the least recently
            // used reader.
            found->second.lastUse = ++uses;
            return found->second.reader;
        }
        files.erase(found);
    }
    std::shared_ptr<const FileRecordReader> opened = FileRecordReader::open(path);
    if (!opened) {
        return nullptr;
    }
    size = opened->size();  // of the file opened, should the path have changed meanwhile
    // With maxOpen 32, a 33rd distinct path evicts the reader with the smallest lastUse, found by
    // a linear scan.
    if (files.size() >= maxOpen) {
        // Readers still in use elsewhere keep their descriptor until they are done.
        const auto oldest = std::min_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        files.erase(oldest);
    }
    files.emplace(path, Held{opened, ++uses});
    return opened;
}

std::optional<std::vector<std::byte>> OpenDataFiles::readRange(const std::string& path, std::uint64_t offset,
                                                               std::uint64_t length,
                                                               std::span<const std::byte> prefix) const {
    std::uint64_t size = 0;
    const auto reader = file(path, size);
    if (!reader) {
        return std::nullopt;
    }
    // Reads against the size file() already took, sparing a second fstat.
    return reader->readRangeOfSize(size, offset, length, prefix);
}

void OpenDataFiles::closeAll() {
    const std::lock_guard lock(guard);
    // Only the map's references go; readers still held by callers stay open until released.
    files.clear();
}

} // namespace packfile

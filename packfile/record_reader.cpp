#include "packfile/record_reader.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace packfile {

namespace {

constexpr std::uint64_t windowSize = 64 * 1024;
// Ranges up to this length go through the cached runs; longer ones are read piece by piece
// through the passage buffer (see readThroughPassage).
constexpr std::uint64_t smallRange = 16 * 1024;
// At most maxRuns blocks of runBlockSize each per open file: 512 KiB, so that a pack reading
// from many archives at once holds little memory for them.
constexpr std::uint64_t firstRunFill = 8 * 1024;
constexpr std::uint64_t runBlockSize = 32 * 1024;
constexpr std::size_t maxRuns = 16;
constexpr std::uint64_t passageSize = 128 * 1024;

// prefix followed by data, in a buffer filled without being zeroed first.
std::vector<std::byte> joined(std::span<const std::byte> prefix, std::span<const std::byte> data) {
    std::vector<std::byte> out;
    out.reserve(prefix.size() + data.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    // One status query answers both questions.
    struct stat status {};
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
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    return std::unique_ptr<FileRecordReader>(
        new FileRecordReader(descriptor, static_cast<std::uint64_t>(status.st_size)));
}

FileRecordReader::FileRecordReader(int descriptor, std::uint64_t size)
    : BoundedReader(size), descriptor(descriptor), sizeSeen(size) {}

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

std::optional<FileId> FileRecordReader::fileId() const {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    return FileId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<FileVersion> FileRecordReader::version() const {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    return FileVersion{{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
                       static_cast<std::uint64_t>(status.st_size),
                       static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

std::optional<FileId> fileIdAt(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool FileRecordReader::readAt(std::uint64_t offset, std::span<std::byte> out) const {
    const auto got = readUpTo(offset, out);
    return got && *got == out.size();
}

std::optional<std::size_t> FileRecordReader::readUpTo(std::uint64_t offset, std::span<std::byte> out) const {
    std::size_t total = 0;
    while (total < out.size()) {
        const ssize_t got = ::pread(descriptor, out.data() + total, out.size() - total,
                                    static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

std::span<const std::byte> FileRecordReader::window(std::uint64_t offset, std::uint64_t wanted) {
    const bool inWindow = offset >= bufferStart && offset - bufferStart < buffer.size();
    if (!inWindow) {
        // The window never reaches past the size the reader was opened with.
        const std::uint64_t count = std::min(windowSize, size() - offset);
        buffer.resize(count);
        bufferStart = offset;
        if (!readAt(offset, buffer)) {
            buffer.clear();
            return {};
        }
    }
    const std::uint64_t start = offset - bufferStart;
    return std::span<const std::byte>(buffer).subspan(start, std::min(wanted, buffer.size() - start));
}

std::optional<std::vector<std::byte>> FileRecordReader::readRange(std::uint64_t offset, std::uint64_t length,
                                                                  std::span<const std::byte> prefix) const {
    if (!holdsRange(offset, length)) {
        return std::nullopt;
    }
    if (length <= smallRange) {
        return readSmall(offset, length, prefix);
    }
    return readThroughPassage(offset, length, prefix);
}

std::optional<std::vector<std::byte>> FileRecordReader::readThroughPassage(std::uint64_t offset, std::uint64_t length,
                                                                           std::span<const std::byte> prefix) const {
    // Read through a small buffer that stays in the processor's cache and appended: the result
    // is written once, where reading into it straight would first have to zero it.
    thread_local const std::unique_ptr<std::byte[]> passage(new std::byte[passageSize]);
    std::vector<std::byte> data;
    data.reserve(prefix.size() + length);
    data.insert(data.end(), prefix.begin(), prefix.end());
    while (length > 0) {
        const std::span<std::byte> part(passage.get(), static_cast<std::size_t>(std::min(length, passageSize)));
        if (!readAt(offset, part)) {
            return std::nullopt;
        }
        data.insert(data.end(), part.begin(), part.end());
        offset += part.size();
        length -= part.size();
    }
    return data;
}

bool FileRecordReader::holdsRange(std::uint64_t offset, std::uint64_t length) const {
    {
        const std::lock_guard lock(cacheGuard);
        if (rangeWithin(offset, length, sizeSeen)) {
            return true;
        }
    }
    // Past the size last seen: the file may have grown since. One that shrank is noticed by the
    // read itself, which then ends early, or for a range in a cached block by asking its size.
    const auto now = currentSize();
    if (!now) {
        return false;
    }
    const std::lock_guard lock(cacheGuard);
    sizeSeen = *now;
    return rangeWithin(offset, length, sizeSeen);
}

std::optional<std::vector<std::byte>> FileRecordReader::readSmall(std::uint64_t offset, std::uint64_t length,
                                                                  std::span<const std::byte> prefix) const {
    const std::lock_guard lock(cacheGuard);
    ++runUses;
    CachedRun* continued = nullptr;
    for (CachedRun& run : runs) {
        if (offset >= run.start && rangeWithin(offset - run.start, length, run.length)) {
            // The block may hold bytes the file no longer has (another process cut it short or
            // rewrote it shorter): asked as an uncached read would find out, by the file's size now.
            const auto now = currentSize();
            if (!now || !rangeWithin(offset, length, *now)) {
                return std::nullopt;
            }
            run.nextOffset = offset + length;
            run.lastUse = runUses;
            return joined(prefix, std::span<const std::byte>(run.block.get() + (offset - run.start), length));
        }
        if (run.nextOffset == offset) {
            continued = &run;
        }
    }
    if (!continued) {
        // Not (yet) part of a run: read alone, and remember where a run would go on.
        auto data = readThroughPassage(offset, length, prefix);
        if (!data) {
            return std::nullopt;
        }
        CachedRun* slot = runs.size() < maxRuns ? &runs.emplace_back()
                                                : &*std::min_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
                                                      return a.lastUse < b.lastUse;
                                                  });
        slot->length = 0;
        slot->nextOffset = offset + length;
        slot->nextFill = firstRunFill;
        slot->lastUse = runUses;
        return data;
    }
    // The next range of a run: read the block that starts with it.
    if (!continued->block) {
        continued->block.reset(new std::byte[runBlockSize]);
    }
    continued->length = 0;
    const std::uint64_t fill = std::max(continued->nextFill, length);
    const auto got = readUpTo(offset, std::span<std::byte>(continued->block.get(), static_cast<std::size_t>(fill)));
    if (!got || *got < length) {
        return std::nullopt;
    }
    continued->start = offset;
    continued->length = *got;
    continued->nextOffset = offset + length;
    continued->nextFill = std::min(fill * 2, runBlockSize);
    continued->lastUse = runUses;
    return joined(prefix, std::span<const std::byte>(continued->block.get(), length));
}

bool FileRecordReader::forEachBlock(std::uint64_t offset, std::uint64_t length,
                                    const std::function<void(std::span<const std::byte>)>& visit,
                                    std::uint64_t blockSize) const {
    const auto fileSize = currentSize();
    if (!fileSize || !rangeWithin(offset, length, *fileSize)) {
        return false;
    }
    std::vector<std::byte> block(std::min(length, std::max<std::uint64_t>(blockSize, 1)));
    return forEachBlock(offset, length, visit, block);
}

bool FileRecordReader::forEachBlock(std::uint64_t offset, std::uint64_t length,
                                    const std::function<void(std::span<const std::byte>)>& visit,
                                    std::span<std::byte> buffer) const {
    const auto fileSize = currentSize();
    if (!fileSize || !rangeWithin(offset, length, *fileSize) || (buffer.empty() && length > 0)) {
        return false;
    }
    while (length > 0) {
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
    const std::lock_guard lock(guard);
    auto found = files.find(path);
    if (found != files.end()) {
        found->second.lastUse = ++uses;
        return found->second.reader;
    }
    std::shared_ptr<const FileRecordReader> opened = FileRecordReader::open(path);
    if (!opened) {
        return nullptr;
    }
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
    const auto reader = file(path);
    if (!reader) {
        return std::nullopt;
    }
    return reader->readRange(offset, length, prefix);
}

void OpenDataFiles::closeAll() {
    const std::lock_guard lock(guard);
    files.clear();
}

} // namespace packfile

#pragma once

// Reading a pack's records and entry data from its file without trusting the numbers in it.
// FileRecordReader has the methods of ByteCursor (foundations/byte_cursor.h) over a file: values
// read past the end are 0 and set the sticky pastEnd(), texts and byte runs allocate only what
// the file really holds. A format's opener is then its layout and little else:
//
//     auto in = FileRecordReader::open(path);          // null for a missing or non-regular file
//     if (!in || !in->magic("PACK")) return nullptr;
//     const auto directoryOffset = in->read<std::uint32_t>();
//     const auto count = in->read<std::uint32_t>();
//     in->seek(directoryOffset);
//     for (std::uint64_t i = 0; i < count && !in->pastEnd(); ++i) {
//         Entry entry = makeBlankEntry();
//         const std::string name = in->fixedText(56);
//         entry.offset = in->read<std::uint32_t>();
//         entry.length = in->read<std::uint32_t>();
//         if (in->pastEnd()) break;                      // a record cut by the end is no record
//         pack->insertOpenedEntry(name, std::move(entry), visitor);
//     }
//
// and its readEntry is PackFile::readEntryFromPackFile(path): unbaked entries give their data,
// baked ones the stored range when it lies inside the file, nothing otherwise.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundations/byte_cursor.h"

namespace packfile {

// The size of a regular file (following links); nothing for a missing file, a directory or a device.
[[nodiscard]] std::optional<std::uint64_t> regularFileSize(const std::string& path);

// True when [offset, offset + length) lies inside size bytes (no overflow on hostile values).
[[nodiscard]] constexpr bool rangeWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

// The bytes [offset, offset + length) of a file, or nothing when the range does not lie inside
// the file as it is now or cannot be read. Nothing is allocated before that check.
[[nodiscard]] std::optional<std::vector<std::byte>> readFileRange(const std::string& path, std::uint64_t offset,
                                                                  std::uint64_t length);

// Hands the bytes [offset, offset + length) of a file to visit in blocks of at most blockSize, in
// order (for checksums over large ranges). False, having visited nothing, when the range does
// not lie inside the file; false when a read fails.
bool forEachBlock(const std::string& path, std::uint64_t offset, std::uint64_t length,
                  const std::function<void(std::span<const std::byte>)>& visit,
                  std::uint64_t blockSize = 1024 * 1024);

// Which file a name led to (device and inode), to tell later whether the name still leads there
// or another file was moved over it.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// A file as it was when looked at: which file, its size, and when it was last written
// (nanoseconds since the epoch).
struct FileVersion {
    FileId file;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileVersion&) const = default;
};

// The file path leads to now (through a link, as a reader opens it); nothing when there is none.
[[nodiscard]] std::optional<FileId> fileIdAt(const std::string& path);

// A bounded reader over one regular file, holding one open descriptor and reading with
// positioned reads through a small window.
class FileRecordReader final : public BoundedReader {
public:
    // Null for a missing file, a non-regular file or one that cannot be opened for reading.
    [[nodiscard]] static std::unique_ptr<FileRecordReader> open(const std::string& path);
    ~FileRecordReader() override;

    FileRecordReader(const FileRecordReader&) = delete;
    FileRecordReader& operator=(const FileRecordReader&) = delete;

    // The bytes [offset, offset + length) of the file held open, after prefix; nothing when the
    // range does not lie inside the file or cannot be read (a file cut short since it was opened
    // answers nothing past its new end). Independent of the reader's position, and safe to call
    // from several threads at once. Small ranges come from one cached block of the file, so that
    // reading many small entries stored back to back costs one read per block, not one per entry.
    [[nodiscard]] std::optional<std::vector<std::byte>> readRange(std::uint64_t offset, std::uint64_t length,
                                                                  std::span<const std::byte> prefix = {}) const;
    // See forEachBlock.
    bool forEachBlock(std::uint64_t offset, std::uint64_t length,
                      const std::function<void(std::span<const std::byte>)>& visit,
                      std::uint64_t blockSize = 1024 * 1024) const;
    // The same through the caller's buffer (its size is the block size), so that copying many
    // ranges needs no new buffer for each.
    bool forEachBlock(std::uint64_t offset, std::uint64_t length,
                      const std::function<void(std::span<const std::byte>)>& visit, std::span<std::byte> buffer) const;

    // The file's size now (not the size the reader was opened with); nothing when it cannot be asked.
    [[nodiscard]] std::optional<std::uint64_t> currentSize() const;
    // Which file is held open, whatever name leads to it now; nothing when it cannot be asked.
    [[nodiscard]] std::optional<FileId> fileId() const;
    // Which file is held open, its size and when it was last written, from one look at it: a
    // file written again where it is (cp over it) keeps its inode and may keep its size, not its
    // time of writing. Nothing when it cannot be asked.
    [[nodiscard]] std::optional<FileVersion> version() const;

private:
    friend class OpenDataFiles;

    FileRecordReader(int descriptor, std::uint64_t size);
    std::span<const std::byte> window(std::uint64_t offset, std::uint64_t wanted) override;
    // True when [offset, offset + length) lies inside the file: checked against the size last
    // seen, and only when it does not fit there against the size now (the file may have grown).
    [[nodiscard]] bool holdsRange(std::uint64_t offset, std::uint64_t length) const;
    // readRange of a small range: from a cached block, or read alone and noted as a possible run.
    [[nodiscard]] std::optional<std::vector<std::byte>> readSmall(std::uint64_t offset, std::uint64_t length,
                                                                   std::span<const std::byte> prefix) const;
    // readRange after the range was checked: read piece by piece through a passage buffer.
    [[nodiscard]] std::optional<std::vector<std::byte>> readThroughPassage(std::uint64_t offset, std::uint64_t length,
                                                                           std::span<const std::byte> prefix) const;
    // Reads exactly out.size() bytes at offset; false on an error or an early end.
    bool readAt(std::uint64_t offset, std::span<std::byte> out) const;
    // Reads up to out.size() bytes at offset, stopping early only at the end of the file; the
    // count read, or nothing on an error.
    std::optional<std::size_t> readUpTo(std::uint64_t offset, std::span<std::byte> out) const;

    int descriptor;
    // The opener's window (see BoundedReader).
    std::vector<std::byte> buffer;
    std::uint64_t bufferStart = 0;

    // Small ranges are served from cached blocks, each following one run of ranges read one after
    // the other: a walk in path order reads several such runs in turn, one per group of entries
    // stored together (a VPK stores its entries by extension). A run's block starts small and
    // doubles with each refill, so that ranges read in no order, or more runs than are kept,
    // cost little more than reading each range alone. Guarded by cacheGuard, as is sizeSeen.
    struct CachedRun {
        std::unique_ptr<std::byte[]> block;  // allocated on its first fill, at the largest size
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        std::uint64_t nextOffset = 0;  // where the run's next range would start
        std::uint64_t nextFill = 0;    // how much its next refill reads
        std::uint64_t lastUse = 0;
    };
    mutable std::mutex cacheGuard;
    mutable std::vector<CachedRun> runs;
    mutable std::uint64_t runUses = 0;
    mutable std::uint64_t sizeSeen;
};

// The files a pack reads entry data from, each opened on first use and kept open, so reading many
// entries costs no open and close per entry, nor any query of the path. The pack reads the files
// it opened: one replaced on disk behind its back keeps being read as it was, in step with the
// directory that was read from it, until closeAll (which the pack's own bake calls once it has
// replaced its files). At most maxOpen files are held (the least recently used is closed first),
// so a set of many archives, or many packs open at once, cannot use up the process's descriptors.
// Safe to use from several threads at once.
class OpenDataFiles {
public:
    // FileRecordReader::readRange on the file at path; nothing when it cannot be opened.
    [[nodiscard]] std::optional<std::vector<std::byte>> readRange(const std::string& path, std::uint64_t offset,
                                                                  std::uint64_t length,
                                                                  std::span<const std::byte> prefix = {}) const;
    // The open reader of the file at path (opening it now), or null.
    [[nodiscard]] std::shared_ptr<const FileRecordReader> file(const std::string& path) const;
    // Closes every held descriptor (after a bake, so a replaced file's space is given back).
    void closeAll();

    static constexpr std::size_t maxOpen = 32;

private:
    struct Held {
        std::shared_ptr<const FileRecordReader> reader;
        std::uint64_t lastUse = 0;
    };

    mutable std::mutex guard;
    mutable std::unordered_map<std::string, Held> files;
    mutable std::uint64_t uses = 0;
};

} // namespace packfile

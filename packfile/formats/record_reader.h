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

// A bounded reader over one regular file, holding one open descriptor and reading with
// positioned reads through a small window.
class FileRecordReader final : public BoundedReader {
public:
    // Null for a missing file, a non-regular file or one that cannot be opened for reading.
    [[nodiscard]] static std::unique_ptr<FileRecordReader> open(const std::string& path);
    ~FileRecordReader() override;

    FileRecordReader(const FileRecordReader&) = delete;
    FileRecordReader& operator=(const FileRecordReader&) = delete;

    // The bytes [offset, offset + length) of the file as it is now (its size is asked again), after
    // prefix; nothing when the range does not lie inside the file or cannot be read. Independent
    // of the reader's position, and safe to call from several threads at once.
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

private:
    friend class OpenDataFiles;

    FileRecordReader(int descriptor, std::uint64_t size, std::uint64_t device, std::uint64_t inode);
    std::span<const std::byte> window(std::uint64_t offset, std::uint64_t wanted) override;
    // readRange with the file's size already asked.
    [[nodiscard]] std::optional<std::vector<std::byte>> readRangeOfSize(std::uint64_t fileSize, std::uint64_t offset,
                                                                        std::uint64_t length,
                                                                        std::span<const std::byte> prefix) const;
    // Reads exactly out.size() bytes at offset; false on an error or an early end.
    bool readAt(std::uint64_t offset, std::span<std::byte> out) const;

    int descriptor;
    // Which file the descriptor holds, to notice a path that now names another file.
    std::uint64_t device;
    std::uint64_t inode;
    std::vector<std::byte> buffer;
    std::uint64_t bufferStart = 0;
};

// The files a pack reads entry data from, each opened on first use and kept open, so reading many
// entries costs no open and close per entry. A path that names another file than the one held
// open (replaced on disk by a bake or by anyone else) is opened again. At most maxOpen files are
// held (the least recently used is closed first), so a set of many archives, or many packs open at
// once, cannot use up the process's descriptors. Safe to use from several threads at once.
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
    // file(), with the size the file at path has now.
    [[nodiscard]] std::shared_ptr<const FileRecordReader> file(const std::string& path, std::uint64_t& size) const;
    struct Held {
        std::shared_ptr<const FileRecordReader> reader;
        std::uint64_t lastUse = 0;
    };

    mutable std::mutex guard;
    mutable std::unordered_map<std::string, Held> files;
    mutable std::uint64_t uses = 0;
};

} // namespace packfile

#pragma once

// Abstract base of every pack format: the pack's path, its baked and unbaked
// entries, path normalisation, lookups, walks, editing, the common bake frame,
// extraction to disk and opening by file extension.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packfile/entry.h"
#include "packfile/entry_map.h"
#include "packfile/record_reader.h"

namespace packfile {

class PackFile {
public:
    using OpenProperty = packfile::OpenProperty;

    PackFile(const PackFile&) = delete;
    PackFile& operator=(const PackFile&) = delete;

    // ---- Opening by file extension ----

    // Tries the openers registered for the path's extension in registration
    // order; the first pack one accepts, or null.
    static std::unique_ptr<PackFile> open(const std::string& path, const EntryVisitor& visitor = nullptr,
                                          const OpenPropertyRequest& request = nullptr);

    // Every registered extension once, sorted by byte value.
    static std::vector<std::string> listOpenableExtensions();

    // ---- Virtual operations, in slot order ----

    /* 0 */ virtual ~PackFile();
    /* 1 */ [[nodiscard]] virtual bool hasEntryChecksums() const;
    /* 2 */ [[nodiscard]] virtual std::vector<std::string> verifyEntryChecksums() const;
    /* 3 */ [[nodiscard]] virtual bool hasPackFileChecksum() const;
    /* 4 */ [[nodiscard]] virtual bool verifyPackFileChecksum() const;
    /* 5 */ [[nodiscard]] virtual bool hasPackFileSignature() const;
    /* 6 */ [[nodiscard]] virtual bool verifyPackFileSignature() const;
    /* 7 */ [[nodiscard]] virtual bool isCaseSensitive() const;
    // Normalise, look up (unbaked included), unbaked → readUnbakedEntryData,
    // otherwise the bytes from the pack's files. Empty when absent or unreadable.
    /* 8 */ [[nodiscard]] virtual std::optional<std::vector<std::byte>> readEntry(const std::string& path) const = 0;
    /* 9 */ [[nodiscard]] virtual bool isReadOnly() const;
    /* 10 */ virtual bool renameEntry(const std::string& oldPath, const std::string& newPath);
    /* 11 */ virtual bool renameDirectory(const std::string& oldDir, const std::string& newDir);
    /* 12 */ virtual bool removeEntry(const std::string& path);
    /* 13 */ virtual std::size_t removeDirectory(const std::string& dir);
    // Formats overriding this must add `using PackFile::bake;` to keep the
    // convenience forms visible on the derived class.
    /* 14 */ virtual bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& visitor) = 0;
    /* 15 */ [[nodiscard]] virtual std::string truncatedFileStem() const;
    /* 16 */ [[nodiscard]] virtual EntryAttribute supportedEntryAttributes() const;
    /* 17 */ [[nodiscard]] virtual operator std::string() const;

protected:
    // Fills the format's fields of a new unbaked entry; may take bytes out of
    // data (VPK moves preload bytes into extraData). Must not insert the entry.
    /* 18 */ virtual void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                                           EntryOptions options) = 0;

    // Fills the format's fields of a new unbaked entry whose data is the disk file at diskPath.
    // The base reads the whole file and hands it to addEntryInternal; a format whose bake reads
    // the file anyway may take only what it needs now. False when the file is not there.
    virtual bool addDiskEntryInternal(Entry& entry, const std::string& path, const std::string& diskPath,
                                      EntryOptions options);

    // Whether a normalised path can be stored by this format so that it reads
    // back unchanged. The base refuses an empty key, a key whose first or
    // last component is empty ("/a", "a/") and a key holding a NUL byte;
    // formats with stricter rules (VPK: a file name that ends in '.') call the
    // base and add theirs. Consulted by the add and rename operations.
    [[nodiscard]] virtual bool acceptsEntryPath(const std::string& normalizedPath) const;

public:
    // ---- Paths, lookups, reading ----

    [[nodiscard]] std::string normalizeEntryPath(const std::string& path) const;
    // normalizeEntryPath on the caller's text, so that a key built for the maps is not copied.
    void normalizeEntryPathInPlace(std::string& path) const;
    [[nodiscard]] static Entry makeBlankEntry();

    [[nodiscard]] std::optional<Entry> lookupEntry(const std::string& path, bool includeUnbaked = true) const;
    [[nodiscard]] bool containsEntry(const std::string& path, bool includeUnbaked = true) const;
    [[nodiscard]] std::optional<std::string> readEntryAsText(const std::string& path) const;
    // The data an unbaked entry will be baked with: its held bytes, or the
    // whole disk file (empty bytes when the file cannot be read). Empty
    // optional for a baked entry.
    [[nodiscard]] static std::optional<std::vector<std::byte>> readUnbakedEntryData(const Entry& entry);

    // ---- Walks: baked entries first, then unbaked ones, each in key order ----

    void forEachEntry(const EntryVisitor& visitor, bool includeUnbaked = true) const;
    void forEachEntry(const std::string& parentDir, const EntryVisitor& visitor, bool recursive = true,
                      bool includeUnbaked = true) const;
    void forEachEntryMutable(const MutableEntryVisitor& visitor, bool includeUnbaked = true);
    void forEachEntryMutable(const std::string& parentDir, const MutableEntryVisitor& visitor, bool recursive = true,
                             bool includeUnbaked = true);

    [[nodiscard]] std::size_t entryCount(bool includeUnbaked = true) const;
    [[nodiscard]] const EntryMap& bakedEntries() const { return bakedEntryMap; }
    [[nodiscard]] const EntryMap& unbakedEntries() const { return unbakedEntryMap; }

    // ---- Path accessors ----

    [[nodiscard]] std::string_view filePath() const { return fullFilePath; }
    [[nodiscard]] std::string fileName() const;
    [[nodiscard]] std::string fileStem() const;
    [[nodiscard]] std::string truncatedFileName() const;
    [[nodiscard]] std::string truncatedFilePath() const;

    // ---- Editing ----

    // Adds an unbaked entry. False when read-only or when the format cannot
    // store the path, and for a disk path that is not a regular file (links
    // are followed); an already-added path keeps its first data (true).
    // Throws std::length_error("Key is too long.") for keys over 65,534 bytes.
    bool addEntry(const std::string& path, std::vector<std::byte>&& buffer, EntryOptions options = {});
    bool addEntry(const std::string& path, std::span<const std::byte> buffer, EntryOptions options = {});
    bool addEntry(const std::string& entryPath, const std::string& diskPath, EntryOptions options = {});
    // Number of files added; -1 when read-only or dir is not a directory.
    std::int64_t addDirectory(const std::string& entryBaseDir, const std::string& dir,
                              const EntryOptionsProvider& provider = nullptr);
    std::int64_t addDirectory(const std::string& entryBaseDir, const std::string& dir, EntryOptions options);

    // ---- Convenience bakes (default BakeOptions, no visitor) ----

    bool bake(const std::string& outputDir);
    bool bake(const std::string& outputDir, BakeOptions options);
    bool bake();

    // ---- Extraction to disk (implemented in pack_file_extract.cpp) ----

    [[nodiscard]] bool extractEntry(const std::string& entryPath, const std::string& filePath) const;
    [[nodiscard]] bool extractAll(const std::string& outputDir, bool createUnderPackFileDir = true) const;
    [[nodiscard]] bool extractAll(const std::string& outputDir, const EntryFilter& filter,
                                  bool stripSharedDirectories = true) const;
    [[nodiscard]] bool extractDirectory(const std::string& dir, const std::string& outputDir) const;

protected:
    explicit PackFile(std::string fullFilePath);

    // ---- Shared steps of the formats' open ----

    // Normalises a path read from the pack file, inserts the entry into the
    // baked map (the first entry of a path wins) and reports it to the
    // visitor when set, also for a repeated path.
    void insertOpenedEntry(std::string pathInFile, Entry entry, const EntryVisitor& visitor);

    // The entry stored under path (baked preferred), without copying it; null
    // when absent. Valid until the maps change. For readEntry overrides, where
    // lookupEntry would copy an unbaked entry's bytes.
    [[nodiscard]] const Entry* findEntry(const std::string& path, bool includeUnbaked = true) const;

    // Paths of baked entries whose stored CRC-32 does not match their data.
    [[nodiscard]] std::vector<std::string> verifyEntryChecksumsUsingCRC32() const;

    // ---- Shared steps of readEntry ----

    // readEntry of a format that keeps each entry's data at (offset, length) in its one file:
    // an unbaked entry gives its data; a baked one the stored range, or nothing when the range
    // does not lie inside the file as it is now.
    [[nodiscard]] std::optional<std::vector<std::byte>> readEntryFromPackFile(const std::string& path) const;

    // readEntryFromPackFile of a format that may store an entry zlib-compressed: a baked entry
    // reads as the storedSizeOf(entry) bytes at its offset, inflated to exactly its length when it
    // has a compressed length; nothing when they cannot be read or do not inflate.
    [[nodiscard]] std::optional<std::vector<std::byte>> readZlibEntryFromPackFile(const std::string& path) const;

    // The bytes [offset, offset + length) of one of the pack's files after prefix, read through a
    // descriptor the pack keeps open; nothing when the range does not lie inside the file.
    [[nodiscard]] std::optional<std::vector<std::byte>> readStoredRange(const std::string& filePath,
                                                                        std::uint64_t offset, std::uint64_t length,
                                                                        std::span<const std::byte> prefix = {}) const;

    // ---- Bake frame ----

    // The directory a bake writes into: outputDir with forward slashes and
    // without a trailing '/', or the pack's own directory ("." for a bare name).
    [[nodiscard]] std::string resolveBakeDirectory(const std::string& outputDir) const;

    // Every entry, baked ones first then unbaked, in key order, with a
    // writable reference valid until the maps change. This is the record order.
    [[nodiscard]] std::vector<std::pair<std::string, Entry*>> collectEntriesForBake();

    // Moves every unbaked entry into the baked map. A path that is already
    // baked keeps the baked entry.
    void commitUnbakedEntries();

    // Points the pack at its file inside outputDir (the resolved directory).
    void relocateAfterBake(const std::string& outputDir);

    // One entry of a bake, in record order. The format fills planned (offset, length, CRC, ...)
    // as it lays the file out; the live entry is changed only by finishBake, once the new file is
    // in place, so a failed bake leaves the pack as it was.
    struct BakeItem {
        std::string path;
        Entry* entry = nullptr;
        // A copy of the entry without the bytes an added entry holds.
        Entry planned;
        // The entry's data, read before anything is written (so baking onto the pack's own file
        // reads the old data); nothing when it could not be read (a range past the end of the
        // file, an added disk file that has gone). planned.length is its size.
        std::optional<std::vector<std::byte>> data;
    };

    // A copy of the entry's description without the data an added entry holds, so planning a
    // bake does not duplicate every new entry's bytes.
    [[nodiscard]] static Entry withoutUnbakedBytes(const Entry& entry);

    // Every entry to write (collectEntriesForBake's order) with its data read. An added entry
    // whose path is also baked is left out: the commit keeps the baked one.
    [[nodiscard]] std::vector<BakeItem> readEntriesForBake();
    // The same items without their data, for a bake that reads each entry only when it writes it
    // (so that the whole pack is never in memory at once).
    [[nodiscard]] std::vector<BakeItem> planEntriesForBake();
    // One item's data as readEntriesForBake reads it: nothing when it cannot be read, also for an
    // added disk file that has gone.
    [[nodiscard]] std::optional<std::vector<std::byte>> readBakeData(const BakeItem& item) const;

    // The new file is in place: copies each item's planned offset, length, compressed length,
    // CRC-32 and archive index into its entry, reports the entry to the visitor (when set),
    // commits the unbaked entries and points the pack at outputDir.
    void finishBake(std::vector<BakeItem>& items, const std::string& outputDir, const EntryVisitor& visitor);

    // ---- Shared steps of the formats' bake (implemented in pack_file_bake.cpp) ----

    // False when an added entry among the items has no data (readEntriesForBake found its disk
    // file gone or unreadable): the bake must fail rather than write it empty.
    [[nodiscard]] static bool everyAddedEntryHasData(const std::vector<BakeItem>& items);

    // Lays out the data of a pack that stores its entries back to back from start, in item
    // order: each item with data gets the next position as its planned offset, an item without
    // data gets offsetWithoutData (the format's choice for a record that has none). Answers where
    // the data ends.
    static std::uint64_t placeDataBackToBack(std::vector<BakeItem>& items, std::uint64_t start,
                                             std::uint64_t offsetWithoutData);

    // Writes the pack's file into outputDir (the resolved directory) as head, the items' data
    // back to back in item order, then tail; it replaces the old file only once every write, the
    // flush and the close succeeded. Then finishBake with the visitor. False, with the old file
    // and the pack as they were, when anything fails.
    bool writeBakedFile(const std::string& outputDir, std::span<const std::byte> head, std::vector<BakeItem>& items,
                        std::span<const std::byte> tail, const EntryVisitor& visitor);

    // ---- Registry ----

    static const OpenFactory& registerOpenExtensionForTypeFactory(std::string_view extension,
                                                                  const OpenFactory& factory);
    static const BasicOpenFactory& registerOpenExtensionForTypeFactory(std::string_view extension,
                                                                       const BasicOpenFactory& factory);
    static std::unordered_map<std::string, std::vector<OpenFactory>>& openerRegistry();

    // The pack's path with forward slashes and no trailing '/'.
    std::string fullFilePath;
    EntryMap bakedEntryMap;
    EntryMap unbakedEntryMap;
    // Descriptors of the files entry data is read from, kept open between reads.
    OpenDataFiles dataFiles;

private:
    // Inserts entry under key unless the key is refused or taken; describe (the format's add
    // step) fills it in first and may refuse it.
    bool insertUnbakedEntry(const std::string& key, Entry entry, const std::function<bool(Entry&)>& describe);
    // A key accepted by the format, not longer than the map allows, and not
    // held by either map.
    [[nodiscard]] bool isFreeRenameTarget(const std::string& key) const;
};

// Base of the formats that can only be read: adding, removing and baking are refused.
class PackFileReadOnly : public PackFile {
public:
    [[nodiscard]] bool isReadOnly() const override;
    [[nodiscard]] operator std::string() const override;

    using PackFile::bake;
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& visitor) override;

protected:
    explicit PackFileReadOnly(std::string fullFilePath);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;
};

// ---- Extraction helpers (implemented in pack_file_extract.cpp) ----

// Replaces characters and file names that Windows refuses.
void sanitizeEntryPathForDisk(std::string& path);
[[nodiscard]] std::string sanitizeEntryPathForDisk(const std::string& path);
// True when dir / relativePath would lie outside dir.
[[nodiscard]] bool isPathOutsideDirectory(const std::filesystem::path& dir, const std::string& relativePath);
[[nodiscard]] std::vector<std::string> splitPath(const std::string& path);
[[nodiscard]] std::string joinPath(const std::vector<std::string>& parts);

} // namespace packfile

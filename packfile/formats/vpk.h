#pragma once

// VPK: an index (the directory file, name_dir.vpk) grouped by extension, directory and file
// name, whose entry data lies in the directory file itself or in numbered archives beside it
// (name_000.vpk, name_001.vpk, ...). Versions 0 (no header), 1, 2 and 54 are read; 1 and 2 (and
// 0 and 54) are written. The FPX variant shares this code and differs only by its signature and
// file names, chosen by the flavour given to the constructor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view VPK_EXTENSION = ".vpk";

inline constexpr std::uint32_t VPK_SIGNATURE = 0x55AA1234;
inline constexpr std::uint32_t FPX_SIGNATURE = 0x3241FF33;
// Archive index of entries whose data lies in the directory file.
inline constexpr std::uint16_t VPK_DIRECTORY_ARCHIVE_INDEX = 0x7FFF;
inline constexpr std::uint16_t VPK_ENTRY_TERMINATOR = 0xFFFF;
inline constexpr std::uint32_t VPK_DEFAULT_ARCHIVE_SIZE_LIMIT = 0x0C800000;
inline constexpr std::uint16_t VPK_MAX_PRELOAD_BYTES = 1024;
// Entry flag: the unbaked entry was placed into a range a removed entry gave up.
inline constexpr std::uint32_t VPK_FLAG_REUSING_FREED_RANGE = 1;

struct VpkHeader {
    std::uint32_t signature = 0;
    std::uint32_t version = 0;
    std::uint32_t treeSize = 0;
};
static_assert(sizeof(VpkHeader) == 12);

struct VpkExtendedHeader {
    std::uint32_t fileDataSectionSize = 0;
    std::uint32_t archiveMd5SectionSize = 0;
    std::uint32_t otherMd5SectionSize = 0;
    std::uint32_t signatureSectionSize = 0;
};
static_assert(sizeof(VpkExtendedHeader) == 16);

struct VpkFreedRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t archiveIndex = 0;

    bool operator==(const VpkFreedRange&) const = default;
};

struct VpkArchiveMd5Record {
    std::uint32_t archiveIndex = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::array<std::byte, 16> checksum{};
};
static_assert(sizeof(VpkArchiveMd5Record) == 28);

class VPK : public PackFile {
public:
    // Opens a directory file; a numbered archive (x_000.vpk) opens its x_dir.vpk when that exists.
    static std::unique_ptr<PackFile> open(const std::string& path, const EntryVisitor& callback = nullptr);
    // The reader proper, without the archive redirect.
    static std::unique_ptr<PackFile> readDirectoryFile(const std::string& path, const EntryVisitor& callback = nullptr);
    // Writes an empty directory file of the version (0, 1, 2 or 54) and opens it.
    static std::unique_ptr<PackFile> create(const std::string& path, std::uint32_t version);

    // base + "_" + index of at least three digits + ".vpk" (".fpx" for FPX).
    [[nodiscard]] std::string archiveFilePath(const std::string& base, std::uint32_t index) const;

    [[nodiscard]] std::uint32_t headerSize() const;
    [[nodiscard]] bool hasExtendedHeader() const;
    [[nodiscard]] std::uint32_t version() const { return header.version; }
    // Takes effect at the next bake; FPX keeps its one version.
    void setVersion(std::uint32_t newVersion);

    [[nodiscard]] std::uint32_t archiveSizeLimit() const { return archiveSizeLimitBytes; }
    void setArchiveSizeLimit(std::uint32_t limit) { archiveSizeLimitBytes = limit; }

    // Signs the directory file as it is on disk (versions 2 and 54), with the keys of a
    // ".privatekey.vdf" file or with DER key bytes. False, with the file untouched, when the
    // keys are unusable or do not belong together.
    bool sign(const std::string& keyFilePath);
    bool sign(std::span<const std::byte> privateKey, std::span<const std::byte> publicKey);
    // Writes name + ".privatekey.vdf" and name + ".publickey.vdf" for a new 1024-bit key pair.
    static bool generateKeyPairFiles(const std::string& name);

    // Number of numbered archives known (the archive new entries go to).
    [[nodiscard]] std::int32_t archiveCount() const { return numArchives; }
    [[nodiscard]] const std::vector<VpkFreedRange>& freedRangeList() const { return freedRanges; }

    // ---- Virtual operations of PackFile ----

    [[nodiscard]] bool hasEntryChecksums() const override;
    [[nodiscard]] std::vector<std::string> verifyEntryChecksums() const override;
    [[nodiscard]] bool hasPackFileChecksum() const override;
    [[nodiscard]] bool verifyPackFileChecksum() const override;
    [[nodiscard]] bool hasPackFileSignature() const override;
    [[nodiscard]] bool verifyPackFileSignature() const override;
    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    bool removeEntry(const std::string& path) override;
    std::size_t removeDirectory(const std::string& dir) override;
    using PackFile::bake;
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) override;
    [[nodiscard]] std::string truncatedFileStem() const override;
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;
    [[nodiscard]] explicit operator std::string() const override;

    // Test seam: when set, called before each step of putting a bake's files in place in another
    // directory (the journal of planned renames, each archive's and then the directory file's
    // move, the journal's removal) with the step's number from 0, so that a test can stop the
    // process exactly between two renames. Never set outside tests.
    static inline std::function<void(std::size_t step)> beforeSwapStep;

protected:
    enum class Flavour { Vpk, Fpx };

    explicit VPK(std::string fullFilePath, Flavour flavour = Flavour::Vpk);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;
    // Reads only the preload part of the file; the bake takes the file as it is then (length,
    // preload bytes and CRC from the bytes it copies).
    bool addDiskEntryInternal(Entry& entry, const std::string& path, const std::string& diskPath,
                              EntryOptions options) override;
    [[nodiscard]] bool acceptsEntryPath(const std::string& normalizedPath) const override;

    // Tries the directory file named by an archive path (dirSuffix replaces the last eight
    // characters when they match archivePattern), then the path itself.
    static std::unique_ptr<PackFile> openWithArchiveRedirect(
        const std::string& path, const EntryVisitor& callback, std::string_view archivePattern,
        std::string_view dirSuffix,
        std::unique_ptr<PackFile> (*reader)(const std::string&, const EntryVisitor&));

    // Reads the tree that starts at `start` and inserts its entries; afterwards numArchives is the
    // highest archive index named plus 1. Returns the position after the tree, or nothing for a
    // record without its terminator. Bytes past the end of the file read as zeros.
    std::optional<std::uint64_t> readTree(FileRecordReader& in, std::uint64_t start, const EntryVisitor& callback);

    // Reads the checksum and signature sections after the data (versions 2 and 54). False when
    // the file ends inside a section its header announces.
    bool readSections(FileRecordReader& in, std::uint64_t treeEnd);

    // Where the data of directory-stored entries begins in the directory file.
    [[nodiscard]] std::uint64_t dataSectionOffset() const;

    [[nodiscard]] bool isFpxFlavour() const { return flavour == Flavour::Fpx; }
    friend bool isFPX(const PackFile& pack);
    // The steps of bake (vpk_bake.cpp).
    friend class VpkBake;

    std::int32_t numArchives = -1;
    std::uint32_t currentArchiveSize = 0;
    std::uint32_t archiveSizeLimitBytes = VPK_DEFAULT_ARCHIVE_SIZE_LIMIT;
    std::vector<VpkFreedRange> freedRanges;
    // The ranges of baked entries removed since the last bake. The directory file on disk names
    // them until the next bake puts its own in place, so that bake does not write there: a bake
    // that fails or is killed must leave the old pack reading what it read.
    std::vector<VpkFreedRange> rangesNamedOnDisk;
    // The directory file this pack's tree was read from or last baked into, and a digest of its
    // header and tree. Another run's bake since then replaced that file and may have moved the
    // data the tree places: a bake of this pack would copy other bytes under its entries' names.
    struct TreeOnDisk {
        FileId file;
        std::uint64_t length = 0;  // of the header and tree
        std::uint64_t digest = 0;
    };
    std::optional<TreeOnDisk> treeOnDisk;
    // What treeOnDisk holds for the file in, read up to where this pack's data section begins;
    // nothing when that cannot be read.
    [[nodiscard]] std::optional<TreeOnDisk> treeOnDiskIn(const FileRecordReader& in) const;
    // Notes the file now at the pack's path as the one its tree is on (after a bake or a signing).
    void noteTreeOnDisk();
    // False when another file took the directory file's name since the tree was read from it or
    // baked into it, and that file's header and tree differ (another run baked the pack meanwhile).
    // The same bytes under a new file (a copy put back) or no file at all are no such sign.
    [[nodiscard]] bool treeStillOnDisk() const;
    VpkHeader header;
    VpkExtendedHeader extendedHeader;
    std::array<std::byte, 16> treeChecksum{};
    std::array<std::byte, 16> archiveMd5SectionChecksum{};
    std::array<std::byte, 16> wholeFileChecksum{};
    std::vector<std::byte> publicKey;
    std::vector<std::byte> signature;
    std::vector<VpkArchiveMd5Record> archiveMd5Records;

private:
    void recordFreedRange(const Entry& entry);
    // Bytes of the entry's data after its preload bytes, as stored.
    // The part of the addition shared by bytes and disk files: the entry of length bytes, whose
    // first bytes are head (at least the preload part), is placed in the directory file, an
    // archive or a freed range. Returns the number of preload bytes taken from head.
    std::size_t placeNewEntry(Entry& entry, std::uint64_t length, std::span<const std::byte> head,
                              EntryOptions options);
    [[nodiscard]] std::optional<std::uint64_t> storedDataLength(const Entry& entry) const;

    Flavour flavour;
};

// Whether the pack is an FPX (the VPK code switches its file names and header on this).
[[nodiscard]] bool isFPX(const PackFile& pack);

// The name without a final ".vpk" (".fpx") and then without a final "_dir" ("_fdr"), each
// matched in any letter case and removed only when present.
[[nodiscard]] std::string stripVpkDirectorySuffix(const std::string& name, bool fpx);

}  // namespace packfile

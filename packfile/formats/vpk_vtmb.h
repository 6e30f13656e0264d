#pragma once

// Numbered pack sets: pack000.vpk, pack001.vpk, ... in one directory, each
// archive holding its entries' data, then its own directory, then a 9-byte
// tail (entry count, directory offset, flag). There is no central directory:
// opening any member reads the whole set. New entries go to an archive above
// every archive file in the directory; a bake rewrites the set.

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

class StagedOutput;

inline constexpr std::string_view VPK_VTMB_EXTENSION = ".vpk";

class VPK_VTMB : public PackFile {
public:
    // Archive numbers have three digits in their file names.
    static constexpr std::uint32_t ARCHIVE_LIMIT = 1000;
    static constexpr std::uint64_t TAIL_SIZE = 9;

    // Opens the set beside any member named "pack" + three digits. A bake that
    // was stopped half way through putting its archives in place is finished
    // first, and what stopped bakes left is removed; null when that swap cannot
    // be finished.
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path, const EntryVisitor& visitor = nullptr);
    // Whether the file at path is an archive of a numbered set: a member's name, and a tail whose
    // directory runs from its offset exactly up to the tail, names a record, and every record's
    // data lies before the directory (the flag is not looked at: a flagged archive is laid out
    // the same). The other ".vpk" format leaves such a file to this one, whatever its first bytes
    // hold.
    [[nodiscard]] static bool isSetArchive(const std::string& path);
    // The same layout under any name: a file that no tree of the other format accounts for.
    [[nodiscard]] static bool hasSetArchiveLayout(const std::string& path);
    // Writes an empty archive at path and opens it; null, with nothing
    // written, for a name that is not a member's.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;

    using PackFile::bake;
    // Writes every archive from 000 up to the highest one into outputDir, all
    // of them complete before any replaces its old file; an archive file that
    // is not part of the set is kept as it is. In another directory, the
    // archives of a set already there above the highest are emptied with them.
    // A journal of the planned renames lets the next open or bake finish a
    // swap that was stopped half way, so that the set always reads as the old
    // one or the new one. False, with the old set and the unbaked entries
    // kept, when any write fails, an added disk file has gone, or the set
    // would need an archive number of 1000 or more.
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& visitor) override;

    [[nodiscard]] std::string truncatedFileStem() const override { return "pack"; }
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

    // Numbers of the archives that belong to the set, in the order read.
    [[nodiscard]] const std::vector<std::uint32_t>& archiveNumbers() const { return listedArchives; }
    // The archive that receives new entries.
    [[nodiscard]] std::uint32_t nextArchiveNumber() const { return nextArchive; }

    // The file of archive number in the set's directory (or in directory).
    [[nodiscard]] std::string archivePath(std::uint32_t number) const;
    [[nodiscard]] static std::string archivePathIn(const std::string& directory, std::uint32_t number);

    // Test seam: when set, called before each step of a bake's swap (putting the journal of
    // planned renames in place, each archive's move into place, the journal's removal) with the
    // step's number from 0, so that a test can stop the process exactly between two renames.
    // Never set outside tests.
    static inline std::function<void(std::size_t step)> beforeSwapStep;

protected:
    explicit VPK_VTMB(const std::string& fullFilePath);

    // Reads one archive's tail and directory into the baked entries. An
    // archive whose tail is flagged, or that is too short for a tail, is
    // left out of the set.
    void readArchiveDirectory(std::uint32_t number, const std::string& path, const EntryVisitor& visitor);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;

private:
    // Writes one archive: the items' data, their directory and the tail.
    // Each item's planned offset and length become where its data landed.
    // False when a write fails, a number does not fit its field or an added
    // disk file has gone.
    [[nodiscard]] bool writeArchive(StagedOutput& out, std::span<BakeItem> items) const;

    // Which file each archive of the set was when its records were read (or written by a bake):
    // the bake reads entries where those records say, so it answers false once another run's
    // bake of the set has put other files under their names, or a file was written again where
    // it is (its modification time).
    struct ArchiveFile {
        std::uint32_t number = 0;
        std::optional<FileVersion> version;
    };
    [[nodiscard]] bool archivesStillThoseRead() const;
    void noteArchiveFiles();

    std::vector<std::uint32_t> listedArchives;
    std::vector<ArchiveFile> archiveFiles;
    std::uint32_t nextArchive = 1;
};

} // namespace packfile

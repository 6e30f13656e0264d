// Baking a VPK (and FPX): the directory file is planned from the entries, written beside the old
// one and moved into place when whole; new archive data is written into the numbered archives
// first, only into bytes the directory file on disk does not name (the ends of the archives, or
// space an earlier, finished bake gave back), so the old pack reads as before until the new
// directory file is in place, also when the bake is killed. Nothing of the pack as the old
// directory file describes it changes before then. A bake into another directory writes copies
// of the archives there, which take their names together with the directory file under a journal
// of the planned renames, so that an older pack of the same name there is replaced as a whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "foundations/byte_order.h"
#include "foundations/checksums.h"
#include "foundations/file_stream.h"
#include "foundations/replaced_file_attributes.h"
#include "packfile/staged_file.h"
#include "packfile/bake_lock.h"
#include "packfile/swap_journal.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"
#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_detail.h"

namespace packfile {

namespace {

using vpk_detail::splitTreeName;
using vpk_detail::TreeName;

// Incremental MD5 (the one-shot routine would need the whole directory file in memory).
class Md5Stream {
public:
    void update(std::span<const std::byte> data) {
        if (!data.empty()) {
            md5.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
        }
    }
    std::array<std::byte, 16> finish() {
        std::array<std::byte, 16> digest{};
        md5.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
        return digest;
    }

private:
    CryptoPP::Weak::MD5 md5;
};

// Where the bytes after an entry's preload part come from during a bake: a range of one of the
// pack's files, bytes held in memory, or a disk file added to the pack (opened for its copy only,
// so that a bake of more files than the process may hold open still reads every one).
struct DataSource {
    enum class Kind { Nothing, FileRange, Buffer, DiskFile };
    Kind kind = Kind::Nothing;
    std::string filePath;
    std::uint64_t fileOffset = 0;
    const std::vector<std::byte>* buffer = nullptr;
    std::uint64_t length = 0;
};

using Sink = std::function<bool(std::span<const std::byte>)>;

// Streams sources to a sink in blocks of one reused buffer, keeping the pack's files open: the
// directory-stored data of a pack is read entry after entry from one file.
class SourceReader {
public:
    // False when the source's bytes are not all there or the sink refused them.
    bool copy(const DataSource& source, const Sink& sink) {
        std::shared_ptr<const FileRecordReader> file;
        switch (source.kind) {
        case DataSource::Kind::Nothing:
            return true;
        case DataSource::Kind::Buffer:
            return source.buffer->size() == source.length && sink(*source.buffer);
        case DataSource::Kind::FileRange:
            file = files.file(source.filePath);
            break;
        case DataSource::Kind::DiskFile:
            file = FileRecordReader::open(source.filePath);
            break;
        }
        if (!file) {
            return false;
        }
        if (block.empty()) {
            block.resize(blockSize);
        }
        bool accepted = true;
        const bool read = file->forEachBlock(
            source.fileOffset, source.length,
            [&](std::span<const std::byte> data) { accepted = accepted && sink(data); }, block);
        return read && accepted;
    }

private:
    // Small enough to stay in the processor's cache between the read and the write.
    static constexpr std::size_t blockSize = 128 * 1024;
    OpenDataFiles files;
    std::vector<std::byte> block;
};

// One entry as the bake will write it. Nothing is changed on the entry itself until the new
// file is in place, so a failed bake leaves the pack as it was.
struct PlannedEntry {
    const std::string* path = nullptr;
    Entry* entry = nullptr;
    TreeName name;
    std::uint32_t archiveIndex = 0;
    std::uint64_t offset = 0;
    std::uint64_t storedLength = 0;  // bytes after the preload part
    DataSource source;                // the bytes to write, when they move
    std::uint32_t crc32 = 0;          // the CRC-32 its record gets
    // An added disk file: its CRC-32 is taken from the bytes the bake writes (also when the file
    // changed since it was added), not from the file as it was then.
    bool crcFromCopy = false;
    // An added disk file is baked as it is now, which may differ from when it was added: its
    // length and preload bytes as read by this bake.
    std::uint64_t length = 0;
    std::optional<std::vector<std::byte>> preloadReadNow;
    // An added entry given a freed range it could not be written into: the range goes back to
    // the pack's list once the bake is in place.
    std::optional<VpkFreedRange> unusedRange;

    [[nodiscard]] const std::vector<std::byte>& preload() const {
        return preloadReadNow ? *preloadReadNow : entry->extraData;
    }
};

// Byte ranges in use per archive. Ranges may overlap or nest (entries sharing their data).
class OccupiedRanges {
public:
    void add(std::uint32_t archive, std::uint64_t offset, std::uint64_t length) {
        if (length > 0) {
            Archive& held = archives[archive];
            held.ends.emplace(offset, offset + length);
            held.longest = std::max(held.longest, length);
            held.furthest = std::max(held.furthest, offset + length);
        }
    }

    // Where the last range of the archive ends (0 when it has none).
    [[nodiscard]] std::uint64_t endOf(std::uint32_t archive) const {
        const auto found = archives.find(archive);
        return found == archives.end() ? 0 : found->second.furthest;
    }

    [[nodiscard]] bool overlaps(std::uint32_t archive, std::uint64_t offset, std::uint64_t length) const {
        const auto found = archives.find(archive);
        if (length == 0 || found == archives.end()) {
            return false;
        }
        const Archive& held = found->second;
        // Every range that starts before our end, back to the first that cannot reach us.
        for (auto range = held.ends.lower_bound(offset + length); range != held.ends.begin();) {
            --range;
            if (range->second > offset) {
                return true;
            }
            if (range->first + held.longest <= offset) {
                break;
            }
        }
        return false;
    }

private:
    struct Archive {
        std::multimap<std::uint64_t, std::uint64_t> ends;  // start -> end
        std::uint64_t longest = 0;
        std::uint64_t furthest = 0;
    };
    std::map<std::uint32_t, Archive> archives;
};

// The numbered archives a bake writes, and undoing that when the bake fails.
// - The pack stays in its directory: new data goes straight into its archives (only where the
//   directory file on disk names nothing). A failed bake cuts each archive back to the size it
//   had and removes those it created.
// - The pack moves to another directory: each archive is copied into a staging file there and
//   written in that. The copies take their names only when all of them and the directory file
//   are whole, together with the directory file (see VpkBake::putFilesInPlace); a failed bake
//   removes them, so nothing partly copied is left there.
// An archive the bake adds (in either case) takes the mode of the pack's main file, the directory
// file at mainFile, where one stands there: a private pack stays private.
class ArchiveOutputs {
public:
    ArchiveOutputs(bool inPlace, std::string mainFile, std::function<std::string(std::uint32_t)> pathOf)
        : inPlace(inPlace), mainFile(std::move(mainFile)), pathOf(std::move(pathOf)) {}

    ArchiveOutputs(const ArchiveOutputs&) = delete;
    ArchiveOutputs& operator=(const ArchiveOutputs&) = delete;

    ~ArchiveOutputs() {
        if (!kept) {
            rollBack();
        }
    }

    // Moving elsewhere: the archive starts as a copy of source.
    bool copyFrom(std::uint32_t index, const std::string& source) { return outputFor(index, &source) != nullptr; }

    // Where data appended to the archive goes: its end, as it is before this bake writes.
    std::optional<std::uint64_t> endOf(std::uint32_t index) {
        const Output* output = outputFor(index, nullptr);
        if (output == nullptr) {
            return std::nullopt;
        }
        return output->sizeBefore;
    }

    // Where the archive's new data goes: in place, the pack's own archive, opened by name (a
    // file of the pack, or one that was not there, isNew, which its writer makes new first:
    // makeNewArchive); elsewhere, the copy's staging file, written only through the descriptor
    // it was made with (staged).
    struct WriteTarget {
        std::string path;
        StagedFile* staged = nullptr;
        bool isNew = false;
    };
    std::optional<WriteTarget> writeTarget(std::uint32_t index) {
        const Output* output = outputFor(index, nullptr);
        if (output == nullptr) {
            return std::nullopt;
        }
        if (output->staged) {
            return WriteTarget{{}, output->staged.get()};
        }
        return WriteTarget{pathOf(index), nullptr, !output->existed};
    }

    // In place, the archive that was not there, made new (never through a link, nor over a file
    // that appeared meanwhile) for its writer to write by name as the pack's other archives are:
    // the descriptor it was made with (the caller closes it), for takeModeOfMainFile once it is
    // written (so that a read-only pack's new archive is still written); -1 when it cannot be made.
    // Made the runner's alone (stagingFileMode) until then: written by name, under its own name,
    // a private pack's new data would be readable by others meanwhile.
    [[nodiscard]] static int makeNewArchive(const std::string& path) {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, stagingFileMode);
    }
    [[nodiscard]] const std::string& mainFilePath() const { return mainFile; }

    // Moving elsewhere: the finished copies, in the order of their numbers, for the caller to move
    // into place.
    std::vector<StagedFile*> stagedFiles() {
        std::vector<StagedFile*> files;
        for (auto& [index, output] : outputs) {
            if (output.staged) {
                files.push_back(output.staged.get());
            }
        }
        return files;
    }

    // The new directory file is in place: what was written stays.
    void keep() { kept = true; }

private:
    struct Output {
        std::unique_ptr<StagedFile> staged;  // moving elsewhere: the copy being written
        bool existed = false;                // in place: the archive was there before this bake
        std::uint64_t sizeBefore = 0;
    };

    // The archive's output, set up on first use: in place the archive's size is noted before
    // anything is written to it; elsewhere its staging file is made (a copy of source, or empty).
    Output* outputFor(std::uint32_t index, const std::string* source) {
        if (const auto found = outputs.find(index); found != outputs.end()) {
            return &found->second;
        }
        Output output;
        const std::string target = pathOf(index);
        if (inPlace) {
            std::error_code error;
            output.existed = std::filesystem::exists(std::filesystem::symlink_status(target, error));
            output.sizeBefore = regularFileSize(target).value_or(0);
        } else {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ignored);
            output.staged = std::make_unique<StagedFile>(target);
            output.staged->checksumWhileWriting();  // moved under the swap's journal
            // Empty as made, or a copy of source.
            const auto copied = output.staged->stagingDescriptor() < 0 ? std::nullopt
                                : source                                ? copyWhole(*source, *output.staged)
                                                                        : std::optional<std::uint64_t>(0);
            if (!copied) {
                return nullptr;  // the staged file removes what was written
            }
            if (!source) {
                output.staged->takeModeWhenNewOf(mainFile);
            }
            output.sizeBefore = *copied;
        }
        return &outputs.emplace(index, std::move(output)).first->second;
    }

    // Copies the file at source into the staging file through the descriptor it was made with
    // (see StagedFile::writeAt), keeping the source's permissions as a copy of the file would
    // without its owner: the set-user-ID and set-group-ID bits are dropped, since the copy belongs
    // to whoever bakes (a bake as root would otherwise make a program of another user run as root).
    // Where an older file of that name stands in the other directory, its attributes win when the
    // copy replaces it (StagedFile::takeAttributesOfTarget). The bytes copied; nothing when source
    // cannot be read or a write fails.
    static std::optional<std::uint64_t> copyWhole(const std::string& source, StagedFile& staged) {
        const auto in = FileRecordReader::open(source);
        if (!in) {
            return std::nullopt;
        }
        std::vector<std::byte> block(copyBlockSize);
        std::uint64_t copied = 0;
        bool written = true;
        const bool read = in->forEachBlock(
            0, in->size(),
            [&](std::span<const std::byte> data) {
                written = written && staged.writeAt(copied, data);
                copied += data.size();
            },
            block);
        if (!read || !written || !staged.closeReportsNoError()) {
            return std::nullopt;
        }
        if (const auto mode = modeOfACopyOf(source)) {
            staged.giveMode(*mode);
        }
        return copied;
    }

    static constexpr std::size_t copyBlockSize = 1024 * 1024;

    // Elsewhere there is nothing to undo: a copy not handed over to the swap removes itself.
    void rollBack() {
        if (!inPlace) {
            return;
        }
        for (auto& [index, output] : outputs) {
            std::error_code ignored;
            if (!output.existed) {
                std::filesystem::remove(pathOf(index), ignored);
            } else {
                const auto size = regularFileSize(pathOf(index));
                if (size && *size > output.sizeBefore) {
                    std::filesystem::resize_file(pathOf(index), output.sizeBefore, ignored);
                }
            }
        }
    }

    const bool inPlace;
    const std::string mainFile;
    const std::function<std::string(std::uint32_t)> pathOf;
    std::map<std::uint32_t, Output> outputs;
    bool kept = false;
};

}  // namespace

// The steps of one bake, in the order run() takes them. Each answers false when the bake cannot
// go on; only adopt() changes the pack.
class VpkBake {
public:
    VpkBake(VPK& pack, const std::string& outputDir, BakeOptions options)
        : pack(pack),
          options(options),
          outDir(pack.resolveBakeDirectory(outputDir)),
          outPath(outDir + "/" + pack.fileName()),
          outArchiveBase(outDir + "/" + pack.truncatedFileStem()),
          oldArchiveBase(pack.truncatedFilePath()),
          inPlace(isPackDirectory(pack, outDir)),
          version(pack.header.version),
          v54(version == 54),
          withSections(version == 2 || version == 54),
          archives(inPlace, outPath,
                   [this](std::uint32_t index) { return this->pack.archiveFilePath(outArchiveBase, index); }) {}

    bool run(const EntryVisitor& callback) {
        // One bake of this output at a time, from before anything on disk is read until the new
        // files are in place: a second one would write into the same archives, or interleave its
        // renames with this one's.
        std::error_code ignored;
        std::filesystem::create_directories(outDir, ignored);
        auto taken = BakeLock::take(vpk_detail::bakeLockPath(outPath, pack.isFpxFlavour()));
        if (!taken) {
            return false;
        }
        lock.emplace(std::move(*taken));
        if (!takeSourceLock()) {
            return false;
        }
        // What a bake stopped while putting its files in place in the output directory left is
        // finished first (the staging files it names would otherwise be taken for a killed bake's
        // left-overs and removed, leaving old and new files side by side); then what killed bakes
        // left there goes. With the pack on disk as the last bake left it, this pack's tree must
        // be the one there: another run's bake since this pack was read moved the data it places.
        if (!vpk_detail::recoverInterruptedBakes(outPath, pack.isFpxFlavour()) || !noSwapLeftBesideThePack() ||
            !pack.treeStillOnDisk() || !planEntries()) {
            return false;
        }
        orderTree();
        if (!carryOverDirectoryData() || !copyArchivesAlong() || !placeNewEntries() || !numbersFitTheirFields() ||
            !buildTree()) {
            return false;
        }
        // Archive data first, so that the CRCs taken while copying it are in the tree.
        if (!writeArchiveData() || !readChecksummedCrcsAhead() || !buildTree() || !recordArchiveChecksums()) {
            return false;
        }
        // Should anything fail until the directory file is in place, the archives' destructor
        // undoes what this bake wrote.
        StagedOutput directoryFile(outPath);
        if (!inPlace) {
            directoryFile.stagedFile().checksumWhileWriting();  // moved with the archives' copies
        }
        if (!writeDirectoryFile(directoryFile) || !putFilesInPlace(directoryFile)) {
            return false;
        }
        archives.keep();
        adopt(callback);
        // Still under the lock: no other bake can have replaced it yet.
        pack.noteTreeOnDisk();
        return true;
    }

private:
    // Whether dir (the resolved output directory) is the one the pack's files are in, however
    // it is spelled.
    static bool isPackDirectory(VPK& pack, const std::string& dir) {
        const std::string own = pack.resolveBakeDirectory({});
        return dir == own || isSameFile(dir, own);
    }

    // A bake elsewhere reads the pack's own files until its directory file is written: it holds
    // their lock too, so that no run bakes over them meanwhile (its swap would leave this bake
    // copying archives of two packs). Taken after the output's; both waits are bounded, so two
    // bakes taking them in the other order cannot hang. Where that lock cannot be made (a folder
    // this run cannot write) the files are read without it: no run can bake over them there
    // either.
    bool takeSourceLock() {
        if (inPlace) {
            return true;
        }
        BakeLockAttempt taken = BakeLock::attempt(vpk_detail::bakeLockPath(pack.fullFilePath, pack.isFpxFlavour()));
        if (taken.lock) {
            sourceLock.emplace(std::move(*taken.lock));
        }
        return !taken.heldByAnotherRun;
    }

    // A bake elsewhere copies the pack's own archives whole, under the tree read at the open.
    // Where another run's bake over the pack's folder was stopped in the middle of its swap, some
    // of them may already hold that run's data while the directory file, which the tree check
    // compares, has not moved yet: that swap is finished first (false when it cannot be), as a
    // bake in place does.
    bool noSwapLeftBesideThePack() const {
        return inPlace || vpk_detail::finishInterruptedSwap(pack.fullFilePath, pack.isFpxFlavour());
    }

    // 1. Every entry with its tree name. A path both baked and added keeps the baked entry (that
    //    is what the commit keeps), so the added one is not written.
    bool planEntries() {
        collected = pack.collectEntriesForBake();
        planned.reserve(collected.size());
        for (auto& [path, entry] : collected) {
            if (entry->unbaked && pack.bakedEntryMap.contains(path)) {
                continue;
            }
            auto name = splitTreeName(path);
            if (!name) {
                return false;
            }
            PlannedEntry item;
            item.path = &path;
            item.entry = entry;
            item.name = std::move(*name);
            item.archiveIndex = entry->archiveIndex;
            item.offset = entry->offset;
            item.crc32 = entry->crc32;
            item.length = entry->length;
            planned.push_back(std::move(item));
        }
        return true;
    }

    // 2. Group by extension, then directory; ordered maps, so the same entries give the same bytes.
    void orderTree() {
        for (PlannedEntry& item : planned) {
            groups[item.name.extension][item.name.directory].push_back(&item);
        }
        treeOrder.reserve(planned.size());
        for (auto& [extension, directories] : groups) {
            for (auto& [directory, items] : directories) {
                treeOrder.insert(treeOrder.end(), items.begin(), items.end());
            }
        }
    }

    // 3. Data already in the directory file moves to the front of the new data section.
    bool carryOverDirectoryData() {
        const auto oldDirectorySize = regularFileSize(pack.fullFilePath);
        for (PlannedEntry& item : planned) {
            if (item.entry->unbaked) {
                continue;
            }
            const auto stored = pack.storedDataLength(*item.entry);
            if (!stored) {
                return false;
            }
            item.storedLength = *stored;
            if (item.entry->archiveIndex != VPK_DIRECTORY_ARCHIVE_INDEX || *stored == 0) {
                continue;
            }
            const std::uint64_t oldOffset = pack.dataSectionOffset() + item.entry->offset;
            if (!oldDirectorySize || !rangeWithin(oldOffset, *stored, *oldDirectorySize)) {
                return false;  // its data is not there to carry over
            }
            item.source = {DataSource::Kind::FileRange, pack.fullFilePath, oldOffset, nullptr, *stored};
            item.offset = dataSectionSize;
            dataSectionSize += *stored;
            dataSectionOrder.push_back(&item);
        }
        return true;
    }

    // 4. Archives go along when the pack moves to another directory. Every archive a baked entry
    //    names is copied, not just those counted when the pack was opened.
    bool copyArchivesAlong() {
        if (inPlace) {
            return true;
        }
        std::int64_t archivesToCopy = pack.numArchives;
        for (const PlannedEntry& item : planned) {
            if (!item.entry->unbaked && item.entry->archiveIndex != VPK_DIRECTORY_ARCHIVE_INDEX) {
                archivesToCopy = std::max<std::int64_t>(archivesToCopy, item.entry->archiveIndex + 1);
            }
        }
        for (std::int64_t i = 0; i < archivesToCopy; ++i) {
            const auto index = static_cast<std::uint32_t>(i);
            const std::string source = pack.archiveFilePath(oldArchiveBase, index);
            std::error_code error;
            if (std::filesystem::exists(source, error) && !archives.copyFrom(index, source)) {
                return false;
            }
        }
        return true;
    }

    // 5. Place the new entries: directory data after the carried-over data, archive data at the
    //    end of its archive (or in the freed range it was given).
    bool placeNewEntries() {
        // Bytes that kept entries still use, and those of entries removed since the last bake,
        // which the directory file on disk names until this bake's is in place. A freed range is
        // written over only where none of them lies: entries that shared their data with a
        // removed one, or a range given back twice, would otherwise be overwritten, and a bake
        // that fails or is killed would leave the old pack reading other bytes.
        for (const PlannedEntry& item : planned) {
            if (!item.entry->unbaked && item.entry->archiveIndex != VPK_DIRECTORY_ARCHIVE_INDEX) {
                occupied.add(item.entry->archiveIndex, item.entry->offset, item.storedLength);
            }
        }
        for (const VpkFreedRange& range : pack.rangesNamedOnDisk) {
            occupied.add(range.archiveIndex, range.offset, range.length);
        }
        for (PlannedEntry* item : treeOrder) {
            const Entry& entry = *item->entry;
            if (!entry.unbaked) {
                continue;
            }
            if (!chooseNewSource(*item)) {
                return false;
            }
            const std::uint64_t stored = item->storedLength;
            const bool givenArchiveRange = (entry.flags & VPK_FLAG_REUSING_FREED_RANGE) != 0 &&
                                           entry.archiveIndex != VPK_DIRECTORY_ARCHIVE_INDEX;
            if (stored == 0 && !v54) {
                item->archiveIndex = VPK_DIRECTORY_ARCHIVE_INDEX;
                item->offset = dataSectionSize;
                item->source = {};
            } else if (entry.archiveIndex == VPK_DIRECTORY_ARCHIVE_INDEX) {
                item->archiveIndex = VPK_DIRECTORY_ARCHIVE_INDEX;
                item->offset = dataSectionSize;
                dataSectionSize += stored;
                dataSectionOrder.push_back(item);
            } else if (givenArchiveRange &&
                       // The range given was the entry's length when added; a disk file may
                       // have grown past it since.
                       stored <= entry.length && !occupied.overlaps(entry.archiveIndex, entry.offset, stored)) {
                item->archiveIndex = entry.archiveIndex;
                item->offset = entry.offset;
                occupied.add(entry.archiveIndex, entry.offset, stored);
                archiveWrites[item->archiveIndex].push_back(item);
                continue;
            } else if (!appendToArchive(*item, entry.archiveIndex)) {
                return false;
            }
            if (givenArchiveRange) {
                // Not used by this bake; once it is in place nothing names the range any more.
                item->unusedRange = VpkFreedRange{entry.offset, entry.length, entry.archiveIndex};
            }
        }
        return true;
    }

    // Where an added entry's bytes after its preload part come from.
    bool chooseNewSource(PlannedEntry& item) {
        const Entry& entry = *item.entry;
        const std::uint64_t preload = entry.extraData.size();
        if (entry.length < preload) {
            return false;
        }
        const std::uint64_t stored = entry.length - preload;
        item.storedLength = stored;
        if (entry.unbakedDataIsBuffer) {
            const auto* bytes = std::get_if<std::vector<std::byte>>(&entry.unbakedData);
            if (bytes == nullptr || bytes->size() != stored) {
                return false;
            }
            item.source = {DataSource::Kind::Buffer, {}, 0, bytes, stored};
            return true;
        }
        // The file is baked as it is now, like every other format bakes its disk files: it may
        // have been rewritten, grown or shrunk since it was added. Only a file that has gone (or
        // is no regular file any more) cannot be baked.
        const auto* diskPath = std::get_if<std::string>(&entry.unbakedData);
        const auto size = diskPath ? regularFileSize(*diskPath) : std::nullopt;
        if (!size) {
            return false;
        }
        const std::uint64_t preloadNow = std::min<std::uint64_t>(preload, *size);
        auto head = preloadNow > 0 ? readFileRange(*diskPath, 0, preloadNow) : std::vector<std::byte>{};
        if (!head) {
            return false;
        }
        item.length = *size;
        item.storedLength = *size - preloadNow;
        item.crc32 = crc32Of(*head);
        item.preloadReadNow = std::move(head);
        item.source = {DataSource::Kind::DiskFile, *diskPath, preloadNow, nullptr, item.storedLength};
        item.crcFromCopy = true;
        return true;
    }

    bool appendToArchive(PlannedEntry& item, std::uint32_t archiveIndex) {
        // A record names its archive in 16 bits: data given a number beyond them could never be
        // found again (its record would name another archive), so the bake stops before it
        // begins that archive.
        if (!fitsInField<std::uint16_t>(archiveIndex)) {
            return false;
        }
        item.archiveIndex = archiveIndex;
        auto end = archiveEnds.find(archiveIndex);
        if (end == archiveEnds.end()) {
            const auto size = archives.endOf(archiveIndex);
            if (!size) {
                return false;
            }
            // Past every byte an entry names, also one that points beyond the file's end.
            end = archiveEnds.emplace(archiveIndex, std::max(*size, occupied.endOf(archiveIndex))).first;
        }
        item.offset = end->second;
        end->second += item.storedLength;
        archiveWrites[archiveIndex].push_back(&item);
        return true;
    }

    // 6. Every number must fit its field; nothing is cut silently.
    [[nodiscard]] bool numbersFitTheirFields() const {
        for (const PlannedEntry& item : planned) {
            if (!fitsIn32Bits(item.offset) || !fitsIn32Bits(item.storedLength) ||
                !fitsInField<std::uint16_t>(item.archiveIndex) || !fitsInField<std::uint16_t>(item.preload().size()) ||
                (v54 && !fitsIn32Bits(item.entry->compressedLength))) {
                return false;
            }
        }
        return fitsIn32Bits(dataSectionSize);
    }

    // 7. The tree.
    bool buildTree() {
        ByteWriter out;
        for (auto& [extension, directories] : groups) {
            out.text(extension);
            for (auto& [directory, items] : directories) {
                out.text(directory);
                for (const PlannedEntry* item : items) {
                    const Entry& entry = *item->entry;
                    out.text(item->name.name);
                    out.put(item->crc32);
                    out.put(static_cast<std::uint16_t>(item->preload().size()));
                    out.put(static_cast<std::uint16_t>(item->archiveIndex));
                    out.put(static_cast<std::uint32_t>(item->offset));
                    out.put(static_cast<std::uint32_t>(item->storedLength));
                    if (v54) {
                        // Written back as read: it already covers the preload bytes.
                        out.put(static_cast<std::uint32_t>(entry.compressedLength));
                    }
                    out.put(VPK_ENTRY_TERMINATOR);
                    out.bytes(item->preload());
                }
                out.put(std::uint8_t{0});
            }
            out.put(std::uint8_t{0});
        }
        out.put(std::uint8_t{0});
        tree = out.take();
        const std::uint64_t treeStart = version == 0 ? 0 : pack.headerSize();
        return fitsIn32Bits(tree.size()) && fitsIn32Bits(treeStart + tree.size());
    }

    // 8. Checksum sections (versions 2 and 54), computed before anything is written.
    bool recordArchiveChecksums() {
        if (withSections && options.generateArchiveMd5s) {
            std::vector<const PlannedEntry*> byPath;
            byPath.reserve(planned.size());
            for (const PlannedEntry& item : planned) {
                byPath.push_back(&item);
            }
            std::sort(byPath.begin(), byPath.end(),
                      [](const PlannedEntry* a, const PlannedEntry* b) { return *a->path < *b->path; });
            for (const PlannedEntry* item : byPath) {
                DataSource source = item->source;
                if (source.kind == DataSource::Kind::Nothing && item->storedLength > 0) {
                    // Data that stays where it is, in an archive.
                    source = {DataSource::Kind::FileRange, pack.archiveFilePath(oldArchiveBase, item->archiveIndex),
                              item->offset, nullptr, item->storedLength};
                }
                Md5Stream md5;
                md5.update(item->preload());
                const bool read = sources.copy(source, [&](std::span<const std::byte> data) {
                    md5.update(data);
                    return true;
                });
                if (!read) {
                    continue;  // unreadable data gets no record
                }
                newRecords.push_back({item->archiveIndex, static_cast<std::uint32_t>(item->offset),
                                      static_cast<std::uint32_t>(item->storedLength), md5.finish()});
            }
            if (!fitsIn32Bits(newRecords.size() * sizeof(VpkArchiveMd5Record))) {
                return false;
            }
        }

        newHeader = {pack.isFpxFlavour() ? FPX_SIGNATURE : VPK_SIGNATURE, version,
                     static_cast<std::uint32_t>(tree.size())};
        if (withSections) {
            newSections = {static_cast<std::uint32_t>(dataSectionSize),
                           static_cast<std::uint32_t>(recordBytes().size()), 48, 0};
            newTreeChecksum = md5Of(tree);
            newRecordsChecksum = md5Of(recordBytes());
        }
        return true;
    }

    [[nodiscard]] std::span<const std::byte> recordBytes() const {
        return {reinterpret_cast<const std::byte*>(newRecords.data()), newRecords.size() * sizeof(VpkArchiveMd5Record)};
    }

    // 9. The directory file, into its staging file.
    bool writeDirectoryFile(StagedOutput& out) {
        Md5Stream wholeFile;
        const Sink put = [&](std::span<const std::byte> data) {
            if (withSections) {
                wholeFile.update(data);
            }
            return out.write(data);
        };
        if (version != 0) {
            ByteWriter head;
            head.put(newHeader.signature).put(newHeader.version).put(newHeader.treeSize);
            if (withSections) {
                head.put(newSections.fileDataSectionSize).put(newSections.archiveMd5SectionSize);
                head.put(newSections.otherMd5SectionSize).put(newSections.signatureSectionSize);
            }
            put(head.data());
        }
        const std::uint64_t treeStart = out.written();
        put(tree);
        bool crcsFromCopy = false;
        for (PlannedEntry* item : dataSectionOrder) {
            crcsFromCopy = crcsFromCopy || item->crcFromCopy;
            if (!sources.copy(item->source, withCrc(*item, put))) {
                return false;
            }
        }
        if (crcsFromCopy) {
            // Only without checksum sections (their CRCs were read ahead): the tree as written held
            // the CRCs taken so far; the same tree with all of them goes over it.
            if (!buildTree() || !out.overwrite(treeStart, tree)) {
                return false;
            }
        }
        if (version == 0 && dataSectionSize > 0) {
            // A headerless file is recognised by the three NULs that end its tree; ending the data
            // the same way keeps a pack with directory-stored data openable.
            put(std::array<std::byte, 3>{});
        }
        if (withSections) {
            put(recordBytes());
            put(newTreeChecksum);
            put(newRecordsChecksum);
            newWholeFileChecksum = wholeFile.finish();
            out.write(newWholeFileChecksum);
        }
        return out.good();
    }

    // A sink that also takes the item's CRC-32 from the bytes, when its record needs that.
    static Sink withCrc(PlannedEntry& item, const Sink& sink) {
        if (!item.crcFromCopy) {
            return sink;
        }
        return [&item, sink](std::span<const std::byte> data) {
            item.crc32 = crc32Update(item.crc32, data);
            return sink(data);
        };
    }

    // With checksum sections the tree is hashed before it is written, so the directory-stored
    // data of added disk files is read once ahead for its CRC-32 (and read again when written).
    bool readChecksummedCrcsAhead() {
        if (!withSections) {
            return true;
        }
        for (PlannedEntry* item : dataSectionOrder) {
            if (item->crcFromCopy) {
                if (!sources.copy(item->source, withCrc(*item, [](std::span<const std::byte>) { return true; }))) {
                    return false;
                }
                item->crcFromCopy = false;
            }
        }
        return true;
    }

    // 10. Archive data, into the pack's archives or their copies.
    bool writeArchiveData() {
        for (auto& [archiveIndex, items] : archiveWrites) {
            const auto target = archives.writeTarget(archiveIndex);
            if (!target || !(target->staged ? writeItemsThrough(*target->staged, items)
                                            : writeItemsInto(target->path, target->isNew, items))) {
                return false;
            }
        }
        return true;
    }

    // In place: into the pack's archive at path; one that was not there (isNew) is made here and,
    // once written, takes the mode of the pack's main file, the directory file.
    bool writeItemsInto(const std::string& path, bool isNew, const std::vector<PlannedEntry*>& items) {
        const int made = isNew ? ArchiveOutputs::makeNewArchive(path) : -1;
        if (isNew && made < 0) {
            return false;
        }
        const bool written = writeItemsInto(path, items);
        if (made >= 0) {
            if (written && !takeModeOfMainFile(made, archives.mainFilePath())) {
                giveDefaultMode(made);
            }
            ::close(made);
        }
        return written;
    }

    bool writeItemsInto(const std::string& path, const std::vector<PlannedEntry*>& items) {
        FileStream out(path, FileStreamFlags::Read | FileStreamFlags::Write | FileStreamFlags::CreateIfMissing);
        if (out.fail()) {
            return false;
        }
        for (PlannedEntry* item : items) {
            out.seekOut(item->offset);
            const bool written = sources.copy(item->source, withCrc(*item, [&](std::span<const std::byte> data) {
                out.write(data);
                return !out.fail();
            }));
            if (!written) {
                return false;
            }
        }
        return out.finishWriting();
    }

    bool writeItemsThrough(StagedFile& staged, const std::vector<PlannedEntry*>& items) {
        for (PlannedEntry* item : items) {
            std::uint64_t position = item->offset;
            const bool written = sources.copy(item->source, withCrc(*item, [&](std::span<const std::byte> data) {
                const bool done = staged.writeAt(position, data);
                position += data.size();
                return done;
            }));
            if (!written) {
                return false;
            }
        }
        return staged.closeReportsNoError();
    }

    // 11. The new files take their names. The directory file alone does so in one rename. With
    //     archive copies in another directory, where an older pack of the same name may be, the
    //     moves go under a journal that the next open or bake finishes after a stop: a directory
    //     file beside archives of another bake would read bytes that are neither old nor new.
    //     A staging name that no longer holds the file written (a link or another file put there)
    //     fails the bake before anything moves.
    bool putFilesInPlace(StagedOutput& directoryFile) {
        std::vector<StagedFile*> files = archives.stagedFiles();
        if (files.empty()) {
            return directoryFile.commit();
        }
        if (!directoryFile.finish()) {
            return false;
        }
        files.push_back(&directoryFile.stagedFile());
        for (const StagedFile* file : files) {
            if (!file->holdsStagingFile()) {
                return false;
            }
        }
        return swapInTogether(files, vpk_detail::swapJournalPath(outPath), VPK::beforeSwapStep);
    }

    // 12. The new file is in place: the pack now describes it.
    void adopt(const EntryVisitor& callback) {
        for (PlannedEntry& item : planned) {
            item.entry->archiveIndex = item.archiveIndex;
            item.entry->offset = item.offset;
            item.entry->crc32 = item.crc32;
            item.entry->length = item.length;
            if (item.preloadReadNow) {
                item.entry->extraData = std::move(*item.preloadReadNow);
            }
            if (item.entry->unbaked) {
                item.entry->flags = 0;
            }
            if (item.unusedRange) {
                pack.freedRanges.push_back(*item.unusedRange);
            }
        }
        pack.rangesNamedOnDisk.clear();
        pack.header = newHeader;
        if (withSections) {
            pack.extendedHeader = newSections;
            pack.treeChecksum = newTreeChecksum;
            pack.archiveMd5SectionChecksum = newRecordsChecksum;
            pack.wholeFileChecksum = newWholeFileChecksum;
            pack.archiveMd5Records = std::move(newRecords);
            pack.publicKey.clear();
            pack.signature.clear();
        }
        if (callback) {
            for (const PlannedEntry* item : treeOrder) {
                callback(*item->path, *item->entry);
            }
        }
        pack.commitUnbakedEntries();
        pack.relocateAfterBake(outDir);
    }

    VPK& pack;
    const BakeOptions options;
    const std::string outDir;
    const std::string outPath;
    const std::string outArchiveBase;
    const std::string oldArchiveBase;
    const bool inPlace;
    const std::uint32_t version;
    const bool v54;
    const bool withSections;
    // Released after everything below (an in-place bake's archives are cut back on failure).
    std::optional<BakeLock> lock;
    std::optional<BakeLock> sourceLock;  // a bake elsewhere: the lock of the pack it reads
    ArchiveOutputs archives;
    OccupiedRanges occupied;

    std::vector<std::pair<std::string, Entry*>> collected;
    std::vector<PlannedEntry> planned;
    std::map<std::string_view, std::map<std::string_view, std::vector<PlannedEntry*>>> groups;
    std::vector<PlannedEntry*> treeOrder;
    std::vector<PlannedEntry*> dataSectionOrder;
    std::uint64_t dataSectionSize = 0;
    std::map<std::uint32_t, std::uint64_t> archiveEnds;
    std::map<std::uint32_t, std::vector<PlannedEntry*>> archiveWrites;
    std::vector<std::byte> tree;
    SourceReader sources;

    std::vector<VpkArchiveMd5Record> newRecords;
    VpkHeader newHeader;
    VpkExtendedHeader newSections{};
    std::array<std::byte, 16> newTreeChecksum{};
    std::array<std::byte, 16> newRecordsChecksum{};
    std::array<std::byte, 16> newWholeFileChecksum{};
};

bool VPK::bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) {
    return VpkBake(*this, outputDir, options).run(callback);
}

}  // namespace packfile

#include "packfile/formats/vpk_vtmb.h"

// One archive, packNNN.vpk, all integers little-endian:
//
// | part      | content                                                      |
// |-----------|--------------------------------------------------------------|
// | data      | the entries' data back to back, no alignment                 |
// | directory | per entry: u32 path length N, N path bytes (no NUL), u32     |
// |           | data offset in this archive, u32 data length                 |
// | tail      | the last 9 bytes: u32 entry count, u32 directory offset,     |
// |           | u8 flag; an archive whose flag is not 0 is not part of the set |
//
// An empty archive is the bare tail: nine zero bytes.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "foundations/replaced_file_attributes.h"
#include "foundations/strings.h"
#include "packfile/staged_file.h"
#include "packfile/bake_lock.h"
#include "packfile/swap_journal.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"

namespace packfile {

namespace {

constexpr std::uint32_t scanBlockSize = 100;
constexpr std::string_view stemPrefix = "pack";
constexpr std::size_t archiveNameSize = 11; // "pack000.vpk"
constexpr std::string_view swapJournalName = "pack.swap";
constexpr std::string_view bakeLockName = "pack.lock";

bool isMemberName(const std::string& path) {
    const std::string stem = std::filesystem::path(path).stem().string();
    return stem.size() == stemPrefix.size() + 3 && stem.starts_with(stemPrefix) &&
           allDigits(std::string_view(stem).substr(stemPrefix.size()));
}

// How many records the directory of the file at path names when the file is laid out as a
// numbered-set archive (a tail whose directory runs from its offset exactly up to the tail, every
// record's data lying before the directory); nothing when it is not.
std::optional<std::uint32_t> setArchiveRecordCount(const std::string& path) {
    const auto in = FileRecordReader::open(path);
    if (!in || in->size() < VPK_VTMB::TAIL_SIZE) {
        return std::nullopt;
    }
    const std::uint64_t tailStart = in->size() - VPK_VTMB::TAIL_SIZE;
    in->seek(tailStart);
    const std::uint32_t count = in->read<std::uint32_t>();
    const std::uint32_t directoryOffset = in->read<std::uint32_t>();
    // A record is at least its length and its two numbers: a count the directory has no room
    // for is refused before it is looped over.
    constexpr std::uint64_t smallestRecord = 12;
    if (directoryOffset > tailStart || count > (tailStart - directoryOffset) / smallestRecord) {
        return std::nullopt;
    }
    in->seek(directoryOffset);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t pathLength = in->read<std::uint32_t>();
        if (!rangeWithin(in->position(), pathLength + 8, tailStart)) {
            return std::nullopt;
        }
        in->skip(pathLength);
        const std::uint32_t offset = in->read<std::uint32_t>();
        const std::uint32_t length = in->read<std::uint32_t>();
        if (!rangeWithin(offset, length, directoryOffset)) {
            return std::nullopt;
        }
    }
    if (in->position() != tailStart) {
        return std::nullopt;
    }
    return count;
}

// Whether a directory record whose path of pathLength bytes starts at position ends, with its
// offset and length, before the tail; one that would run into the tail ends the directory.
bool recordEndsBeforeTail(std::uint64_t position, std::uint64_t pathLength, std::uint64_t tailStart) {
    return position <= tailStart && pathLength <= tailStart - position && tailStart - position - pathLength >= 8;
}

bool contains(const std::vector<std::uint32_t>& numbers, std::uint32_t number) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Copies a file unchanged into a staged output.
// A copy of a file keeps its permission bits, less the set-id bits (the copy is the runner's); an
// older file it replaces gives its own when it moves (StagedFile::takeAttributesOfTarget).
bool copyInto(const std::string& source, StagedOutput& out) {
    if (!forEachBlock(source, 0, regularFileSize(source).value_or(0),
                      [&](std::span<const std::byte> block) { out.write(block); }) ||
        !out.good()) {
        return false;
    }
    if (const auto mode = modeOfACopyOf(source)) {
        out.stagedFile().giveMode(*mode);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const std::string directory = std::filesystem::path(path).parent_path().string();
    return directory.empty() ? "." : directory;
}

// The number of an archive's file name ("pack" + three digits + ".vpk"); nothing for any other name.
std::optional<std::uint32_t> archiveNumberOf(std::string_view fileName) {
    if (fileName.size() != archiveNameSize || !fileName.starts_with(stemPrefix) || !fileName.ends_with(".vpk")) {
        return std::nullopt;
    }
    const std::string_view digits = fileName.substr(stemPrefix.size(), 3);
    if (!allDigits(digits)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(std::string(digits)));
}

// The archive that an earlier version's bake moved aside as "<archive>.<uuid>.old" just before
// putting the new one in its place; nothing for any other name.
std::optional<std::string> archiveOfMovedAsideName(std::string_view name) {
    constexpr std::size_t uuidSize = 36;
    if (name.size() != archiveNameSize + 1 + uuidSize + 4 || name[archiveNameSize] != '.' || !name.ends_with(".old") ||
        !archiveNumberOf(name.substr(0, archiveNameSize)) ||
        name.substr(archiveNameSize + 1, uuidSize).find_first_not_of("0123456789abcdef-") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(name.substr(0, archiveNameSize));
}

// The journal of a swap in progress (see swapInTogether), beside the archives it moves.
std::string journalPathIn(const std::string& directory) {
    return directory + "/" + std::string(swapJournalName);
}

// The lock a bake of the set in the directory holds (BakeLock).
std::string bakeLockPathIn(const std::string& directory) {
    return directory + "/" + std::string(bakeLockName);
}

// Finishes the swap of a bake that was stopped (killed) half way. Only archives are ever moved.
bool finishInterruptedSwap(const std::string& directory) {
    return packfile::finishInterruptedSwap(journalPathIn(directory), [](std::string_view target) {
        return archiveNumberOf(target).has_value();
    });
}

// Removes what stopped bakes left in the directory besides a journal: staging files whose run
// has ended (those of a bake still running stay), a killed bake's lock file (one that a bake
// holds stays), and archives that an earlier version's bake had moved aside: put back when their
// archive is missing (the stop came between the two moves), removed otherwise.
void removeLeftovers(const std::string& directory) {
    namespace fs = std::filesystem;
    removeUnusedBakeLock(bakeLockPathIn(directory));
    removeStaleStagingFilesIn(directory, [](std::string_view target) {
        return archiveNumberOf(target).has_value() || target == swapJournalName;
    });
    std::vector<std::pair<fs::path, std::string>> movedAside; // (file, its archive)
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (const auto original = archiveOfMovedAsideName(it->path().filename().string())) {
            movedAside.emplace_back(it->path(), *original);
        }
    }
    for (const auto& [file, archive] : movedAside) {
        const std::string archivePath = directory + "/" + archive;
        const bool archivePresent = fs::exists(archivePath, error);
        if (error) {
            continue; // cannot tell: keep the only copy there may be
        }
        if (archivePresent) {
            fs::remove(file, error);
        } else {
            fs::rename(file, archivePath, error);
        }
    }
}

// Finishes or tidies what stopped bakes left in the directory. False when a swap could not be
// finished: the set there may then be half old, half new.
bool recoverInterruptedBakes(const std::string& directory) {
    if (!finishInterruptedSwap(directory)) {
        return false;
    }
    removeLeftovers(directory);
    return true;
}

// The highest number among the archive files present in the directory, part of the set or not
// (flagged, too short, beyond a gap the scan stops at, not a file at all).
std::optional<std::uint32_t> highestArchiveFileIn(const std::string& directory) {
    std::optional<std::uint32_t> highest;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (const auto number = archiveNumberOf(it->path().filename().string())) {
            highest = std::max(highest.value_or(0), *number);
        }
    }
    return highest;
}

// Whether the set's scan finds an archive under path (following a link). A name that cannot be
// looked at (a link that loops or leads nowhere) is missing, as it is to a reader opening it.
bool scanFinds(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The number after the last of the scan block that number lies in.
std::uint32_t endOfScanBlock(std::uint32_t number) {
    return number - number % scanBlockSize + scanBlockSize;
}

// Calls visit with each archive file the set's scan reaches in the directory, in scan order. The
// set is scanned from 000, in blocks of a hundred: a block whose first archive is missing ends the
// scan, and a missing archive inside a block ends that block.
void forEachScannedArchive(const std::string& directory,
                           const std::function<void(std::uint32_t number, const std::string& path)>& visit) {
    for (std::uint32_t blockStart = 0; blockStart < VPK_VTMB::ARCHIVE_LIMIT; blockStart += scanBlockSize) {
        if (!scanFinds(VPK_VTMB::archivePathIn(directory, blockStart))) {
            break;
        }
        for (std::uint32_t number = blockStart; number < endOfScanBlock(blockStart); ++number) {
            const std::string archive = VPK_VTMB::archivePathIn(directory, number);
            if (!scanFinds(archive)) {
                break;
            }
            visit(number, archive);
        }
    }
}

// The numbers of the archives that make up the set in the directory as an open reads it: those
// the scan reaches whose tail is there and not flagged.
std::vector<std::uint32_t> setMembersIn(const std::string& directory) {
    std::vector<std::uint32_t> members;
    forEachScannedArchive(directory, [&](std::uint32_t number, const std::string& path) {
        const auto in = FileRecordReader::open(path);
        if (in && in->size() >= VPK_VTMB::TAIL_SIZE) {
            in->seek(in->size() - 1);
            if (in->read<std::uint8_t>() == 0) {
                members.push_back(number);
            }
        }
    });
    return members;
}

// Whether an open reads a record from the archive at path: its tail is not flagged and names a
// record that ends before the tail.
bool archiveHasRecordRead(const std::string& path) {
    const auto in = FileRecordReader::open(path);
    if (!in || in->size() < VPK_VTMB::TAIL_SIZE) {
        return false;
    }
    const std::uint64_t tailStart = in->size() - VPK_VTMB::TAIL_SIZE;
    in->seek(tailStart);
    const std::uint32_t count = in->read<std::uint32_t>();
    const std::uint32_t directoryOffset = in->read<std::uint32_t>();
    if (in->read<std::uint8_t>() != 0 || count == 0) {
        return false;
    }
    in->seek(directoryOffset);
    const std::uint32_t pathLength = in->read<std::uint32_t>();
    return recordEndsBeforeTail(in->position(), pathLength, tailStart);
}

// Whether an open of the set in the directory reads any record.
bool setHasRecordRead(const std::string& directory) {
    bool found = false;
    forEachScannedArchive(directory, [&](std::uint32_t, const std::string& archive) {
        found = found || archiveHasRecordRead(archive);
    });
    return found;
}

// Puts finished outputs (archives of one directory) in place together: until the journal naming
// them is in place nothing of the old set has changed, and from then on a stop leaves the set
// reading as the new one for the next open or bake. False, with the old set as it was, when an
// output or the journal cannot be completed; also when a move fails once the journal is in place
// (the archives already moved are put back).
bool swapInTogether(std::vector<std::unique_ptr<StagedOutput>>& outputs, const std::string& directory) {
    std::vector<StagedFile*> files;
    for (const auto& out : outputs) {
        if (!out->finish()) {
            return false;
        }
        files.push_back(&out->stagedFile());
    }
    return packfile::swapInTogether(files, journalPathIn(directory), VPK_VTMB::beforeSwapStep);
}

} // namespace

VPK_VTMB::VPK_VTMB(const std::string& fullFilePath) : PackFile(fullFilePath) {}

std::string VPK_VTMB::archivePathIn(const std::string& directory, std::uint32_t number) {
    return directory + "/" + std::string(stemPrefix) + padDecimal(number, 3, '0') + ".vpk";
}

std::string VPK_VTMB::archivePath(std::uint32_t number) const {
    return truncatedFilePath() + padDecimal(number, 3, '0') + ".vpk";
}

std::unique_ptr<PackFile> VPK_VTMB::open(const std::string& path, const EntryVisitor& visitor) {
    if (!isMemberName(path)) {
        return nullptr;
    }
    const std::string directory = directoryOf(path);
    // A bake stopped half way through its swap reads as neither the old set nor the new one
    // until the swap is finished; one that cannot be finished is not read at all.
    if (!recoverInterruptedBakes(directory)) {
        return nullptr;
    }
    // The member named must be a file (not a FIFO that would wait for a writer).
    if (!regularFileSize(path)) {
        return nullptr;
    }
    std::unique_ptr<VPK_VTMB> pack(new VPK_VTMB(path));

    // The set is scanned from 000 whatever member was named.
    forEachScannedArchive(directory, [&](std::uint32_t number, const std::string& archive) {
        pack->readArchiveDirectory(number, archive, visitor);
    });
    // New entries go above every archive file there is, so that a bake never writes over one
    // that is not part of the set (flagged, or beyond a gap the scan stopped at).
    std::optional<std::uint32_t> highest = highestArchiveFileIn(directory);
    if (!pack->listedArchives.empty()) {
        highest = std::max(highest.value_or(0),
                           *std::max_element(pack->listedArchives.begin(), pack->listedArchives.end()));
    }
    if (highest) {
        pack->nextArchive = *highest + 1;
    }
    return pack;
}

bool VPK_VTMB::isSetArchive(const std::string& path) {
    // A tail naming no record is nine bytes any file may end in, a directory file of the other
    // format too (its tree or its data): that file is read as what it is while its set names no
    // record either. Beside members that do, it is a member with a few bytes before its tail (or a
    // stored directory file), and reading it alone would hide the set (a bake in place would then
    // write the new entries outside it).
    const auto records = isMemberName(path) ? setArchiveRecordCount(path) : std::nullopt;
    return records && (*records > 0 || setHasRecordRead(directoryOf(path)));
}

bool VPK_VTMB::hasSetArchiveLayout(const std::string& path) {
    return setArchiveRecordCount(path).has_value();
}

void VPK_VTMB::readArchiveDirectory(std::uint32_t number, const std::string& path, const EntryVisitor& visitor) {
    auto in = FileRecordReader::open(path);
    if (!in || in->size() < TAIL_SIZE) {
        return;
    }
    const std::uint64_t tailStart = in->size() - TAIL_SIZE;
    in->seek(tailStart);
    const std::uint32_t count = in->read<std::uint32_t>();
    const std::uint32_t directoryOffset = in->read<std::uint32_t>();
    const std::uint8_t flag = in->read<std::uint8_t>();
    if (flag != 0) {
        return;
    }
    listedArchives.push_back(number);
    archiveFiles.push_back({number, in->version()});

    // The directory lies between the data and the tail; a record that would
    // run into the tail ends it.
    in->seek(directoryOffset);
    for (std::uint32_t i = 0; i < count && !in->pastEnd(); ++i) {
        const std::uint32_t pathLength = in->read<std::uint32_t>();
        if (!recordEndsBeforeTail(in->position(), pathLength, tailStart)) {
            break;
        }
        const std::string entryPath = in->fixedText(pathLength);
        Entry entry = makeBlankEntry();
        entry.archiveIndex = number;
        entry.offset = in->read<std::uint32_t>();
        entry.length = in->read<std::uint32_t>();
        insertOpenedEntry(entryPath, std::move(entry), visitor);
    }
}

std::unique_ptr<PackFile> VPK_VTMB::create(const std::string& path) {
    // Refused before anything is written: truncating a file that the opener
    // then refuses would destroy it for nothing.
    if (!isMemberName(path)) {
        return nullptr;
    }
    // An empty archive is the bare tail.
    if (!writeWholeFile(path, std::vector<std::byte>(TAIL_SIZE))) {
        return nullptr;
    }
    return open(path);
}

std::optional<std::vector<std::byte>> VPK_VTMB::readEntry(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    return readStoredRange(archivePath(entry->archiveIndex), entry->offset, entry->length);
}

void VPK_VTMB::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                                EntryOptions /*options*/) {
    entry.archiveIndex = nextArchive;
    entry.length = data.size();
    entry.offset = 0;
}

bool VPK_VTMB::bake(const std::string& outputDir, BakeOptions /*options*/, const EntryVisitor& visitor) {
    if (listedArchives.empty()) {
        return false;
    }
    const std::string outDir = resolveBakeDirectory(outputDir);
    // One bake of the set in the output directory at a time, from before anything there is read
    // until the new archives are in place: two would interleave their renames.
    std::error_code madeOrThere;
    std::filesystem::create_directories(outDir, madeOrThere);
    const auto lock = BakeLock::take(bakeLockPathIn(outDir));
    if (!lock) {
        return false;
    }
    const bool inPlace = isSameFile(directoryOf(fullFilePath), outDir);
    // Elsewhere the set's own archives are read until the new ones are written, under their lock
    // too: another run's swap there would leave this bake reading archives of two sets. Taken
    // after the output's (both waits are bounded: two bakes taking them the other way round
    // cannot hang); not needed where it cannot be made, as no run can bake over them there.
    const BakeLockAttempt sourceLock =
        inPlace ? BakeLockAttempt{} : BakeLock::attempt(bakeLockPathIn(directoryOf(fullFilePath)));
    if (sourceLock.heldByAnotherRun) {
        return false;
    }
    // A swap that a stopped bake left in the output directory is finished first: its staging
    // files would otherwise be taken for left-overs and removed, leaving a half-new set.
    if (!recoverInterruptedBakes(outDir)) {
        return false;
    }
    // Entries are read where the records read at the open say: in the files read then.
    if (!archivesStillThoseRead()) {
        return false;
    }

    // The records of each archive, in walk order, archive after archive.
    // An added entry whose path is also baked is left out: the commit keeps
    // the baked one.
    std::vector<BakeItem> items;
    for (auto& [entryPath, entry] : collectEntriesForBake()) {
        if (entry->unbaked && bakedEntries().contains(entryPath)) {
            continue;
        }
        items.push_back({entryPath, entry, withoutUnbakedBytes(*entry), std::nullopt});
    }
    std::stable_sort(items.begin(), items.end(), [](const BakeItem& a, const BakeItem& b) {
        return a.planned.archiveIndex < b.planned.archiveIndex;
    });

    // Every archive from 000 up to the highest is written, an emptied one as
    // the bare tail: the next open scans up to the first missing number, and
    // an archive left with its old content would bring removed entries back.
    std::uint32_t highest = *std::max_element(listedArchives.begin(), listedArchives.end());
    if (!items.empty()) {
        highest = std::max(highest, items.back().planned.archiveIndex);
    }
    if (highest >= ARCHIVE_LIMIT) {
        return false;
    }
    std::vector<std::unique_ptr<StagedOutput>> outputs;
    // The recovery above cleared the stale staging files of every archive here: a new output
    // spares that scan of the folder (a set may have a thousand archives).
    const auto newOutput = [&](const std::string& target) -> StagedOutput& {
        outputs.push_back(std::make_unique<StagedOutput>(target, StagedFile::StaleFiles::alreadyRemoved));
        outputs.back()->stagedFile().checksumWhileWriting();  // every member moves under the journal
        return *outputs.back();
    };
    // A member of the set that is new there takes the mode of the set's first archive (a private
    // set stays private); one that replaces a file takes that file's attributes.
    const auto newMember = [&](const std::string& target) -> StagedOutput& {
        StagedOutput& out = newOutput(target);
        out.stagedFile().takeModeWhenNewOf(archivePathIn(outDir, 0));
        return out;
    };
    std::vector<std::uint32_t> written;
    // In place, a name the scan does not find that is kept (a link that loops or leads nowhere)
    // ends the scan of its block, and, first in its block, the whole scan: an archive written
    // above it there would never be read again.
    std::uint32_t unreadBelow = 0;
    auto next = items.begin();
    for (std::uint32_t number = 0; number <= highest; ++number) {
        const auto end = std::find_if(next, items.end(),
                                      [&](const BakeItem& item) { return item.planned.archiveIndex != number; });
        const std::span<BakeItem> records(next, end);
        next = end;
        const std::string target = archivePathIn(outDir, number);
        const std::string source = archivePath(number);
        std::error_code error;
        const bool outsideTheSet = !contains(listedArchives, number) &&
                                   std::filesystem::exists(std::filesystem::symlink_status(source, error));
        if (outsideTheSet) {
            // Not part of the set, but kept beside it as it is, and never written: new entries
            // go above it (a file that appeared there since the open refuses the bake).
            if (!records.empty()) {
                return false;
            }
            if (inPlace) {
                if (!scanFinds(source)) {
                    unreadBelow = number % scanBlockSize == 0 ? ARCHIVE_LIMIT : endOfScanBlock(number);
                }
                continue;
            }
            if (regularFileSize(source)) {
                if (!copyInto(source, newOutput(target))) {
                    return false;
                }
                continue;
            }
            // Not a file: elsewhere a bare tail stands in for it, so that the scan still reaches
            // the archives above.
        }
        if (number < unreadBelow || !writeArchive(newMember(target), records)) {
            return false;
        }
        written.push_back(number);
    }
    if (!inPlace) {
        // Another set of the same name may be there already. Its archives above ours would be
        // read with our set at the next open, so they are emptied (the bare tail) in the same
        // swap; its flagged archives, which no open reads, are kept.
        for (const std::uint32_t number : setMembersIn(outDir)) {
            if (number > highest) {
                if (!writeArchive(newOutput(archivePathIn(outDir, number)), {})) {
                    return false;
                }
                written.push_back(number);
            }
        }
    }
    if (!swapInTogether(outputs, outDir)) {
        return false;
    }

    for (const std::uint32_t number : written) {
        if (!contains(listedArchives, number)) {
            listedArchives.push_back(number);
        }
    }
    nextArchive = std::max({nextArchive, highest + 1, highestArchiveFileIn(outDir).value_or(0) + 1});
    finishBake(items, outDir, visitor);
    fullFilePath = archivePathIn(outDir, listedArchives.front());
    noteArchiveFiles();
    return true;
}

bool VPK_VTMB::archivesStillThoseRead() const {
    return std::all_of(archiveFiles.begin(), archiveFiles.end(), [&](const ArchiveFile& read) {
        const auto in = FileRecordReader::open(archivePath(read.number));
        return in && read.version && in->version() == read.version;
    });
}

void VPK_VTMB::noteArchiveFiles() {
    archiveFiles.clear();
    for (const std::uint32_t number : listedArchives) {
        if (const auto in = FileRecordReader::open(archivePath(number))) {
            archiveFiles.push_back({number, in->version()});
        }
    }
}

bool VPK_VTMB::writeArchive(StagedOutput& out, std::span<BakeItem> items) const {
    // A stored entry whose data cannot be read (its range runs past the end
    // of a damaged archive) keeps a record without data; an added entry whose
    // disk file has gone or cannot be read fails the bake. One entry's data is held at a time.
    for (BakeItem& item : items) {
        const auto data = readBakeData(item);
        if (item.entry->unbaked && !data) {
            return false;
        }
        item.planned.offset = data ? out.written() : 0;
        item.planned.length = data ? data->size() : 0;
        if (!fitsIn32Bits(item.planned.offset) || !fitsIn32Bits(item.planned.length)) {
            return false;
        }
        if (data) {
            out.write(*data);
        }
    }
    const std::uint64_t directoryOffset = out.written();
    if (!fitsIn32Bits(directoryOffset) || !fitsIn32Bits(items.size())) {
        return false;
    }
    for (const BakeItem& item : items) {
        out.writeValue(static_cast<std::uint32_t>(item.path.size()));
        out.write(reinterpret_cast<const std::byte*>(item.path.data()), item.path.size());
        out.writeValue(static_cast<std::uint32_t>(item.planned.offset));
        out.writeValue(static_cast<std::uint32_t>(item.planned.length));
    }
    out.writeValue(static_cast<std::uint32_t>(items.size()));
    out.writeValue(static_cast<std::uint32_t>(directoryOffset));
    out.writeValue(std::uint8_t{0});
    return out.good();
}

EntryAttribute VPK_VTMB::supportedEntryAttributes() const {
    return EntryAttribute::ArchiveIndex | EntryAttribute::Length;
}

} // namespace packfile

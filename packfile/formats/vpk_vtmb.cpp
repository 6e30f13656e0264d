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
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "foundations/strings.h"
#include "packfile/bake_support.h"
#include "packfile/formats/record_reader.h"

namespace packfile {

namespace {

constexpr std::uint32_t scanBlockSize = 100;
constexpr std::string_view stemPrefix = "pack";

bool isMemberName(const std::string& path) {
    const std::string stem = std::filesystem::path(path).stem().string();
    return stem.size() == stemPrefix.size() + 3 && stem.starts_with(stemPrefix) &&
           allDigits(std::string_view(stem).substr(stemPrefix.size()));
}

bool contains(const std::vector<std::uint32_t>& numbers, std::uint32_t number) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Copies a file unchanged into a staged output.
bool copyInto(const std::string& source, StagedOutput& out) {
    return forEachBlock(source, 0, regularFileSize(source).value_or(0),
                        [&](std::span<const std::byte> block) { out.write(block); }) &&
           out.good();
}

// Swaps a set of finished outputs in together: each old target is moved
// aside and its output committed in its place; when any step fails, the
// targets already replaced get their old files back.
bool commitTogether(std::vector<std::unique_ptr<StagedOutput>>& outputs) {
    std::vector<std::pair<std::string, std::string>> movedAside; // (target, backup)
    std::vector<std::string> placed;
    const auto rollBack = [&] {
        std::error_code ignored;
        for (const std::string& target : placed) {
            std::filesystem::remove(target, ignored);
        }
        for (const auto& [target, backup] : movedAside) {
            std::filesystem::rename(backup, target, ignored);
        }
        return false;
    };
    for (const auto& out : outputs) {
        if (!out->good()) {
            return false;
        }
    }
    for (const auto& out : outputs) {
        std::error_code error;
        const std::string& target = out->targetPath();
        if (std::filesystem::is_directory(target, error)) {
            return rollBack();
        }
        if (std::filesystem::exists(target, error)) {
            std::string backup = target + "." + makeUuidString() + ".old";
            std::filesystem::rename(target, backup, error);
            if (error) {
                return rollBack();
            }
            movedAside.emplace_back(target, std::move(backup));
        }
        if (!out->commit()) {
            return rollBack();
        }
        placed.push_back(target);
    }
    for (const auto& [target, backup] : movedAside) {
        std::error_code ignored;
        std::filesystem::remove(backup, ignored);
    }
    return true;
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
    if (!std::filesystem::exists(path)) {
        return nullptr;
    }
    // The member named must be a file (not a FIFO that would wait for a writer).
    if (!isMemberName(path) || !regularFileSize(path)) {
        return nullptr;
    }
    std::unique_ptr<VPK_VTMB> pack(new VPK_VTMB(path));

    // The set is scanned from 000 whatever member was named, in blocks of a
    // hundred: a block whose first archive is missing ends the scan, and a
    // missing archive inside a block ends that block.
    for (std::uint32_t blockStart = 0; blockStart < ARCHIVE_LIMIT; blockStart += scanBlockSize) {
        if (!std::filesystem::exists(pack->archivePath(blockStart))) {
            break;
        }
        for (std::uint32_t number = blockStart; number < blockStart + scanBlockSize; ++number) {
            const std::string archive = pack->archivePath(number);
            if (!std::filesystem::exists(archive)) {
                break;
            }
            pack->readArchiveDirectory(number, archive, visitor);
        }
    }
    if (!pack->listedArchives.empty()) {
        pack->nextArchive = *std::max_element(pack->listedArchives.begin(), pack->listedArchives.end()) + 1;
    }
    return pack;
}

void VPK_VTMB::readArchiveDirectory(std::uint32_t number, const std::string& path, const EntryVisitor& visitor) {
    auto in = FileRecordReader::open(path);
    if (!in || in->size() < TAIL_SIZE) {
        ignoredArchives.push_back(number);
        return;
    }
    const std::uint64_t tailStart = in->size() - TAIL_SIZE;
    in->seek(tailStart);
    const std::uint32_t count = in->read<std::uint32_t>();
    const std::uint32_t directoryOffset = in->read<std::uint32_t>();
    const std::uint8_t flag = in->read<std::uint8_t>();
    if (flag != 0) {
        ignoredArchives.push_back(number);
        return;
    }
    listedArchives.push_back(number);

    // The directory lies between the data and the tail; a record that would
    // run into the tail ends it.
    in->seek(directoryOffset);
    for (std::uint32_t i = 0; i < count && !in->pastEnd(); ++i) {
        const std::uint32_t pathLength = in->read<std::uint32_t>();
        if (in->position() > tailStart || pathLength > tailStart - in->position() ||
            tailStart - in->position() - pathLength < 8) {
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
    std::vector<std::uint32_t> written;
    auto next = items.begin();
    for (std::uint32_t number = 0; number <= highest; ++number) {
        const auto end = std::find_if(next, items.end(),
                                      [&](const BakeItem& item) { return item.planned.archiveIndex != number; });
        const std::span<BakeItem> records(next, end);
        next = end;
        const std::string target = archivePathIn(outDir, number);
        const std::string source = archivePath(number);
        if (records.empty() && contains(ignoredArchives, number) && regularFileSize(source)) {
            // Not part of the set, but kept beside it as it is.
            if (isSameFile(source, target)) {
                continue;
            }
            outputs.push_back(std::make_unique<StagedOutput>(target));
            if (!copyInto(source, *outputs.back())) {
                return false;
            }
            continue;
        }
        outputs.push_back(std::make_unique<StagedOutput>(target));
        if (!writeArchive(*outputs.back(), records)) {
            return false;
        }
        written.push_back(number);
    }
    if (!commitTogether(outputs)) {
        return false;
    }

    for (const std::uint32_t number : written) {
        if (!contains(listedArchives, number)) {
            listedArchives.push_back(number);
        }
        std::erase(ignoredArchives, number);
    }
    if (nextArchive <= highest) {
        nextArchive = highest + 1;
    }
    finishBake(items, outDir, visitor);
    fullFilePath = archivePathIn(outDir, listedArchives.front());
    return true;
}

bool VPK_VTMB::writeArchive(StagedOutput& out, std::span<BakeItem> items) const {
    // A stored entry whose data cannot be read (its range runs past the end
    // of a damaged archive) keeps a record without data; an added entry whose
    // disk file has gone fails the bake. One entry's data is held at a time.
    for (BakeItem& item : items) {
        const auto data = readEntry(item.path);
        if (isAddedFileGone(*item.entry)) {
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

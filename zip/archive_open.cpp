#include "zip/archive.h"

#include "foundations/byte_cursor.h"
#include "zip/codec.h"
#include "zip/os.h"
#include "zip/path.h"
#include "zip/stream_memory.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zip {

// Each name's first position in the directory, exactly and case-folded, so that a
// lookup answers what a walk from the first entry would, without the walk.
struct ZipNameIndex {
    std::unordered_map<std::string, std::int64_t> exact;
    std::unordered_map<std::string, std::int64_t> folded;
    std::int64_t endCursor = 0;
    std::int32_t endResult = ZipError::endOfList;
};

namespace {

constexpr std::uint32_t max32 = 0xFFFFFFFFu;
constexpr std::int64_t fourGibibytes = 0x100000000LL;
constexpr std::int32_t endRecordSize = 22;
constexpr std::int32_t zip64LocatorSize = 20;
constexpr std::int32_t zip64EndRecordSize = 56;

std::span<const std::byte> spanOf(const std::uint8_t* bytes, std::size_t count) {
    return {reinterpret_cast<const std::byte*>(bytes), count};
}

bool isAsciiAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// strtol over [begin, end) only: leading blanks, a sign, decimal digits. Returns
// where the digits stopped (begin itself when there were none).
const char* parseDecimal(const char* begin, const char* end, long* value) {
    const char* p = begin;
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const char* digits = p;
    unsigned long long magnitude = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        magnitude = std::min<unsigned long long>(magnitude * 10 + static_cast<unsigned>(*p - '0'),
                                                 static_cast<unsigned long long>(LONG_MAX) + 1);
        ++p;
    }
    if (p == digits) {
        *value = 0;
        return begin;
    }
    if (negative) {
        *value = magnitude > static_cast<unsigned long long>(LONG_MAX) ? LONG_MIN : -static_cast<long>(magnitude);
    } else {
        *value = magnitude > static_cast<unsigned long long>(LONG_MAX) ? LONG_MAX : static_cast<long>(magnitude);
    }
    return p;
}

std::int32_t shortReadResult(ZipStream* stream) {
    return ZipStream::error(stream) != ZipError::ok ? ZipError::streamFailure : ZipError::endOfStream;
}

// Reads exactly count bytes at an absolute position.
std::int32_t readAt(ZipStream* stream, std::int64_t position, std::uint8_t* bytes, std::int32_t count) {
    if (position < 0) {
        return ZipError::badFormat;
    }
    if (const std::int32_t result = ZipStream::seek(stream, position, zipSeekSet); result != ZipError::ok) {
        return result;
    }
    return ZipStream::read(stream, bytes, count) == count ? ZipError::ok : shortReadResult(stream);
}

// Room for the local fields the directory leaves out (a zip64 field with both sizes,
// time fields), read along with the header and its names.
constexpr std::int32_t localExtraAllowance = 64;
constexpr std::int32_t localHeaderGuessLimit = 1024;

// Reads the local header at an absolute position and leaves the stream at the entry's
// data. The header and its names usually take one read: as many bytes as the central
// record suggests are read and parsed in memory. When they do not hold the whole header,
// or anything else goes wrong, the header is read again from the stream piece by piece,
// which answers what the archive holds.
// The read may run on into the next disk of a split archive; the entry's disk is
// selected again before the stream is put at the data.
std::int32_t readLocalHeaderAt(ZipArchive* archive, std::uint32_t disk, std::int64_t position) {
    ZipStream* stream = archive->archiveStream;
    const ZipFileInfo& central = archive->centralInfo;
    const std::int32_t guess = localHeaderSize + central.nameLength + central.extraLength + localExtraAllowance;
    if (guess <= localHeaderGuessLimit && ZipStream::seek(stream, position, zipSeekSet) == ZipError::ok) {
        std::uint8_t bytes[localHeaderGuessLimit];
        const std::int32_t got = ZipStream::read(stream, bytes, guess);
        if (got > 0 && parseEntryHeader(bytes, got, true, &archive->localInfo, archive->localNames,
                                        archive->archiveXzpVersion) == ZipError::ok) {
            const ZipFileInfo& local = archive->localInfo;
            archive_detail::selectEntryDisk(archive, disk);
            return ZipStream::seek(stream, position + localHeaderSize + local.nameLength + local.extraLength,
                                   zipSeekSet);
        }
    }
    archive_detail::selectEntryDisk(archive, disk);
    const std::int32_t result = ZipStream::seek(stream, position, zipSeekSet);
    return result != ZipError::ok ? result
                                   : readEntryHeader(stream, true, &archive->localInfo, archive->localNames,
                                                     archive->archiveXzpVersion);
}

std::int32_t readSignatureAt(ZipStream* stream, std::int64_t position, std::uint32_t* signature) {
    *signature = 0;
    std::uint8_t bytes[4];
    if (const std::int32_t result = readAt(stream, position, bytes, 4); result != ZipError::ok) {
        return result;
    }
    *signature = ByteCursor(spanOf(bytes, 4)).read<std::uint32_t>();
    return ZipError::ok;
}

void freeComment(ZipArchive* archive) {
    zipFree(archive->archiveComment);
    archive->archiveComment = nullptr;
}

// The comment after the end record; a short read keeps what came.
std::size_t readArchiveComment(ZipArchive* archive, std::uint16_t length) {
    freeComment(archive);
    if (length == 0) {
        return 0;
    }
    auto* text = static_cast<char*>(zipAllocate(static_cast<std::size_t>(length) + 1));
    if (text == nullptr) {
        return 0;
    }
    const std::int32_t got = ZipStream::read(archive->archiveStream, text, length);
    const std::size_t kept = got > 0 ? static_cast<std::size_t>(got) : 0;
    text[kept] = '\0';
    archive->archiveComment = text;
    return kept;
}

struct Zip64Directory {
    std::int64_t entryCount;
    std::int64_t size;
    std::int64_t offset;
    std::int64_t recordPosition; // where the zip64 end record was found
    std::int64_t totalCount;     // on all disks
    std::uint32_t thisDisk;      // the disk of the end records: the last one
};

// Finds the zip64 end record named by the locator right before the end record at
// `endPosition`, and reads it into `record`.
std::int32_t findZip64EndRecord(ZipStream* stream, std::int64_t endPosition, std::uint8_t (&record)[zip64EndRecordSize],
                                std::int64_t* recordPosition) {
    std::uint8_t locator[zip64LocatorSize];
    if (endPosition < zip64LocatorSize ||
        readAt(stream, endPosition - zip64LocatorSize, locator, zip64LocatorSize) != ZipError::ok) {
        return ZipError::badFormat;
    }
    ByteCursor in(spanOf(locator, sizeof locator));
    if (in.read<std::uint32_t>() != zip64LocatorSignature) {
        return ZipError::badFormat;
    }
    in.skip(4); // disk of the zip64 end record
    const auto recordOffset = in.read<std::uint64_t>();
    // With data in front of the archive the recorded offset falls short of the record
    // by that data's length, as the directory offset does; the record then sits right
    // before the locator. An offset beyond that place is no shift but damage.
    auto recordAt = [&](std::int64_t position) {
        return position >= 0 && readAt(stream, position, record, zip64EndRecordSize) == ZipError::ok &&
               ByteCursor(spanOf(record, sizeof record)).read<std::uint32_t>() == zip64EndRecordSignature;
    };
    const std::int64_t beforeLocator = endPosition - zip64LocatorSize - zip64EndRecordSize;
    if (recordOffset <= static_cast<std::uint64_t>(INT64_MAX) && recordAt(static_cast<std::int64_t>(recordOffset))) {
        *recordPosition = static_cast<std::int64_t>(recordOffset);
    } else if (recordOffset < static_cast<std::uint64_t>(std::max<std::int64_t>(beforeLocator, 0)) &&
               recordAt(beforeLocator)) {
        *recordPosition = beforeLocator;
    } else {
        return ZipError::badFormat;
    }
    return ZipError::ok;
}

std::int32_t readZip64Records(ZipArchive* archive, std::int64_t endPosition, Zip64Directory* out) {
    std::uint8_t record[zip64EndRecordSize];
    if (const std::int32_t result = findZip64EndRecord(archive->archiveStream, endPosition, record,
                                                       &out->recordPosition);
        result != ZipError::ok) {
        return result;
    }
    ByteCursor zip64(spanOf(record, sizeof record));
    zip64.skip(4); // signature
    zip64.skip(8); // size of the rest
    archive->archiveVersionMadeBy = zip64.read<std::uint16_t>();
    zip64.skip(2); // version needed
    out->thisDisk = zip64.read<std::uint32_t>();
    archive->directoryDisk = zip64.read<std::uint32_t>();
    const auto onThisDisk = zip64.read<std::int64_t>();
    const auto total = zip64.read<std::int64_t>();
    out->size = zip64.read<std::int64_t>();
    out->offset = zip64.read<std::int64_t>();
    if (onThisDisk < 0 || total < 0 || out->size < 0 || out->offset < 0) {
        return ZipError::badFormat;
    }
    out->entryCount = onThisDisk;
    out->totalCount = total;
    return ZipError::ok;
}

// Moves `position` past the central header there; false when none lies whole before `end`.
bool passCentralHeader(ZipArchive* archive, ZipStream* stream, std::int64_t* position, std::int64_t end) {
    std::uint8_t fixed[centralHeaderSize];
    if (*position + centralHeaderSize > end || readAt(stream, *position, fixed, centralHeaderSize) != ZipError::ok) {
        return false;
    }
    ByteCursor in(spanOf(fixed, sizeof fixed));
    if (in.read<std::uint32_t>() != centralHeaderSignature) {
        return false;
    }
    in.skip(24);
    const auto nameLength = in.read<std::uint16_t>();
    const auto extraLength = in.read<std::uint16_t>();
    const auto commentLength = in.read<std::uint16_t>();
    // These archives' directories carry no extra bytes whatever the length says.
    const std::int64_t extraRead = archive->archiveXzpVersion == 2 ? 0 : extraLength;
    *position += centralHeaderSize + nameLength + extraRead + commentLength;
    return true;
}

// Whether `count` central headers, read from `offset` on, end exactly at `end`: the test
// that a directory really starts at the offset.
bool directoryEndsAt(ZipArchive* archive, std::int64_t offset, std::int64_t count, std::int64_t end) {
    std::int64_t position = offset;
    for (std::int64_t i = 0; i < count; ++i) {
        if (!passCentralHeader(archive, archive->archiveStream, &position, end)) {
            return false;
        }
    }
    return position == end;
}

// Whether the central headers of a directory held from several disks hold together: they
// end exactly at its end, however many its end record counts (a count that is off leaves a
// directory on one disk read as well). A disk of its span swapped for another breaks them
// where that disk begins or ends. Past the first header found on the last disk no disk is
// left to be swapped: there an open that does not recover takes a directory that reaches
// its end records as one on a single disk is taken, whose headers are not walked when its
// size brings it to them, so that a damaged header leaves the entries before it listed; a
// recovering open rebuilds instead.
bool heldHeadersHoldTogether(ZipArchive* archive, ZipStream* memory, std::int64_t size, std::int64_t lastDiskStart,
                             bool reachesEndRecords) {
    std::int64_t position = 0;
    bool onLastDisk = false;
    while (position < size) {
        const std::int64_t header = position;
        if (!passCentralHeader(archive, memory, &position, size)) {
            break;
        }
        onLastDisk = onLastDisk || header >= lastDiskStart;
    }
    return position == size || (onLastDisk && reachesEndRecords && archive->recover == 0);
}

// Whether two central headers of a held directory are the same bytes. No writer lists one
// entry twice, while a disk of the directory's span replaced by a copy of the disk before
// it repeats every header on that disk; zip ends such disks between headers, so the copy
// walks as well as the disk it replaced when the headers are all of one size.
bool repeatsAHeader(ZipArchive* archive, ZipStream* memory, const std::uint8_t* bytes, std::int64_t size) {
    std::vector<std::string_view> headers;
    try {
        for (std::int64_t position = 0, header = 0; position < size; header = position) {
            if (!passCentralHeader(archive, memory, &position, size)) {
                break;
            }
            headers.emplace_back(reinterpret_cast<const char*>(bytes + header),
                                 static_cast<std::size_t>(std::min(position, size) - header));
        }
        std::sort(headers.begin(), headers.end());
    } catch (const std::bad_alloc&) {
        return false; // nothing to compare with: the directory is taken as it walks
    }
    return std::adjacent_find(headers.begin(), headers.end()) != headers.end();
}

// Whether the stream is a split set that has the disk. The stream is left to go back to
// its last disk.
bool streamHasDisk(ZipStream* stream, std::uint32_t disk) {
    const bool has = ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, disk) == ZipError::ok &&
                     ZipStream::tell(stream) >= 0;
    ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, -1);
    return has;
}

// The length of a disk of a split set (-1 = the last disk); negative when it is not there.
std::int64_t diskLength(ZipStream* stream, std::int64_t disk) {
    if (ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, disk) != ZipError::ok ||
        ZipStream::seek(stream, 0, zipSeekEnd) != ZipError::ok) {
        return -1;
    }
    return ZipStream::tell(stream);
}

// Whether a central header lies where the end records say their directory begins, on a
// disk not past theirs (their own being the last disk). An empty directory has none.
bool directoryBeginsWhereRecorded(ZipArchive* archive, std::uint32_t thisDisk) {
    if (archive->directoryDisk > thisDisk || archive->directorySize <= 0) {
        return false;
    }
    ZipStream* stream = archive->archiveStream;
    const std::int64_t disk = archive->directoryDisk < thisDisk ? archive->directoryDisk : -1;
    std::uint32_t signature = 0;
    ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, disk);
    const bool found = readSignatureAt(stream, archive->directoryOffset, &signature) == ZipError::ok &&
                       signature == centralHeaderSignature;
    ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, -1);
    return found;
}

// Reads the part of a split directory that lies on one disk (-1: the last one).
std::int32_t readDirectoryPart(ZipStream* stream, std::int64_t disk, std::int64_t from, std::uint8_t* bytes,
                               std::int64_t count) {
    if (count <= 0) {
        return ZipError::ok;
    }
    ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, disk);
    return readAt(stream, from, bytes, static_cast<std::int32_t>(count));
}

// Reads a directory that begins on an earlier disk than the end records into memory,
// disk by disk: from where it begins to the end of each numbered disk up to the one
// before the end records', then the rest from the last disk. A read that ran on over a
// disk's end would go to whatever file is numbered next, which beside a set split anew
// may be a disk left from an earlier split, not the last disk.
// The directory's size is checked against what those disks hold before anything is
// allocated for it; disks are counted only as far as they are there.
std::int32_t holdDirectoryFromEarlierDisk(ZipArchive* archive, std::uint32_t lastDisk, std::int64_t directoryEnd) {
    ZipStream* stream = archive->archiveStream;
    std::int64_t held = directoryEnd;
    for (std::int64_t disk = archive->directoryDisk; disk < lastDisk && held <= ZipMemoryStream::sizeLimit; ++disk) {
        const std::int64_t length = diskLength(stream, disk);
        if (length < 0) {
            return ZipError::badFormat;
        }
        held += disk == archive->directoryDisk ? length - archive->directoryOffset : length;
    }
    if (archive->directoryOffset < 0 || held < archive->directorySize) {
        return ZipError::badFormat;
    }
    const std::int64_t size = archive->directorySize;
    ZipStream* memory = archive->directoryMemory;
    if (size < centralHeaderSize || size > ZipMemoryStream::sizeLimit ||
        (ZipStream::isOpen(memory) != ZipError::ok &&
         ZipStream::open(memory, nullptr, ZipOpenMode::create | ZipOpenMode::write) != ZipError::ok) ||
        ZipMemoryStream::resize(memory, static_cast<std::int32_t>(size)) != ZipError::ok) {
        return ZipError::badFormat;
    }
    std::uint8_t* bytes = nullptr;
    ZipMemoryStream::data(memory, &bytes);
    std::int32_t result = ZipError::ok;
    std::int64_t filled = 0;
    for (std::int64_t disk = archive->directoryDisk; disk < lastDisk && filled < size && result == ZipError::ok;
         ++disk) {
        const std::int64_t from = disk == archive->directoryDisk ? archive->directoryOffset : 0;
        const std::int64_t part = std::min(diskLength(stream, disk) - from, size - filled);
        result = part < 0 ? ZipError::badFormat : readDirectoryPart(stream, disk, from, bytes + filled, part);
        filled += part;
    }
    if (result == ZipError::ok) {
        result = readDirectoryPart(stream, -1, 0, bytes + filled, size - filled);
    }
    ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, -1);
    if (result != ZipError::ok) {
        return ZipError::badFormat;
    }
    archive->directorySignature = ByteCursor(spanOf(bytes, 4)).read<std::uint32_t>();
    ZipMemoryStream::setSize(memory, static_cast<std::int32_t>(size));
    // Its headers must end exactly where its size says, as a directory on one disk must
    // reach its end records: a disk of its span swapped for another (a copy of the disk
    // before it) would otherwise list that disk's entries twice and lose its own.
    const bool whole = archive->directorySignature == centralHeaderSignature &&
                       heldHeadersHoldTogether(archive, memory, size, filled, size - filled == directoryEnd) &&
                       !repeatsAHeader(archive, memory, bytes, size);
    // A rebuild writes its directory into the same memory, from where it stands.
    ZipStream::seek(memory, 0, zipSeekSet);
    if (!whole) {
        return ZipError::badFormat;
    }
    archive->directoryStream = memory;
    archive->directoryStart = 0;
    // Entries on the last disk name it by its number; the entry reads take the disk
    // named as the directory's for the last one.
    archive->directoryDisk = lastDisk;
    return ZipError::ok;
}

std::int32_t readCentralDirectory(ZipArchive* archive, std::int64_t* endRecordPosition) {
    ZipStream* stream = archive->archiveStream;
    if (const std::int32_t result = ZipStream::seek(stream, 0, zipSeekEnd); result != ZipError::ok) {
        return result;
    }
    const std::int64_t streamSize = ZipStream::tell(stream);
    if (streamSize < 0) {
        return static_cast<std::int32_t>(streamSize);
    }
    const std::uint8_t signature[4] = {0x50, 0x4b, 0x05, 0x06};
    std::int64_t endPosition = -1;
    const std::int64_t distance = std::min(streamSize, ZipArchive::endRecordSearchLimit);
    if (const std::int32_t result = ZipStream::findBackward(stream, signature, 4, distance, &endPosition);
        result != ZipError::ok) {
        return result;
    }
    std::uint8_t end[endRecordSize];
    if (const std::int32_t result = readAt(stream, endPosition, end, endRecordSize); result != ZipError::ok) {
        return result;
    }
    ByteCursor in(spanOf(end, sizeof end));
    in.skip(4); // signature
    std::uint32_t thisDisk = in.read<std::uint16_t>();
    archive->directoryDisk = in.read<std::uint16_t>();
    const auto onThisDisk = in.read<std::uint16_t>();
    const auto total = in.read<std::uint16_t>();
    archive->archiveEntryCount = onThisDisk;
    std::int64_t totalCount = total;
    archive->directorySize = in.read<std::uint32_t>();
    archive->directoryOffset = in.read<std::uint32_t>();
    const auto commentLength = in.read<std::uint16_t>();
    const std::size_t commentRead = readArchiveComment(archive, commentLength);
    parseXzpComment(archive->archiveComment, commentRead, &archive->archiveXzpVersion, &archive->archiveXzpNumber);

    bool zip64 = false;
    // The directory ends where the zip64 end record begins, or else at the end record.
    std::int64_t directoryEnd = endPosition;
    if (total == 0xFFFF || archive->directoryOffset == max32) {
        Zip64Directory records{};
        if (const std::int32_t result = readZip64Records(archive, endPosition, &records); result != ZipError::ok) {
            return result;
        }
        archive->archiveEntryCount = records.entryCount;
        archive->directorySize = records.size;
        archive->directoryOffset = records.offset;
        directoryEnd = records.recordPosition;
        thisDisk = records.thisDisk;
        totalCount = records.totalCount;
        zip64 = true;
    } else {
        // Some writers add zip64 end records whose values all fit the end record, which
        // then does not point to them (a streamed input of unknown size). The directory
        // still ends where they begin: that is where it is sought behind data in front.
        // Only records that tell the same directory as the end record are taken: where
        // the two disagree, one of them is damaged, and the read goes on as without them.
        std::uint8_t record[zip64EndRecordSize];
        std::int64_t recordPosition = -1;
        if (findZip64EndRecord(stream, endPosition, record, &recordPosition) == ZipError::ok &&
            recordPosition + zip64EndRecordSize + zip64LocatorSize <= endPosition) {
            ByteCursor zip64(spanOf(record, sizeof record));
            zip64.skip(32); // up to the total count
            const auto recordTotal = zip64.read<std::uint64_t>();
            const auto recordSize = zip64.read<std::uint64_t>();
            const auto recordOffset = zip64.read<std::uint64_t>();
            if (recordTotal == total && static_cast<std::int64_t>(recordSize) == archive->directorySize &&
                static_cast<std::int64_t>(recordOffset) == archive->directoryOffset) {
                directoryEnd = recordPosition;
            }
        }
    }
    // The end records lie on the last disk of a split set: numbered files from there on
    // (left from an earlier split under the same name, or stray copies) are none of its
    // disks, and no read, of the directory, of an entry or of a rebuild, goes on to them.
    // Their disk number bounds the set only where the directory begins where they say: a
    // damaged one, smaller than the set's, would hide from the rebuild the disks that hold
    // the entries.
    ZipStream::setProperty(stream, ZipStreamProperty::numberedDisks, INT32_MAX);
    if (directoryBeginsWhereRecorded(archive, thisDisk)) {
        ZipStream::setProperty(stream, ZipStreamProperty::numberedDisks, thisDisk);
    }
    // A split set's directory may begin on an earlier disk and run on to the last one:
    // the last disk then holds only part of it, and the total counts them all. A stream
    // without that disk is one file whose disk numbers say nothing.
    if (archive->directoryDisk < thisDisk && archive->directorySize > 0 &&
        streamHasDisk(stream, archive->directoryDisk)) {
        archive->archiveEntryCount = totalCount;
        if (const std::int32_t result = holdDirectoryFromEarlierDisk(archive, thisDisk, directoryEnd);
            result != ZipError::ok) {
            return result;
        }
        // No end record follows the directory on the stream it is read from.
        *endRecordPosition = -1;
        return ZipError::ok;
    }
    if ((onThisDisk != total && archive->recover == 0) || (zip64 && archive->archiveEntryCount != totalCount)) {
        return ZipError::badFormat;
    }

    readSignatureAt(stream, archive->directoryOffset, &archive->directorySignature);
    // Where the directory starts when data lies in front of the archive: right before
    // the end records.
    const std::int64_t candidate = directoryEnd - archive->directorySize;
    // A directory at its recorded offset ends where the end records begin, as its size
    // says, or else (a size that is off) after its count of headers. Only the rare
    // archive whose size does not add up is walked.
    const bool recordedHeader = archive->directorySignature == centralHeaderSignature;
    const bool recordedHoldsDirectory =
        recordedHeader && (candidate == archive->directoryOffset ||
                           directoryEndsAt(archive, archive->directoryOffset, archive->archiveEntryCount, directoryEnd));
    // An end record this far out without zip64 records cannot tell a shifted offset.
    const bool mayBeShifted = endPosition < fourGibibytes || zip64;
    if (!recordedHoldsDirectory && !mayBeShifted && !recordedHeader) {
        return ZipError::badFormat;
    }
    if (recordedHoldsDirectory && mayBeShifted && candidate >= 0 && candidate != archive->directoryOffset) {
        // Both places hold a directory that walks to the end records: the recorded offset
        // falls into data put in front (a stub), where a planted central header can be
        // made to walk there too, while that data puts the real directory right before
        // the end records.
        std::uint32_t found = 0;
        if (readSignatureAt(stream, candidate, &found) == ZipError::ok && found == centralHeaderSignature &&
            directoryEndsAt(archive, candidate, archive->archiveEntryCount, directoryEnd)) {
            archive->offsetShift = candidate - archive->directoryOffset;
            archive->directoryOffset = candidate;
        }
    } else if (!recordedHoldsDirectory && mayBeShifted) {
        // Data put in front of the archive moves everything by the same amount. A central
        // header at the recorded offset is no proof that nothing lies in front: behind a
        // stub that offset falls into the archive's own data, which may well hold central
        // headers (a stored archive, or a stored zipped directory, as the last entry).
        // Such a header gives way only to a directory that holds together where it is
        // sought.
        // An empty directory has no header to find: the end records themselves begin where
        // it would.
        const bool emptyDirectory = archive->archiveEntryCount == 0 && archive->directorySize == 0;
        std::uint32_t found = 0;
        if (candidate >= 0 && candidate != archive->directoryOffset &&
            readSignatureAt(stream, candidate, &found) == ZipError::ok &&
            (emptyDirectory ||
             (found == centralHeaderSignature &&
              (!recordedHeader || directoryEndsAt(archive, candidate, archive->archiveEntryCount, directoryEnd))))) {
            archive->offsetShift = candidate - archive->directoryOffset;
            archive->directoryOffset = candidate;
            archive->directorySignature = found;
        }
    }
    // A directory that is counted but found nowhere (a killed append that wrote over its
    // start, a damaged header) is no empty archive: it fails, so that a recovering
    // reader rebuilds it, and a plain one refuses instead of listing nothing.
    const bool directoryCounted = archive->archiveEntryCount > 0 || archive->directorySize > 0;
    if (directoryCounted && archive->directorySignature != centralHeaderSignature) {
        return ZipError::badFormat;
    }
    if (archive->directoryOffset > endPosition) {
        return ZipError::badFormat;
    }
    archive->directorySize = std::min(archive->directorySize, endPosition - archive->directoryOffset);
    *endRecordPosition = endPosition;
    return ZipError::ok;
}

// Rebuilds the directory from the local headers when the recorded one is unreadable.
std::int32_t rebuildCentralDirectory(ZipArchive* archive);

bool opensWith(const ZipArchive* archive, std::int32_t bit) { return (archive->openMode & bit) != 0; }

// New entries of a split set go to new numbered disks and its last disk is written
// anew, so an append needs a stream that writes disks of a size, and a last disk that
// holds nothing but the directory. Anything else (a set loaded into memory, a set
// opened without a disk size, a last disk that holds entries too) would have new
// entries recorded on disks where they are not, or written over old ones. The other
// way round too: a one-file archive (its directory on disk 0) appended with a disk
// size would have its new entries recorded on disk 0, which the stream names as the
// first numbered disk, and their headers patched in new disk files.
std::int32_t refuseUnappendableDisks(ZipArchive* archive, ZipStream* stream) {
    std::int64_t diskSize = 0;
    const bool writesDisks =
        ZipStream::getProperty(stream, ZipStreamProperty::diskSize, &diskSize) == ZipError::ok && diskSize > 0;
    if (archive->directoryDisk == 0) {
        return writesDisks ? ZipError::unsupported : ZipError::ok;
    }
    if (!writesDisks || archive->directoryOffset != 0) {
        return ZipError::unsupported;
    }
    return ZipError::ok;
}

std::string indexKey(const char* name, bool ignoreCase) {
    std::string key(name);
    for (char& c : key) {
        if (c == '\\') {
            c = '/';
        } else if (ignoreCase) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return key;
}

// Reading archives keep their directory in memory, from its start to the end record,
// so that walks and lookups do not go back to the archive stream; the walk answers
// exactly as it would over the archive stream.
void holdDirectoryInMemory(ZipArchive* archive, std::int64_t endPosition) {
    const std::int64_t length = endPosition - archive->directoryOffset;
    if (length <= 0 || length > ZipMemoryStream::sizeLimit) {
        return;
    }
    ZipStream* memory = archive->directoryMemory;
    if (ZipStream::open(memory, nullptr, ZipOpenMode::create | ZipOpenMode::write) != ZipError::ok ||
        ZipMemoryStream::resize(memory, static_cast<std::int32_t>(length)) != ZipError::ok) {
        return;
    }
    std::uint8_t* bytes = nullptr;
    ZipMemoryStream::data(memory, &bytes);
    if (readAt(archive->archiveStream, archive->directoryOffset, bytes, static_cast<std::int32_t>(length)) !=
        ZipError::ok) {
        return;
    }
    ZipMemoryStream::setSize(memory, static_cast<std::int32_t>(length));
    ZipStream::seek(memory, 0, zipSeekSet);
    archive->directoryStream = memory;
    archive->directoryStart = 0;
}

void buildNameIndex(ZipArchive* archive) {
    auto* index = new (std::nothrow) ZipNameIndex;
    if (index == nullptr) {
        return;
    }
    try {
        std::int32_t result = ZipArchive::moveToFirstEntry(archive);
        while (result == ZipError::ok) {
            index->exact.try_emplace(indexKey(archive->centralInfo.name, false), archive->directoryCursor);
            index->folded.try_emplace(indexKey(archive->centralInfo.name, true), archive->directoryCursor);
            result = ZipArchive::moveToNextEntry(archive);
        }
        index->endCursor = archive->directoryCursor;
        index->endResult = result;
        if (result == ZipError::endOfList) {
            archive->nameIndex = index;
            index = nullptr;
        }
    } catch (const std::bad_alloc&) {
    }
    delete index;
    archive->entryCurrent = 0;
    archive->directoryCursor = archive->directoryStart;
}

std::int32_t createNamesStream(ZipStream** names) {
    *names = ZipMemoryStream::create();
    if (*names == nullptr || ZipStream::open(*names, nullptr, ZipOpenMode::create | ZipOpenMode::write) != ZipError::ok) {
        return ZipError::outOfMemory;
    }
    return ZipError::ok;
}

// Readies the stream for an append: the directory read from it is kept in memory, where
// the close writes it again with the new entries, and the stream is put where the new
// entries begin, on the disk that holds them.
std::int32_t positionForAppend(ZipArchive* archive, ZipStream* stream, bool rebuilt) {
    std::int32_t result = ZipError::ok;
    if (rebuilt) {
        // The rebuilt directory is already in memory. New entries go behind everything
        // the stream holds: the recovered entries, and whatever the rebuild could not
        // read, are not written over.
        result = ZipStream::seek(stream, 0, zipSeekEnd);
    } else if (result = refuseUnappendableDisks(archive, stream); result != ZipError::ok) {
        return result;
    } else if (archive->directorySize > 0) {
        result = ZipStream::seek(stream, archive->directoryOffset, zipSeekSet);
        if (result == ZipError::ok) {
            ZipStream::seek(archive->directoryMemory, 0, zipSeekSet);
            // Room for the whole directory (its size is bounded by the file) at once:
            // copied in pieces, it would otherwise grow, and be copied, once per piece.
            if (archive->directorySize <= ZipMemoryStream::sizeLimit) {
                ZipMemoryStream::resize(archive->directoryMemory, static_cast<std::int32_t>(archive->directorySize));
            }
            result = ZipStream::copyBytes(archive->directoryMemory, stream, archive->directorySize);
        }
        if (result == ZipError::ok) {
            result = ZipStream::seek(stream, archive->directoryOffset, zipSeekSet);
        }
    } else if (archive->directorySignature == endRecordSignature) {
        result = ZipStream::seek(stream, archive->directoryOffset, zipSeekSet);
    } else {
        result = ZipStream::seek(stream, 0, zipSeekEnd);
    }
    if (archive->directoryDisk > 0) {
        ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, archive->directoryDisk - 1);
    }
    return result;
}

std::int32_t openArchive(ZipArchive* archive, ZipStream* stream, std::int32_t mode) {
    archive->archiveStream = stream;
    archive->directoryMemory = ZipMemoryStream::create();
    if (archive->directoryMemory == nullptr) {
        return ZipError::outOfMemory;
    }
    if ((mode & ZipOpenMode::write) != 0) {
        if (ZipStream::open(archive->directoryMemory, nullptr, ZipOpenMode::create | ZipOpenMode::write) !=
            ZipError::ok) {
            return ZipError::outOfMemory;
        }
        archive->directoryStream = archive->directoryMemory;
    } else {
        archive->directoryStream = stream;
    }
    std::int32_t result = ZipError::ok;
    std::int64_t endPosition = -1;
    bool rebuilt = false;
    const bool readsDirectory =
        (mode & (ZipOpenMode::read | ZipOpenMode::append)) != 0 && (mode & ZipOpenMode::create) == 0;
    if (readsDirectory) {
        result = readCentralDirectory(archive, &endPosition);
        if (result != ZipError::ok && archive->recover != 0) {
            endPosition = -1;
            rebuilt = true;
            result = rebuildCentralDirectory(archive);
        }
    }
    if (result != ZipError::ok) {
        return result;
    }
    archive->directoryRebuilt = rebuilt ? 1 : 0;
    if ((mode & ZipOpenMode::append) != 0 && readsDirectory) {
        // A directory read across disks would have new entries written over its part
        // on an earlier disk.
        if (!rebuilt && endPosition < 0) {
            return ZipError::unsupported;
        }
        if (result = positionForAppend(archive, stream, rebuilt); result != ZipError::ok) {
            return result;
        }
    } else if ((mode & ZipOpenMode::append) == 0 && archive->directoryStream == stream) {
        archive->directoryStart = archive->directoryOffset;
    }
    if (createNamesStream(&archive->centralNames) != ZipError::ok ||
        createNamesStream(&archive->localNames) != ZipError::ok) {
        return ZipError::outOfMemory;
    }
    if ((mode & ZipOpenMode::write) == 0 && archive->directoryStream == stream && endPosition >= 0) {
        holdDirectoryInMemory(archive, endPosition);
    }
    // Only an archive that opened takes its mode: a failed open closes without writing.
    archive->openMode = mode;
    archive->nameIndexPending = (mode & ZipOpenMode::write) == 0 ? 1 : 0;
    return ZipError::ok;
}

// ---- Rebuilding a damaged directory --------------------------------------------------

const std::uint8_t localSignatureBytes[4] = {0x50, 0x4b, 0x03, 0x04};
const std::uint8_t centralSignatureBytes[4] = {0x50, 0x4b, 0x01, 0x02};
const std::uint8_t descriptorSignatureBytes[4] = {0x50, 0x4b, 0x07, 0x08};
constexpr std::int64_t unlimitedDistance = INT64_MAX;

bool hasZip64Field(const ZipFileInfo& info) {
    std::uint16_t size = 0;
    return info.extraLength > 0 && findExtraFieldInBuffer(info.extra, info.extraLength, extraZip64, &size) == ZipError::ok;
}

// The disk a split stream is on (-1: the last one); 0 for a stream without disks.
std::int64_t currentDisk(ZipStream* stream, bool hasDisks) {
    std::int64_t disk = 0;
    if (hasDisks) {
        ZipStream::getProperty(stream, ZipStreamProperty::diskNumber, &disk);
    }
    return disk;
}

std::int32_t seekOnDisk(ZipStream* stream, bool hasDisks, std::int64_t disk, std::int64_t position) {
    if (hasDisks) {
        ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, disk);
    }
    return ZipStream::seek(stream, position, zipSeekSet);
}

// The local headers a rebuild of a split set took, by their place on their disk and the
// entry they hold. A header that holds the same entry at the same place of another disk
// is a disk copied over another (a set whose missing or damaged disk was replaced by a
// copy of its neighbour): taken again, its entries would be listed twice.
class RebuiltPlaces {
public:
    // Whether no header at this place of another disk held the same entry; remembered.
    bool firstAtItsPlace(const ZipFileInfo& info) {
        try {
            return places_.emplace(info.headerOffset, info.crc32, info.compressedSize, info.uncompressedSize,
                                   info.name != nullptr ? std::string(info.name, info.nameLength) : std::string())
                .second;
        } catch (const std::bad_alloc&) {
            return true; // nothing to compare with: the header is taken
        }
    }

private:
    std::set<std::tuple<std::int64_t, std::uint32_t, std::int64_t, std::int64_t, std::string>> places_;
};

// Finds a signature forward from the stream's position, and the disk it is on. On a
// split set the search keeps to one disk at a time and goes on at the start of the next
// one, then of the last one: a search that read on over a disk's end would answer a
// position counted from the disk before. Only disks that are there are searched.
std::int32_t findOnDisks(ZipStream* stream, bool hasDisks, const std::uint8_t* signature, std::int64_t* position,
                         std::int64_t* disk) {
    *disk = currentDisk(stream, hasDisks);
    if (!hasDisks) {
        return ZipStream::findForward(stream, signature, 4, unlimitedDistance, position);
    }
    for (;;) {
        const std::int64_t here = ZipStream::tell(stream);
        const std::int64_t length = diskLength(stream, *disk);
        if (here < 0 || length < 0 || ZipStream::seek(stream, here, zipSeekSet) != ZipError::ok) {
            return ZipError::notFound;
        }
        if (length - here >= 4 &&
            ZipStream::findForward(stream, signature, 4, length - here, position) == ZipError::ok) {
            return ZipError::ok;
        }
        if (*disk < 0) {
            return ZipError::notFound;
        }
        std::int64_t following = *disk + 1;
        if (ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, following) != ZipError::ok ||
            ZipStream::tell(stream) < 0) {
            following = -1;
            ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, following);
        }
        if (ZipStream::seek(stream, 0, zipSeekSet) != ZipError::ok) {
            return ZipError::notFound;
        }
        *disk = following;
    }
}

// Bytes from one place to a later one of a split set, over the disks between.
std::int64_t bytesBetween(ZipStream* stream, bool hasDisks, std::int64_t fromDisk, std::int64_t from,
                          std::int64_t toDisk, std::int64_t to) {
    if (!hasDisks || fromDisk == toDisk || fromDisk < 0) {
        return to - from;
    }
    std::int64_t total = diskLength(stream, fromDisk) - from;
    for (std::int64_t disk = fromDisk + 1; toDisk < 0 || disk < toDisk; ++disk) {
        const std::int64_t length = diskLength(stream, disk);
        if (length < 0) {
            break; // no further numbered disk: the last one follows
        }
        total += length;
    }
    return total + to;
}

// Reads the data descriptor at `position` in the size its entry was written with. The
// writer gives an entry 64-bit descriptor sizes exactly when its own local header has a
// zip64 field; an earlier entry's field says nothing about this one (a streamed first entry
// is followed by entries added whole, with 16-byte descriptors). A reading is taken when
// its compressed size is the length of the data in front of it. Below 4 GiB both readings
// can fit: a 24-byte descriptor read as a 16-byte one gives its compressed size (the low
// half) and a plain size of 0 (the high half), and an empty entry's 16-byte descriptor read
// as a 24-byte one gives its compressed size too. Then the one that ends where the next
// record begins (`recordStart`) is the descriptor; when that does not tell them apart, the
// entry's own reading. When neither fits (damaged sizes, or a writer that sizes them some
// other way), the descriptor is read as before: 64-bit once any entry had a zip64 field.
bool descriptorFitsData(ZipStream* stream, std::int64_t position, std::int64_t dataLength, bool zip64Local,
                        std::int64_t recordStart, std::uint32_t* crc, std::int64_t* compressed,
                        std::int64_t* uncompressed) {
    struct Reading {
        bool zip64;
        bool fits;
        std::uint32_t crc;
        std::int64_t compressed;
        std::int64_t uncompressed;
    };
    Reading readings[2] = {{zip64Local, false, 0, 0, 0}, {!zip64Local, false, 0, 0, 0}};
    for (Reading& reading : readings) {
        reading.fits = ZipStream::seek(stream, position, zipSeekSet) == ZipError::ok &&
                       readDataDescriptor(stream, reading.zip64, &reading.crc, &reading.compressed,
                                          &reading.uncompressed) == ZipError::ok &&
                       reading.compressed == dataLength;
    }
    const auto endsAtRecord = [&](const Reading& reading) {
        return position + (reading.zip64 ? 24 : 16) == recordStart;
    };
    const Reading* taken = readings[0].fits ? &readings[0] : readings[1].fits ? &readings[1] : nullptr;
    if (readings[0].fits && readings[1].fits && endsAtRecord(readings[1]) && !endsAtRecord(readings[0])) {
        taken = &readings[1];
    }
    if (taken == nullptr) {
        return false;
    }
    *crc = taken->crc;
    *compressed = taken->compressed;
    *uncompressed = taken->uncompressed;
    return true;
}

std::int32_t readDescriptorOfData(ZipStream* stream, std::int64_t position, std::int64_t dataLength,
                                  bool zip64Local, bool anyZip64, std::int64_t recordStart, std::uint32_t* crc,
                                  std::int64_t* compressed, std::int64_t* uncompressed) {
    if (descriptorFitsData(stream, position, dataLength, zip64Local, recordStart, crc, compressed, uncompressed)) {
        return ZipError::ok;
    }
    const std::int32_t result = ZipStream::seek(stream, position, zipSeekSet);
    return result != ZipError::ok ? result
                                  : readDataDescriptor(stream, zip64Local || anyZip64, crc, compressed, uncompressed);
}

// Finds, between an entry's data start and the record that ends the search, the first
// data descriptor whose compressed size is exactly the length of the data in front of it.
// The last entry needs it when what follows its descriptor is no whole record: an append
// killed a few bytes into its local header leaves "PK\x03" over the old directory's first
// central header, and the search then stops at the second one, a whole header further
// on. Only a descriptor that fits the data is taken, so bytes of the data that happen to
// look like one are passed over; the search reads no further than the record found.
// A local header that also gives the compressed size (some writers fill it in as well as
// the descriptor) says where the descriptor is: only that place is looked at.
bool findDescriptorFittingData(ZipStream* stream, std::int64_t dataStart, std::int64_t knownLength,
                               std::int64_t searchEnd, bool zip64Local, std::int64_t* descriptor, std::uint32_t* crc,
                               std::int64_t* compressed, std::int64_t* uncompressed) {
    if (knownLength > 0) {
        *descriptor = dataStart + std::min(knownLength, searchEnd - dataStart);
        return knownLength < searchEnd - dataStart &&
               descriptorFitsData(stream, *descriptor, knownLength, zip64Local, searchEnd, crc, compressed,
                                  uncompressed);
    }
    std::int64_t from = dataStart;
    while (from < searchEnd && ZipStream::seek(stream, from, zipSeekSet) == ZipError::ok &&
           ZipStream::findForward(stream, descriptorSignatureBytes, 4, searchEnd - from, descriptor) == ZipError::ok) {
        if (descriptorFitsData(stream, *descriptor, *descriptor - dataStart, zip64Local, searchEnd, crc, compressed,
                               uncompressed)) {
            return true;
        }
        from = *descriptor + 1;
    }
    return false;
}

// A data descriptor's values, for the fields its entry's local header left at 0.
void takeWhatTheLocalHeaderLeftOpen(ZipFileInfo* info, std::uint32_t crc, std::int64_t compressed,
                                    std::int64_t uncompressed) {
    if (info->crc32 == 0) {
        info->crc32 = crc;
    }
    if (info->compressedSize == 0) {
        info->compressedSize = compressed;
    }
    if (info->uncompressedSize == 0) {
        info->uncompressedSize = uncompressed;
    }
}

std::int32_t rebuildCentralDirectory(ZipArchive* archive) {
    ZipStream* stream = archive->archiveStream;
    bool hasDisks = false;
    if (ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, 0) == ZipError::ok) {
        if (ZipStream::tell(stream) < 0) {
            ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, -1);
        } else {
            hasDisks = true;
        }
    }
    ZipStream::seek(stream, 0, zipSeekSet);
    ZipStream* names = nullptr;
    if (createNamesStream(&names) != ZipError::ok) {
        ZipStream::destroy(&names);
        return ZipError::outOfMemory;
    }
    ZipStream* memory = archive->directoryMemory;
    if (ZipStream::isOpen(memory) != ZipError::ok &&
        ZipStream::open(memory, nullptr, ZipOpenMode::create | ZipOpenMode::write) != ZipError::ok) {
        ZipStream::destroy(&names);
        return ZipError::outOfMemory;
    }
    std::int64_t headerPosition = -1;
    std::int64_t headerDisk = 0;
    std::int32_t result = findOnDisks(stream, hasDisks, localSignatureBytes, &headerPosition, &headerDisk);
    std::int64_t count = 0;
    bool anyZip64 = false;
    // The last disk is numbered after the numbered ones, as a split set's directory
    // names it; the entry reads take that number for the last disk.
    std::int64_t numberedDisks = hasDisks ? 1 : 0;
    RebuiltPlaces places;
    while (result == ZipError::ok) {
        if (hasDisks) {
            numberedDisks = std::max(numberedDisks, headerDisk + 1);
        }
        const std::int64_t disk = headerDisk < 0 ? numberedDisks : headerDisk;
        ZipFileInfo info{};
        result = readEntryHeader(stream, true, &info, names, 0);
        if (result != ZipError::ok) {
            break;
        }
        info.headerOffset = headerPosition;
        info.diskNumber = static_cast<std::uint32_t>(disk);
        const bool zip64Local = hasZip64Field(info);
        anyZip64 = anyZip64 || zip64Local;
        const std::int64_t dataStart = ZipStream::tell(stream);
        const std::int64_t dataStartDisk = currentDisk(stream, hasDisks);
        if (info.compressedSize > 0) {
            ZipStream::seek(stream, info.compressedSize, zipSeekCurrent);
        }
        // Where the next record starts, and so where this entry's data ends.
        std::int64_t next = -1;
        std::int64_t nextDisk = 0;
        bool last = false;
        std::int64_t dataEnd = -1;
        bool descriptorFound = false;
        for (;;) {
            if (findOnDisks(stream, hasDisks, localSignatureBytes, &next, &nextDisk) != ZipError::ok) {
                seekOnDisk(stream, hasDisks, dataStartDisk, dataStart);
                if (findOnDisks(stream, hasDisks, centralSignatureBytes, &next, &nextDisk) != ZipError::ok) {
                    ZipStream::seek(stream, 0, zipSeekEnd);
                    nextDisk = currentDisk(stream, hasDisks);
                    next = ZipStream::tell(stream);
                }
                last = true;
            }
            if ((info.flags & flagDataDescriptor) == 0 && info.compressedSize != 0) {
                dataEnd = next;
                break;
            }
            std::int64_t descriptor = -1;
            seekOnDisk(stream, hasDisks, nextDisk, next);
            if (ZipStream::findBackward(stream, descriptorSignatureBytes, 4, 24, &descriptor) == ZipError::ok &&
                (descriptor >= dataStart || nextDisk != dataStartDisk)) {
                std::uint32_t crc = 0;
                std::int64_t compressed = 0, uncompressed = 0;
                // Counting the data over the disks between moves the stream: back to the
                // descriptor's disk before it is read.
                const std::int64_t dataLength =
                    bytesBetween(stream, hasDisks, dataStartDisk, dataStart, nextDisk, descriptor);
                seekOnDisk(stream, hasDisks, nextDisk, descriptor);
                if (readDescriptorOfData(stream, descriptor, dataLength, zip64Local, anyZip64, next, &crc,
                                         &compressed, &uncompressed) == ZipError::ok) {
                    takeWhatTheLocalHeaderLeftOpen(&info, crc, compressed, uncompressed);
                }
                dataEnd = descriptor;
                descriptorFound = true;
                break;
            }
            if (last && (info.flags & flagDataDescriptor) != 0 && nextDisk == dataStartDisk) {
                std::int64_t fitting = -1;
                std::uint32_t crc = 0;
                std::int64_t compressed = 0, uncompressed = 0;
                seekOnDisk(stream, hasDisks, dataStartDisk, dataStart);
                if (findDescriptorFittingData(stream, dataStart, info.compressedSize, next, zip64Local, &fitting, &crc,
                                              &compressed, &uncompressed)) {
                    // A local header's compressed size, when it gave one, is what the descriptor fits.
                    takeWhatTheLocalHeaderLeftOpen(&info, crc, compressed, uncompressed);
                    dataEnd = fitting;
                    descriptorFound = true;
                    break;
                }
            }
            if (last || (info.flags & flagDataDescriptor) == 0) {
                dataEnd = next;
                break;
            }
            // The signature belongs to the data: look again one byte further.
            seekOnDisk(stream, hasDisks, nextDisk, next + 1);
        }
        const std::int64_t length = bytesBetween(stream, hasDisks, dataStartDisk, dataStart, nextDisk, dataEnd);
        if (length > static_cast<std::int64_t>(max32) && info.uncompressedSize < static_cast<std::int64_t>(max32)) {
            info.compressedSize = length;
            info.uncompressedSize = 0;
        } else if (info.compressedSize == 0 && length > 0) {
            // Sizes that only a lost descriptor knew: the bytes stay reachable, and the
            // CRC-32 check reports that they cannot be verified.
            info.compressedSize = length;
            if (info.method == ZipMethod::stored && info.uncompressedSize == 0) {
                info.uncompressedSize = length;
            }
        }
        if (info.versionMadeBy == 0) {
            info.versionMadeBy = info.versionNeeded;
        }
        // An entry cut off before its data and its descriptor has nothing to offer.
        const bool lostEntirely = (info.flags & flagDataDescriptor) != 0 && !descriptorFound && length == 0 &&
                                  info.crc32 == 0;
        const bool onACopiedDisk = hasDisks && !places.firstAtItsPlace(info);
        if (!lostEntirely && !onACopiedDisk && writeEntryHeader(memory, false, &info, 0) == ZipError::ok) {
            ++count;
        }
        if (last) {
            result = ZipError::endOfList;
            break;
        }
        headerPosition = next;
        headerDisk = nextDisk;
        seekOnDisk(stream, hasDisks, nextDisk, next);
    }
    ZipStream::destroy(&names);
    if (count == 0) {
        return result == ZipError::ok ? ZipError::badFormat : result;
    }
    std::int32_t used = 0;
    ZipMemoryStream::size(memory, &used);
    const std::int64_t position = ZipStream::tell(memory);
    ZipMemoryStream::setSize(memory, static_cast<std::int32_t>(position));
    (void)used;
    archive->directoryStream = memory;
    archive->directoryStart = 0;
    archive->directoryOffset = 0;
    archive->directorySize = position;
    archive->archiveEntryCount = count;
    archive->directoryDisk = static_cast<std::uint32_t>(numberedDisks);
    return ZipError::ok;
}

bool opensForWriting(const ZipArchive* archive) { return opensWith(archive, ZipOpenMode::write); }

// Every entry reads and writes through pass-through streams; a closed entry's are kept
// for the next one instead of being freed and allocated again.
ZipStream* takeRawStream(ZipArchive* archive) {
    for (ZipStream*& spare : archive->spareRawStreams) {
        if (spare != nullptr) {
            ZipStream* stream = spare;
            spare = nullptr;
            ZipRawStream::reset(stream);
            return stream;
        }
    }
    return ZipRawStream::create();
}

void keepRawStream(ZipArchive* archive, ZipStream** stream) {
    if (*stream != nullptr && ZipStream::operations(*stream) == ZipRawStream::operations()) {
        for (ZipStream*& spare : archive->spareRawStreams) {
            if (spare == nullptr) {
                spare = *stream;
                *stream = nullptr;
                return;
            }
        }
    }
    ZipStream::destroy(stream);
}

// Compressed bytes taken by the open entry's codec.
std::int64_t codecBytesIn(ZipArchive* archive) {
    std::int64_t value = 0;
    ZipStream::getProperty(archive->entryCodecStream, ZipStreamProperty::bytesIn, &value);
    return value;
}

std::int64_t codecBytesOut(ZipArchive* archive) {
    std::int64_t value = 0;
    ZipStream::getProperty(archive->entryCodecStream, ZipStreamProperty::bytesOut, &value);
    return value;
}

} // namespace

// ---- XZP marking ------------------------------------------------------------------------

void parseXzpComment(const char* comment, std::size_t length, std::uint8_t* version, std::uint16_t* number) {
    *version = 0;
    *number = 0;
    if (comment == nullptr || length < 6 || std::memcmp(comment, "XZP", 3) != 0 || !isAsciiAlnum(comment[3]) ||
        !isAsciiAlnum(comment[5])) {
        return;
    }
    const char* end = comment + length;
    long parsed = 0;
    const char* stop = parseDecimal(comment + 3, end, &parsed);
    *version = static_cast<std::uint8_t>(parsed);
    // The number starts one byte past the version's digits; digits that run to the
    // end of the comment leave nothing to parse.
    if (stop + 1 < end) {
        parseDecimal(stop + 1, end, &parsed);
        *number = static_cast<std::uint16_t>(parsed);
    }
}

// ---- Handle ---------------------------------------------------------------------------

ZipArchive* ZipArchive::create() {
    void* memory = zipAllocate(sizeof(ZipArchive));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* archive = new (memory) ZipArchive{};
    archive->dataDescriptor = 1;
    return archive;
}

std::int32_t ZipArchive::destroy(ZipArchive** handle) {
    if (handle == nullptr || *handle == nullptr) {
        return ZipError::ok;
    }
    archive_detail::releaseNameIndex(*handle);
    archive_detail::releaseSpareStreams(*handle);
    zipFree(*handle);
    *handle = nullptr;
    return ZipError::ok;
}

std::int32_t ZipArchive::open(ZipArchive* archive, ZipStream* stream, std::int32_t mode) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    const std::int32_t result = openArchive(archive, stream, mode);
    if (result != ZipError::ok) {
        close(archive);
    }
    return result;
}

void archive_detail::releaseSpareStreams(ZipArchive* archive) {
    for (ZipStream*& spare : archive->spareRawStreams) {
        ZipStream::destroy(&spare);
    }
}

void archive_detail::releaseNameIndex(ZipArchive* archive) {
    delete archive->nameIndex;
    archive->nameIndex = nullptr;
    archive->nameIndexPending = 0;
}

void archive_detail::selectEntryDisk(ZipArchive* archive, std::uint32_t disk) {
    std::int64_t diskSize = 0;
    const bool splitWriting = opensWith(archive, ZipOpenMode::write) &&
                              ZipStream::getProperty(archive->archiveStream, ZipStreamProperty::diskSize, &diskSize) ==
                                  ZipError::ok &&
                              diskSize > 0;
    const std::int64_t selected = disk == archive->directoryDisk && !splitWriting ? -1 : static_cast<std::int64_t>(disk);
    ZipStream::setProperty(archive->archiveStream, ZipStreamProperty::diskNumber, selected);
}

// ---- Walk -----------------------------------------------------------------------------

namespace {

// A reading archive walks the directory it holds in memory in place, without a seek
// and two reads through the stream layer per entry. Only where the memory stream
// would read the same bytes: the cursor inside what it holds.
bool heldDirectoryAtCursor(ZipArchive* archive, const std::uint8_t** bytes, std::int32_t* count) {
    ZipStream* memory = archive->directoryMemory;
    if (archive->directoryStream != memory || memory == nullptr || opensWith(archive, ZipOpenMode::write)) {
        return false;
    }
    std::int32_t used = 0;
    std::int32_t capacity = 0;
    std::uint8_t* data = nullptr;
    if (ZipMemoryStream::size(memory, &used) != ZipError::ok ||
        ZipMemoryStream::capacity(memory, &capacity) != ZipError::ok) {
        return false;
    }
    const std::int64_t end = std::min(used, capacity);
    const std::int64_t cursor = archive->directoryCursor;
    if (cursor < 0 || cursor > end || ZipMemoryStream::dataAt(memory, cursor, &data) != ZipError::ok) {
        return false;
    }
    *bytes = data;
    *count = static_cast<std::int32_t>(end - cursor);
    return true;
}

} // namespace

std::int32_t ZipArchive::readEntryAtCursor(ZipArchive* archive) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->entryCurrent = 0;
    std::int32_t result = ZipError::ok;
    const std::uint8_t* held = nullptr;
    std::int32_t heldCount = 0;
    if (heldDirectoryAtCursor(archive, &held, &heldCount)) {
        result = parseEntryHeader(held, heldCount, false, &archive->centralInfo, archive->centralNames,
                                  archive->archiveXzpVersion);
    } else {
        ZipStream::setProperty(archive->directoryStream, ZipStreamProperty::diskNumber, -1);
        result = ZipStream::seek(archive->directoryStream, archive->directoryCursor, zipSeekSet);
        if (result != ZipError::ok) {
            return result;
        }
        result = readEntryHeader(archive->directoryStream, false, &archive->centralInfo, archive->centralNames,
                                 archive->archiveXzpVersion);
    }
    if (result == ZipError::ok) {
        archive->entryCurrent = 1;
    }
    return result;
}

std::int32_t ZipArchive::moveToFirstEntry(ZipArchive* archive) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->directoryCursor = archive->directoryStart;
    return readEntryAtCursor(archive);
}

std::int32_t ZipArchive::moveToNextEntry(ZipArchive* archive) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    const ZipFileInfo& info = archive->centralInfo;
    archive->directoryCursor += centralHeaderSize + info.nameLength + info.extraLength + info.commentLength;
    return readEntryAtCursor(archive);
}

std::int32_t ZipArchive::moveToEntryAt(ZipArchive* archive, std::int64_t position) {
    if (archive == nullptr || position < archive->directoryStart ||
        position > archive->directoryStart + archive->directorySize) {
        return ZipError::badArgument;
    }
    archive->directoryCursor = position;
    return readEntryAtCursor(archive);
}

std::int32_t ZipArchive::findEntry(ZipArchive* archive, const char* name, bool ignoreCase) {
    if (archive == nullptr || name == nullptr) {
        return ZipError::badArgument;
    }
    if (archive->entryCurrent != 0 && comparePaths(archive->centralInfo.name, name, ignoreCase) == 0) {
        return ZipError::ok;
    }
    if (archive->nameIndexPending != 0) {
        // The walk that builds the index leaves no entry current; the lookup below
        // chooses the entry anyway.
        archive->nameIndexPending = 0;
        buildNameIndex(archive);
    }
    if (ZipNameIndex* index = archive->nameIndex) {
        const auto& map = ignoreCase ? index->folded : index->exact;
        std::int64_t position = index->endCursor;
        try {
            const auto found = map.find(indexKey(name, ignoreCase));
            if (found != map.end()) {
                position = found->second;
            }
        } catch (const std::bad_alloc&) {
            return ZipError::outOfMemory;
        }
        if (position != index->endCursor) {
            // The position came from the walk itself, which may run past a directory size
            // that a damaged end record understates: go there as the walk did.
            archive->directoryCursor = position;
            return readEntryAtCursor(archive);
        }
        archive->directoryCursor = position;
        archive->entryCurrent = 0;
        return index->endResult;
    }
    std::int32_t result = moveToFirstEntry(archive);
    while (result == ZipError::ok) {
        if (comparePaths(archive->centralInfo.name, name, ignoreCase) == 0) {
            return ZipError::ok;
        }
        result = moveToNextEntry(archive);
    }
    return result;
}

std::int32_t ZipArchive::findFirstMatch(ZipArchive* archive, void* userData, MatchCallback callback) {
    if (archive == nullptr || callback == nullptr) {
        return ZipError::badArgument;
    }
    std::int32_t result = moveToFirstEntry(archive);
    while (result == ZipError::ok) {
        if (callback(archive, userData, &archive->centralInfo) == 0) {
            return ZipError::ok;
        }
        result = moveToNextEntry(archive);
    }
    return result;
}

std::int32_t ZipArchive::findNextMatch(ZipArchive* archive, void* userData, MatchCallback callback) {
    if (archive == nullptr || callback == nullptr) {
        return ZipError::badArgument;
    }
    std::int32_t result = moveToNextEntry(archive);
    while (result == ZipError::ok) {
        if (callback(archive, userData, &archive->centralInfo) == 0) {
            return ZipError::ok;
        }
        result = moveToNextEntry(archive);
    }
    return result;
}

std::int32_t ZipArchive::entryInfo(ZipArchive* archive, ZipFileInfo** info) {
    if (archive == nullptr || info == nullptr || (!opensForWriting(archive) && archive->entryCurrent == 0)) {
        return ZipError::badArgument;
    }
    *info = &archive->centralInfo;
    return ZipError::ok;
}

std::int32_t ZipArchive::localEntryInfo(ZipArchive* archive, ZipFileInfo** info) {
    if (archive == nullptr || info == nullptr || archive->entryOpen == 0) {
        return ZipError::badArgument;
    }
    *info = &archive->localInfo;
    return ZipError::ok;
}

std::int32_t ZipArchive::isEntryOpen(ZipArchive* archive) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    return archive->entryOpen != 0 ? ZipError::ok : ZipError::notFound;
}

std::int32_t ZipArchive::isEntryDirectory(ZipArchive* archive) {
    if (archive == nullptr || archive->entryCurrent == 0) {
        return ZipError::badArgument;
    }
    const ZipFileInfo& info = archive->centralInfo;
    if (isDirectoryAttribute(info.externalAttributes, info.versionMadeBy) == ZipError::ok) {
        return ZipError::ok;
    }
    const std::size_t length = std::strlen(info.name);
    return length > 0 && (info.name[length - 1] == '/' || info.name[length - 1] == '\\') ? ZipError::ok
                                                                                          : ZipError::notFound;
}

std::int32_t ZipArchive::isEntrySymlink(ZipArchive* archive) {
    if (archive == nullptr || archive->entryCurrent == 0) {
        return ZipError::badArgument;
    }
    return isSymlinkAttribute(archive->centralInfo.externalAttributes, archive->centralInfo.versionMadeBy) ==
                   ZipError::ok
               ? ZipError::ok
               : ZipError::notFound;
}

// ---- Reading entries ------------------------------------------------------------------

namespace {

// A name as tools compare it: without leading "./" or slashes, nor trailing slashes.
std::string_view bareName(const char* name) {
    std::string_view view = name == nullptr ? "" : name;
    for (;;) {
        if (view.size() >= 2 && view[0] == '.' && isSlash(view[1])) {
            view.remove_prefix(2);
        } else if (!view.empty() && isSlash(view.front())) {
            view.remove_prefix(1);
        } else {
            break;
        }
    }
    while (!view.empty() && isSlash(view.back())) {
        view.remove_suffix(1);
    }
    return view;
}

// Whether the local header just read names the current entry: under the directory's name,
// spelled the way tools differ in (case, slashes), or, for a header that hides its name,
// under the disk and offset the writer hid it behind.
bool localHeaderNamesEntry(const ZipArchive* archive) {
    const ZipFileInfo& local = archive->localInfo;
    const ZipFileInfo& central = archive->centralInfo;
    if (((local.flags | central.flags) & flagMaskedLocal) != 0 && local.name != nullptr &&
        std::strcmp(local.name, maskedLocalName(central).text) == 0) {
        return true;
    }
    return samePath(bareName(local.name), bareName(central.name), true);
}

// Reads the current entry's local header into localInfo, whose headerOffset then tells
// where it was found. With data in front of the archive the header sits at its offset
// moved by the shift, unless a tool already counted that entry's offset from the start of
// the file; so both places are tried, for each entry on its own: the archive's shift never
// changes, and no read depends on the reads before it. When both places hold a header,
// the one that names the entry is taken (the shifted one when both or neither do): at a
// wrong offset another entry's header would hand out that entry's data. Otherwise the
// header that reads is taken whatever its name, which tools spell in many ways (another
// case, another code page, "./" in front, no name at all); the CRC-32 check at the end of
// the entry guards its bytes.
std::int32_t findLocalHeader(ZipArchive* archive) {
    const ZipFileInfo& info = archive->centralInfo;
    std::int64_t shifted = -1;
    if (__builtin_add_overflow(info.headerOffset, archive->offsetShift, &shifted)) {
        shifted = -1;
    }
    const std::int64_t places[] = {shifted, info.headerOffset};
    const std::int32_t placeCount = archive->offsetShift != 0 ? 2 : 1;
    auto readAtPlace = [&](std::int32_t i) {
        const std::int32_t result =
            places[i] < 0 ? ZipError::badFormat : readLocalHeaderAt(archive, info.diskNumber, places[i]);
        if (result == ZipError::ok) {
            archive->localInfo.headerOffset = places[i];
        }
        return result;
    };
    const std::int32_t first = readAtPlace(0);
    if (placeCount == 1 || (first == ZipError::ok && localHeaderNamesEntry(archive))) {
        return first;
    }
    const std::int32_t second = readAtPlace(1);
    if (second == ZipError::ok && (first != ZipError::ok || localHeaderNamesEntry(archive))) {
        return ZipError::ok;
    }
    // Neither header names the entry, or only the first place holds one: the first.
    return first == ZipError::ok ? readAtPlace(0) : first;
}

} // namespace

std::int32_t ZipArchive::openEntryForReading(ZipArchive* archive, bool raw, const char* password) {
    if (password != nullptr) {
        return ZipError::unsupported;
    }
    if (archive == nullptr || archive->entryCurrent == 0 || !opensWith(archive, ZipOpenMode::read)) {
        return ZipError::badArgument;
    }
    archive_detail::selectEntryDisk(archive, archive->centralInfo.diskNumber);
    if (const std::int32_t result = findLocalHeader(archive); result != ZipError::ok) {
        return result;
    }
    return openEntryCodec(archive, raw, 0);
}

std::int32_t ZipArchive::openEntryCodec(ZipArchive* archive, bool raw, std::int16_t level) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    ZipFileInfo& info = archive->centralInfo;
    const ZipCodec* codec = findCodec(info.method);
    if ((info.method != ZipMethod::stored && codec == nullptr) || info.aesVersion != 0) {
        return ZipError::unsupported;
    }
    archive->entryRaw = raw ? 1 : 0;
    archive->entryRawStream = takeRawStream(archive);
    if (archive->entryRawStream == nullptr) {
        return ZipError::outOfMemory;
    }
    ZipStream::attachBase(archive->entryRawStream, archive->archiveStream);
    ZipStream::open(archive->entryRawStream, nullptr, archive->openMode);
    const bool passThrough = raw || info.method == ZipMethod::stored;
    archive->entryCodecStream = passThrough ? takeRawStream(archive) : codec->create();
    if (archive->entryCodecStream == nullptr) {
        releaseEntryStreams(archive);
        return ZipError::outOfMemory;
    }
    ZipStream* entryCodec = archive->entryCodecStream;
    if (!passThrough && codec->takesMethodProperty) {
        ZipStream::setProperty(entryCodec, ZipStreamProperty::compressionMethod, info.method);
    }
    if (!passThrough && codec->readLimits == ZipCodecReadLimits::input) {
        ZipStream::setProperty(entryCodec, ZipStreamProperty::bytesInLimit, info.compressedSize);
    }
    if (opensForWriting(archive)) {
        ZipStream::setProperty(entryCodec, ZipStreamProperty::compressionLevel, level);
    } else if (passThrough || (info.flags & flagEncrypted) != 0) {
        std::int64_t header = 0;
        std::int64_t footer = 0;
        ZipStream::getProperty(archive->entryRawStream, ZipStreamProperty::headerSize, &header);
        ZipStream::getProperty(archive->entryRawStream, ZipStreamProperty::footerSize, &footer);
        const std::int64_t limit = info.compressedSize - header - footer;
        ZipStream::setProperty(archive->entryRawStream, ZipStreamProperty::bytesInLimit, limit);
        ZipStream::setProperty(entryCodec, ZipStreamProperty::bytesInLimit, limit);
    } else if (codec->readLimits == ZipCodecReadLimits::inputAndOutput ||
               (codec->readLimits == ZipCodecReadLimits::inputAndOutputAtEndMarker &&
                (info.flags & flagEndMarker) != 0)) {
        ZipStream::setProperty(entryCodec, ZipStreamProperty::bytesInLimit, info.compressedSize);
        ZipStream::setProperty(entryCodec, ZipStreamProperty::bytesOutLimit, info.uncompressedSize);
    }
    ZipStream::attachBase(entryCodec, archive->entryRawStream);
    const std::int32_t result = ZipStream::open(entryCodec, nullptr, archive->openMode);
    if (result != ZipError::ok) {
        releaseEntryStreams(archive);
        return result;
    }
    archive->entryOpen = 1;
    archive->entryCrc = 0;
    return ZipError::ok;
}

std::int32_t ZipArchive::readEntryData(ZipArchive* archive, void* buffer, std::int32_t count) {
    if (archive == nullptr || archive->entryOpen == 0 || count == 0) {
        return ZipError::badArgument;
    }
    const ZipFileInfo& info = archive->centralInfo;
    const std::int32_t got = info.compressedSize == 0 ? 0 : ZipStream::read(archive->entryCodecStream, buffer, count);
    if (got > 0) {
        archive->entryCrc = crc32Update(archive->entryCrc, buffer, static_cast<std::size_t>(got));
    } else if (got == 0 && codecBytesIn(archive) < info.compressedSize &&
               (archive->entryRaw != 0 || info.method == ZipMethod::stored)) {
        // Stored bytes that end before the entry does: a cut archive, not the entry's end,
        // and as much a short entry as a coder's data that ends early.
        return ZipError::dataError;
    } else if (got == 0 && archive->entryRaw == 0 && codecBytesOut(archive) < info.uncompressedSize) {
        // The data ended before the plain bytes the directory declares. Its CRC-32 is
        // never compared (that needs every byte), so this end must not read as a
        // complete entry.
        return ZipError::dataError;
    }
    return got;
}

std::int32_t ZipArchive::closeEntry(ZipArchive* archive) { return closeEntryRaw(archive, -1, 0); }

std::int32_t ZipArchive::closeEntryRaw(ZipArchive* archive, std::int64_t uncompressedSize, std::uint32_t crc) {
    if (archive == nullptr || archive->entryOpen == 0) {
        return ZipError::badArgument;
    }
    if (opensForWriting(archive)) {
        return finishEntryWrite(archive, crc, -1, uncompressedSize);
    }
    return finishEntryRead(archive, nullptr, nullptr, nullptr);
}

std::int32_t ZipArchive::finishEntryRead(ZipArchive* archive, std::uint32_t* crc, std::int64_t* compressedSize,
                                         std::int64_t* uncompressedSize) {
    if (archive == nullptr || archive->entryOpen == 0) {
        return ZipError::badArgument;
    }
    ZipStream::close(archive->entryCodecStream);
    const std::int64_t consumed = codecBytesIn(archive);
    const std::int64_t produced = codecBytesOut(archive);
    const ZipFileInfo& info = archive->centralInfo;
    if (crc != nullptr) {
        *crc = info.crc32;
    }
    if (compressedSize != nullptr) {
        *compressedSize = info.compressedSize;
    }
    if (uncompressedSize != nullptr) {
        *uncompressedSize = info.uncompressedSize;
    }
    const bool wantsDescriptor = crc != nullptr || compressedSize != nullptr || uncompressedSize != nullptr;
    if ((info.flags & (flagDataDescriptor | flagMaskedLocal)) == flagDataDescriptor && wantsDescriptor) {
        const ZipFileInfo& local = archive->localInfo;
        archive_detail::selectEntryDisk(archive, info.diskNumber);
        const std::int64_t position =
            local.headerOffset + localHeaderSize + local.nameLength + local.extraLength + consumed;
        std::int32_t result = ZipStream::seek(archive->archiveStream, position, zipSeekSet);
        if (result == ZipError::ok) {
            result = readDataDescriptor(archive->archiveStream, hasZip64Field(local), crc, compressedSize,
                                        uncompressedSize);
        }
        if (result != ZipError::ok) {
            releaseEntryStreams(archive);
            return result;
        }
    }
    std::int32_t result = ZipError::ok;
    // Only an entry read to its end is checked: all its stored bytes taken and all its
    // plain bytes given out.
    if (consumed == info.compressedSize && produced >= info.uncompressedSize && archive->entryRaw == 0 &&
        archive->entryCrc != info.crc32) {
        result = ZipError::crcMismatch;
    }
    releaseEntryStreams(archive);
    return result;
}

std::int32_t ZipArchive::releaseEntryStreams(ZipArchive* archive) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    keepRawStream(archive, &archive->entryRawStream);
    keepRawStream(archive, &archive->entryCodecStream);
    archive->entryOpen = 0;
    return ZipError::ok;
}

std::int32_t ZipArchive::codecStream(ZipArchive* archive, ZipStream** stream) {
    if (archive == nullptr || stream == nullptr) {
        return ZipError::badArgument;
    }
    if (archive->entryCodecStream == nullptr) {
        return ZipError::notFound;
    }
    *stream = archive->entryCodecStream;
    return ZipError::ok;
}

std::int32_t ZipArchive::setEntryExtra(ZipArchive* archive, const std::uint8_t* extra, std::uint16_t length) {
    if (archive == nullptr || archive->entryOpen == 0) {
        return ZipError::badArgument;
    }
    archive->centralInfo.extra = extra;
    archive->centralInfo.extraLength = length;
    return ZipError::ok;
}

// ---- Properties -----------------------------------------------------------------------

std::int32_t ZipArchive::comment(ZipArchive* archive, const char** text) {
    if (archive == nullptr || text == nullptr) {
        return ZipError::badArgument;
    }
    if (archive->archiveComment == nullptr) {
        return ZipError::notFound;
    }
    *text = archive->archiveComment;
    return ZipError::ok;
}

std::int32_t ZipArchive::xzpVersion(ZipArchive* archive, std::uint8_t* version) {
    if (archive == nullptr || version == nullptr) {
        return ZipError::badArgument;
    }
    *version = archive->archiveXzpVersion;
    return ZipError::ok;
}

std::int32_t ZipArchive::xzpNumber(ZipArchive* archive, std::uint16_t* number) {
    if (archive == nullptr || number == nullptr) {
        return ZipError::badArgument;
    }
    *number = archive->archiveXzpNumber;
    return ZipError::ok;
}

std::int32_t ZipArchive::setXzpVersion(ZipArchive* archive, std::uint8_t version) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->archiveXzpVersion = version;
    return ZipError::ok;
}

std::int32_t ZipArchive::setXzpNumber(ZipArchive* archive, std::uint16_t number) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->archiveXzpNumber = number;
    return ZipError::ok;
}

std::int32_t ZipArchive::entryCount(ZipArchive* archive, std::int64_t* count) {
    if (archive == nullptr || count == nullptr) {
        return ZipError::badArgument;
    }
    *count = archive->archiveEntryCount;
    return ZipError::ok;
}

std::int32_t ZipArchive::setEntryCount(ZipArchive* archive, std::int64_t count) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->archiveEntryCount = count;
    return ZipError::ok;
}

std::int32_t ZipArchive::centralDirectoryDisk(ZipArchive* archive, std::uint32_t* disk) {
    if (archive == nullptr || disk == nullptr) {
        return ZipError::badArgument;
    }
    *disk = archive->directoryDisk;
    return ZipError::ok;
}

std::int32_t ZipArchive::setCentralDirectoryDisk(ZipArchive* archive, std::uint32_t disk) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->directoryDisk = disk;
    return ZipError::ok;
}

std::int64_t ZipArchive::cursor(ZipArchive* archive) {
    return archive == nullptr ? static_cast<std::int64_t>(ZipError::badArgument) : archive->directoryCursor;
}

std::int32_t ZipArchive::versionMadeBy(ZipArchive* archive, std::uint16_t* version) {
    if (archive == nullptr || version == nullptr) {
        return ZipError::badArgument;
    }
    *version = archive->archiveVersionMadeBy;
    return ZipError::ok;
}

std::int32_t ZipArchive::setVersionMadeBy(ZipArchive* archive, std::uint16_t version) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->archiveVersionMadeBy = version;
    return ZipError::ok;
}

std::int32_t ZipArchive::stream(ZipArchive* archive, ZipStream** stream) {
    if (archive == nullptr || stream == nullptr) {
        return ZipError::badArgument;
    }
    if (archive->archiveStream == nullptr) {
        return ZipError::notFound;
    }
    *stream = archive->archiveStream;
    return ZipError::ok;
}

std::int32_t ZipArchive::centralDirectoryStream(ZipArchive* archive, ZipStream** stream) {
    if (archive == nullptr || stream == nullptr) {
        return ZipError::badArgument;
    }
    if (archive->directoryMemory == nullptr) {
        return ZipError::notFound;
    }
    *stream = archive->directoryMemory;
    return ZipError::ok;
}

std::int32_t ZipArchive::setCentralDirectoryStream(ZipArchive* archive, std::int64_t start, ZipStream* stream) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive_detail::releaseNameIndex(archive);
    archive->directoryStream = stream;
    archive->directoryStart = start;
    archive->directoryOffset = 0;
    return ZipError::ok;
}

namespace {

using HeaderPlace = std::pair<std::uint32_t, std::int64_t>; // disk, offset

// The disk and header offset of every entry of the directory in use, sorted; none when
// they cannot all be held.
std::vector<HeaderPlace> headerPlacesOfDirectory(ZipArchive* archive) {
    std::vector<HeaderPlace> places;
    try {
        for (std::int32_t walk = ZipArchive::moveToFirstEntry(archive); walk == ZipError::ok;
             walk = ZipArchive::moveToNextEntry(archive)) {
            places.emplace_back(archive->centralInfo.diskNumber, archive->centralInfo.headerOffset);
        }
        std::sort(places.begin(), places.end());
    } catch (const std::bad_alloc&) {
        places.clear();
    }
    archive->entryCurrent = 0;
    archive->directoryCursor = archive->directoryStart;
    return places;
}

// How many of the listed header places, moved on by `shift`, are among the found ones.
std::size_t placesFound(const std::vector<HeaderPlace>& listed, std::int64_t shift,
                        const std::vector<HeaderPlace>& found) {
    std::size_t count = 0;
    for (const auto& [disk, offset] : listed) {
        std::int64_t moved = 0;
        if (!__builtin_add_overflow(offset, shift, &moved) &&
            std::binary_search(found.begin(), found.end(), HeaderPlace{disk, moved})) {
            ++count;
        }
    }
    return count;
}

// A directory rebuilt from the local headers gives the offsets where it found them, from
// the start of the file; a zipped directory found among those entries counts from the
// start of the archive, which data in front (a stub) moves on. The shifts tried put one of
// the zipped directory's first entries on one of the first headers found (the first of
// either may be damaged); one is taken when it finds most of the zipped entries, and more
// of them than no shift does (any shift tried finds the one entry it was made from).
// Otherwise the offsets stay as they are. False when neither finds any entry: the zipped
// directory does not describe this file, and must not replace the rebuilt one.
bool shiftOntoHeadersFound(const std::vector<HeaderPlace>& zipped, const std::vector<HeaderPlace>& found,
                           std::int64_t* shift) {
    constexpr std::size_t firstPlacesTried = 4;
    *shift = 0;
    const std::size_t unshifted = placesFound(zipped, 0, found);
    std::size_t most = unshifted;
    for (std::size_t i = 0; i < std::min(found.size(), firstPlacesTried); ++i) {
        for (std::size_t j = 0; j < std::min(zipped.size(), firstPlacesTried); ++j) {
            const std::int64_t tried = found[i].second - zipped[j].second;
            if (found[i].first != zipped[j].first || tried <= 0) {
                continue; // data in front moves offsets on, never back
            }
            const std::size_t count = placesFound(zipped, tried, found);
            if (count > most && count * 2 > zipped.size()) {
                most = count;
                *shift = tried;
            }
        }
    }
    return most > 0;
}

} // namespace

std::int32_t ZipArchive::swapCentralDirectoryMemory(ZipArchive* archive, ZipStream** memory) {
    if (archive == nullptr || memory == nullptr || *memory == nullptr) {
        return ZipError::badArgument;
    }
    if (const std::int32_t result = ZipStream::seek(*memory, 0, zipSeekSet); result != ZipError::ok) {
        return result;
    }
    // Over a rebuilt directory the swapped one's entries must be found among the local
    // headers the rebuild found, shifted by the data in front where that finds them.
    const std::vector<HeaderPlace> found =
        archive->directoryRebuilt != 0 ? headerPlacesOfDirectory(archive) : std::vector<HeaderPlace>{};
    std::swap(archive->directoryMemory, *memory);
    const std::int32_t result = setCentralDirectoryStream(archive, 0, archive->directoryMemory);
    if (result != ZipError::ok || found.empty()) {
        return result;
    }
    std::int64_t shift = 0;
    if (!shiftOntoHeadersFound(headerPlacesOfDirectory(archive), found, &shift)) {
        std::swap(archive->directoryMemory, *memory);
        setCentralDirectoryStream(archive, 0, archive->directoryMemory);
        return ZipError::notFound;
    }
    if (shift != 0) {
        archive->offsetShift = shift;
    }
    return ZipError::ok;
}

std::int32_t ZipArchive::setRecoverFlag(ZipArchive* archive, bool recover) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->recover = recover ? 1 : 0;
    return ZipError::ok;
}

std::int32_t ZipArchive::setDataDescriptor(ZipArchive* archive, bool dataDescriptor) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    archive->dataDescriptor = dataDescriptor ? 1 : 0;
    return ZipError::ok;
}

} // namespace zip

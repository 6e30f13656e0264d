#include "zip/archive.h"

#include "foundations/byte_order.h"
#include "zip/os.h"
#include "zip/stream_memory.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zip {
namespace {

constexpr std::uint32_t max32 = 0xFFFFFFFFu;
constexpr std::int64_t maxEntries16 = 0xFFFF;
constexpr std::size_t maxCommentLength = 0xFFFF;
constexpr std::int64_t localSizesOffset = 14;

bool opensWith(const ZipArchive* archive, std::int32_t bit) { return (archive->openMode & bit) != 0; }

std::int64_t propertyOr(ZipStream* stream, std::int32_t property, std::int64_t fallback) {
    std::int64_t value = 0;
    return ZipStream::getProperty(stream, property, &value) == ZipError::ok ? value : fallback;
}

// Copies the record's texts and extra bytes into the archive's names stream, so that
// the caller's record need not outlive the call.
std::int32_t copyRecord(ZipArchive* archive, const ZipFileInfo* info) {
    ZipFileInfo& copy = archive->centralInfo;
    copy = *info;
    ZipStream* names = archive->centralNames;
    if (ZipStream::seek(names, 0, zipSeekSet) != ZipError::ok) {
        return ZipError::outOfMemory;
    }
    const char* texts[] = {info->name, info->comment, info->linkName};
    std::int64_t positions[4] = {};
    const std::uint8_t nul = 0;
    for (int i = 0; i < 4; ++i) {
        positions[i] = ZipStream::tell(names);
        std::size_t length = 0;
        const void* bytes = nullptr;
        if (i == 1) {
            bytes = info->extra;
            length = info->extra == nullptr ? 0 : info->extraLength;
        } else {
            const char* text = texts[i == 0 ? 0 : i - 1];
            bytes = text;
            length = text == nullptr ? 0 : std::strlen(text);
        }
        if (length > static_cast<std::size_t>(INT32_MAX) - 1) {
            return ZipError::badArgument;
        }
        const auto size = static_cast<std::int32_t>(length);
        if ((size > 0 && ZipStream::write(names, bytes, size) != size) || ZipStream::write(names, &nul, 1) != 1) {
            return ZipError::outOfMemory;
        }
    }
    std::uint8_t* base = nullptr;
    ZipMemoryStream::data(names, &base);
    copy.name = reinterpret_cast<const char*>(base + positions[0]);
    copy.extra = base + positions[1];
    copy.extraLength = info->extra == nullptr ? 0 : info->extraLength;
    copy.comment = reinterpret_cast<const char*>(base + positions[2]);
    copy.linkName = reinterpret_cast<const char*>(base + positions[3]);
    return ZipError::ok;
}

std::uint16_t compressionFlags(std::uint16_t method, std::int16_t level) {
    if (method == ZipMethod::deflate) {
        if (level == 8 || level == 9) {
            return flagDeflateMaximum;
        }
        if (level == 2) {
            return flagDeflateFast;
        }
        if (level == 1) {
            return flagDeflateSuperFast;
        }
        return 0;
    }
    if (method == ZipMethod::lzma || method == ZipMethod::xz) {
        return flagEndMarker;
    }
    return 0;
}

bool isDirectoryEntry(const ZipFileInfo& info) {
    return isDirectoryAttribute(info.externalAttributes, info.versionMadeBy) == ZipError::ok;
}

// The name length the local header was written with.
std::int64_t writtenNameLength(const ZipFileInfo& info) {
    const std::size_t text = std::strlen(info.name);
    const bool slashAdded =
        isDirectoryEntry(info) && (text == 0 || !(info.name[text - 1] == '/' || info.name[text - 1] == '\\'));
    return static_cast<std::int64_t>(text) + (slashAdded ? 1 : 0);
}

// At least the bytes the local header of this entry takes: fixed part, name (or its
// masked form), the caller's extra bytes and the fields the writer may add (zip64,
// NTFS times, UNIX with the link target).
std::int64_t localHeaderBound(const ZipFileInfo& info) {
    const std::size_t link = info.linkName == nullptr ? 0 : std::strlen(info.linkName);
    const std::int64_t name = std::max(writtenNameLength(info), ZipArchive::smallestNameRoom);
    return ZipArchive::smallestLocalHeaderBound - ZipArchive::smallestNameRoom + name + info.extraLength +
           static_cast<std::int64_t>(link);
}

// Writes the sizes into the local header, which has room for them, and comes back.
std::int32_t patchLocalHeader(ZipArchive* archive, bool zip64) {
    ZipStream* stream = archive->archiveStream;
    const ZipFileInfo& info = archive->centralInfo;
    const std::int64_t resume = ZipStream::tell(stream);
    if (resume < 0) {
        return static_cast<std::int32_t>(resume);
    }
    const std::int64_t resumeDisk = propertyOr(stream, ZipStreamProperty::diskNumber, -1);
    archive_detail::selectEntryDisk(archive, info.diskNumber);
    std::int32_t result =
        ZipStream::seek(stream, info.headerOffset + archive->offsetShift + localSizesOffset, zipSeekSet);
    if (result == ZipError::ok) {
        result = writeHeaderSizes(stream, zip64, false, &info);
    }
    if (result == ZipError::ok && zip64) {
        result = ZipStream::seek(stream, 8 + writtenNameLength(info), zipSeekCurrent);
        if (result == ZipError::ok) {
            result = ZipStream::writeInt64(stream, info.uncompressedSize);
        }
        if (result == ZipError::ok) {
            result = ZipStream::writeInt64(stream, info.compressedSize);
        }
    }
    ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, resumeDisk);
    const std::int32_t back = ZipStream::seek(stream, resume, zipSeekSet);
    return result != ZipError::ok ? result : back;
}

// The directory grows by its own size, so that writing n entries copies it O(log n)
// times rather than once every few dozen entries.
void growDirectoryGeometrically(ZipStream* directory) {
    std::int32_t capacity = 0;
    if (ZipMemoryStream::capacity(directory, &capacity) != ZipError::ok) {
        return;
    }
    const auto room = static_cast<std::int32_t>(ZipMemoryStream::sizeLimit - capacity);
    ZipMemoryStream::setGrowStep(directory, std::max(ZipMemoryStream::defaultGrowStep, std::min(capacity, room)));
}

void appendEndRecords(std::vector<std::byte>& out, const ZipArchive* archive, std::int64_t offset, std::int64_t size,
                      std::int64_t zip64RecordPosition) {
    const std::int64_t count = archive->archiveEntryCount;
    const std::uint32_t disk = archive->directoryDisk;
    if (zip64RecordPosition >= 0) {
        appendLittleEndian<std::uint32_t>(out, zip64EndRecordSignature);
        appendLittleEndian<std::uint64_t>(out, 44);
        appendLittleEndian<std::uint16_t>(out, archive->archiveVersionMadeBy);
        appendLittleEndian<std::uint16_t>(out, 45);
        appendLittleEndian<std::uint32_t>(out, disk);
        appendLittleEndian<std::uint32_t>(out, disk);
        appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(count));
        appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(count));
        appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(size));
        appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(offset));
        appendLittleEndian<std::uint32_t>(out, zip64LocatorSignature);
        appendLittleEndian<std::uint32_t>(out, disk);
        appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(zip64RecordPosition));
        appendLittleEndian<std::uint32_t>(out, disk + 1);
    }
    const auto count16 = static_cast<std::uint16_t>(count >= maxEntries16 ? maxEntries16 : count);
    appendLittleEndian<std::uint32_t>(out, endRecordSignature);
    appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(disk));
    appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(disk));
    appendLittleEndian<std::uint16_t>(out, count16);
    appendLittleEndian<std::uint16_t>(out, count16);
    appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(size));
    appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(offset >= max32 ? max32 : offset));
    const std::size_t commentLength =
        archive->archiveComment == nullptr ? 0 : std::min(std::strlen(archive->archiveComment), maxCommentLength);
    appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(commentLength));
    const auto* comment = reinterpret_cast<const std::byte*>(archive->archiveComment);
    out.insert(out.end(), comment, comment + commentLength);
}

// Opens the entry's codec before the local header is written, so that an entry whose
// level or method the codec refuses leaves no byte in the archive. What a codec writes
// as it opens (the PPMd and LZMA headers) waits in memory and follows the local header.
std::int32_t startEntryData(ZipArchive* archive, bool raw, std::int16_t level) {
    constexpr std::int32_t openingBytesRoom = 64;
    ZipStream* target = archive->archiveStream;
    ZipStream* opening = ZipMemoryStream::create();
    if (opening == nullptr) {
        return ZipError::outOfMemory;
    }
    ZipMemoryStream::setGrowStep(opening, openingBytesRoom);
    std::int32_t result = ZipStream::open(opening, nullptr, ZipOpenMode::create | ZipOpenMode::write);
    if (result == ZipError::ok) {
        archive->archiveStream = opening;
        result = ZipArchive::openEntryCodec(archive, raw, level);
        archive->archiveStream = target;
    }
    if (result == ZipError::ok) {
        ZipStream::attachBase(archive->entryRawStream, target);
        result = writeEntryHeader(target, true, &archive->centralInfo, archive->archiveXzpVersion);
    }
    std::uint8_t* waiting = nullptr;
    std::int32_t waitingCount = 0;
    ZipMemoryStream::data(opening, &waiting);
    ZipMemoryStream::size(opening, &waitingCount);
    if (result == ZipError::ok && waitingCount > 0 && ZipStream::write(target, waiting, waitingCount) != waitingCount) {
        result = ZipError::writeFailed;
    }
    ZipStream::destroy(&opening);
    // Released unclosed: a codec that is closed flushes its end into the archive.
    if (result != ZipError::ok && archive->entryOpen != 0) {
        ZipArchive::releaseEntryStreams(archive);
    }
    return result;
}

} // namespace

std::int32_t ZipArchive::openEntryForWriting(ZipArchive* archive, const ZipFileInfo* info, std::int16_t level, bool raw,
                                             const char* password) {
    if (password != nullptr) {
        return ZipError::unsupported;
    }
    if (archive == nullptr || info == nullptr || info->name == nullptr || !opensWith(archive, ZipOpenMode::write)) {
        return ZipError::badArgument;
    }
    // Nothing here encrypts: data coded here under the encryption mark would be plain
    // bytes that every reader takes for ciphertext. Raw data comes coded as it is.
    if (!raw && (info->flags & flagEncrypted) != 0) {
        return ZipError::unsupported;
    }
    if (archive->entryOpen != 0) {
        if (const std::int32_t result = closeEntry(archive); result != ZipError::ok) {
            return result;
        }
    }
    if (const std::int32_t result = copyRecord(archive, info); result != ZipError::ok) {
        return result;
    }
    ZipFileInfo& entry = archive->centralInfo;
    const bool directory = isDirectoryEntry(entry);
    // Raw data was coded elsewhere: its method and flag bits say how, whatever level
    // this archive would code at.
    if (!raw) {
        entry.flags |= compressionFlags(entry.method, level);
    }
    if (!raw && !directory && archive->dataDescriptor != 0) {
        entry.flags |= flagDataDescriptor;
    }
    // A split stream starts a header that would not fit on the rest of its disk on the
    // next one, where other tools look for it whole; so the position is taken after.
    // A header that would not fit even on a disk of its own cannot be kept whole: the
    // entry is refused before a byte of it is written.
    const std::int64_t headerBound = localHeaderBound(entry);
    const std::int64_t diskSize = propertyOr(archive->archiveStream, ZipStreamProperty::diskSize, 0);
    if (diskSize > 0 && headerBound > diskSize - ZipSplitStream::firstDiskMarkerSize) {
        return ZipError::badArgument;
    }
    ZipStream::setProperty(archive->archiveStream, ZipStreamProperty::headerSize, headerBound);
    const std::int64_t position = ZipStream::tell(archive->archiveStream);
    if (position < 0) {
        return static_cast<std::int32_t>(position);
    }
    // A stream on its last disk (-1) writes onto the disk that holds the directory.
    const std::int64_t disk = propertyOr(archive->archiveStream, ZipStreamProperty::diskNumber, 0);
    entry.diskNumber = disk < 0 ? archive->directoryDisk : static_cast<std::uint32_t>(disk);
    // Offsets count from the archive's own start, like those of the entries already in
    // it when data stands in front of it.
    entry.headerOffset = position - archive->offsetShift;
    entry.crc32 = 0;
    entry.compressedSize = 0;
    if ((level == 0 && !raw) || directory) {
        entry.method = ZipMethod::stored;
    }
    bool localZip64 = false;
    if (const std::int32_t result = needsZip64(&entry, true, &localZip64); result != ZipError::ok) {
        return result;
    }
    archive->entryLocalZip64 = localZip64 ? 1 : 0;
    return startEntryData(archive, raw, level);
}

std::int32_t ZipArchive::writeEntryData(ZipArchive* archive, const void* bytes, std::int32_t count) {
    if (archive == nullptr || archive->entryOpen == 0) {
        return ZipError::badArgument;
    }
    const std::int32_t written = ZipStream::write(archive->entryCodecStream, bytes, count);
    if (written > 0) {
        archive->entryCrc = crc32Update(archive->entryCrc, bytes, static_cast<std::size_t>(written));
    }
    return written;
}

std::int32_t ZipArchive::finishEntryWrite(ZipArchive* archive, std::uint32_t crc, std::int64_t compressedSize,
                                          std::int64_t uncompressedSize) {
    if (archive == nullptr || archive->entryOpen == 0) {
        return ZipError::badArgument;
    }
    ZipStream* stream = archive->archiveStream;
    ZipFileInfo& entry = archive->centralInfo;
    // A codec that could not flush its last output leaves the entry's data broken.
    std::int32_t result = ZipStream::close(archive->entryCodecStream);
    const std::uint32_t entryCrc = archive->entryRaw != 0 ? crc : archive->entryCrc;
    if (compressedSize < 0) {
        compressedSize = propertyOr(archive->entryCodecStream, ZipStreamProperty::bytesOut, 0);
    }
    if (uncompressedSize < 0) {
        uncompressedSize = propertyOr(archive->entryCodecStream, ZipStreamProperty::bytesIn, 0);
    }
    const bool zip64 = archive->entryLocalZip64 != 0;
    const bool masked = (entry.flags & flagMaskedLocal) != 0;
    if (result == ZipError::ok && (entry.flags & flagDataDescriptor) != 0) {
        result = writeDataDescriptor(stream, zip64, masked ? 0 : entryCrc, compressedSize, masked ? 0 : uncompressedSize);
    }
    entry.crc32 = entryCrc;
    entry.compressedSize = compressedSize;
    entry.uncompressedSize = uncompressedSize;
    if (result == ZipError::ok && (entry.flags & (flagDataDescriptor | flagMaskedLocal)) == 0) {
        result = patchLocalHeader(archive, zip64);
    }
    // Only an entry written whole reaches the directory and the count, so that the
    // end record never counts headers the directory does not hold.
    if (result == ZipError::ok) {
        growDirectoryGeometrically(archive->directoryMemory);
        result = writeEntryHeader(archive->directoryMemory, false, &entry, archive->archiveXzpVersion);
        if (result == ZipError::ok) {
            ++archive->archiveEntryCount;
        }
    }
    releaseEntryStreams(archive);
    return result;
}

std::int32_t archive_detail::writeCentralDirectory(ZipArchive* archive) {
    ZipStream* stream = archive->archiveStream;
    std::int64_t disk = 0;
    if (ZipStream::getProperty(stream, ZipStreamProperty::diskNumber, &disk) == ZipError::ok) {
        const bool split = propertyOr(stream, ZipStreamProperty::diskSize, 0) > 0;
        // The last disk (-1) is where everything went when nothing moved to a numbered
        // disk: the directory stays on the disk it was found on (0 for a new archive).
        const bool movedToNumberedDisks = disk >= 0;
        if (movedToNumberedDisks) {
            archive->directoryDisk = static_cast<std::uint32_t>(disk) + (split ? 1 : 0);
        }
        ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, -1);
        // An appended split set held only its directory on its last disk (the open
        // makes sure), and its new entries went to numbered disks: the last disk is
        // written anew from its start.
        if (split && movedToNumberedDisks && opensWith(archive, ZipOpenMode::append)) {
            if (const std::int32_t result = ZipStream::seek(stream, 0, zipSeekSet); result != ZipError::ok) {
                return result;
            }
        }
    }
    const std::int64_t position = ZipStream::tell(stream);
    if (position < 0) {
        return static_cast<std::int32_t>(position);
    }
    const std::int64_t offset = position - archive->offsetShift;
    std::int32_t used = 0;
    ZipMemoryStream::size(archive->directoryMemory, &used);
    const std::int64_t size = used;
    if (size == 0 && archive->archiveEntryCount > 0) {
        return ZipError::badFormat;
    }
    if (size > 0) {
        ZipStream::seek(archive->directoryMemory, 0, zipSeekSet);
        if (const std::int32_t result = ZipStream::copyBytes(stream, archive->directoryMemory, size);
            result != ZipError::ok) {
            return result;
        }
    }
    const bool zip64 = offset >= max32 || archive->archiveEntryCount >= maxEntries16;
    std::vector<std::byte> records;
    // The locator's position counts from the archive's start, like every other
    // offset, when data stands in front of the archive.
    appendEndRecords(records, archive, offset, size, zip64 ? position + size - archive->offsetShift : -1);
    const auto length = static_cast<std::int32_t>(records.size());
    return ZipStream::write(stream, records.data(), length) == length ? ZipError::ok : ZipError::writeFailed;
}

std::int32_t ZipArchive::close(ZipArchive* archive) {
    if (archive == nullptr) {
        return ZipError::badArgument;
    }
    std::int32_t result = ZipError::ok;
    if (archive->entryOpen != 0) {
        result = closeEntry(archive);
    }
    if (result == ZipError::ok && opensWith(archive, ZipOpenMode::write) && archive->archiveStream != nullptr) {
        result = archive_detail::writeCentralDirectory(archive);
    }
    releaseEntryStreams(archive);
    if (archive->directoryMemory != nullptr) {
        if (ZipStream::isOpen(archive->directoryMemory) == ZipError::ok) {
            ZipStream::close(archive->directoryMemory);
        }
        ZipStream::destroy(&archive->directoryMemory);
    }
    ZipStream::destroy(&archive->centralNames);
    ZipStream::destroy(&archive->localNames);
    archive_detail::releaseNameIndex(archive);
    archive_detail::releaseSpareStreams(archive);
    zipFree(archive->archiveComment);
    archive->archiveComment = nullptr;
    archive->archiveStream = nullptr;
    archive->directoryStream = nullptr;
    archive->entryCurrent = 0;
    return result;
}

std::int32_t ZipArchive::setComment(ZipArchive* archive, const char* text) {
    if (archive == nullptr || text == nullptr || archive->archiveXzpVersion != 0) {
        return ZipError::badArgument;
    }
    const std::size_t length = std::strlen(text);
    if (length > maxCommentLength) {
        return ZipError::badArgument;
    }
    zipFree(archive->archiveComment);
    archive->archiveComment = static_cast<char*>(zipAllocate(length + 1));
    if (archive->archiveComment == nullptr) {
        return ZipError::outOfMemory;
    }
    std::memcpy(archive->archiveComment, text, length);
    return ZipError::ok;
}

} // namespace zip

#pragma once

// The archive handle: opening an archive on a stream (end record search, zip64
// records, data in front of the archive, rebuilding a damaged directory), walking and
// searching the central directory, reading entries with their CRC-32 check, and
// writing entries, the central directory and the end records.
//
// End of central directory record
// offset size field
//  0     4    signature 0x06054b50
//  4     2    number of this disk
//  6     2    disk that holds the directory
//  8     2    entries on this disk
// 10     2    entries in total
// 12     4    directory size
// 16     4    directory offset
// 20     2    comment length
// 22          comment
//
// Zip64 locator (20 bytes, right before the end record): signature 0x07064b50, uint32
// disk of the zip64 end record, uint64 its offset, uint32 number of disks.
// Zip64 end record: signature 0x06064b50, uint64 size of the rest (44), uint16 version
// made by, uint16 version needed, uint32 this disk, uint32 directory disk, uint64
// entries on this disk, uint64 entries in total, uint64 directory size, uint64
// directory offset.

#include "zip/records.h"
#include "zip/stream.h"
#include "zip/stream_split.h"

namespace zip {

struct ZipNameIndex;

struct ZipArchive {
    ZipFileInfo centralInfo;
    ZipFileInfo localInfo;
    ZipStream* archiveStream;
    ZipStream* directoryStream;
    ZipStream* directoryMemory;
    ZipStream* entryCodecStream;
    ZipStream* entryRawStream;
    ZipStream* centralNames;
    ZipStream* localNames;
    std::int32_t openMode;
    std::uint8_t recover;
    std::uint8_t dataDescriptor;
    std::uint32_t directoryDisk;
    std::int64_t offsetShift;
    std::int64_t directoryStart;
    std::int64_t directoryCursor;
    std::int64_t directoryOffset;
    std::int64_t directorySize;
    std::uint32_t directorySignature;
    // The directory in use was rebuilt from the local headers: the recorded one was lost.
    std::uint8_t directoryRebuilt;
    std::uint8_t entryCurrent;
    std::uint8_t entryOpen;
    std::uint8_t entryRaw;
    std::uint32_t entryCrc;
    std::int64_t archiveEntryCount;
    std::uint16_t archiveVersionMadeBy;
    char* archiveComment;
    std::uint8_t archiveXzpVersion;
    std::uint16_t archiveXzpNumber;
    // Whether the local header of the entry being written carries a zip64 field.
    std::uint8_t entryLocalZip64;
    // Name lookup over the directory held in memory while reading; null when absent.
    // Built by the first lookup (most readers walk the directory and never ask by name),
    // while nameIndexPending says that one may still be built.
    ZipNameIndex* nameIndex;
    std::uint8_t nameIndexPending;
    // The pass-through streams of the last entry, kept for the next one.
    ZipStream* spareRawStreams[2];

    using MatchCallback = std::int32_t (*)(ZipArchive* archive, void* userData, ZipFileInfo* info);

    static constexpr std::int64_t endRecordSearchLimit = 1 << 20;
    // The room the writer keeps for the local header of an entry with a name of up to
    // smallestNameRoom bytes and no extra bytes or link: the fixed part, the name and the
    // fields the writer may add (zip64, NTFS times, UNIX).
    static constexpr std::int64_t smallestNameRoom = 32;
    static constexpr std::int64_t smallestLocalHeaderBound = localHeaderSize + smallestNameRoom + 20 + 36 + 16;
    // A split archive's first disk begins with a marker; every disk must hold it and a
    // whole local header, or readers cannot follow the set.
    static constexpr std::int64_t smallestDiskSize = ZipSplitStream::firstDiskMarkerSize + smallestLocalHeaderBound;

    static ZipArchive* create();
    static std::int32_t destroy(ZipArchive** handle);
    static std::int32_t open(ZipArchive* archive, ZipStream* stream, std::int32_t mode);
    static std::int32_t close(ZipArchive* archive);

    // Directory walk and search.
    static std::int32_t moveToFirstEntry(ZipArchive* archive);
    static std::int32_t moveToNextEntry(ZipArchive* archive);
    static std::int32_t moveToEntryAt(ZipArchive* archive, std::int64_t position);
    static std::int32_t readEntryAtCursor(ZipArchive* archive);
    static std::int32_t findEntry(ZipArchive* archive, const char* name, bool ignoreCase);
    static std::int32_t findFirstMatch(ZipArchive* archive, void* userData, MatchCallback callback);
    static std::int32_t findNextMatch(ZipArchive* archive, void* userData, MatchCallback callback);
    static std::int32_t entryInfo(ZipArchive* archive, ZipFileInfo** info);
    static std::int32_t localEntryInfo(ZipArchive* archive, ZipFileInfo** info);
    static std::int32_t isEntryOpen(ZipArchive* archive);
    static std::int32_t isEntryDirectory(ZipArchive* archive);
    static std::int32_t isEntrySymlink(ZipArchive* archive);

    // Reading an entry.
    static std::int32_t openEntryForReading(ZipArchive* archive, bool raw, const char* password);
    static std::int32_t readEntryData(ZipArchive* archive, void* buffer, std::int32_t count);
    static std::int32_t closeEntry(ZipArchive* archive);
    static std::int32_t closeEntryRaw(ZipArchive* archive, std::int64_t uncompressedSize, std::uint32_t crc);
    static std::int32_t finishEntryRead(ZipArchive* archive, std::uint32_t* crc, std::int64_t* compressedSize,
                                        std::int64_t* uncompressedSize);
    static std::int32_t releaseEntryStreams(ZipArchive* archive);
    static std::int32_t openEntryCodec(ZipArchive* archive, bool raw, std::int16_t level);
    static std::int32_t codecStream(ZipArchive* archive, ZipStream** stream);
    static std::int32_t setEntryExtra(ZipArchive* archive, const std::uint8_t* extra, std::uint16_t length);

    // Writing an entry.
    static std::int32_t openEntryForWriting(ZipArchive* archive, const ZipFileInfo* info, std::int16_t level,
                                            bool raw, const char* password);
    static std::int32_t writeEntryData(ZipArchive* archive, const void* bytes, std::int32_t count);
    static std::int32_t finishEntryWrite(ZipArchive* archive, std::uint32_t crc, std::int64_t compressedSize,
                                         std::int64_t uncompressedSize);

    // Archive properties.
    static std::int32_t comment(ZipArchive* archive, const char** text);
    static std::int32_t setComment(ZipArchive* archive, const char* text);
    static std::int32_t xzpVersion(ZipArchive* archive, std::uint8_t* version);
    static std::int32_t xzpNumber(ZipArchive* archive, std::uint16_t* number);
    static std::int32_t setXzpVersion(ZipArchive* archive, std::uint8_t version);
    static std::int32_t setXzpNumber(ZipArchive* archive, std::uint16_t number);
    static std::int32_t entryCount(ZipArchive* archive, std::int64_t* count);
    static std::int32_t setEntryCount(ZipArchive* archive, std::int64_t count);
    static std::int32_t centralDirectoryDisk(ZipArchive* archive, std::uint32_t* disk);
    static std::int32_t setCentralDirectoryDisk(ZipArchive* archive, std::uint32_t disk);
    static std::int64_t cursor(ZipArchive* archive);
    static std::int32_t versionMadeBy(ZipArchive* archive, std::uint16_t* version);
    static std::int32_t setVersionMadeBy(ZipArchive* archive, std::uint16_t version);
    static std::int32_t stream(ZipArchive* archive, ZipStream** stream);
    static std::int32_t centralDirectoryStream(ZipArchive* archive, ZipStream** stream);
    static std::int32_t setCentralDirectoryStream(ZipArchive* archive, std::int64_t start, ZipStream* stream);
    // Makes the memory stream, which holds a whole directory, the archive's directory, read
    // from its start; the stream given comes back holding the directory memory it replaced.
    // Over a rebuilt directory its entries are looked for among the local headers found,
    // shifted by data in front where that finds more of them; when none is found, nothing
    // is swapped and the answer is -107.
    static std::int32_t swapCentralDirectoryMemory(ZipArchive* archive, ZipStream** memory);
    static std::int32_t setRecoverFlag(ZipArchive* archive, bool recover);
    static std::int32_t setDataDescriptor(ZipArchive* archive, bool dataDescriptor);
};

// Parses the XZP marking of an archive comment (the bytes actually read).
void parseXzpComment(const char* comment, std::size_t length, std::uint8_t* version, std::uint16_t* number);

// Shared by the reading and writing halves of the archive.
namespace archive_detail {
void selectEntryDisk(ZipArchive* archive, std::uint32_t disk);
std::int32_t writeCentralDirectory(ZipArchive* archive);
void releaseNameIndex(ZipArchive* archive);
void releaseSpareStreams(ZipArchive* archive);
} // namespace archive_detail

} // namespace zip

#pragma once

// Per-entry records of a ZIP archive: local and central headers, data descriptors,
// the extra fields the engine understands (zip64, NTFS times, UNIX), DOS and NTFS
// times, attributes between host systems, and the path comparison behind lookups.
//
// Local file header                     Central directory header
// offset size field                     offset size field
//  0     4    signature 0x04034b50       0     4    signature 0x02014b50
//  4     2    version needed             4     2    version made by
//  6     2    flags                      6     2    version needed
//  8     2    method                     8     2    flags
// 10     4    DOS date-time             10     2    method
// 14     4    CRC-32                    12     4    DOS date-time
// 18     4    compressed size           16     4    CRC-32
// 22     4    uncompressed size         20     4    compressed size
// 26     2    name length               24     4    uncompressed size
// 28     2    extra length              28     2    name length
// 30          name, extra               30     2    extra length
//                                       32     2    comment length
//                                       34     2    disk number
//                                       36     2    internal attributes
//                                       38     4    external attributes
//                                       42     4    local header offset
//                                       46          name, extra, comment

#include "zip/codec.h"
#include "zip/stream.h"

#include <ctime>
#include <string_view>

namespace zip {

inline constexpr std::uint32_t localHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t endRecordSignature = 0x06054b50;
inline constexpr std::uint32_t zip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t dataDescriptorSignature = 0x08074b50;

inline constexpr std::int32_t localHeaderSize = 30;
inline constexpr std::int32_t centralHeaderSize = 46;

inline constexpr std::uint16_t extraZip64 = 0x0001;
inline constexpr std::uint16_t extraNtfs = 0x000a;
inline constexpr std::uint16_t extraUnix = 0x000d;
inline constexpr std::uint16_t extraZippedDirectory = 0xCDCD;

// General-purpose flag bits.
inline constexpr std::uint16_t flagEncrypted = 0x0001;
inline constexpr std::uint16_t flagDeflateMaximum = 0x0002;
inline constexpr std::uint16_t flagDeflateFast = 0x0004;
inline constexpr std::uint16_t flagDeflateSuperFast = 0x0006;
inline constexpr std::uint16_t flagEndMarker = 0x0002;
inline constexpr std::uint16_t flagDataDescriptor = 0x0008;
inline constexpr std::uint16_t flagUtf8 = 0x0800;
inline constexpr std::uint16_t flagMaskedLocal = 0x2000;

// Host systems (high byte of version made by).
inline constexpr std::uint8_t hostMsDos = 0;
inline constexpr std::uint8_t hostUnix = 3;
inline constexpr std::uint8_t hostWindowsNtfs = 10;
inline constexpr std::uint8_t hostRiscOs = 13;
inline constexpr std::uint8_t hostOsX = 19;

// zip64Mode values.
inline constexpr std::uint16_t zip64Automatic = 0;
inline constexpr std::uint16_t zip64Always = 1;
inline constexpr std::uint16_t zip64Never = 2;

// One entry. Pointers filled by readEntryHeader point into the names stream given
// to it and stay valid until the next header is read into that stream.
struct ZipFileInfo {
    std::uint16_t versionMadeBy;
    std::uint16_t versionNeeded;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t dosDate;
    std::int64_t accessTime;
    std::int64_t creationTime;
    std::uint32_t crc32;
    std::int64_t compressedSize;
    std::int64_t uncompressedSize;
    std::uint16_t nameLength;
    std::uint16_t extraLength;
    std::uint16_t commentLength;
    std::uint32_t diskNumber;
    std::int64_t headerOffset;
    std::uint16_t internalAttributes;
    std::uint32_t externalAttributes;
    const char* name;
    const std::uint8_t* extra;
    const char* comment;
    const char* linkName;
    std::uint16_t zip64Mode;
    std::uint16_t aesVersion;
};

std::int32_t readEntryHeader(ZipStream* stream, bool local, ZipFileInfo* info, ZipStream* names,
                             std::uint8_t xzpVersion);
// The same over count bytes already in memory (which may end before the header does):
// the answer readEntryHeader gives over a memory stream holding them.
std::int32_t parseEntryHeader(const std::uint8_t* bytes, std::int32_t count, bool local, ZipFileInfo* info,
                              ZipStream* names, std::uint8_t xzpVersion);
std::int32_t writeEntryHeader(ZipStream* stream, bool local, const ZipFileInfo* info, std::uint8_t xzpVersion);
// The name a masked local header carries in place of the entry's: the disk and offset of
// that header, as the central record gives them.
struct MaskedLocalName {
    char text[64];
};
MaskedLocalName maskedLocalName(const ZipFileInfo& info);
std::int32_t writeHeaderSizes(ZipStream* stream, bool zip64, bool masked, const ZipFileInfo* info);
std::int32_t readDataDescriptor(ZipStream* stream, bool zip64, std::uint32_t* crc, std::int64_t* compressedSize,
                                std::int64_t* uncompressedSize);
std::int32_t writeDataDescriptor(ZipStream* stream, bool zip64, std::uint32_t crc, std::int64_t compressedSize,
                                 std::int64_t uncompressedSize);
std::int32_t needsZip64(const ZipFileInfo* info, bool local, bool* zip64);

std::int32_t findExtraField(ZipStream* stream, std::uint16_t id, std::int32_t extraLength, std::uint16_t* size);
std::int32_t findExtraFieldInBuffer(const std::uint8_t* bytes, std::int32_t length, std::uint16_t id,
                                    std::uint16_t* size);
std::int32_t readExtraFieldHeader(ZipStream* stream, std::uint16_t* id, std::uint16_t* size);
std::int32_t writeExtraFieldHeader(ZipStream* stream, std::uint16_t id, std::uint16_t size);

// 0 when equal; '/' and '\' count alike; ASCII case folded on request.
std::int32_t comparePaths(const char* a, const char* b, bool ignoreCase);
// Whether two names are the same path under comparePaths' folding, for names that are not
// NUL-terminated where they end (parts of longer names).
bool samePath(std::string_view a, std::string_view b, bool ignoreCase);
const char* compressionMethodName(std::uint16_t method);

// The version needed written for an entry whose record leaves it 0.
std::uint16_t defaultVersionNeeded(std::uint16_t method, bool zip64);

void dosDateToBrokenDownTime(std::uint32_t dosDate, std::tm* time);
std::int32_t dosDateToBrokenDownTimeChecked(std::uint32_t dosDate, std::tm* time);
bool dosDateOutOfRange(const std::tm* time);
std::time_t dosDateToUnixTime(std::uint32_t dosDate);
std::uint32_t unixTimeToDosDate(std::time_t time);
std::uint64_t unixTimeToNtfsTime(std::time_t time);
std::time_t ntfsTimeToUnixTime(std::uint64_t ntfsTime);

std::int32_t convertAttributes(std::uint8_t sourceHost, std::uint32_t attributes, std::uint8_t targetHost,
                               std::uint32_t* converted);
std::int32_t isDirectoryAttribute(std::uint32_t attributes, std::uint16_t versionMadeBy);
std::int32_t isSymlinkAttribute(std::uint32_t attributes, std::uint16_t versionMadeBy);

} // namespace zip

/*
 * Reads and writes the fixed records of a ZIP archive: local and central entry headers with their
 * Zip64, NTFS and Unix extra fields, and data descriptors, plus the time, attribute and path
 * helpers those records need. One template reads a header from a stream or from bytes already in
 * memory. It takes the fixed part in a single read, then copies the variable parts into a caller's
 * memory stream, whose buffer the ZipFileInfo's text pointers then borrow. Writing goes the other
 * way: a header is built in a byte vector from a ZipFileInfo and written in one call. Times
 * convert between DOS, Unix and NTFS forms, and attributes between Windows and POSIX hosts.
 */
#include "zip/records.h"

#include "foundations/byte_cursor.h"
#include "foundations/byte_order.h"
#include "zip/stream_memory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace zip {
namespace {

// A 32-bit size or offset at this value means the real one is in the Zip64 extra field;
// appendSizes writes it as that marker.
constexpr std::uint32_t max32 = 0xFFFFFFFFu;
// The 16-bit disk number's marker for a wider value in the Zip64 field.
constexpr std::uint32_t maxDisk16 = 0xFFFFu;
// Room left in a local header's 32-bit size for data that grows while it is coded.
constexpr std::int64_t localSizeHeadroom = 0xFFDFFFFF;
// Seconds from the NTFS epoch in 1601 to the Unix epoch in 1970; NTFS times count 100-nanosecond
// ticks, so a second is ten million of them.
constexpr std::int64_t ntfsEpochOffsetSeconds = 11644473600LL;
constexpr std::int64_t ntfsTicksPerSecond = 10000000LL;

using ByteVector = std::vector<std::byte>;

// Views the bytes as std::byte in place, for ByteCursor, without copying them.
std::span<const std::byte> spanOf(const std::uint8_t* bytes, std::size_t count) {
    return {reinterpret_cast<const std::byte*>(bytes), count};
}

// A value read that came short: a stream error, or the plain end of the data.
std::int32_t shortReadResult(ZipStream* stream) {
    return ZipStream::error(stream) != ZipError::ok ? ZipError::streamFailure : ZipError::endOfStream;
}

// ZipStream::write takes a 32-bit count, so a larger vector is refused before the cast, and a
// partial write also counts as a failure.
std::int32_t writeAll(ZipStream* stream, const ByteVector& bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        return ZipError::writeFailed;
    }
    const auto size = static_cast<std::int32_t>(bytes.size());
    return ZipStream::write(stream, bytes.data(), size) == size ? ZipError::ok : ZipError::writeFailed;
}

// ---- Reading headers ------------------------------------------------------------------

struct NamesLayout {
    // Offsets of each part within the names stream's buffer; each part is followed by its own zero
    // byte.
    std::int32_t name;
    std::int32_t extra;
    std::int32_t comment;
    std::int32_t link;
};

// Makes room in the names stream for the variable parts plus their terminators and a
// link target no longer than the extra bytes.
std::int32_t reserveNames(ZipStream* names, std::int64_t needed) {
    std::int32_t capacity = 0;
    if (ZipMemoryStream::capacity(names, &capacity) != ZipError::ok) {
        return ZipError::badArgument;
    }
    if (capacity >= needed) {
        return ZipError::ok;
    }
    // The stream grows to at least 256 bytes, so a header needing 40 still gets 256 and later
    // small headers fit without another resize. needed stays within 32 bits, since its three
    // 16-bit lengths and the extra length again add up to under 300000.
    return ZipMemoryStream::resize(names, static_cast<std::int32_t>(std::max<std::int64_t>(needed, 256)));
}

// The four pointers borrow the names stream's buffer and own no copies.
void pointInto(ZipFileInfo* info, std::uint8_t* base, const NamesLayout& layout) {
    info->name = reinterpret_cast<const char*>(base + layout.name);
    info->extra = base + layout.extra;
    info->comment = reinterpret_cast<const char*>(base + layout.comment);
    info->linkName = reinterpret_cast<const char*>(base + layout.link);
}

// A failed read still leaves four empty texts behind the pointers.
std::int32_t leaveEmptyNames(ZipFileInfo* info, ZipStream* names, std::int32_t result) {
    std::uint8_t* base = nullptr;
    if (reserveNames(names, 4) == ZipError::ok && ZipMemoryStream::data(names, &base) == ZipError::ok) {
        std::memset(base, 0, 4);
        // Four one-byte parts at offsets 0 to 3, each just a terminator.
        pointInto(info, base, {0, 1, 2, 3});
    } else {
        // When the names stream cannot give even four bytes, one static zero byte serves all four
        // pointers.
        static const std::uint8_t empty[1] = {0};
        info->name = info->comment = info->linkName = reinterpret_cast<const char*>(empty);
        info->extra = empty;
    }
    // Set to zero so nothing walks an extra field that was never read.
    info->extraLength = 0;
    return result;
}

// Where a header's bytes come from: a stream, or bytes already in memory, which answer
// as a memory stream holding them would. fixedPart gives up to count bytes (and how
// many came): read into room of its own, or where they lie.
struct StreamSource {
    ZipStream* stream;
    // Sized for the longer fixed part that readFixedPart asks for, the central header's.
    std::uint8_t room[centralHeaderSize];
    const std::uint8_t* fixedPart(std::int32_t count, std::int32_t* got) {
        *got = ZipStream::read(stream, room, count);
        return room;
    }
    std::int32_t take(void* out, std::int32_t count) { return ZipStream::read(stream, out, count); }
    [[nodiscard]] bool failed() const { return ZipStream::error(stream) != ZipError::ok; }
};

struct BytesSource {
    const std::uint8_t* bytes;
    std::int32_t left;
    const std::uint8_t* fixedPart(std::int32_t count, std::int32_t* got) {
        // Hands out a pointer into the caller's memory rather than a copy; the count is clamped to
        // what is left and never drops below zero.
        const std::uint8_t* at = bytes;
        *got = std::max(0, std::min(count, left));
        bytes += *got;
        left -= *got;
        return at;
    }
    std::int32_t take(void* out, std::int32_t count) {
        std::int32_t piece = 0;
        const std::uint8_t* at = fixedPart(count, &piece);
        if (piece > 0) {
            std::memcpy(out, at, static_cast<std::size_t>(piece));
        }
        return piece;
    }
    // Memory cannot fail, so a short source always reports endOfStream.
    [[nodiscard]] bool failed() const { return false; }
};

template <class Source>
std::int32_t shortSourceResult(const Source& source) {
    // The same choice as shortReadResult, made over either source.
    return source.failed() ? ZipError::streamFailure : ZipError::endOfStream;
}

template <FixedWidthValue T>
T fieldAt(const std::uint8_t* header, std::size_t offset) {
    return loadLittleEndian<T>(reinterpret_cast<const std::byte*>(header + offset));
}

// One read takes the signature and the fixed fields together; the fields are then
// taken from the bytes read, whose count is known.
template <class Source>
std::int32_t readFixedPart(Source& source, bool local, ZipFileInfo* info) {
    const std::int32_t need = local ? localHeaderSize : centralHeaderSize;
    std::int32_t got = 0;
    const std::uint8_t* fixed = source.fixedPart(need, &got);
    // Fewer than four bytes hold no signature, so with no stream error this is taken as the plain
    // end of the list.
    if (got < 4) {
        if (got < 0) {
            // A negative count from the read is an error code and is passed up unchanged.
            return got;
        }
        return source.failed() ? ZipError::streamFailure : ZipError::endOfList;
    }
    const auto signature = fieldAt<std::uint32_t>(fixed, 0);
    if (signature == endRecordSignature || signature == zip64EndRecordSignature) {
        // An end record where a header should be means the headers have run out, so the caller
        // stops cleanly.
        return ZipError::endOfList;
    }
    if (signature != (local ? localHeaderSignature : centralHeaderSignature)) {
        return ZipError::badFormat;
    }
    if (got != need) {
        // The signature was right but the fixed fields were cut short.
        return shortSourceResult(source);
    }
    // The central header has the version made by in front of the fields both share.
    const std::size_t shared = local ? 4 : 6;
    if (!local) {
        info->versionMadeBy = fieldAt<std::uint16_t>(fixed, 4);
    }
    // In a local header versionNeeded is at byte 4 and extraLength at 28, so the header ends at
    // 30. In a central one the same fields start at 6, with extraLength at 30, and the
    // central-only fields fill bytes 32 to 45.
    info->versionNeeded = fieldAt<std::uint16_t>(fixed, shared);
    info->flags = fieldAt<std::uint16_t>(fixed, shared + 2);
    info->method = fieldAt<std::uint16_t>(fixed, shared + 4);
    info->dosDate = fieldAt<std::uint32_t>(fixed, shared + 6);
    info->crc32 = fieldAt<std::uint32_t>(fixed, shared + 10);
    info->compressedSize = fieldAt<std::uint32_t>(fixed, shared + 14);
    info->uncompressedSize = fieldAt<std::uint32_t>(fixed, shared + 18);
    info->nameLength = fieldAt<std::uint16_t>(fixed, shared + 22);
    info->extraLength = fieldAt<std::uint16_t>(fixed, shared + 24);
    if (!local) {
        info->commentLength = fieldAt<std::uint16_t>(fixed, 32);
        info->diskNumber = fieldAt<std::uint16_t>(fixed, 34);
        info->internalAttributes = fieldAt<std::uint16_t>(fixed, 36);
        info->externalAttributes = fieldAt<std::uint32_t>(fixed, 38);
        info->headerOffset = fieldAt<std::uint32_t>(fixed, 42);
    }
    return ZipError::ok;
}

std::int32_t readZip64Field(ByteCursor& field, ZipFileInfo* info) {
    // Only the fields whose header value is at its maximum are present, in this order,
    // and never more than the field itself declares.
    std::int64_t* wide[] = {&info->uncompressedSize, &info->compressedSize, &info->headerOffset};
    // In a local header only the two sizes can be at max32, since the offset and the disk number
    // stay zero from the reset in readHeaderFrom.
    for (std::int64_t* value : wide) {
        if (*value != max32) {
            continue;
        }
        if (field.remaining() < 8) {
            // A field that ends before a marked value leaves that value and the later ones at
            // max32 without error.
            return ZipError::ok;
        }
        const auto read = field.read<std::int64_t>();
        if (read < 0) {
            // A 64-bit value above INT64_MAX reads as negative and is refused.
            return ZipError::badFormat;
        }
        *value = read;
    }
    // The 32-bit disk number is taken only when the header's was 0xFFFF and four bytes remain.
    if (info->diskNumber == maxDisk16 && field.remaining() >= 4) {
        info->diskNumber = field.read<std::uint32_t>();
    }
    return ZipError::ok;
}

void readNtfsField(ByteCursor& field, ZipFileInfo* info) {
    // The caller only passes fields longer than four bytes, so the tags start after these.
    field.skip(4); // reserved
    while (field.remaining() >= 4) {
        const auto tag = field.read<std::uint16_t>();
        const auto size = field.read<std::uint16_t>();
        // Only attribute tag 1 with its 24 bytes is used: modification, access and creation times,
        // each a 64-bit tick count.
        if (tag == 1 && size == 24 && field.remaining() >= 24) {
            const auto modification = field.read<std::uint64_t>();
            const auto access = field.read<std::uint64_t>();
            const auto creation = field.read<std::uint64_t>();
            // The NTFS modification time replaces the header's DOS date.
            info->dosDate = unixTimeToDosDate(ntfsTimeToUnixTime(modification));
            info->accessTime = ntfsTimeToUnixTime(access);
            info->creationTime = ntfsTimeToUnixTime(creation);
        } else if (size <= field.remaining()) {
            field.skip(size);
        } else {
            return;
        }
    }
}

// The caller guarantees at least the 12 fixed bytes.
void readUnixField(ByteCursor& field, ZipFileInfo* info, std::uint8_t* linkTarget) {
    const auto access = field.read<std::uint32_t>();
    const auto modification = field.read<std::uint32_t>();
    field.skip(4); // user and group ids
    // NTFS values win in either order: this fills times only while they are still zero, and an
    // NTFS field read later overwrites them anyway.
    if (info->accessTime == 0) {
        info->accessTime = access;
    }
    if (info->dosDate == 0) {
        info->dosDate = unixTimeToDosDate(static_cast<std::time_t>(modification));
    }
    // The bytes after the 12 fixed ones are a link target. The link slot was reserved as
    // extraLength plus one bytes, so any target shorter than the extra block fits with its
    // terminator.
    const std::span<const std::byte> target = field.view(field.remaining());
    std::memcpy(linkTarget, target.data(), target.size());
    linkTarget[target.size()] = 0;
}

std::int32_t walkExtraFields(ZipFileInfo* info, std::uint8_t* base, const NamesLayout& layout) {
    ByteCursor extra(spanOf(base + layout.extra, info->extraLength));
    while (extra.remaining() >= 4) {
        const auto id = extra.read<std::uint16_t>();
        // A declared size larger than what remains is clamped, so a field never reaches past the
        // extra block.
        const auto size = static_cast<std::uint16_t>(std::min<std::uint64_t>(extra.read<std::uint16_t>(), extra.remaining()));
        ByteCursor field(extra.view(size));
        // Zip64 needs at least one 8-byte value and Unix needs its 12 fixed bytes; only a Zip64
        // error stops the walk, and other ids are passed over.
        if (id == extraZip64 && size >= 8) {
            if (const std::int32_t result = readZip64Field(field, info); result != ZipError::ok) {
                return result;
            }
        } else if (id == extraNtfs && size > 4) {
            readNtfsField(field, info);
        } else if (id == extraUnix && size >= 12) {
            readUnixField(field, info, base + layout.link);
        }
    }
    return ZipError::ok;
}

// ---- Writing headers ------------------------------------------------------------------

// The record's own extra fields that the engine does not write itself.
void appendForeignExtraFields(ByteVector& out, const ZipFileInfo* info) {
    if (info->extra == nullptr || info->extraLength == 0) {
        return;
    }
    ByteCursor extra(spanOf(info->extra, info->extraLength));
    while (extra.remaining() >= 4) {
        const auto id = extra.read<std::uint16_t>();
        const auto size = static_cast<std::uint16_t>(std::min<std::uint64_t>(extra.read<std::uint16_t>(), extra.remaining()));
        const std::span<const std::byte> data = extra.view(size);
        // These three kinds are rebuilt from the info by extraFieldsFor, so copying them here
        // would write them twice.
        if (id == extraZip64 || id == extraNtfs || id == extraUnix) {
            continue;
        }
        appendLittleEndian<std::uint16_t>(out, id);
        appendLittleEndian<std::uint16_t>(out, size);
        out.insert(out.end(), data.begin(), data.end());
    }
}

bool isDirectoryRecord(const ZipFileInfo* info) {
    return isDirectoryAttribute(info->externalAttributes, info->versionMadeBy) == ZipError::ok;
}

ByteVector extraFieldsFor(const ZipFileInfo* info, bool local, bool zip64, bool masked) {
    ByteVector out;
    if (zip64) {
        // A local header never carries the offset or disk number; a central one adds each only
        // when it overflows its header field.
        const bool wideOffset = !local && info->headerOffset >= max32;
        const bool wideDisk = !local && info->diskNumber >= maxDisk16;
        appendLittleEndian<std::uint16_t>(out, extraZip64);
        // For example, a central header with an offset of at least 4 GiB and a disk of at least
        // 0xFFFF gets a length of 16 + 8 + 4 = 28.
        appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(16 + (wideOffset ? 8 : 0) + (wideDisk ? 4 : 0)));
        // A masked local header hides the uncompressed size, writing zero in its place.
        appendLittleEndian<std::uint64_t>(out, masked ? 0 : static_cast<std::uint64_t>(info->uncompressedSize));
        appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(info->compressedSize));
        if (wideOffset) {
            appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(info->headerOffset));
        }
        if (wideDisk) {
            appendLittleEndian<std::uint32_t>(out, info->diskNumber);
        }
    }
    // The NTFS field is written only when all three times are known and the header is not masked.
    if (info->dosDate != 0 && info->accessTime != 0 && info->creationTime != 0 && !masked) {
        appendLittleEndian<std::uint16_t>(out, extraNtfs);
        // 32 bytes: 4 reserved, a 4-byte tag header, then 24 bytes of times.
        appendLittleEndian<std::uint16_t>(out, 32);
        appendLittleEndian<std::uint32_t>(out, 0);
        appendLittleEndian<std::uint16_t>(out, 1);
        appendLittleEndian<std::uint16_t>(out, 24);
        appendLittleEndian<std::uint64_t>(out, unixTimeToNtfsTime(dosDateToUnixTime(info->dosDate)));
        appendLittleEndian<std::uint64_t>(out, unixTimeToNtfsTime(static_cast<std::time_t>(info->accessTime)));
        appendLittleEndian<std::uint64_t>(out, unixTimeToNtfsTime(static_cast<std::time_t>(info->creationTime)));
    }
    const std::size_t linkLength = info->linkName == nullptr ? 0 : std::strlen(info->linkName);
    if (linkLength > 0) {
        appendLittleEndian<std::uint16_t>(out, extraUnix);
        // Twelve fixed bytes plus the link target, so a 9-byte target gives 21.
        appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(std::min<std::size_t>(12 + linkLength, 0xFFFF)));
        appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(info->accessTime));
        appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(dosDateToUnixTime(info->dosDate)));
        appendLittleEndian<std::uint16_t>(out, 0);
        appendLittleEndian<std::uint16_t>(out, 0);
        const auto* link = reinterpret_cast<const std::byte*>(info->linkName);
        out.insert(out.end(), link, link + linkLength);
    }
    appendForeignExtraFields(out, info);
    return out;
}

void appendSizes(ByteVector& out, bool zip64, bool masked, const ZipFileInfo* info) {
    // Order is CRC, then compressed size, then uncompressed size, as in the header. Masking zeroes
    // the CRC and the uncompressed size, and Zip64 turns both sizes into markers.
    appendLittleEndian<std::uint32_t>(out, masked ? 0 : info->crc32);
    appendLittleEndian<std::uint32_t>(out, zip64 ? max32 : static_cast<std::uint32_t>(info->compressedSize));
    appendLittleEndian<std::uint32_t>(out, masked ? 0 : zip64 ? max32 : static_cast<std::uint32_t>(info->uncompressedSize));
}

int foldPathCharacter(char c, bool ignoreCase) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
        return '/';
    }
    // Backslash and slash compare equal. The byte is passed to tolower as unsigned char, so bytes
    // above 127 stay valid arguments.
    return ignoreCase ? std::tolower(byte) : byte;
}

// Windows attribute bits that matter when converting.
constexpr std::uint32_t windowsReadOnly = 0x1;
constexpr std::uint32_t windowsDirectory = 0x10;
constexpr std::uint32_t windowsNormal = 0x80;
constexpr std::uint32_t windowsReparsePoint = 0x400;
// The file-type bits of a POSIX mode, as in st_mode, and the directory, regular and symlink values
// within them.
constexpr std::uint32_t posixTypeMask = 0xF000;
constexpr std::uint32_t posixDirectory = 0x4000;
constexpr std::uint32_t posixRegular = 0x8000;
constexpr std::uint32_t posixSymlink = 0xA000;

// Hosts outside these two groups make convertAttributes fail.
bool usesWindowsAttributes(std::uint8_t host) { return host == hostMsDos || host == hostWindowsNtfs; }
bool usesPosixModes(std::uint8_t host) { return host == hostUnix || host == hostRiscOs || host == hostOsX; }

std::int32_t posixTypeOf(std::uint32_t attributes, std::uint16_t versionMadeBy, std::uint32_t type) {
    std::uint32_t mode = 0;
    // The host is the high byte of versionMadeBy, so 0x0314 gives host 0x03. A host that cannot be
    // converted gives notFound, so its entries are never taken as directories or links.
    if (convertAttributes(static_cast<std::uint8_t>(versionMadeBy >> 8), attributes, hostUnix, &mode) != ZipError::ok) {
        return ZipError::notFound;
    }
    return (mode & posixTypeMask) == type ? ZipError::ok : ZipError::notFound;
}

} // namespace

namespace {

template <class Source>
std::int32_t readHeaderFrom(Source& source, bool local, ZipFileInfo* info, ZipStream* names, std::uint8_t xzpVersion) {
    if (info == nullptr || names == nullptr) {
        return ZipError::badArgument;
    }
    *info = ZipFileInfo{};
    if (const std::int32_t result = readFixedPart(source, local, info); result != ZipError::ok) {
        return leaveEmptyNames(info, names, result);
    }
    if (!local && xzpVersion == 2) {
        // These archives' directories carry no extra bytes whatever the length says.
        info->extraLength = 0;
    }
    // For example, a name of 5, extra of 8 and comment of 3 give offsets 0, 6, 15 and 19, and a
    // reservation of 19 + 8 + 1 = 28 bytes.
    NamesLayout layout{};
    layout.name = 0;
    layout.extra = layout.name + info->nameLength + 1;
    layout.comment = layout.extra + info->extraLength + 1;
    layout.link = layout.comment + info->commentLength + 1;
    if (const std::int32_t result = reserveNames(names, layout.link + info->extraLength + 1); result != ZipError::ok) {
        return leaveEmptyNames(info, names, result);
    }
    std::uint8_t* base = nullptr;
    ZipMemoryStream::data(names, &base);
    // The link stays empty unless a Unix extra field fills it.
    base[layout.link] = 0;
    // Name, extra and comment lie together: one read, then each moves up to make room
    // for the terminator of the part before it.
    const std::int32_t variable = info->nameLength + info->extraLength + info->commentLength;
    if (variable > 0 && source.take(base, variable) != variable) {
        return leaveEmptyNames(info, names, shortSourceResult(source));
    }
    // The comment moves first because it goes furthest. In the example it goes from 13 to 15;
    // moving the extra first, from 5 to 6, would write over bytes 13 and 14 before they were
    // moved.
    std::memmove(base + layout.comment, base + info->nameLength + info->extraLength, info->commentLength);
    std::memmove(base + layout.extra, base + info->nameLength, info->extraLength);
    base[layout.name + info->nameLength] = 0;
    base[layout.extra + info->extraLength] = 0;
    base[layout.comment + info->commentLength] = 0;
    // The stream's size then ends at the link slot, covering every part and terminator.
    ZipMemoryStream::setSize(names, layout.link + info->extraLength + 1);
    pointInto(info, base, layout);
    // Walking the extra may still fill the link, the times and the Zip64 values; only its error is
    // returned.
    return walkExtraFields(info, base, layout);
}

} // namespace

std::int32_t readEntryHeader(ZipStream* stream, bool local, ZipFileInfo* info, ZipStream* names,
                             std::uint8_t xzpVersion) {
    StreamSource source{stream, {}};
    return readHeaderFrom(source, local, info, names, xzpVersion);
}

std::int32_t parseEntryHeader(const std::uint8_t* bytes, std::int32_t count, bool local, ZipFileInfo* info,
                              ZipStream* names, std::uint8_t xzpVersion) {
    // A null pointer reads as empty, which readFixedPart reports as endOfList.
    BytesSource source{bytes, bytes == nullptr ? 0 : count};
    return readHeaderFrom(source, local, info, names, xzpVersion);
}

std::int32_t needsZip64(const ZipFileInfo* info, bool local, bool* zip64) {
    if (info == nullptr || zip64 == nullptr) {
        return ZipError::badArgument;
    }
    // An uncompressedSize of 0xFFE00000 needs Zip64 in a local header but not in a central one.
    const std::int64_t uncompressedLimit = local ? localSizeHeadroom : max32;
    bool needed = info->uncompressedSize >= uncompressedLimit || info->compressedSize >= max32;
    if (!local) {
        needed = needed || info->headerOffset >= max32 || info->diskNumber >= maxDisk16;
    }
    switch (info->zip64Mode) {
    case zip64Always:
        *zip64 = true;
        return ZipError::ok;
    case zip64Never:
        *zip64 = false;
        // A size that needs Zip64 is refused rather than written with wrapped fields.
        return needed ? ZipError::badArgument : ZipError::ok;
    default:
        // A local header written before the size is known keeps room for any size.
        *zip64 = needed || (local && info->uncompressedSize == 0 && !isDirectoryRecord(info));
        return ZipError::ok;
    }
}

std::uint16_t defaultVersionNeeded(std::uint16_t method, bool zip64) {
    // Used only when the record has no versionNeeded of its own. The method outranks Zip64, so
    // bzip2 with Zip64 still gives 46.
    switch (method) {
    case ZipMethod::bzip2:
        return 46;
    case ZipMethod::lzma:
    case ZipMethod::xz:
    case ZipMethod::ppmd:
        return 63;
    default:
        return zip64 ? 45 : 20;
    }
}

MaskedLocalName maskedLocalName(const ZipFileInfo& info) {
    MaskedLocalName name{};
    // Disk and offset in hex stand in for the real name, so disk 0 at offset 0x1234 becomes
    // "0_1234"; snprintf cuts the text to fit.
    std::snprintf(name.text, sizeof name.text, "%x_%llx", static_cast<unsigned>(info.diskNumber),
                  static_cast<unsigned long long>(info.headerOffset));
    return name;
}

std::int32_t writeEntryHeader(ZipStream* stream, bool local, const ZipFileInfo* info, std::uint8_t xzpVersion) {
    // Any nonzero xzpVersion is refused for writing.
    if (xzpVersion != 0) {
        return ZipError::writeFailed;
    }
    if (info == nullptr) {
        return ZipError::badArgument;
    }
    const bool masked = local && (info->flags & flagMaskedLocal) != 0;
    bool zip64 = false;
    if (const std::int32_t result = needsZip64(info, local, &zip64); result != ZipError::ok) {
        return result;
    }
    MaskedLocalName maskedName{};
    const char* name = info->name == nullptr ? "" : info->name;
    if (masked) {
        maskedName = maskedLocalName(*info);
        name = maskedName.text;
    }
    const std::size_t nameTextLength = std::strlen(name);
    // A directory name gets a trailing slash unless it already ends in one of either kind: "docs"
    // becomes "docs/", 5 bytes, and an empty name becomes "/".
    const bool addSlash = isDirectoryRecord(info) && (nameTextLength == 0 || !(name[nameTextLength - 1] == '/' ||
                                                                                 name[nameTextLength - 1] == '\\'));
    const std::size_t nameLength = nameTextLength + (addSlash ? 1 : 0);
    const ByteVector extra = extraFieldsFor(info, local, zip64, masked);
    // Both lengths are 16-bit fields: a header that cannot say them is refused whole
    // rather than written with a wrapped length.
    if (nameLength + extra.size() > 0xFFFF) {
        return ZipError::badArgument;
    }
    // Only a central header carries a comment, which is cut to the 16-bit limit.
    const std::size_t commentLength =
        local || info->comment == nullptr ? 0 : std::min<std::size_t>(std::strlen(info->comment), 0xFFFF);

    ByteVector out;
    out.reserve(centralHeaderSize + nameLength + extra.size() + commentLength);
    appendLittleEndian<std::uint32_t>(out, local ? localHeaderSignature : centralHeaderSignature);
    if (!local) {
        appendLittleEndian<std::uint16_t>(out, info->versionMadeBy);
    }
    // A versionNeeded set in the info wins over the default.
    appendLittleEndian<std::uint16_t>(out, info->versionNeeded != 0 ? info->versionNeeded
                                                                    : defaultVersionNeeded(info->method, zip64));
    appendLittleEndian<std::uint16_t>(out, info->flags);
    appendLittleEndian<std::uint16_t>(out, info->method);
    appendLittleEndian<std::uint32_t>(out, info->dosDate);
    appendSizes(out, zip64, masked, info);
    appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(nameLength));
    appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(extra.size()));
    if (!local) {
        appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(commentLength));
        // The disk number and offset clamp at their markers; needsZip64 has already made sure that
        // a clamped value has its real one in the Zip64 field.
        appendLittleEndian<std::uint16_t>(out, static_cast<std::uint16_t>(std::min(info->diskNumber, maxDisk16)));
        appendLittleEndian<std::uint16_t>(out, info->internalAttributes);
        appendLittleEndian<std::uint32_t>(out, info->externalAttributes);
        appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(std::min<std::int64_t>(info->headerOffset, max32)));
    }
    for (std::size_t i = 0; i < nameTextLength; ++i) {
        // Backslashes are written as slashes, as in the trailing-slash check.
        out.push_back(static_cast<std::byte>(name[i] == '\\' ? '/' : name[i]));
    }
    if (addSlash) {
        out.push_back(static_cast<std::byte>('/'));
    }
    out.insert(out.end(), extra.begin(), extra.end());
    if (commentLength > 0) {
        const auto* comment = reinterpret_cast<const std::byte*>(info->comment);
        out.insert(out.end(), comment, comment + commentLength);
    }
    return writeAll(stream, out);
}

std::int32_t writeHeaderSizes(ZipStream* stream, bool zip64, bool masked, const ZipFileInfo* info) {
    if (info == nullptr) {
        return ZipError::badArgument;
    }
    ByteVector out;
    // Only the 12 bytes of CRC and sizes are written, at the stream's current position.
    appendSizes(out, zip64, masked, info);
    return writeAll(stream, out);
}

std::int32_t readDataDescriptor(ZipStream* stream, bool zip64, std::uint32_t* crc, std::int64_t* compressedSize,
                                std::int64_t* uncompressedSize) {
    std::uint8_t bytes[24];
    // 24 bytes is the signature, the CRC and two 64-bit sizes; 16 uses 32-bit sizes.
    const std::int32_t need = zip64 ? 24 : 16;
    const std::int32_t got = ZipStream::read(stream, bytes, need);
    if (got < 4) {
        // Here the descriptor's signature is required, so fewer than 4 bytes or a wrong signature
        // is badFormat.
        return ZipError::badFormat;
    }
    ByteCursor in(spanOf(bytes, static_cast<std::size_t>(got)));
    if (in.read<std::uint32_t>() != dataDescriptorSignature) {
        return ZipError::badFormat;
    }
    if (got != need) {
        return shortReadResult(stream);
    }
    const auto readCrc = in.read<std::uint32_t>();
    std::int64_t compressed = 0;
    std::int64_t uncompressed = 0;
    if (zip64) {
        compressed = in.read<std::int64_t>();
        uncompressed = in.read<std::int64_t>();
        if (compressed < 0 || uncompressed < 0) {
            return ZipError::badFormat;
        }
    } else {
        compressed = in.read<std::uint32_t>();
        uncompressed = in.read<std::uint32_t>();
    }
    // Out-parameters left null are skipped.
    if (crc != nullptr) {
        *crc = readCrc;
    }
    if (compressedSize != nullptr) {
        *compressedSize = compressed;
    }
    if (uncompressedSize != nullptr) {
        *uncompressedSize = uncompressed;
    }
    return ZipError::ok;
}

std::int32_t writeDataDescriptor(ZipStream* stream, bool zip64, std::uint32_t crc, std::int64_t compressedSize,
                                 std::int64_t uncompressedSize) {
    ByteVector out;
    // Written with its signature, which readDataDescriptor requires.
    appendLittleEndian<std::uint32_t>(out, dataDescriptorSignature);
    appendLittleEndian<std::uint32_t>(out, crc);
    if (zip64) {
        appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(compressedSize));
        appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(uncompressedSize));
    } else {
        appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(compressedSize));
        appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(uncompressedSize));
    }
    return writeAll(stream, out);
}

std::int32_t findExtraField(ZipStream* stream, std::uint16_t id, std::int32_t extraLength, std::uint16_t* size) {
    if (size == nullptr) {
        return ZipError::badArgument;
    }
    if (extraLength < 4) {
        return ZipError::notFound;
    }
    // Reads up to extraLength bytes, capped at 0xFFFF, from the current position. On a hit it
    // seeks to the field's data and returns its size; on a miss the stream is not moved back.
    const std::int64_t start = ZipStream::tell(stream);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(extraLength, 0xFFFF)));
    const std::int32_t got = ZipStream::read(stream, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    if (start < 0 || got < 4) {
        // A failed tell or fewer than 4 bytes read gives notFound rather than an error.
        return ZipError::notFound;
    }
    ByteCursor extra(spanOf(bytes.data(), static_cast<std::size_t>(got)));
    // This counts against the declared length rather than the bytes read, so a field whose size
    // runs past extraLength ends the search.
    std::int64_t remaining = extraLength;
    while (remaining >= 4) {
        const auto fieldId = extra.read<std::uint16_t>();
        const auto fieldSize = extra.read<std::uint16_t>();
        if (extra.pastEnd()) {
            break;
        }
        remaining -= 4 + fieldSize;
        if (remaining < 0) {
            break;
        }
        if (fieldId == id) {
            // For example, start 100 with the matching field's header at byte 8 puts the cursor at
            // 12 after the id and size, so the stream seeks to 112.
            if (ZipStream::seek(stream, start + static_cast<std::int64_t>(extra.position()), zipSeekSet) != ZipError::ok) {
                break;
            }
            *size = fieldSize;
            return ZipError::ok;
        }
        extra.skip(fieldSize);
    }
    return ZipError::notFound;
}

std::int32_t findExtraFieldInBuffer(const std::uint8_t* bytes, std::int32_t length, std::uint16_t id,
                                    std::uint16_t* size) {
    if (bytes == nullptr || length <= 0 || size == nullptr) {
        return ZipError::badArgument;
    }
    ZipStream* stream = ZipMemoryStream::create();
    if (stream == nullptr) {
        return ZipError::outOfMemory;
    }
    // The caller's bytes are wrapped in a temporary stream, which is destroyed before returning,
    // so the size is the only result.
    ZipMemoryStream::setBuffer(stream, bytes, length);
    ZipStream::open(stream, nullptr, ZipOpenMode::read);
    const std::int32_t result = findExtraField(stream, id, length, size);
    ZipStream::destroy(&stream);
    return result;
}

std::int32_t readExtraFieldHeader(ZipStream* stream, std::uint16_t* id, std::uint16_t* size) {
    if (id == nullptr || size == nullptr) {
        return ZipError::badArgument;
    }
    // The id is read first; if that fails, size is left untouched.
    if (const std::int32_t result = ZipStream::readUInt16(stream, id); result != ZipError::ok) {
        return result;
    }
    return ZipStream::readUInt16(stream, size);
}

std::int32_t writeExtraFieldHeader(ZipStream* stream, std::uint16_t id, std::uint16_t size) {
    if (const std::int32_t result = ZipStream::writeUInt16(stream, id); result != ZipError::ok) {
        return result;
    }
    return ZipStream::writeUInt16(stream, size);
}

std::int32_t comparePaths(const char* a, const char* b, bool ignoreCase) {
    if (a == nullptr || b == nullptr) {
        // A null path sorts before any string, and two nulls are equal.
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    for (std::size_t i = 0;; ++i) {
        const int left = foldPathCharacter(a[i], ignoreCase);
        const int right = foldPathCharacter(b[i], ignoreCase);
        // Returns the difference of the folded characters: "a/b" and "a\\b" compare as 0, as do
        // "A" and "a" when case is ignored. Equal strings stop at their shared terminator.
        if (left != right || left == 0) {
            return left - right;
        }
    }
}

bool samePath(std::string_view a, std::string_view b, bool ignoreCase) {
    // Lengths are compared first, since string_views carry no terminator to stop at.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [ignoreCase](char left, char right) {
               return foldPathCharacter(left, ignoreCase) == foldPathCharacter(right, ignoreCase);
           });
}

const char* compressionMethodName(std::uint16_t method) {
    switch (method) {
    case ZipMethod::stored: return "stored";
    case ZipMethod::deflate: return "deflate";
    case ZipMethod::bzip2: return "bzip2";
    case ZipMethod::lzma: return "lzma";
    case ZipMethod::zstd: return "zstd";
    case ZipMethod::xz: return "xz";
    // Any other method, ppmd included, gives "?".
    default: return "?";
    }
}

// ---- Times ----------------------------------------------------------------------------

void dosDateToBrokenDownTime(std::uint32_t dosDate, std::tm* time) {
    *time = std::tm{};
    // The high 16 bits hold the date and the low 16 the time. Seconds are stored halved, months
    // from 1 and years from 1980, while tm_year counts from 1900, hence the +80. So year bits 44
    // give tm_year 124, month bits 1 give tm_mon 0, and second bits 30 give tm_sec 60.
    time->tm_sec = static_cast<int>(2 * (dosDate & 0x1F));
    time->tm_min = static_cast<int>((dosDate >> 5) & 0x3F);
    time->tm_hour = static_cast<int>((dosDate >> 11) & 0x1F);
    time->tm_mday = static_cast<int>((dosDate >> 16) & 0x1F);
    time->tm_mon = static_cast<int>((dosDate >> 21) & 0x0F) - 1;
    time->tm_year = static_cast<int>((dosDate >> 25) & 0x7F) + 80;
    // Lets mktime decide whether daylight saving applies.
    time->tm_isdst = -1;
}

std::int32_t dosDateToBrokenDownTimeChecked(std::uint32_t dosDate, std::tm* time) {
    if (time == nullptr) {
        return ZipError::badArgument;
    }
    dosDateToBrokenDownTime(dosDate, time);
    // Month bits 0 give tm_mon -1, and second bits 30 give 60; both fail the range check, so the
    // result is cleared.
    if (dosDateOutOfRange(time)) {
        *time = std::tm{};
        return ZipError::badFormat;
    }
    return ZipError::ok;
}

bool dosDateOutOfRange(const std::tm* time) {
    // The unsigned casts make negative fields fail too. 207 is 127 + 80, the largest year seven
    // bits can hold.
    return static_cast<unsigned>(time->tm_year) > 207 || static_cast<unsigned>(time->tm_mon) > 11 ||
           time->tm_mday < 1 || time->tm_mday > 31 || static_cast<unsigned>(time->tm_hour) > 23 ||
           static_cast<unsigned>(time->tm_min) > 59 || static_cast<unsigned>(time->tm_sec) > 59;
}

std::time_t dosDateToUnixTime(std::uint32_t dosDate) {
    std::tm time{};
    dosDateToBrokenDownTime(dosDate, &time);
    // mktime reads the fields as local time.
    return std::mktime(&time);
}

std::uint32_t unixTimeToDosDate(std::time_t unixTime) {
    std::tm time{};
    if (localtime_r(&unixTime, &time) == nullptr) {
        // A failed conversion leaves all zeros, which later gives a tm_mday of 0, fails the range
        // check and returns 0.
        time = std::tm{};
    }
    // Two-digit years below 80 are taken as 20xx.
    if (time.tm_year >= 1980) {
        // tm_year normally counts from 1900, so a usual value like 124 takes the last branch and
        // becomes 44.
        time.tm_year -= 1980;
    } else if (time.tm_year < 80) {
        time.tm_year += 20;
    } else {
        time.tm_year -= 80;
    }
    if (dosDateOutOfRange(&time) || time.tm_year > 127) {
        // 0 stands for no date.
        return 0;
    }
    // With year 44, tm_mon 0 and day 1, the date is 1 + 32 + 22528 = 0x5821; hour 12 gives a clock
    // of 0x6000. Odd seconds lose one: 59 is stored as 29 and comes back as 58.
    const auto date = static_cast<std::uint32_t>(time.tm_mday + 32 * (time.tm_mon + 1) + 512 * time.tm_year);
    const auto clock = static_cast<std::uint32_t>(time.tm_sec / 2 + 32 * time.tm_min + 2048 * time.tm_hour);
    return (date << 16) | clock;
}

// A time before 1601 or past the year 60056 has no NTFS time: it becomes the first or the
// last one. Times read from an NTFS field always fit, and so are written back as they came.
std::uint64_t unixTimeToNtfsTime(std::time_t unixTime) {
    // 128-bit arithmetic keeps the product from overflowing; Unix time 0 gives 116444736000000000
    // ticks.
    const __int128 ticks = (static_cast<__int128>(unixTime) + ntfsEpochOffsetSeconds) * ntfsTicksPerSecond;
    if (ticks < 0) {
        return 0;
    }
    constexpr std::uint64_t lastNtfsTime = std::numeric_limits<std::uint64_t>::max();
    return ticks > static_cast<__int128>(lastNtfsTime) ? lastNtfsTime : static_cast<std::uint64_t>(ticks);
}

std::time_t ntfsTimeToUnixTime(std::uint64_t ntfsTime) {
    // Floor division, so that times before 1970 round down like those after it.
    const __int128 ticks = static_cast<__int128>(ntfsTime) - static_cast<__int128>(ntfsEpochOffsetSeconds) * ntfsTicksPerSecond;
    __int128 seconds = ticks / ntfsTicksPerSecond;
    // Tick -1 divides to 0 with remainder -1, so seconds becomes -1 and not 0.
    if (ticks % ntfsTicksPerSecond < 0) {
        --seconds;
    }
    return static_cast<std::time_t>(seconds);
}

// ---- Attributes -----------------------------------------------------------------------

std::int32_t convertAttributes(std::uint8_t sourceHost, std::uint32_t attributes, std::uint8_t targetHost,
                               std::uint32_t* converted) {
    if (converted == nullptr) {
        return ZipError::badArgument;
    }
    const bool fromWindows = usesWindowsAttributes(sourceHost);
    const bool fromPosix = usesPosixModes(sourceHost);
    const bool toWindows = usesWindowsAttributes(targetHost);
    const bool toPosix = usesPosixModes(targetHost);
    // A host outside both groups, on either side, is refused.
    if (!(fromWindows || fromPosix) || !(toWindows || toPosix)) {
        return ZipError::unsupported;
    }
    if (fromPosix && attributes >= 0x10000) {
        // POSIX hosts keep the mode in the high 16 bits, so 0x81A40000 becomes 0x81A4, a regular
        // file with mode 0644.
        attributes >>= 16;
    }
    if ((fromWindows && toWindows) || (fromPosix && toPosix)) {
        *converted = attributes;
        return ZipError::ok;
    }
    if (fromWindows) {
        // Read-only gives 0444, otherwise 0666; a directory also gains 0111, so attribute 0x10
        // gives 0x41FF.
        std::uint32_t mode = (attributes & windowsReadOnly) != 0 ? 0444 : 0666;
        if ((attributes & windowsReparsePoint) != 0) {
            mode |= posixSymlink;
        } else if ((attributes & windowsDirectory) != 0) {
            mode |= posixDirectory | 0111;
        } else {
            mode |= posixRegular;
        }
        *converted = mode;
        return ZipError::ok;
    }
    std::uint32_t windows = 0;
    // Read-only only when no write or execute bit is set and some read bit is: 0444 qualifies, but
    // 0555 does not, because its execute bits fall within 0333.
    if ((attributes & 0333) == 0 && (attributes & 0444) != 0) {
        windows |= windowsReadOnly;
    }
    const std::uint32_t type = attributes & posixTypeMask;
    // Anything that is neither a symlink nor a directory maps to normal.
    windows |= type == posixSymlink ? windowsReparsePoint : type == posixDirectory ? windowsDirectory : windowsNormal;
    *converted = windows;
    return ZipError::ok;
}

std::int32_t isDirectoryAttribute(std::uint32_t attributes, std::uint16_t versionMadeBy) {
    // Returns ok or notFound rather than a bool, so callers compare the result with ZipError::ok.
    return posixTypeOf(attributes, versionMadeBy, posixDirectory);
}

std::int32_t isSymlinkAttribute(std::uint32_t attributes, std::uint16_t versionMadeBy) {
    return posixTypeOf(attributes, versionMadeBy, posixSymlink);
}

} // namespace zip

#include "packfile/formats/vpp.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "packfile/record_reader.h"
#include "packfile/zlib_oneshot.h"

// Layout. The magic is CE 0A 89 51 in a little-endian file and 51 89 0A CE in
// a big-endian one; every later integer is in the file's byte order.
//
// Versions 1 and 2:
//   offset  width  field
//   0       4      magic
//   4       4      version
//   8       4      entry count N
//   12      4      file size, equal to the real size
//   2048    ...    N records: version 1 a 60-byte name and a u32 length;
//                  version 2 a 24-byte name and the u32 length twice
//   then, at the next multiple of 2048, the data, each entry starting at a
//   multiple of 2048 counted from the data area.
//
// Version 3:
//   332     4      flags: 1 = each entry compressed, 2 = whole data area compressed
//   340     4      entry count N
//   344     4      file size
//   348     4      directory size DS
//   352     4      names size NS
//   356     4      data area size, uncompressed
//   360     4      data area size, compressed as one stream
//   2048    ...    N records of 28 bytes: name offset, -, data offset, -,
//                  length, compressed length (0xFFFFFFFF = none), -
//   2048 + align(DS): names; + align(NS): data area

namespace packfile {

namespace {

constexpr std::uint32_t littleEndianMagic = 0x51890ACE;  // CE 0A 89 51 read little-endian
constexpr std::uint32_t bigEndianMagic = 0xCE0A8951;
constexpr std::uint64_t directoryStart = 2048;
constexpr std::uint64_t versionThreeRecordSize = 28;
constexpr std::uint32_t noCompressedLength = 0xFFFFFFFF;
// Names are far shorter; a longer one is cut, so that many records pointing
// into a block without NULs cost no more than this each.
constexpr std::uint64_t nameLimit = 4096;

constexpr std::uint64_t alignTo2048(std::uint64_t value) {
    return (value + 2047) / 2048 * 2048;
}

// The name starting at offset in the names block: up to its NUL, the end of
// the block or nameLimit bytes. Empty for an offset outside the block.
std::string nameAt(std::span<const std::byte> names, std::uint32_t offset) {
    if (offset >= names.size()) {
        return {};
    }
    const auto* start = reinterpret_cast<const char*>(names.data()) + offset;
    const std::size_t room = std::min<std::uint64_t>(names.size() - offset, nameLimit);
    const void* nul = std::memchr(start, 0, room);
    return std::string(start, nul ? static_cast<const char*>(nul) - start : room);
}

} // namespace

class VPP::Records {
public:
    Records(FileRecordReader& in, bool bigEndian) : in(in), bigEndian(bigEndian) {}

    std::uint32_t u32() { return bigEndian ? in.readBigEndian<std::uint32_t>() : in.read<std::uint32_t>(); }

    // A directory of count records of recordSize bytes from offset 2048 must
    // lie inside the file.
    [[nodiscard]] bool directoryFits(std::uint64_t count, std::uint64_t recordSize) const {
        const std::uint64_t size = in.size();
        return size >= directoryStart && count <= (size - directoryStart) / recordSize;
    }

    FileRecordReader& in;

private:
    bool bigEndian;
};

VPP::VPP(const std::string& fullFilePath) : PackFileReadOnly(fullFilePath) {}

std::unique_ptr<PackFile> VPP::open(const std::string& path, const EntryVisitor& visitor) {
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    const std::uint32_t magic = in->read<std::uint32_t>();
    if (magic != littleEndianMagic && magic != bigEndianMagic) {
        return nullptr;
    }
    Records records(*in, magic == bigEndianMagic);
    std::unique_ptr<VPP> pack(new VPP(path));
    const std::uint32_t version = records.u32();
    bool read = false;
    if (version == 1 || version == 2) {
        read = pack->readVersionOneOrTwo(records, version, visitor);
    } else if (version == 3) {
        read = pack->readVersionThree(records, visitor);
    }
    if (!read) {
        return nullptr;
    }
    return pack;
}

bool VPP::readVersionOneOrTwo(Records& records, std::uint32_t version, const EntryVisitor& visitor) {
    FileRecordReader& in = records.in;
    const std::uint32_t count = records.u32();
    const std::uint32_t fileSize = records.u32();
    if (in.pastEnd() || fileSize != in.size()) {
        return false;
    }
    const std::uint64_t recordSize = version == 1 ? 64 : 32;
    const std::uint64_t nameWidth = version == 1 ? 60 : 24;
    if (!records.directoryFits(count, recordSize)) {
        return false;
    }
    dataOffset = directoryStart + alignTo2048(count * recordSize);
    in.seek(directoryStart);
    std::uint64_t position = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry entry = makeBlankEntry();
        const std::string name = in.fixedText(nameWidth);
        entry.length = records.u32();
        if (version == 2 && records.u32() != entry.length) {
            return false;
        }
        entry.offset = position;
        position += alignTo2048(entry.length);
        insertOpenedEntry(name, std::move(entry), visitor);
    }
    return true;
}

bool VPP::readVersionThree(Records& records, const EntryVisitor& visitor) {
    FileRecordReader& in = records.in;
    in.seek(332);
    flags = static_cast<Flags>(records.u32());
    if ((flags & Flags::CompressedBlock) != Flags::None) {
        flags &= ~Flags::Compressed;
    }
    in.skip(4);
    const std::uint32_t count = records.u32();
    const std::uint32_t fileSize = records.u32();
    const std::uint32_t directorySize = records.u32();
    const std::uint32_t namesSize = records.u32();
    const std::uint32_t uncompressedDataSize = records.u32();
    const std::uint32_t compressedDataSize = records.u32();
    if (in.pastEnd() || fileSize != in.size() || !records.directoryFits(count, versionThreeRecordSize)) {
        return false;
    }
    const std::uint64_t namesStart = directoryStart + alignTo2048(directorySize);
    dataOffset = namesStart + alignTo2048(namesSize);
    const bool perEntryCompression = (flags & Flags::Compressed) != Flags::None;

    // The names block as far as the file holds it; a name offset outside it
    // gives an empty name, never a read beyond what is there.
    const std::uint64_t namesHeld = namesStart < in.size() ? std::min<std::uint64_t>(namesSize, in.size() - namesStart) : 0;
    const std::vector<std::byte> names = in.readRange(namesStart, namesHeld).value_or(std::vector<std::byte>{});

    in.seek(directoryStart);
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry entry = makeBlankEntry();
        const std::uint32_t nameOffset = records.u32();
        in.skip(4);
        entry.offset = records.u32();
        in.skip(4);
        entry.length = records.u32();
        const std::uint32_t compressedLength = records.u32();
        in.skip(4);
        if (perEntryCompression && compressedLength != noCompressedLength) {
            entry.compressedLength = compressedLength;
        }
        insertOpenedEntry(nameAt(names, nameOffset), std::move(entry), visitor);
    }

    if ((flags & Flags::CompressedBlock) != Flags::None) {
        const auto stored = in.readRange(dataOffset, compressedDataSize);
        if (stored) {
            dataBlock = inflateZlibExactly(*stored, uncompressedDataSize);
        }
    }
    return true;
}

std::optional<std::vector<std::byte>> VPP::readEntry(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (entry == nullptr) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    if ((flags & Flags::CompressedBlock) != Flags::None) {
        // A block that did not inflate, or a range outside it, holds no entry.
        if (!dataBlock || entry->offset > dataBlock->size() || entry->length > dataBlock->size() - entry->offset) {
            return std::nullopt;
        }
        const auto first = dataBlock->begin() + static_cast<std::ptrdiff_t>(entry->offset);
        return std::vector<std::byte>(first, first + static_cast<std::ptrdiff_t>(entry->length));
    }
    if ((flags & Flags::Compressed) != Flags::None) {
        if (entry->compressedLength == 0) {
            return std::nullopt;
        }
        return entryDataFromStored(*entry,
                                   readStoredRange(fullFilePath, dataOffset + entry->offset, entry->compressedLength));
    }
    return readStoredRange(fullFilePath, dataOffset + entry->offset, entry->length);
}

EntryAttribute VPP::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

} // namespace packfile

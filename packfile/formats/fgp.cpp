#include "packfile/formats/fgp.h"

#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "foundations/byte_order.h"
#include "foundations/checksums.h"
#include "packfile/staged_file.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"
#include "packfile/zlib_oneshot.h"

// Layout. The magic is four bytes; every other integer is big-endian.
//
//   offset  width  field
//   0       4      magic "FGP\0"
//   4       4      version, 2 or 3
//   8       4      entry count N
//   12      4      header entry index (0 = none)
//   16      ...    N records, then the data block at H = 16 + N * record size
//
//   version 2 record (272 bytes): 260-byte path, data offset (from H),
//                                 length, compressed length (0 = stored)
//   version 3 record (16 bytes):  path hash, data offset, length, compressed length
//
// Version 3 name trailer, after the data (optional when reading):
//   T       8      "DODIVOVA"
//   T + 8   4      trailer version, 1
//   T + 12  4      name count M
//   T + 16  ...    M records: u32 path hash, u16 name length K, K bytes
//   end-16  8      u64 T
//   end-8   8      "DODIVOVA"

namespace packfile {

namespace {

constexpr std::uint32_t fgpMagic = 0x00504746;  // "FGP\0" read little-endian
constexpr std::string_view trailerMarkerText = "DODIVOVA";
constexpr std::uint64_t trailerMarker = 0x444F4449564F5641;  // "DODIVOVA" read big-endian
constexpr std::uint32_t trailerVersion = 1;
constexpr std::uint64_t headerSize = 16;
constexpr std::uint64_t versionTwoPathWidth = 260;
constexpr std::uint64_t trailerHeadSize = 16;
constexpr std::uint64_t trailerTailSize = 16;
constexpr std::string_view developmentPrefix = "z:/dev/valve/game/tf/";
constexpr std::string_view hashedNamePrefix = "__hashed__/";

constexpr std::uint64_t recordSizeOf(std::uint32_t version) {
    return version == 2 ? versionTwoPathWidth + 12 : 16;
}

std::string hashedName(std::uint32_t hash) {
    std::array<std::byte, 4> bytes{};
    storeLittleEndian(bytes.data(), hash);
    return std::string(hashedNamePrefix) + bytesToHex(bytes);
}

} // namespace

FGP::FGP(const std::string& fullFilePath) : PackFile(fullFilePath) {}

std::uint32_t FGP::hashFilePath(std::string_view path) {
    std::uint32_t hash = 0xAAAAAAAA;
    for (const char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 'A' && byte <= 'Z') {
            byte = static_cast<unsigned char>(byte - 'A' + 'a');
        }
        hash = hash * 33 + byte;
    }
    return hash;
}

std::uint32_t FGP::headerAndTableSize(std::uint32_t version, std::uint32_t count) {
    return static_cast<std::uint32_t>(headerSize + static_cast<std::uint64_t>(count) * recordSizeOf(version));
}

namespace {

// Names of a version 3 pack by path hash, from the trailer at the end of the
// file; empty when there is none. Every read is checked against the file
// first, so a damaged trailer leaves the reader usable for the table.
std::unordered_map<std::uint32_t, std::string> readNameTrailer(FileRecordReader& in, const PackFile& pack) {
    std::unordered_map<std::uint32_t, std::string> names;
    const std::uint64_t size = in.size();
    if (size < headerSize + trailerHeadSize + trailerTailSize) {
        return names;
    }
    in.seek(size - 8);
    if (in.readBigEndian<std::uint64_t>() != trailerMarker) {
        return names;
    }
    in.seek(size - trailerTailSize);
    const std::uint64_t start = in.readBigEndian<std::uint64_t>();
    // A recorded position past the end of the file means no trailer.
    if (start > size - trailerTailSize - trailerHeadSize) {
        return names;
    }
    in.seek(start);
    if (in.readBigEndian<std::uint64_t>() != trailerMarker || in.readBigEndian<std::uint32_t>() != trailerVersion) {
        return names;
    }
    const std::uint32_t count = in.readBigEndian<std::uint32_t>();
    for (std::uint32_t i = 0; i < count && in.remaining() >= 6; ++i) {
        const std::uint32_t hash = in.readBigEndian<std::uint32_t>();
        const std::uint16_t length = in.readBigEndian<std::uint16_t>();
        if (length > in.remaining()) {
            break;
        }
        names[hash] = pack.normalizeEntryPath(in.fixedText(length));
    }
    return names;
}

} // namespace

std::unique_ptr<PackFile> FGP::open(const std::string& path, const EntryVisitor& visitor) {
    auto in = FileRecordReader::open(path);
    if (!in || in->read<std::uint32_t>() != fgpMagic) {
        return nullptr;
    }
    std::unique_ptr<FGP> pack(new FGP(path));
    pack->version = in->readBigEndian<std::uint32_t>();
    if (pack->version != 2 && pack->version != 3) {
        return nullptr;
    }
    const std::uint32_t count = in->readBigEndian<std::uint32_t>();
    const std::uint32_t tableEnd = headerAndTableSize(pack->version, count);
    const std::uint32_t headerEntryIndex = in->readBigEndian<std::uint32_t>();

    std::unordered_map<std::uint32_t, std::string> names;
    if (pack->version == 3) {
        names = readNameTrailer(*in, *pack);
        in->seek(headerSize);
    }

    for (std::uint32_t i = 0; i < count && !in->pastEnd(); ++i) {
        Entry entry = makeBlankEntry();
        std::string entryPath;
        if (pack->version == 2) {
            entryPath = pack->normalizeEntryPath(in->fixedText(versionTwoPathWidth));
            if (entryPath.starts_with(developmentPrefix)) {
                entryPath.erase(0, developmentPrefix.size());
            }
        } else {
            entry.crc32 = in->readBigEndian<std::uint32_t>();
            const auto named = names.find(entry.crc32);
            entryPath = named != names.end() ? named->second : pack->normalizeEntryPath(hashedName(entry.crc32));
        }
        entry.offset = static_cast<std::uint32_t>(in->readBigEndian<std::uint32_t>() + tableEnd);
        entry.length = in->readBigEndian<std::uint32_t>();
        entry.compressedLength = in->readBigEndian<std::uint32_t>();
        if (in->pastEnd()) {
            break;  // a record cut by the end of the file is no record
        }
        if (pack->version == 3 && headerEntryIndex != 0 && i == headerEntryIndex) {
            pack->headerEntryPath = entryPath;
        }
        pack->insertOpenedEntry(entryPath, std::move(entry), visitor);
    }
    return pack;
}

std::unique_ptr<PackFile> FGP::create(const std::string& path) {
    ByteWriter header;
    header.put(fgpMagic).putBigEndian(std::uint32_t{3}).putBigEndian(std::uint32_t{0}).putBigEndian(std::uint32_t{0});
    if (!writeWholeFile(path, header.data())) {
        return nullptr;
    }
    return open(path);
}

std::optional<std::vector<std::byte>> FGP::readEntry(const std::string& path) const {
    return readZlibEntryFromPackFile(path);
}

void FGP::addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                           EntryOptions /*options*/) {
    entry.crc32 = hashFilePath(path);
    entry.length = data.size();
    entry.compressedLength = 0;
    entry.offset = 0;
}

// The names of every entry that has one, for a version 3 pack whose trailer
// starts at trailerStart. The hash written is the entry's own, also after a
// rename.
ByteWriter FGP::nameTrailer(const std::vector<BakeItem>& items, std::uint64_t trailerStart) {
    std::uint32_t named = 0;
    for (const BakeItem& item : items) {
        named += item.path.starts_with(hashedNamePrefix) ? 0 : 1;
    }
    ByteWriter trailer;
    trailer.fixedText(trailerMarkerText, trailerMarkerText.size()).putBigEndian(trailerVersion).putBigEndian(named);
    for (const BakeItem& item : items) {
        if (!item.path.starts_with(hashedNamePrefix)) {
            trailer.putBigEndian(item.planned.crc32).putBigEndian(static_cast<std::uint16_t>(item.path.size()));
            trailer.fixedText(item.path, item.path.size());
        }
    }
    trailer.putBigEndian(trailerStart).fixedText(trailerMarkerText, trailerMarkerText.size());
    return trailer;
}

bool FGP::bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& visitor) {
    const std::string outDir = resolveBakeDirectory(outputDir);

    // Every entry's bytes are gathered before anything is written, so a bake
    // onto the pack's own file reads the old data. Entries already in the pack
    // are copied as stored, compressed or not; added ones are compressed here.
    // An entry whose bytes cannot be read (a range past the end of a damaged
    // pack, an added disk file that has gone or cannot be read) would be written empty: the bake
    // fails instead, and nothing changes.
    std::vector<BakeItem> items;
    for (auto& [entryPath, entry] : collectEntriesForBake()) {
        if (entry->unbaked && bakedEntryMap.contains(entryPath)) {
            continue;  // the commit keeps the baked entry of this path
        }
        BakeItem item;
        item.planned = withoutUnbakedBytes(*entry);
        item.path = entryPath;
        item.entry = entry;
        if (!entry->unbaked) {
            item.data = readStoredRange(fullFilePath, entry->offset, storedSizeOf(*entry));
        } else if (auto data = readBakeData(item)) {
            item.planned.length = data->size();
            item.planned.compressedLength = 0;
            std::optional<std::vector<std::byte>> compressed;
            if (options.compressionStrength != 0) {
                compressed = deflateZlib(*data, options.compressionStrength);
            }
            if (compressed) {
                item.planned.compressedLength = compressed->size();
                item.data = std::move(compressed);
            } else {
                item.data = std::move(data);
            }
        }
        if (!item.data) {
            return false;
        }
        items.push_back(std::move(item));
    }

    const std::uint64_t tableEnd = headerSize + items.size() * recordSizeOf(version);
    if (!fitsIn32Bits(items.size()) || !fitsIn32Bits(tableEnd)) {
        return false;
    }
    // Positions are 32-bit fields; the data's end is the largest.
    const std::uint64_t dataEnd = placeDataBackToBack(items, tableEnd, tableEnd);
    if (!fitsIn32Bits(dataEnd)) {
        return false;
    }
    std::uint32_t headerEntryIndex = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const BakeItem& item = items[i];
        // Lengths are 32-bit fields too, and a version 2 path must fit its
        // field to be read back as itself.
        if (!fitsIn32Bits(item.planned.length) || (version == 2 && item.path.size() > versionTwoPathWidth)) {
            return false;
        }
        if (item.path == headerEntryPath) {
            headerEntryIndex = static_cast<std::uint32_t>(i);
        }
    }

    ByteWriter head;
    head.put(fgpMagic).putBigEndian(version).putBigEndian(static_cast<std::uint32_t>(items.size()));
    head.putBigEndian(headerEntryIndex);
    for (const BakeItem& item : items) {
        if (version == 2) {
            head.fixedText(item.path, versionTwoPathWidth);
        } else {
            head.putBigEndian(item.planned.crc32);
        }
        head.putBigEndian(static_cast<std::uint32_t>(item.planned.offset - tableEnd));
        head.putBigEndian(static_cast<std::uint32_t>(item.planned.length));
        head.putBigEndian(static_cast<std::uint32_t>(item.planned.compressedLength));
    }

    const ByteWriter trailer = version == 3 ? nameTrailer(items, dataEnd) : ByteWriter();
    return writeBakedFile(outDir, head.data(), items, trailer.data(), visitor);
}

bool FGP::renameEntry(const std::string& oldPath, const std::string& newPath) {
    if (!PackFile::renameEntry(oldPath, newPath)) {
        return false;
    }
    if (headerEntryPath == normalizeEntryPath(oldPath)) {
        headerEntryPath = normalizeEntryPath(newPath);
    }
    return true;
}

bool FGP::renameDirectory(const std::string& oldDir, const std::string& newDir) {
    if (!PackFile::renameDirectory(oldDir, newDir)) {
        return false;
    }
    const std::string oldPrefix = normalizeEntryPath(oldDir) + "/";
    if (headerEntryPath.starts_with(oldPrefix)) {
        headerEntryPath = normalizeEntryPath(newDir) + "/" + headerEntryPath.substr(oldPrefix.size());
    }
    return true;
}

bool FGP::removeEntry(const std::string& path) {
    if (!PackFile::removeEntry(path)) {
        return false;
    }
    if (headerEntryPath == normalizeEntryPath(path)) {
        headerEntryPath.clear();
    }
    return true;
}

std::size_t FGP::removeDirectory(const std::string& dir) {
    const std::size_t removed = PackFile::removeDirectory(dir);
    if (removed == 0) {
        return 0;
    }
    const std::string directory = normalizeEntryPath(dir);
    if (directory.empty() || headerEntryPath.starts_with(directory + "/")) {
        headerEntryPath.clear();
    }
    return removed;
}

void FGP::setHeaderEntryPath(const std::string& path) {
    if (containsEntry(path)) {
        headerEntryPath = normalizeEntryPath(path);
    }
}

EntryAttribute FGP::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

FGP::operator std::string() const {
    return PackFile::operator std::string() + " | Version v" + std::to_string(version);
}

} // namespace packfile

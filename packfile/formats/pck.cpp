#include "packfile/formats/pck.h"

#include <algorithm>
#include <array>
#include <utility>

#include "foundations/byte_order.h"
#include "foundations/checksums.h"
#include "packfile/staged_file.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"

// Layout, little-endian, from the pack's start S (0 when it stands alone):
//
//   offset  width  field
//   0       4      "GDPC"
//   4       4      pack version, 1 or 2
//   8       12     engine major, minor, patch
//   20      4      version 2: pack flags (1 = encrypted directory, 2 = offsets from S)
//   24      8      version 2: file base, added to every data offset
//   +64            reserved, zero
//   +4             entry count, then the records:
//                  u32 path length P, P bytes of path padded with NULs,
//                  u64 data offset, u64 size, 16-byte MD5,
//                  version 2: u32 entry flags (1 = encrypted, 2 = removed)
//
// A pack behind an executable ends the file with u64 pack size (from S to the
// end of the data) and "GDPC".

namespace packfile {

namespace {

constexpr std::uint32_t gdpcMagic = 0x43504447;  // "GDPC" read little-endian
constexpr std::uint64_t reservedSize = 64;
constexpr std::uint64_t trailerSize = 12;
constexpr std::uint64_t dataAlignment = 16;
constexpr std::uint64_t md5Size = 16;
constexpr std::string_view resourcePrefix = "res://";

constexpr std::uint64_t roundUp(std::uint64_t value, std::uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Where the pack's magic lies: at the start of the file, or where the trailer
// at its end points. Nothing when neither holds a pack.
std::optional<std::uint64_t> findPackStart(FileRecordReader& in) {
    if (in.read<std::uint32_t>() == gdpcMagic) {
        return 0;
    }
    const std::uint64_t size = in.size();
    if (size < trailerSize + 4) {
        return std::nullopt;
    }
    in.seek(size - 4);
    if (in.read<std::uint32_t>() != gdpcMagic) {
        return std::nullopt;
    }
    in.seek(size - trailerSize);
    const std::uint64_t packSize = in.read<std::uint64_t>();
    if (packSize > size - trailerSize) {
        return std::nullopt;
    }
    const std::uint64_t start = size - trailerSize - packSize;
    in.seek(start);
    if (in.read<std::uint32_t>() != gdpcMagic) {
        return std::nullopt;
    }
    return start;
}

// The key under which the pack lists a stored path: normalised, without the "res://" prefix.
std::string keyOfStoredPath(const PackFile& pack, const std::string& storedPath) {
    std::string key = pack.normalizeEntryPath(storedPath);
    if (key.starts_with(resourcePrefix)) {
        key.erase(0, resourcePrefix.size());
        pack.normalizeEntryPathInPlace(key);
    }
    return key;
}

std::array<std::byte, md5Size> md5Bytes(const std::vector<std::byte>& extraData) {
    std::array<std::byte, md5Size> digest{};
    std::copy_n(extraData.begin(), std::min<std::size_t>(extraData.size(), md5Size), digest.begin());
    return digest;
}

} // namespace

PCK::PCK(const std::string& fullFilePath) : PackFile(fullFilePath) {}

bool PCK::pathsNeedResourcePrefix(std::uint32_t major, std::uint32_t minor) {
    return major < 4 || (major == 4 && minor <= 3);
}

std::unique_ptr<PackFile> PCK::open(const std::string& path, const EntryVisitor& visitor) {
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    const auto start = findPackStart(*in);
    if (!start) {
        return nullptr;
    }
    std::unique_ptr<PCK> pack(new PCK(path));
    pack->startOffset = *start;
    pack->packVersion = in->read<std::uint32_t>();
    if (pack->packVersion != 1 && pack->packVersion != 2) {
        return nullptr;
    }
    pack->godotMajor = in->read<std::uint32_t>();
    pack->godotMinor = in->read<std::uint32_t>();
    pack->godotPatch = in->read<std::uint32_t>();
    std::uint64_t fileBase = 0;
    if (pack->packVersion == 2) {
        pack->packFlags = in->read<std::uint32_t>();
        fileBase = in->read<std::uint64_t>();
    }
    if ((pack->packFlags & PACK_FLAG_ENCRYPTED_DIRECTORY) != 0) {
        return nullptr;
    }
    if ((pack->packFlags & PACK_FLAG_RELATIVE_OFFSETS) != 0) {
        fileBase += pack->startOffset;
        pack->packFlags &= ~PACK_FLAG_RELATIVE_OFFSETS;
    }
    in->skip(reservedSize);
    const std::uint32_t count = in->read<std::uint32_t>();

    for (std::uint32_t i = 0; i < count && !in->pastEnd(); ++i) {
        const std::uint32_t pathLength = in->read<std::uint32_t>();
        if (pathLength > in->remaining()) {
            break;
        }
        std::string entryPath = keyOfStoredPath(*pack, in->fixedText(pathLength));
        Entry entry = makeBlankEntry();
        entry.offset = fileBase + in->read<std::uint64_t>();
        entry.length = in->read<std::uint64_t>();
        entry.extraData = in->bytes(md5Size);
        if (pack->packVersion == 2) {
            entry.flags = in->read<std::uint32_t>();
        }
        if (in->pastEnd()) {
            break;  // a record cut short by the end of the file
        }
        if ((entry.flags & ENTRY_FLAG_REMOVED) != 0) {
            continue;
        }
        pack->insertOpenedEntry(entryPath, std::move(entry), visitor);
    }
    pack->dataOffset = in->position();
    return pack;
}

namespace {

ByteWriter headerBytes(std::uint32_t packVersion, std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
                       std::uint32_t packFlags, std::uint32_t count) {
    ByteWriter out;
    out.put(gdpcMagic).put(packVersion).put(major).put(minor).put(patch);
    if (packVersion == 2) {
        out.put(packFlags).put(std::uint64_t{0});  // file base 0: offsets are absolute
    }
    out.zeros(reservedSize).put(count);
    return out;
}

} // namespace

std::unique_ptr<PackFile> PCK::create(const std::string& path, std::uint32_t packVersion, std::uint32_t godotMajor,
                                      std::uint32_t godotMinor, std::uint32_t godotPatch) {
    if (packVersion != 1 && packVersion != 2) {
        return nullptr;
    }
    if (!writeWholeFile(path, headerBytes(packVersion, godotMajor, godotMinor, godotPatch, 0, 0).data())) {
        return nullptr;
    }
    return open(path);
}

std::optional<std::vector<std::byte>> PCK::readEntry(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (entry == nullptr) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    if ((entry->flags & ENTRY_FLAG_ENCRYPTED) != 0) {
        return std::nullopt;
    }
    return readStoredRange(fullFilePath, entry->offset, entry->length);
}

void PCK::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                           EntryOptions /*options*/) {
    entry.length = data.size();
    const auto digest = md5Of(data);
    entry.extraData.assign(digest.begin(), digest.end());
    entry.offset = 0;
}

bool PCK::bake(const std::string& outputDir, BakeOptions /*options*/, const EntryVisitor& visitor) {
    const std::string outDir = resolveBakeDirectory(outputDir);

    std::vector<BakeItem> items = readEntriesForBake();
    for (const BakeItem& item : items) {
        // An entry whose bytes cannot be read would be written empty: the bake
        // fails instead. This holds an encrypted entry too, whose stored form is
        // not known here: rather than write it empty under its old flag and
        // digest, the bake is refused until it is removed.
        if (!item.data) {
            return false;
        }
        if (!fitsIn32Bits(item.path.size() + resourcePrefix.size())) {
            return false;
        }
    }
    if (!fitsIn32Bits(items.size())) {
        return false;
    }

    const bool prefixed = pathsNeedResourcePrefix(godotMajor, godotMinor);
    const auto storedPath = [prefixed](const std::string& entryPath) {
        return prefixed ? std::string(resourcePrefix) + entryPath : entryPath;
    };
    // An entry read from a damaged pack may hold a key that no stored path gives back (the empty
    // key "" is stored as "res://", which reads as "res:"): rather than lose it while answering
    // true, the bake is refused until it is renamed or removed.
    for (const BakeItem& item : items) {
        if (keyOfStoredPath(*this, storedPath(item.path)) != item.path) {
            return false;
        }
    }
    const ByteWriter header =
        headerBytes(packVersion, godotMajor, godotMinor, godotPatch, packFlags, static_cast<std::uint32_t>(items.size()));
    std::uint64_t directorySize = 0;
    for (const BakeItem& item : items) {
        directorySize += 4 + roundUp(storedPath(item.path).size(), 4) + 8 + 8 + md5Size + (packVersion == 2 ? 4 : 0);
    }

    // The data begins right behind the directory; each entry starts on a
    // multiple of 16 bytes from there.
    const std::uint64_t dataStart = startOffset + header.size() + directorySize;
    std::uint64_t position = dataStart;
    for (BakeItem& item : items) {
        item.planned.offset = position;
        position += roundUp(item.data->size(), dataAlignment);
        if (item.planned.unbaked) {
            // The digest must describe the bytes written, also when a disk
            // file behind an added entry changed since it was added.
            const auto digest = md5Of(*item.data);
            item.planned.extraData.assign(digest.begin(), digest.end());
        }
    }

    ByteWriter directory;
    for (const BakeItem& item : items) {
        const std::string path = storedPath(item.path);
        const std::uint64_t fieldLength = roundUp(path.size(), 4);
        directory.put(static_cast<std::uint32_t>(fieldLength)).fixedText(path, fieldLength);
        directory.put(item.planned.offset).put(item.planned.length);
        directory.bytes(md5Bytes(item.planned.extraData));
        if (packVersion == 2) {
            directory.put(item.planned.flags);
        }
    }

    StagedOutput out(outDir + "/" + fileName());
    // The executable in front of an embedded pack is carried over unchanged.
    if (startOffset != 0 &&
        !forEachBlock(fullFilePath, 0, startOffset, [&out](std::span<const std::byte> block) { out.write(block); })) {
        return false;
    }
    out.write(header.data());
    out.write(directory.data());
    const std::array<std::byte, dataAlignment> padding{};
    for (const BakeItem& item : items) {
        out.write(*item.data);
        out.write(padding.data(), roundUp(item.data->size(), dataAlignment) - item.data->size());
    }
    if (startOffset != 0) {
        out.writeValue(static_cast<std::uint64_t>(out.written() - startOffset));
        out.writeValue(gdpcMagic);
    }
    if (!out.commit()) {
        return false;
    }
    for (BakeItem& item : items) {
        item.entry->extraData = item.planned.extraData;
    }
    dataOffset = dataStart;
    finishBake(items, outDir, visitor);
    return true;
}

void PCK::setVersion(std::uint32_t version) {
    if (version == 1 || version == 2) {
        packVersion = version;
    }
}

std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> PCK::getGodotVersion() const {
    return {godotMajor, godotMinor, godotPatch};
}

void PCK::setGodotVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
    godotMajor = major;
    godotMinor = minor;
    godotPatch = patch;
}

EntryAttribute PCK::supportedEntryAttributes() const {
    return EntryAttribute::Length | EntryAttribute::Md5;
}

PCK::operator std::string() const {
    std::string text = PackFile::operator std::string() + " | Version v" + std::to_string(packVersion) +
                       " | Godot Version v" + std::to_string(godotMajor) + "." + std::to_string(godotMinor) + "." +
                       std::to_string(godotPatch);
    if (startOffset != 0) {
        text += " | Embedded";
    }
    return text;
}

} // namespace packfile

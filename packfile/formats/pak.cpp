#include "packfile/formats/pak.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "foundations/byte_order.h"
#include "packfile/staged_file.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"

namespace packfile {

namespace {

// The magic of each type, four bytes each, in type order.
constexpr std::string_view magics = "PACKSPAKHROT";
constexpr std::uint64_t headerSize = 12;

std::optional<PAK::Type> typeForMagic(std::string_view magic) {
    for (std::uint32_t type = 0; type < 3; ++type) {
        if (magics.substr(type * 4, 4) == magic) {
            return static_cast<PAK::Type>(type);
        }
    }
    return std::nullopt;
}

bool isKnownType(PAK::Type type) {
    return static_cast<std::uint32_t>(type) < 3;
}

} // namespace

PAK::PAK(const std::string& fullFilePath, Type type) : PackFile(fullFilePath), type(type) {}

std::uint32_t PAK::entryNameSize() const {
    return type == Type::SPAK || type == Type::HROT ? 120 : 56;
}

std::string_view PAK::headerMagic() const {
    return magics.substr(isKnownType(type) ? static_cast<std::uint32_t>(type) * 4 : 0, 4);
}

std::unique_ptr<PackFile> PAK::create(const std::string& path, Type type) {
    // An unknown type has no magic; writing a file that cannot be opened would only destroy
    // whatever was at the path.
    if (!isKnownType(type)) {
        return nullptr;
    }
    ByteWriter empty;
    empty.fixedText(magics.substr(static_cast<std::uint32_t>(type) * 4, 4), 4);
    empty.put(std::uint32_t{0}).put(std::uint32_t{0});
    if (!writeWholeFile(path, empty.data())) {
        return nullptr;
    }
    return open(path);
}

std::unique_ptr<PackFile> PAK::open(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    const auto type = typeForMagic(in->fixedText(4));
    if (!type) {
        return nullptr;
    }
    std::unique_ptr<PAK> pak(new PAK(path, *type));
    const std::uint32_t directoryOffset = in->read<std::uint32_t>();
    const std::uint32_t directoryLength = in->read<std::uint32_t>();
    const std::uint64_t nameSize = pak->entryNameSize();
    const std::uint64_t count = directoryLength / (nameSize + 8);
    in->seek(directoryOffset);
    for (std::uint64_t i = 0; i < count && !in->pastEnd(); ++i) {
        const std::string name = in->fixedText(nameSize);
        Entry entry = makeBlankEntry();
        entry.offset = in->read<std::uint32_t>();
        entry.length = in->read<std::uint32_t>();
        if (in->pastEnd()) {
            break;  // a record cut by the end of the file is no record
        }
        pak->insertOpenedEntry(name, std::move(entry), callback);
    }
    return pak;
}

std::optional<std::vector<std::byte>> PAK::readEntry(const std::string& path) const {
    return readEntryFromPackFile(path);
}

void PAK::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                           EntryOptions /*options*/) {
    entry.length = data.size();
    entry.offset = 0;
}

bool PAK::bake(const std::string& outputDir, BakeOptions /*options*/, const EntryVisitor& callback) {
    const std::string outDir = resolveBakeDirectory(outputDir);
    std::vector<BakeItem> items = readEntriesForBake();
    // A stored entry whose range runs past the end of a damaged pack is written without data; an
    // added entry whose disk file has gone fails the bake.
    if (!everyAddedEntryHasData(items)) {
        return false;
    }

    // The data follows the header back to back; an entry without data points at its start.
    const std::uint64_t nameSize = entryNameSize();
    const std::uint64_t directoryOffset = placeDataBackToBack(items, headerSize, headerSize);
    const std::uint64_t directoryLength = (nameSize + 8) * items.size();
    // Offsets and lengths are 32-bit; the largest offset is the directory's.
    if (!fitsIn32Bits(directoryOffset) || !fitsIn32Bits(directoryLength)) {
        return false;
    }

    ByteWriter head;
    head.fixedText(headerMagic(), 4);
    head.put(static_cast<std::uint32_t>(directoryOffset)).put(static_cast<std::uint32_t>(directoryLength));
    ByteWriter directory;
    std::unordered_set<std::string> storedPaths;
    for (const BakeItem& item : items) {
        // A path as wide as the field keeps no NUL; a longer one is cut. Two paths cut to one
        // name would leave the second unreachable in the file: such a pack is not written.
        if (!storedPaths.insert(normalizeEntryPath(item.path.substr(0, nameSize))).second) {
            return false;
        }
        directory.fixedText(item.path, nameSize);
        directory.put(static_cast<std::uint32_t>(item.planned.offset));
        directory.put(static_cast<std::uint32_t>(item.planned.length));
    }
    return writeBakedFile(outDir, head.data(), items, directory.data(), callback);
}

EntryAttribute PAK::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

} // namespace packfile

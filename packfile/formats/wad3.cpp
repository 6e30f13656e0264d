#include "packfile/formats/wad3.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "foundations/byte_order.h"
#include "foundations/strings.h"
#include "packfile/staged_file.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"

namespace packfile {

namespace {

constexpr std::uint64_t headerSize = 12;
constexpr std::uint64_t recordSize = 32;
constexpr std::uint64_t lumpNameSize = 16;

// The extension of lump types 0x40, 0x41, ... in order.
constexpr std::uint8_t firstNamedType = 0x40;
constexpr std::array<std::string_view, 7> typeExtensions = {"palette", "colormap", "qpic", "mip",
                                                            "raw",     "colormap2", "font"};

std::string pathForLump(const std::string& name, std::uint8_t type) {
    if (type >= firstNamedType && type < firstNamedType + typeExtensions.size()) {
        return name + "." + std::string(typeExtensions[type - firstNamedType]);
    }
    return name;
}

struct Lump {
    std::string name;
    std::uint8_t type = 0;
};

// The lump an entry path is written as: the text after the last dot names the type and is
// dropped from the name; a path without a dot is tested whole as a type name and kept whole.
Lump lumpForPath(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == 0) {
        return {path, 0};
    }
    const bool hasExtension = dot != std::string::npos;
    const std::string_view extension = hasExtension ? std::string_view(path).substr(dot + 1) : std::string_view(path);
    Lump lump{hasExtension ? path.substr(0, dot) : path, 0};
    for (std::size_t i = 0; i < typeExtensions.size(); ++i) {
        if (equalsIgnoreCase(extension, typeExtensions[i])) {
            lump.type = static_cast<std::uint8_t>(firstNamedType + i);
            break;
        }
    }
    return lump;
}

// The key a lump reads back as.
std::string keyOfLump(const PackFile& pack, const Lump& lump) {
    return pack.normalizeEntryPath(pathForLump(lump.name.substr(0, lumpNameSize), lump.type));
}

ByteWriter emptyWad() {
    ByteWriter head;
    head.fixedText("WAD3", 4).put(std::uint32_t{0}).put(std::uint32_t{0});
    return head;
}

} // namespace

WAD3::WAD3(const std::string& fullFilePath) : PackFile(fullFilePath) {}

std::unique_ptr<PackFile> WAD3::create(const std::string& path) {
    if (!writeWholeFile(path, emptyWad().data())) {
        return nullptr;
    }
    return open(path);
}

std::unique_ptr<PackFile> WAD3::open(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in || !in->magic("WAD3")) {
        return nullptr;
    }
    std::unique_ptr<WAD3> wad(new WAD3(path));
    const std::uint32_t count = in->read<std::uint32_t>();
    const std::uint32_t directoryOffset = in->read<std::uint32_t>();
    in->seek(directoryOffset);
    for (std::uint64_t i = 0; i < count && !in->pastEnd(); ++i) {
        const std::int32_t offset = in->read<std::int32_t>();
        const std::int32_t storedSize = in->read<std::int32_t>();
        in->skip(4);  // size
        const std::uint8_t type = in->read<std::uint8_t>();
        in->skip(3);  // compression and filler
        const std::string name = in->fixedText(lumpNameSize);
        if (in->pastEnd()) {
            break;  // a record cut by the end of the file is no record
        }
        Entry entry = makeBlankEntry();
        entry.offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
        // A negative size holds no data.
        entry.length = storedSize < 0 ? 0 : static_cast<std::uint64_t>(storedSize);
        std::string key = keyOfLump(*wad, Lump{name, type});
        if (keyOfLump(*wad, lumpForPath(key)) != key) {
            wad->wholeNameKeys.insert(key);
        }
        wad->insertOpenedEntry(std::move(key), std::move(entry), callback);
    }
    return wad;
}

std::optional<std::vector<std::byte>> WAD3::readEntry(const std::string& path) const {
    return readEntryFromPackFile(path);
}

void WAD3::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                            EntryOptions /*options*/) {
    entry.length = data.size();
    entry.offset = 0;
}

bool WAD3::bake(const std::string& outputDir, BakeOptions /*options*/, const EntryVisitor& callback) {
    const std::string outDir = resolveBakeDirectory(outputDir);
    // Every entry's data is read before anything is written, so baking onto the pack's own file
    // copies the old lumps; the new file replaces the old one only once it is complete.
    std::vector<BakeItem> items = readEntriesForBake();
    // A stored entry whose range runs past the end of a damaged pack is written without data; an
    // added entry whose disk file has gone fails the bake.
    if (!everyAddedEntryHasData(items)) {
        return false;
    }

    // Records follow the header, the data follows the records; an entry without data is
    // written with offset and length 0.
    const std::uint64_t dataEnd = placeDataBackToBack(items, headerSize + recordSize * items.size(), 0);
    // Offsets and sizes are signed 32-bit fields.
    if (!fitsInField<std::int32_t>(dataEnd) || !fitsIn32Bits(items.size())) {
        return false;
    }

    ByteWriter head;
    head.fixedText("WAD3", 4).put(static_cast<std::uint32_t>(items.size())).put(static_cast<std::uint32_t>(headerSize));
    std::unordered_set<std::string> storedPaths;
    std::unordered_set<std::string> keptWhole;
    for (const BakeItem& item : items) {
        // An added entry follows the type rule; a lump of the file that the rule would split
        // differently keeps its whole name.
        const bool whole = !item.entry->unbaked && wholeNameKeys.contains(item.path);
        const Lump lump = whole ? Lump{item.path, 0} : lumpForPath(item.path);
        // Two entries written as the same lump (name cut to the field, same type) would leave
        // the second unreachable in the file: such a pack is not written.
        if (!storedPaths.insert(keyOfLump(*this, lump)).second) {
            return false;
        }
        if (whole) {
            keptWhole.insert(item.path);
        }
        const auto offset = static_cast<std::int32_t>(item.planned.offset);
        const auto length = static_cast<std::int32_t>(item.planned.length);
        head.put(offset).put(length).put(length).put(lump.type).put(std::uint8_t{0}).put(std::uint16_t{0});
        head.fixedText(lump.name, lumpNameSize);
    }

    // Callers see each lump under the name it was written with.
    EntryVisitor reportLump;
    if (callback) {
        reportLump = [&callback, &keptWhole](const std::string& path, const Entry& entry) {
            callback(keptWhole.contains(path) ? path : lumpForPath(path).name, entry);
        };
    }
    if (!writeBakedFile(outDir, head.data(), items, {}, reportLump)) {
        return false;
    }
    wholeNameKeys = std::move(keptWhole);
    return true;
}

EntryAttribute WAD3::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

} // namespace packfile

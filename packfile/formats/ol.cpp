#include "packfile/formats/ol.h"

#include <bit>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "packfile/record_reader.h"

namespace packfile {

namespace {

constexpr std::string_view signature = "Worldcraft Prefab Library\r\n\x1a";
constexpr double lowestVersion = 0.05;
constexpr double highestVersion = 0.15;
constexpr std::uint64_t nameFieldSize = 31;
constexpr std::uint64_t notesFieldSize = 501;

std::string_view extensionForType(std::uint32_t type) {
    switch (type) {
    case 0:
        return ".rmf";
    case 1:
        return ".map";
    default:
        return "";
    }
}

} // namespace

OL::OL(const std::string& fullFilePath) : PackFileReadOnly(fullFilePath) {}

std::unique_ptr<PackFile> OL::open(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in || !in->magic(signature)) {
        return nullptr;
    }
    // Compared in double precision: the float nearest 0.15 lies above it and is refused, the one
    // nearest 0.05 lies above that and is accepted, and NaN passes both tests.
    const double version = std::bit_cast<float>(in->read<std::uint32_t>());
    if (version < lowestVersion || version > highestVersion) {
        return nullptr;
    }
    std::unique_ptr<OL> ol(new OL(path));
    const std::uint32_t directoryOffset = in->read<std::uint32_t>();
    const std::uint32_t count = in->read<std::uint32_t>();
    ol->libraryNotesText = in->text(in->size());

    // Repeated names get " (1)", " (2)", ... before their extension. The next number to try is
    // kept per path, every smaller one being taken already, so that many repeats of one name
    // cost one lookup each rather than one per earlier repeat.
    std::unordered_map<std::string, std::uint64_t> nextNumber;
    in->seek(directoryOffset);
    for (std::uint64_t i = 0; i < count && !in->pastEnd(); ++i) {
        Entry entry = makeBlankEntry();
        entry.offset = in->read<std::uint32_t>();
        entry.length = in->read<std::uint32_t>();
        const std::string baseName = ol->normalizeEntryPath(in->fixedText(nameFieldSize));
        const std::string notes = in->fixedText(notesFieldSize);
        const std::string_view extension = extensionForType(in->read<std::uint32_t>());
        if (in->pastEnd()) {
            break;  // a record cut by the end of the file is no record
        }
        const std::string plainPath = ol->normalizeEntryPath(baseName + std::string(extension));
        std::string entryPath = plainPath;
        if (ol->bakedEntryMap.contains(entryPath)) {
            std::uint64_t& number = nextNumber.try_emplace(plainPath, 1).first->second;
            do {
                entryPath = ol->normalizeEntryPath(baseName + " (" + std::to_string(number++) + ")" +
                                                   std::string(extension));
            } while (ol->bakedEntryMap.contains(entryPath));
        }
        entry.extraData.assign(reinterpret_cast<const std::byte*>(notes.data()),
                               reinterpret_cast<const std::byte*>(notes.data()) + notes.size());
        ol->insertOpenedEntry(entryPath, std::move(entry), callback);
    }
    return ol;
}

std::optional<std::vector<std::byte>> OL::readEntry(const std::string& path) const {
    return readEntryFromPackFile(path);
}

EntryAttribute OL::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

std::optional<std::string> OL::entryNotes(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(entry->extraData.data()), entry->extraData.size());
}

} // namespace packfile

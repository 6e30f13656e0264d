#include "packfile/formats/ore.h"

#include <cstdint>
#include <utility>

#include "foundations/byte_order.h"
#include "packfile/staged_file.h"
#include "packfile/record_reader.h"

namespace packfile {

namespace {

constexpr std::uint64_t directoryListMarker = 8;
// The smallest file record: an empty name's NUL, a data offset and a length.
constexpr std::uint64_t smallestFileRecord = 9;

struct Directory {
    std::string name;
    std::uint32_t listPosition = 0;
};

} // namespace

ORE::ORE(const std::string& fullFilePath) : PackFileReadOnly(fullFilePath) {}

std::unique_ptr<PackFile> ORE::create(const std::string& path) {
    // The root list right after an empty directory table, holding no files.
    ByteWriter empty;
    empty.put(std::uint32_t{8}).put(std::uint32_t{0}).put(std::uint32_t{0});
    if (!writeWholeFile(path, empty.data())) {
        return nullptr;
    }
    return open(path);
}

std::unique_ptr<PackFile> ORE::open(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    const std::uint32_t rootListPosition = in->read<std::uint32_t>();
    const std::uint32_t directoryCount = in->read<std::uint32_t>();
    std::vector<Directory> directories;
    for (std::uint64_t i = 0; i < directoryCount && !in->pastEnd(); ++i) {
        Directory directory;
        directory.name = in->text();
        directory.listPosition = in->read<std::uint32_t>();
        directories.push_back(std::move(directory));
    }
    // The root list follows the directory table; anything else is not an ORE pack.
    if (in->pastEnd() || in->position() != rootListPosition) {
        return nullptr;
    }
    std::unique_ptr<ORE> ore(new ORE(path));

    // Each list is read up to the end of the file at most. Lists of a real pack do not overlap,
    // so all of them together hold no more records than the file has room for; a table whose
    // directories share or overlap their lists to claim more is refused.
    std::uint64_t recordBudget = in->size() / smallestFileRecord;
    auto readFiles = [&](const std::string& directoryName, std::uint64_t base) {
        const std::uint32_t count = in->read<std::uint32_t>();
        for (std::uint64_t i = 0; i < count && !in->pastEnd(); ++i) {
            if (recordBudget == 0) {
                return false;
            }
            --recordBudget;
            const std::string name = in->text();
            Entry entry = makeBlankEntry();
            // Offsets count from the list's count field, in 32 bits.
            entry.offset = static_cast<std::uint32_t>(base + in->read<std::uint32_t>());
            entry.length = in->read<std::uint32_t>();
            if (in->pastEnd()) {
                break;  // a record cut by the end of the file is no record
            }
            ore->insertOpenedEntry(directoryName.empty() ? name : directoryName + "/" + name, std::move(entry),
                                   callback);
        }
        return true;
    };

    if (!readFiles("", rootListPosition)) {
        return nullptr;
    }
    for (const Directory& directory : directories) {
        in->seek(directory.listPosition);
        if (in->read<std::uint64_t>() != directoryListMarker) {
            return nullptr;
        }
        if (!readFiles(directory.name, std::uint64_t{directory.listPosition} + 8)) {
            return nullptr;
        }
    }
    return ore;
}

std::optional<std::vector<std::byte>> ORE::readEntry(const std::string& path) const {
    return readEntryFromPackFile(path);
}

EntryAttribute ORE::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

} // namespace packfile

#include "packfile/formats/gma.h"

#include <algorithm>
#include <utility>

#include "foundations/byte_order.h"
#include "foundations/checksums.h"
#include "packfile/record_reader.h"

namespace packfile {

GMA::GMA(const std::string& fullFilePath) : PackFile(fullFilePath) {}

std::unique_ptr<PackFile> GMA::open(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    std::unique_ptr<GMA> gma(new GMA(path));
    Header& header = gma->header;
    header.signature = in->read<std::uint32_t>();
    if (header.signature != SIGNATURE) {
        return nullptr;
    }
    header.version = in->read<std::uint8_t>();
    header.value1 = in->read<std::uint64_t>();
    header.value2 = in->read<std::uint64_t>();
    // A bake writes the header texts back, so each is kept whole however long it runs (a
    // description often passes 64 KiB); no text can hold more than the file does.
    const std::uint64_t wholeText = in->size();
    header.text1 = in->text(wholeText);
    header.addonName = in->text(wholeText);
    header.text3 = in->text(wholeText);
    header.text4 = in->text(wholeText);
    header.value3 = in->read<std::uint32_t>();

    // The list has no count: it ends at an index of 0, or where the file ends. Every record
    // takes at least 17 bytes of the file, so the list cannot outgrow it.
    std::vector<std::pair<std::string, Entry>> listed;
    while (!in->pastEnd()) {
        if (in->read<std::uint32_t>() == 0) {
            break;
        }
        Entry entry = makeBlankEntry();
        std::string entryPath = in->text();
        entry.length = in->read<std::uint64_t>();
        entry.crc32 = in->read<std::uint32_t>();
        listed.emplace_back(std::move(entryPath), std::move(entry));
    }

    // The data follows the list's end marker in list order. Positions are 64-bit so packs past
    // 4 GiB do not wrap; a list cut short by the end of the file leaves nothing to point into, so
    // its data starts at the end.
    std::uint64_t position = in->pastEnd() ? in->size() : in->position();
    for (auto& [entryPath, entry] : listed) {
        entry.offset = position;
        position = entry.length > UINT64_MAX - position ? UINT64_MAX : position + entry.length;
        gma->insertOpenedEntry(entryPath, std::move(entry), callback);
    }
    return gma;
}

std::optional<std::vector<std::byte>> GMA::readEntry(const std::string& path) const {
    // A record whose range does not fit in the file as it is now answers nothing instead of
    // inventing zero bytes.
    return readEntryFromPackFile(path);
}

std::vector<std::string> GMA::verifyEntryChecksums() const {
    return verifyEntryChecksumsUsingCRC32();
}

bool GMA::verifyPackFileChecksum() const {
    const auto fileSize = regularFileSize(fullFilePath);
    if (!fileSize || *fileSize <= 4) {
        // No bytes at all, as for any file too short to hold a trailer.
        return true;
    }
    const auto file = dataFiles.file(fullFilePath);
    if (!file) {
        return true;
    }
    // Read in blocks so that a large pack is not held in memory twice.
    std::uint32_t crc = 0;
    const bool read = file->forEachBlock(0, *fileSize - 4, [&crc](std::span<const std::byte> block) {
        crc = crc32Update(crc, block);
    });
    const auto trailer = file->readRange(*fileSize - 4, 4);
    return read && trailer && loadLittleEndian<std::uint32_t>(trailer->data()) == crc;
}

void GMA::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                           EntryOptions /*options*/) {
    entry.length = data.size();
    entry.crc32 = crc32Of(data);
    entry.offset = 0;
}

bool GMA::bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) {
    const std::string outDir = resolveBakeDirectory(outputDir);

    std::vector<BakeItem> items = readEntriesForBake();
    for (BakeItem& item : items) {
        // An entry whose data cannot be read (a disk file gone, a range past the end of a damaged
        // pack) would be written empty: the bake fails instead, and nothing changes.
        if (!item.data) {
            return false;
        }
        // The record must describe the bytes actually written, also when a disk file behind an
        // added entry changed since it was added.
        if (item.planned.unbaked) {
            item.planned.crc32 = crc32Of(*item.data);
        }
    }

    ByteWriter head;
    head.put(header.signature).put(header.version).put(header.value1).put(header.value2);
    head.text(header.text1).text(header.addonName).text(header.text3).text(header.text4);
    head.put(header.value3);
    std::uint32_t index = 0;
    for (const BakeItem& item : items) {
        head.put(++index).text(item.path).put(item.planned.length);
        head.put(options.writeCrcs ? item.planned.crc32 : std::uint32_t{0});
        // The visitor sees each record as listed, before the data positions below are assigned
        // (callers have always seen it this way).
        if (callback) {
            callback(item.path, item.planned);
        }
    }
    head.put(std::uint32_t{0});

    placeDataBackToBack(items, head.size(), head.size());
    std::uint32_t crc = 0;
    if (options.writeCrcs) {
        crc = crc32Update(0, head.data());
        for (const BakeItem& item : items) {
            crc = crc32Update(crc, *item.data);
        }
    }
    ByteWriter trailer;
    trailer.put(crc);
    return writeBakedFile(outDir, head.data(), items, trailer.data(), nullptr);
}

EntryAttribute GMA::supportedEntryAttributes() const {
    return EntryAttribute::Length | EntryAttribute::Crc32;
}

GMA::operator std::string() const {
    return PackFile::operator std::string() + " | Version v" + std::to_string(static_cast<unsigned>(header.version)) +
           " | Addon Name: \"" + header.addonName + "\"";
}

} // namespace packfile

#include "packfile/formats/apk.h"

#include <cstdint>
#include <utility>

#include "foundations/byte_order.h"
#include "packfile/staged_file.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"

namespace packfile {

namespace {

constexpr std::uint32_t apkMagic = 0x2357;
constexpr std::uint32_t headerSize = 16;
// The header, then its zero field: where the data block starts.
constexpr std::uint64_t dataStart = 20;
// A record's bytes besides its name: name length, the name's NUL, data position, data length,
// next position and the zero field.
constexpr std::uint64_t recordOverhead = 21;

ByteWriter headerBytes(std::uint32_t count, std::uint32_t firstRecord) {
    ByteWriter head;
    head.put(apkMagic).put(headerSize).put(count).put(firstRecord).put(std::uint32_t{0});
    return head;
}

} // namespace

APK::APK(const std::string& fullFilePath) : PackFile(fullFilePath) {}

std::unique_ptr<PackFile> APK::create(const std::string& path) {
    if (!writeWholeFile(path, headerBytes(0, headerSize).data())) {
        return nullptr;
    }
    return open(path);
}

std::unique_ptr<PackFile> APK::open(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in || in->read<std::uint32_t>() != apkMagic || in->read<std::uint32_t>() != headerSize) {
        return nullptr;
    }
    std::unique_ptr<APK> apk(new APK(path));
    const std::uint32_t count = in->read<std::uint32_t>();
    std::uint64_t next = in->read<std::uint32_t>();

    // The records form a chain that may lead anywhere in the file, back to a record already
    // read included. The records of a pack do not overlap, so together they never claim more
    // bytes than the file holds: a chain that does (a loop, or a count far beyond the records)
    // ends there, as does one that leaves the file.
    std::uint64_t claimed = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        in->seek(next);
        const std::uint64_t nameLength = in->read<std::uint32_t>();
        if (in->pastEnd() || recordOverhead + nameLength > in->size() - claimed) {
            break;
        }
        claimed += recordOverhead + nameLength;
        const std::string name = in->fixedText(nameLength + 1);
        Entry entry = makeBlankEntry();
        entry.offset = in->read<std::uint32_t>();
        entry.length = in->read<std::uint32_t>();
        next = in->read<std::uint32_t>();
        if (in->pastEnd()) {
            break;
        }
        apk->insertOpenedEntry(name, std::move(entry), callback);
    }
    return apk;
}

std::optional<std::vector<std::byte>> APK::readEntry(const std::string& path) const {
    return readEntryFromPackFile(path);
}

void APK::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                           EntryOptions /*options*/) {
    entry.length = data.size();
    entry.offset = 0;
}

bool APK::bake(const std::string& outputDir, BakeOptions /*options*/, const EntryVisitor& callback) {
    const std::string outDir = resolveBakeDirectory(outputDir);
    std::vector<BakeItem> items = readEntriesForBake();
    // A stored entry whose range runs past the end of a damaged pack is written without data; an
    // added entry whose disk file has gone fails the bake.
    if (!everyAddedEntryHasData(items)) {
        return false;
    }

    // The data block follows the header; an entry without data points at its start.
    const std::uint64_t firstRecord = placeDataBackToBack(items, dataStart, dataStart);

    // Every position and length must fit its 32-bit field.
    if (!fitsIn32Bits(firstRecord) || !fitsIn32Bits(items.size())) {
        return false;
    }
    ByteWriter directory;
    for (const BakeItem& item : items) {
        const std::uint64_t nextRecord = firstRecord + directory.size() + recordOverhead + item.path.size();
        if (!fitsIn32Bits(nextRecord)) {
            return false;
        }
        directory.put(static_cast<std::uint32_t>(item.path.size())).text(item.path);
        directory.put(static_cast<std::uint32_t>(item.planned.offset));
        directory.put(static_cast<std::uint32_t>(item.planned.length));
        directory.put(static_cast<std::uint32_t>(nextRecord)).put(std::uint32_t{0});
    }
    const ByteWriter head = headerBytes(static_cast<std::uint32_t>(items.size()), static_cast<std::uint32_t>(firstRecord));
    return writeBakedFile(outDir, head.data(), items, directory.data(), callback);
}

EntryAttribute APK::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

} // namespace packfile

#include "packfile/formats/gma.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "foundations/checksums.h"
#include "foundations/file_stream.h"
#include "packfile/bake_support.h"

namespace packfile {

namespace {

// Entry data lies inside the pack file; a record whose range does not fit in
// the file as it is now answers nothing instead of inventing zero bytes.
std::optional<std::vector<std::byte>> readStoredRange(const std::string& filePath, std::uint64_t offset,
                                                      std::uint64_t length) {
    std::error_code error;
    const std::uint64_t fileSize = std::filesystem::file_size(filePath, error);
    if (error || offset > fileSize || length > fileSize - offset) {
        return std::nullopt;
    }
    FileStream stream(filePath, FileStreamFlags::Read);
    if (!stream) {
        return std::nullopt;
    }
    stream.seekIn(offset);
    std::vector<std::byte> data = stream.readBytes(length);
    if (stream.fail()) {
        return std::nullopt;
    }
    return data;
}

void appendBytes(std::vector<std::byte>& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::byte*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

template <typename T>
void appendValue(std::vector<std::byte>& out, T value) {
    // Little-endian on disk, whatever the host.
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::byte>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
    }
}

void appendText(std::vector<std::byte>& out, const std::string& text) {
    appendBytes(out, text.data(), text.size());
    out.push_back(std::byte{0});
}

// A copy of an entry's description without the data an added entry holds,
// so planning a bake does not duplicate every new entry's bytes.
Entry describe(const Entry& entry) {
    Entry copy;
    copy.flags = entry.flags;
    copy.archiveIndex = entry.archiveIndex;
    copy.length = entry.length;
    copy.compressedLength = entry.compressedLength;
    copy.offset = entry.offset;
    copy.extraData = entry.extraData;
    copy.crc32 = entry.crc32;
    copy.unbaked = entry.unbaked;
    copy.unbakedDataIsBuffer = entry.unbakedDataIsBuffer;
    if (copy.unbakedDataIsBuffer) {
        copy.unbakedData.emplace<std::vector<std::byte>>();
    }
    return copy;
}

} // namespace

GMA::GMA(const std::string& fullFilePath) : PackFile(fullFilePath) {}

std::unique_ptr<PackFile> GMA::open(const std::string& path, const EntryVisitor& callback) {
    if (!std::filesystem::exists(path)) {
        return nullptr;
    }
    std::unique_ptr<GMA> gma(new GMA(path));
    FileStream stream(gma->fullFilePath, FileStreamFlags::Read);
    if (!stream) {
        return nullptr;
    }

    Header& header = gma->header;
    stream.read(header.signature);
    if (header.signature != SIGNATURE) {
        return nullptr;
    }
    stream.read(header.version);
    stream.read(header.value1);
    stream.read(header.value2);
    stream.readNulTerminatedString(header.text1);
    stream.readNulTerminatedString(header.addonName);
    stream.readNulTerminatedString(header.text3);
    stream.readNulTerminatedString(header.text4);
    stream.read(header.value3);

    // The list has no count: it ends at an index of 0, or where the file ends.
    std::vector<std::pair<std::string, Entry>> listed;
    for (;;) {
        std::uint32_t index = 0;
        stream.read(index);
        if (index == 0) {
            break;
        }
        Entry entry = makeBlankEntry();
        std::string entryPath = stream.readNulTerminatedString();
        stream.read(entry.length);
        stream.read(entry.crc32);
        listed.emplace_back(std::move(entryPath), std::move(entry));
    }

    // The data follows the list's end marker in list order. Positions are
    // 64-bit so packs past 4 GiB do not wrap; a list cut short by the end of
    // the file leaves nothing to point into, so its data starts at the end.
    std::uint64_t position = 0;
    if (stream.fail()) {
        std::error_code error;
        position = std::filesystem::file_size(gma->fullFilePath, error);
    } else {
        position = stream.tellIn();
    }
    for (auto& [entryPath, entry] : listed) {
        entry.offset = position;
        position = entry.length > UINT64_MAX - position ? UINT64_MAX : position + entry.length;
        gma->insertOpenedEntry(entryPath, std::move(entry), callback);
    }
    return gma;
}

std::optional<std::vector<std::byte>> GMA::readEntry(const std::string& path) const {
    const auto entry = lookupEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    return readStoredRange(fullFilePath, entry->offset, entry->length);
}

std::vector<std::string> GMA::verifyEntryChecksums() const {
    return verifyEntryChecksumsUsingCRC32();
}

bool GMA::verifyPackFileChecksum() const {
    std::error_code error;
    const std::uint64_t fileSize = std::filesystem::file_size(fullFilePath, error);
    if (error) {
        // No bytes at all, as for any file too short to hold a trailer.
        return true;
    }
    if (fileSize <= 4) {
        return true;
    }
    FileStream stream(fullFilePath, FileStreamFlags::Read);
    if (!stream) {
        return true;
    }
    // Read in blocks so that a large pack is not held in memory twice.
    constexpr std::uint64_t blockSize = 1u << 20;
    std::uint32_t crc = 0;
    std::uint64_t remaining = fileSize - 4;
    std::vector<std::byte> block;
    while (remaining > 0) {
        const std::uint64_t take = std::min(remaining, blockSize);
        stream.readBytes(block, take);
        if (stream.fail()) {
            return false;
        }
        crc = crc32Update(crc, block);
        remaining -= take;
    }
    std::uint32_t stored = 0;
    stream.read(stored);
    return !stream.fail() && stored == crc;
}

void GMA::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                           EntryOptions /*options*/) {
    entry.length = data.size();
    entry.crc32 = crc32Of(data);
    entry.offset = 0;
}

bool GMA::bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) {
    const std::string outDir = resolveBakeDirectory(outputDir);
    const std::string outPath = outDir + "/" + fileName();

    // Read every entry before anything is written, so baking onto the pack's
    // own file reads the old data. The entries are updated only once the new
    // file is in place; until then they describe the old one.
    auto pairs = collectEntriesForBake();
    std::vector<Entry> written;
    written.reserve(pairs.size());
    std::vector<std::byte> dataBlock;
    for (auto& [entryPath, entry] : pairs) {
        Entry planned = describe(*entry);
        if (auto data = readEntry(entryPath)) {
            // The record must describe the bytes actually written, also when
            // a disk file behind an added entry changed since it was added.
            if (planned.unbaked) {
                planned.crc32 = crc32Of(*data);
            }
            planned.length = data->size();
            dataBlock.insert(dataBlock.end(), data->begin(), data->end());
        } else {
            planned.length = 0;
        }
        written.push_back(std::move(planned));
    }

    std::vector<std::byte> head;
    appendValue(head, header.signature);
    appendValue(head, header.version);
    appendValue(head, header.value1);
    appendValue(head, header.value2);
    appendText(head, header.text1);
    appendText(head, header.addonName);
    appendText(head, header.text3);
    appendText(head, header.text4);
    appendValue(head, header.value3);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Entry& entry = written[i];
        appendValue(head, static_cast<std::uint32_t>(i + 1));
        appendText(head, pairs[i].first);
        appendValue(head, entry.length);
        appendValue(head, options.writeCrcs ? entry.crc32 : std::uint32_t{0});
        // The visitor sees each record as listed, before the data positions
        // below are assigned (callers have always seen it this way).
        if (callback) {
            callback(pairs[i].first, entry);
        }
    }
    appendValue(head, std::uint32_t{0});

    std::uint64_t position = head.size();
    for (Entry& entry : written) {
        entry.offset = position;
        position += entry.length;
    }

    const std::uint32_t trailer =
        options.writeCrcs ? crc32Update(crc32Update(0, head), dataBlock) : std::uint32_t{0};

    StagedFile staged(outPath);
    {
        FileStream out(staged.stagingPath(), FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
        if (!out) {
            return false;
        }
        out.write(head);
        out.write(dataBlock);
        out.write(trailer);
        if (!out.finishWriting()) {
            return false;
        }
    }
    if (!staged.commit()) {
        return false;
    }

    for (std::size_t i = 0; i < pairs.size(); ++i) {
        Entry& entry = *pairs[i].second;
        entry.offset = written[i].offset;
        entry.length = written[i].length;
        entry.crc32 = written[i].crc32;
    }
    commitUnbakedEntries();
    relocateAfterBake(outDir);
    return true;
}

EntryAttribute GMA::supportedEntryAttributes() const {
    return EntryAttribute::Length | EntryAttribute::Crc32;
}

GMA::operator std::string() const {
    return PackFile::operator std::string() + " | Version v" + std::to_string(static_cast<unsigned>(header.version)) +
           " | Addon Name: \"" + header.addonName + "\"";
}

} // namespace packfile

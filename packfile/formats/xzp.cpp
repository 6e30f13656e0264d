#include "packfile/formats/xzp.h"

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "foundations/byte_cursor.h"
#include "foundations/byte_order.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"

namespace packfile {

namespace {

constexpr std::uint32_t supportedVersion = 6;
constexpr std::uint32_t headerSize = 36;
constexpr std::uint64_t recordSize = 12;

struct Piece {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct SecondaryRecord {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

// The entry's extra data: the pieces, then whether a secondary record exists and its values.
std::vector<std::byte> describePieces(const std::vector<Piece>& pieces, const SecondaryRecord* secondary) {
    ByteWriter extra;
    extra.put(static_cast<std::uint32_t>(pieces.size()));
    for (const Piece& piece : pieces) {
        extra.put(piece.offset).put(piece.length);
    }
    extra.put(std::uint32_t{secondary ? 1u : 0u});
    if (secondary) {
        extra.put(secondary->first).put(secondary->second);
    }
    return extra.take();
}

} // namespace

XZP::XZP(const std::string& fullFilePath) : PackFileReadOnly(fullFilePath) {}

std::unique_ptr<PackFile> XZP::open(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in || !in->magic("piZx")) {
        return nullptr;
    }
    const std::uint32_t version = in->read<std::uint32_t>();
    const std::uint64_t secondaryCount = in->read<std::uint32_t>();
    const std::uint64_t directoryCount = in->read<std::uint32_t>();
    in->skip(4);
    const std::uint32_t declaredHeaderSize = in->read<std::uint32_t>();
    const std::uint32_t nameCount = in->read<std::uint32_t>();
    const std::uint32_t nameRecordsOffset = in->read<std::uint32_t>();
    in->skip(4);
    if (in->pastEnd() || version != supportedVersion || declaredHeaderSize != headerSize ||
        nameCount != directoryCount) {
        return nullptr;
    }
    // The three tables must lie inside the file before any of them is read.
    if (!rangeWithin(headerSize, (directoryCount + secondaryCount) * recordSize, in->size()) ||
        !rangeWithin(nameRecordsOffset, directoryCount * recordSize, in->size())) {
        return nullptr;
    }

    // A file's data may lie in several pieces, listed in directory order; a piece that starts
    // where the previous one ended extends it, as long as their length together fits a piece's
    // 32-bit length (past that they stay two pieces rather than wrap round).
    std::unordered_map<std::uint32_t, std::vector<Piece>> piecesByHash;
    for (std::uint64_t i = 0; i < directoryCount; ++i) {
        const std::uint32_t hash = in->read<std::uint32_t>();
        Piece piece;
        piece.length = in->read<std::uint32_t>();
        piece.offset = in->read<std::uint32_t>();
        std::vector<Piece>& pieces = piecesByHash[hash];
        if (!pieces.empty() && std::uint64_t{pieces.back().offset} + pieces.back().length == piece.offset &&
            fitsIn32Bits(std::uint64_t{pieces.back().length} + piece.length)) {
            pieces.back().length += piece.length;
        } else {
            pieces.push_back(piece);
        }
    }
    std::unordered_map<std::uint32_t, SecondaryRecord> secondaryByHash;
    for (std::uint64_t i = 0; i < secondaryCount; ++i) {
        const std::uint32_t hash = in->read<std::uint32_t>();
        secondaryByHash[hash] = SecondaryRecord{in->read<std::uint32_t>(), in->read<std::uint32_t>()};
    }

    // Names are read where their records point. Names of a real pack do not overlap, so together
    // they are no longer than the file; records that point many times into one long text to claim
    // more are refused. A name not ended by a NUL inside the file gives no entry.
    const std::uint64_t fileSize = in->size();
    in->seek(fileSize - 1);
    const bool fileEndsWithNul = fileSize > 0 && in->read<std::uint8_t>() == 0;
    std::uint64_t nameBytes = 0;
    std::map<std::uint32_t, std::string> namesByHash;
    for (std::uint64_t i = 0; i < directoryCount; ++i) {
        in->seek(nameRecordsOffset + i * recordSize);
        const std::uint32_t hash = in->read<std::uint32_t>();
        const std::uint32_t nameOffset = in->read<std::uint32_t>();
        if (nameOffset >= fileSize) {
            continue;
        }
        in->seek(nameOffset);
        std::string name = in->text();
        const std::uint64_t end = in->position();
        if (end == fileSize && !fileEndsWithNul) {
            continue;
        }
        nameBytes += end - nameOffset;
        if (nameBytes > fileSize) {
            return nullptr;
        }
        namesByHash[hash] = std::move(name);
    }

    std::unique_ptr<XZP> xzp(new XZP(path));
    const std::vector<Piece> noPieces;
    for (const auto& [hash, name] : namesByHash) {
        const auto pieces = piecesByHash.find(hash);
        const std::vector<Piece>& entryPieces = pieces == piecesByHash.end() ? noPieces : pieces->second;
        const auto secondary = secondaryByHash.find(hash);
        Entry entry = makeBlankEntry();
        for (const Piece& piece : entryPieces) {
            entry.length += piece.length;
        }
        entry.extraData =
            describePieces(entryPieces, secondary == secondaryByHash.end() ? nullptr : &secondary->second);
        xzp->insertOpenedEntry(name, std::move(entry), callback);
    }
    return xzp;
}

std::optional<std::vector<std::byte>> XZP::readEntry(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    const auto file = dataFiles.file(fullFilePath);
    const auto fileSize = file ? file->currentSize() : std::nullopt;
    if (!fileSize) {
        return std::nullopt;
    }
    ByteCursor extra(entry->extraData);
    const std::uint64_t pieceCount = extra.recordsThatFit(extra.read<std::uint32_t>(), 8);
    // The pieces of one file never add up to more than the file holds.
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < pieceCount; ++i) {
        extra.skip(4);
        total += extra.read<std::uint32_t>();
    }
    if (total > *fileSize) {
        return std::nullopt;
    }
    std::vector<std::byte> data;
    data.reserve(total);
    extra.seek(4);
    for (std::uint64_t i = 0; i < pieceCount; ++i) {
        const std::uint32_t offset = extra.read<std::uint32_t>();
        const std::uint32_t length = extra.read<std::uint32_t>();
        auto piece = file->readRange(offset, length);
        if (!piece) {
            return std::nullopt;
        }
        data.insert(data.end(), piece->begin(), piece->end());
    }
    return data;
}

EntryAttribute XZP::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

} // namespace packfile

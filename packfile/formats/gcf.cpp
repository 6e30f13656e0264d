#include "packfile/formats/gcf.h"

// Layout, every integer a little-endian u32; the sections follow each other:
//
// | position                 | size            | section                                   |
// |--------------------------|-----------------|-------------------------------------------|
// | 0                        | 44              | header (11 words)                         |
// | 44                       | 32              | block-entry header (8 words)              |
// | 76                       | 28 × blocks     | block entries (7 words each)              |
// | next                     | 16              | fragmentation map header (4 words)        |
// | next                     | 4 × blocks      | fragmentation map: next data block        |
// | D                        | 56              | directory header (14 words)               |
// | D + 56                   | 28 × items      | directory entries (7 words each)          |
// | D + 56 + 28 × items      | ...             | name table, up to D + directory size      |
// | D + directory size       | 8 + 4 × items   | 8 skipped bytes, directory map            |
// | next                     | 8               | 4 skipped bytes, checksum section size S  |
// | P                        | 16 + ...        | checksum map header, map entries, sums    |
// | P + S                    | 24              | data block header (word 3: block 0's file |
// |                          |                 | position); data blocks of 8,192 bytes      |

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "foundations/checksums.h"
#include "packfile/entry_map.h"
#include "packfile/record_reader.h"
#include "packfile/zlib_oneshot.h"

namespace packfile {

namespace {

constexpr std::uint64_t headerWords = 11;
constexpr std::uint64_t blockEntrySize = 28;
constexpr std::uint64_t directoryEntrySize = 28;
constexpr std::uint64_t checksumMapEntrySize = 8;
constexpr std::uint64_t dataBlockHeaderSize = 24;

template <std::size_t N>
void readWords(FileRecordReader& in, std::array<std::uint32_t, N>& words) {
    for (auto& word : words) {
        word = in.read<std::uint32_t>();
    }
}

std::uint32_t sumOf(std::span<const std::uint32_t> words) {
    std::uint32_t sum = 0;
    for (const std::uint32_t word : words) {
        sum += word; // modulo 2^32
    }
    return sum;
}

// Each 0x8000-byte piece (or chunk record) is encrypted on its own, from a
// zero IV with 128-bit feedback.
void decryptPiece(const std::array<std::byte, 16>& key, std::span<std::byte> piece) {
    const std::array<CryptoPP::byte, CryptoPP::AES::BLOCKSIZE> iv{};
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption cipher(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                                         key.size(), iv.data());
    auto* bytes = reinterpret_cast<CryptoPP::byte*>(piece.data());
    cipher.ProcessData(bytes, bytes, piece.size());
}

// The checksum of one piece of a file: CRC-32 xor Adler-32 (both sums from
// 0). A piece beyond the data is empty and checks as 0.
std::uint32_t pieceChecksum(std::span<const std::byte> piece) {
    if (piece.empty()) {
        return 0;
    }
    return crc32Of(piece) ^ adler32Of(piece);
}

} // namespace

std::uint32_t GCF::BlockEntry::mode() const {
    switch (flags & 7u) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    default:
        return 0;
    }
}

bool GCF::BlockEntry::isEncrypted() const {
    const std::uint32_t m = mode();
    return m == 2 || m == 3;
}

GCF::GCF(const std::string& fullFilePath) : PackFileReadOnly(fullFilePath) {}

namespace {

// Directory entries with the name table they point into, checked so that the
// path walk of every file ends: a parent is an earlier entry and a directory.
struct Directory {
    std::vector<GCF::DirectoryEntry> entries;
    std::vector<std::byte> nameTable;
    // Views into nameTable: many entries may share one name.
    std::vector<std::string_view> names;

    [[nodiscard]] bool parentsValid() const {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::uint32_t parent = entries[i].parentIndex;
            if (parent == GCF::NO_PARENT) {
                continue;
            }
            if (parent >= i || entries[parent].directoryFlags != 0) {
                return false;
            }
        }
        return true;
    }

    // The directories above entry i, outermost first, each followed by "/".
    // Throws like the entry map for a path it could never hold; this also
    // bounds the walk.
    [[nodiscard]] std::string directoryText(std::size_t i) const {
        std::vector<std::uint32_t> chain;
        std::size_t length = 0;
        for (std::uint32_t at = entries[i].parentIndex; at != GCF::NO_PARENT; at = entries[at].parentIndex) {
            length += names[at].size() + 1;
            // Normalising drops at most the first and the last '/'.
            if (length > EntryMap::maxKeySize + 2) {
                throw std::length_error("Key is too long.");
            }
            chain.push_back(at);
        }
        std::string text;
        text.reserve(length);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            text += names[*it];
            text += '/';
        }
        return text;
    }
};

std::optional<Directory> readDirectory(FileRecordReader& in, const GCF::DirectoryHeader& header,
                                       std::uint64_t directoryStart) {
    const std::uint64_t count = header.itemCount();
    if (in.recordsThatFit(count, directoryEntrySize) < count) {
        return std::nullopt;
    }
    Directory directory;
    directory.entries.resize(count);
    for (auto& entry : directory.entries) {
        entry.nameOffset = in.read<std::uint32_t>();
        entry.itemSize = in.read<std::uint32_t>();
        entry.checksumIndex = in.read<std::uint32_t>();
        entry.directoryFlags = in.read<std::uint32_t>();
        entry.parentIndex = in.read<std::uint32_t>();
        entry.nextIndex = in.read<std::uint32_t>();
        entry.firstIndex = in.read<std::uint32_t>();
    }
    // The name table runs from the end of the entries to the end of the
    // directory; every name lies inside it.
    const std::uint64_t nameTableStart = in.position();
    const std::uint64_t directoryEnd = directoryStart + header.directorySize();
    if (directoryEnd < nameTableStart || directoryEnd > in.size()) {
        return std::nullopt;
    }
    directory.nameTable = in.bytes(directoryEnd - nameTableStart);
    if (in.pastEnd()) {
        return std::nullopt;
    }
    // The table may be empty (a directory that leaves it no room): every name is then empty.
    const std::string_view nameTable(reinterpret_cast<const char*>(directory.nameTable.data()),
                                     directory.nameTable.size());
    directory.names.reserve(count);
    for (const auto& entry : directory.entries) {
        if (entry.nameOffset > nameTable.size()) {
            return std::nullopt;
        }
        const std::string_view rest = nameTable.substr(entry.nameOffset);
        directory.names.push_back(rest.substr(0, rest.find('\0')));
    }
    if (!directory.parentsValid()) {
        return std::nullopt;
    }
    return directory;
}

} // namespace

std::unique_ptr<PackFile> GCF::open(const std::string& path, const EntryVisitor& visitor,
                                    const OpenPropertyRequest& request) {
    if (!std::filesystem::exists(path)) {
        return nullptr;
    }
    std::unique_ptr<GCF> gcf(new GCF(path));
    auto in = FileRecordReader::open(gcf->fullFilePath);
    if (!in) {
        return nullptr;
    }

    // Header: any one of its three fixed words is enough to go on.
    Header& header = gcf->header;
    std::array<std::uint32_t, headerWords> words{};
    readWords(*in, words);
    header = {words[0], words[1], words[2], words[3], words[4], words[5],
              words[6], words[7], words[8], words[9], words[10]};
    if (header.dummy0 != 1 && header.majorVersion != 1 && header.minorVersion != 6) {
        return nullptr;
    }
    if (header.fileSize != in->size()) {
        return nullptr;
    }

    // Block entries.
    BlockEntryHeader& blockHeader = gcf->blockEntryHeader;
    blockHeader.blockCount = in->read<std::uint32_t>();
    readWords(*in, blockHeader.words);
    blockHeader.checksum = in->read<std::uint32_t>();
    if (blockHeader.blockCount != header.blockCount ||
        blockHeader.checksum != blockHeader.blockCount + sumOf(blockHeader.words)) {
        return nullptr;
    }
    if (in->recordsThatFit(blockHeader.blockCount, blockEntrySize) < blockHeader.blockCount) {
        return nullptr;
    }
    gcf->blockEntries.resize(blockHeader.blockCount);
    bool anyEncrypted = false;
    for (BlockEntry& block : gcf->blockEntries) {
        block.flags = in->read<std::uint32_t>();
        block.fileDataOffset = in->read<std::uint32_t>();
        block.fileDataSize = in->read<std::uint32_t>();
        block.firstDataBlockIndex = in->read<std::uint32_t>();
        block.nextBlockEntryIndex = in->read<std::uint32_t>();
        block.previousBlockEntryIndex = in->read<std::uint32_t>();
        block.directoryIndex = in->read<std::uint32_t>();
        anyEncrypted = anyEncrypted || block.isEncrypted();
    }

    // The file stores no key: ask the caller, once. An empty request throws
    // std::bad_function_call.
    if (anyEncrypted) {
        const std::vector<std::byte> key = request(gcf.get(), OpenProperty::DecryptionKey);
        if (key.size() != gcf->decryptionKey.size()) {
            return nullptr;
        }
        std::copy(key.begin(), key.end(), gcf->decryptionKey.begin());
    }

    // Fragmentation map.
    FragmentationMapHeader mapHeader;
    mapHeader.blockCount = in->read<std::uint32_t>();
    mapHeader.firstUnusedEntry = in->read<std::uint32_t>();
    mapHeader.terminator = in->read<std::uint32_t>();
    mapHeader.checksum = in->read<std::uint32_t>();
    if (mapHeader.blockCount != blockHeader.blockCount ||
        mapHeader.checksum != mapHeader.blockCount + mapHeader.firstUnusedEntry + mapHeader.terminator) {
        return nullptr;
    }
    if (in->recordsThatFit(mapHeader.blockCount, 4) < mapHeader.blockCount) {
        return nullptr;
    }
    gcf->fragmentationMap.resize(mapHeader.blockCount);
    for (std::uint32_t& next : gcf->fragmentationMap) {
        next = in->read<std::uint32_t>();
    }

    // Directory: files become entries under the path of their directories.
    const std::uint64_t directoryStart = in->position();
    readWords(*in, gcf->directoryHeader.words);
    if (in->pastEnd()) {
        return nullptr;
    }
    const auto directory = readDirectory(*in, gcf->directoryHeader, directoryStart);
    if (!directory) {
        return nullptr;
    }
    for (std::size_t i = 0; i < directory->entries.size(); ++i) {
        const DirectoryEntry& item = directory->entries[i];
        if (item.directoryFlags == 0) {
            continue;
        }
        std::string text = gcf->normalizeEntryPath(directory->directoryText(i));
        const std::string_view name = directory->names[i];
        std::string entryPath = text.empty() ? std::string(name) : std::move(text) + "/" + std::string(name);
        Entry entry = makeBlankEntry();
        entry.length = item.itemSize;
        entry.crc32 = item.checksumIndex;
        entry.offset = i;
        gcf->insertOpenedEntry(entryPath, std::move(entry), visitor);
    }

    // Directory map.
    in->seek(directoryStart + gcf->directoryHeader.directorySize());
    in->skip(8);
    const std::uint64_t itemCount = gcf->directoryHeader.itemCount();
    if (in->pastEnd() || in->recordsThatFit(itemCount, 4) < itemCount) {
        return nullptr;
    }
    gcf->directoryMap.resize(itemCount);
    for (std::uint32_t& value : gcf->directoryMap) {
        value = in->read<std::uint32_t>();
    }

    // Checksum map.
    in->skip(4);
    const std::uint64_t checksumSectionSize = in->read<std::uint32_t>();
    const std::uint64_t checksumStart = in->position();
    ChecksumMapHeader checksumHeader;
    checksumHeader.formatCode = in->read<std::uint32_t>();
    checksumHeader.dummy = in->read<std::uint32_t>();
    checksumHeader.itemCount = in->read<std::uint32_t>();
    checksumHeader.checksumCount = in->read<std::uint32_t>();
    if (in->pastEnd() || checksumHeader.formatCode != CHECKSUM_MAP_FORMAT || checksumHeader.dummy != 1) {
        return nullptr;
    }
    if (in->recordsThatFit(checksumHeader.itemCount, checksumMapEntrySize) < checksumHeader.itemCount) {
        return nullptr;
    }
    gcf->checksumMapEntries.resize(checksumHeader.itemCount);
    for (ChecksumMapEntry& mapEntry : gcf->checksumMapEntries) {
        mapEntry.checksumCount = in->read<std::uint32_t>();
        mapEntry.firstChecksumIndex = in->read<std::uint32_t>();
    }
    if (in->recordsThatFit(checksumHeader.checksumCount, 4) < checksumHeader.checksumCount) {
        return nullptr;
    }
    gcf->checksums.resize(checksumHeader.checksumCount);
    for (std::uint32_t& checksum : gcf->checksums) {
        checksum = in->read<std::uint32_t>();
    }

    // Data block header, where the data blocks begin.
    in->seek(checksumStart + checksumSectionSize);
    if (in->pastEnd() || in->remaining() < dataBlockHeaderSize) {
        return nullptr;
    }
    readWords(*in, gcf->dataBlockHeader.words);
    gcf->indexPieces();
    return gcf;
}

void GCF::indexPieces() {
    piecesByFile.clear();
    for (std::uint32_t i = 0; i < blockEntries.size(); ++i) {
        if (blockEntries[i].inUse()) {
            piecesByFile.push_back(i);
        }
    }
    std::stable_sort(piecesByFile.begin(), piecesByFile.end(), [&](std::uint32_t a, std::uint32_t b) {
        const BlockEntry& x = blockEntries[a];
        const BlockEntry& y = blockEntries[b];
        return x.directoryIndex != y.directoryIndex ? x.directoryIndex < y.directoryIndex
                                                    : x.fileDataOffset < y.fileDataOffset;
    });
}

std::vector<const GCF::BlockEntry*> GCF::piecesOf(const Entry& entry) const {
    struct ByFile {
        const std::vector<BlockEntry>& blocks;
        bool operator()(std::uint32_t piece, std::uint64_t file) const { return blocks[piece].directoryIndex < file; }
        bool operator()(std::uint64_t file, std::uint32_t piece) const { return file < blocks[piece].directoryIndex; }
    };
    const auto [first, last] = std::equal_range(piecesByFile.begin(), piecesByFile.end(), entry.offset, ByFile{blockEntries});
    std::vector<const BlockEntry*> pieces;
    for (auto it = first; it != last; ++it) {
        pieces.push_back(&blockEntries[*it]);
    }
    return pieces;
}

std::optional<std::vector<std::byte>> GCF::gatherFileData(const std::vector<const BlockEntry*>& pieces,
                                                          std::uint64_t length) const {
    const std::uint32_t blockCount = blockEntryHeader.blockCount;
    std::vector<std::byte> gathered;
    gathered.reserve(std::min<std::uint64_t>(length, std::uint64_t{blockCount} * DATA_BLOCK_SIZE));

    // Blocks that follow each other in the file are read together.
    constexpr std::uint64_t longestRun = 4u << 20;
    std::uint64_t runOffset = 0;
    std::uint64_t runLength = 0;
    const auto readRun = [&] {
        if (runLength == 0) {
            return true;
        }
        const auto bytes = readStoredRange(fullFilePath, runOffset, runLength);
        runLength = 0;
        if (!bytes) {
            // A block outside the file holds none of this file's data.
            return false;
        }
        gathered.insert(gathered.end(), bytes->begin(), bytes->end());
        return true;
    };

    // Every data block belongs to one chain: a chain that comes back to a
    // block already read is broken, and stops there. So no more is gathered
    // than the file holds, whatever length the directory claims.
    std::unordered_set<std::uint32_t> visited;
    std::uint64_t remaining = length;
    for (const BlockEntry* piece : pieces) {
        for (std::uint32_t block = piece->firstDataBlockIndex;
             block < blockCount && remaining > 0 && visited.insert(block).second; block = fragmentationMap[block]) {
            const std::uint64_t take = std::min<std::uint64_t>(remaining, DATA_BLOCK_SIZE);
            const std::uint64_t offset = dataBlockHeader.firstBlockOffset() + std::uint64_t{block} * DATA_BLOCK_SIZE;
            if (runLength != 0 && runOffset + runLength == offset && runLength < longestRun) {
                runLength += take;
            } else {
                if (!readRun()) {
                    return std::nullopt;
                }
                runOffset = offset;
                runLength = take;
            }
            remaining -= take;
        }
    }
    if (!readRun()) {
        return std::nullopt;
    }
    return gathered;
}

std::optional<std::vector<std::byte>> GCF::inflateChunkRecords(const std::vector<std::byte>& gathered,
                                                               std::uint64_t length) const {
    // Records start at 0 and at the 0x8000 boundary at or after the end of
    // the record before (a record that ends on a boundary is followed right
    // there). Each record: u32 compressed size C, u32 size U, C encrypted bytes.
    ByteCursor cursor(gathered);
    std::vector<std::byte> output;
    for (;;) {
        const std::uint32_t compressedSize = cursor.read<std::uint32_t>();
        const std::uint32_t size = cursor.read<std::uint32_t>();
        const std::span<const std::byte> stored = cursor.view(compressedSize);
        if (cursor.pastEnd() || size > length - output.size()) {
            return std::nullopt;
        }
        std::vector<std::byte> compressed(stored.begin(), stored.end());
        decryptPiece(decryptionKey, compressed);
        const auto inflated = inflateZlibExactly(compressed, size);
        if (!inflated) {
            return std::nullopt;
        }
        output.insert(output.end(), inflated->begin(), inflated->end());
        if (output.size() == length) {
            return output;
        }
        const std::uint64_t end = cursor.position();
        const std::uint64_t next = (end + CHECKSUM_PIECE_SIZE - 1) / CHECKSUM_PIECE_SIZE * CHECKSUM_PIECE_SIZE;
        if (next >= gathered.size()) {
            // The records ran out before the file's length was reached.
            return std::nullopt;
        }
        cursor.seek(next);
    }
}

std::optional<std::vector<std::byte>> GCF::readEntry(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    if (entry->length == 0) {
        return std::vector<std::byte>{};
    }
    const auto pieces = piecesOf(*entry);
    if (pieces.empty()) {
        return std::nullopt;
    }
    auto gathered = gatherFileData(pieces, entry->length);
    if (!gathered) {
        return std::nullopt;
    }
    // The last piece decides how the whole file is held.
    const std::uint32_t mode = pieces.back()->mode();
    if (mode == 2) {
        return inflateChunkRecords(*gathered, entry->length);
    }
    // Stored and encrypted data must fill the whole file.
    if (gathered->size() != entry->length) {
        return std::nullopt;
    }
    if (mode == 3) {
        for (std::size_t start = 0; start < gathered->size(); start += CHECKSUM_PIECE_SIZE) {
            const std::size_t size = std::min<std::size_t>(CHECKSUM_PIECE_SIZE, gathered->size() - start);
            decryptPiece(decryptionKey, std::span(*gathered).subspan(start, size));
        }
    }
    return gathered;
}

std::uint32_t GCF::failingPieces(const Entry& entry, const std::vector<std::byte>& data) const {
    // A checksum index or range outside the tables cannot vouch for the data.
    if (entry.crc32 >= checksumMapEntries.size()) {
        return 1;
    }
    const ChecksumMapEntry& map = checksumMapEntries[entry.crc32];
    if (std::uint64_t{map.firstChecksumIndex} + map.checksumCount > checksums.size()) {
        return 1;
    }
    std::uint32_t failing = 0;
    const std::span<const std::byte> all(data);
    for (std::uint64_t k = 0; k < map.checksumCount; ++k) {
        const std::uint64_t start = std::min<std::uint64_t>(k * CHECKSUM_PIECE_SIZE, all.size());
        const std::uint64_t size = std::min<std::uint64_t>(CHECKSUM_PIECE_SIZE, all.size() - start);
        if (pieceChecksum(all.subspan(start, size)) != checksums[map.firstChecksumIndex + k]) {
            ++failing;
        }
    }
    return failing;
}

std::vector<std::string> GCF::verifyEntryChecksums() const {
    std::vector<std::string> failed;
    forEachEntry([&](const std::string& entryPath, const Entry& entry) {
        const auto data = readEntry(entryPath);
        if (!data || data->empty()) {
            return;
        }
        failed.insert(failed.end(), failingPieces(entry, *data), entryPath);
    });
    return failed;
}

EntryAttribute GCF::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

GCF::operator std::string() const {
    return PackFileReadOnly::operator std::string() + " | Version v" + std::to_string(header.minorVersion) +
           " | AppID " + std::to_string(header.appId) + " | App Version v" + std::to_string(header.appVersion);
}

} // namespace packfile

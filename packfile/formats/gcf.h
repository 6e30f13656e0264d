#pragma once

// GCF cache files: a block-based container. File data lies in fixed
// 8,192-byte data blocks chained through a fragmentation map; block entries
// tie pieces of a file to their first data block; a directory tree names the
// files; a checksum map holds one checksum per 0x8000-byte piece of each file.
// Data is stored, AES-128-CFB encrypted, or held in zlib chunk records that
// are encrypted too. The file holds no key: the opener asks its caller for it
// once, and only when some block is encrypted. Read-only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view GCF_EXTENSION = ".gcf";

class GCF : public PackFileReadOnly {
public:
    struct Header {
        std::uint32_t dummy0 = 0;       // 1 in a valid file
        std::uint32_t majorVersion = 0; // 1 in a valid file
        std::uint32_t minorVersion = 0; // 6 in a valid file
        std::uint32_t appId = 0;
        std::uint32_t appVersion = 0;
        std::uint32_t dummy5 = 0;
        std::uint32_t dummy6 = 0;
        std::uint32_t fileSize = 0;
        std::uint32_t blockSize = 0;
        std::uint32_t blockCount = 0;
        std::uint32_t dummy10 = 0;
    };

    struct BlockEntryHeader {
        std::uint32_t blockCount = 0;
        std::array<std::uint32_t, 6> words{};
        std::uint32_t checksum = 0; // sum of the seven words before it
    };

    struct BlockEntry {
        std::uint32_t flags = 0;
        std::uint32_t fileDataOffset = 0;
        std::uint32_t fileDataSize = 0;
        std::uint32_t firstDataBlockIndex = 0;
        std::uint32_t nextBlockEntryIndex = 0;
        std::uint32_t previousBlockEntryIndex = 0;
        std::uint32_t directoryIndex = 0;

        [[nodiscard]] bool inUse() const { return (flags & 0x8000u) != 0; }
        // 0 and 1: stored; 2: compressed chunk records, encrypted; 3: encrypted.
        [[nodiscard]] std::uint32_t mode() const;
        [[nodiscard]] bool isEncrypted() const;
    };

    struct FragmentationMapHeader {
        std::uint32_t blockCount = 0;
        std::uint32_t firstUnusedEntry = 0;
        std::uint32_t terminator = 0;
        std::uint32_t checksum = 0;
    };

    struct DirectoryHeader {
        std::array<std::uint32_t, 14> words{};

        [[nodiscard]] std::uint32_t itemCount() const { return words[3]; }
        [[nodiscard]] std::uint32_t directorySize() const { return words[6]; }
    };

    struct DirectoryEntry {
        std::uint32_t nameOffset = 0;
        std::uint32_t itemSize = 0;
        std::uint32_t checksumIndex = 0;
        std::uint32_t directoryFlags = 0; // 0: a directory
        std::uint32_t parentIndex = 0;    // NO_PARENT for the root
        std::uint32_t nextIndex = 0;
        std::uint32_t firstIndex = 0;
    };

    struct ChecksumMapHeader {
        std::uint32_t formatCode = 0;
        std::uint32_t dummy = 0;
        std::uint32_t itemCount = 0;
        std::uint32_t checksumCount = 0;
    };

    struct ChecksumMapEntry {
        std::uint32_t checksumCount = 0;
        std::uint32_t firstChecksumIndex = 0;
    };

    struct DataBlockHeader {
        std::array<std::uint32_t, 6> words{};

        [[nodiscard]] std::uint32_t firstBlockOffset() const { return words[3]; }
    };

    static constexpr std::uint32_t DATA_BLOCK_SIZE = 8192;
    static constexpr std::uint32_t CHECKSUM_PIECE_SIZE = 0x8000;
    static constexpr std::uint32_t CHECKSUM_MAP_FORMAT = 0x14893721;
    static constexpr std::uint32_t NO_PARENT = 0xFFFFFFFF;

    // Asks request once for the 16-byte key when a block is encrypted (and
    // throws std::bad_function_call when request is empty then).
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path, const EntryVisitor& visitor = nullptr,
                                                        const OpenPropertyRequest& request = nullptr);

    [[nodiscard]] bool hasEntryChecksums() const override { return true; }
    // Paths of entries whose data does not match their piece checksums, once
    // per failing piece; unreadable entries are left out.
    [[nodiscard]] std::vector<std::string> verifyEntryChecksums() const override;
    [[nodiscard]] bool isCaseSensitive() const override { return true; }
    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;
    [[nodiscard]] operator std::string() const override;

    [[nodiscard]] std::uint32_t getVersion() const { return header.minorVersion; }
    [[nodiscard]] std::uint32_t getAppID() const { return header.appId; }
    [[nodiscard]] std::uint32_t getAppVersion() const { return header.appVersion; }

protected:
    explicit GCF(const std::string& fullFilePath);

private:
    // Sorts the block entries in use by file, then by file data offset.
    void indexPieces();
    // The block entries in use for a file, by ascending file data offset.
    [[nodiscard]] std::vector<const BlockEntry*> piecesOf(const Entry& entry) const;
    // The file's data as its pieces and the fragmentation map lay it out, at
    // most length bytes; empty when a block lies outside the file.
    [[nodiscard]] std::optional<std::vector<std::byte>> gatherFileData(const std::vector<const BlockEntry*>& pieces,
                                                                      std::uint64_t length) const;
    [[nodiscard]] std::optional<std::vector<std::byte>> inflateChunkRecords(const std::vector<std::byte>& gathered,
                                                                          std::uint64_t length) const;
    // How many of the file's piece checksums its data does not match.
    [[nodiscard]] std::uint32_t failingPieces(const Entry& entry, const std::vector<std::byte>& data) const;

    Header header;
    BlockEntryHeader blockEntryHeader;
    std::vector<BlockEntry> blockEntries;
    // Indexes of the block entries in use, by directory index, then file data offset.
    std::vector<std::uint32_t> piecesByFile;
    std::vector<std::uint32_t> fragmentationMap;
    DirectoryHeader directoryHeader;
    std::vector<std::uint32_t> directoryMap;
    DataBlockHeader dataBlockHeader;
    std::vector<ChecksumMapEntry> checksumMapEntries;
    std::vector<std::uint32_t> checksums;
    std::array<std::byte, 16> decryptionKey{};
};

} // namespace packfile

#pragma once

// FGP packs ("FGP\0", versions 2 and 3; integers big-endian): a 16-byte
// header, a table of entries and one data block. Version 2 records hold the
// entry paths; version 3 records hold only a 32-bit hash of each path, and
// the names come from a trailer that this library writes after the data.
// Entries may be zlib streams. The header designates one entry by its index;
// the pack keeps that entry's path through renames and removals.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/byte_order.h"
#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view FGP_EXTENSION = ".grp";

class FGP : public PackFile {
public:
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& visitor = nullptr);
    // Writes an empty version 3 pack and opens it.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;

    bool renameEntry(const std::string& oldPath, const std::string& newPath) override;
    bool renameDirectory(const std::string& oldDir, const std::string& newDir) override;
    bool removeEntry(const std::string& path) override;
    std::size_t removeDirectory(const std::string& dir) override;

    using PackFile::bake;
    // Entries added since the last bake are stored as zlib streams at
    // options.compressionStrength, or as they are when it is 0; entries
    // already in the pack are copied as stored.
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& visitor) override;

    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;
    [[nodiscard]] operator std::string() const override;

    [[nodiscard]] std::string getHeaderEntryPath() const { return headerEntryPath; }
    // Designates an entry the pack holds (baked or added); otherwise nothing changes.
    void setHeaderEntryPath(const std::string& path);

    // 0xAAAAAAAA, then h = h * 33 + c for every byte, with A-Z taken as a-z.
    [[nodiscard]] static std::uint32_t hashFilePath(std::string_view path);
    // Where the table ends and the data begins: 16 + count records of 272
    // bytes (version 2) or 16 bytes (any other version), modulo 2^32.
    [[nodiscard]] static std::uint32_t headerAndTableSize(std::uint32_t version, std::uint32_t count);

protected:
    explicit FGP(const std::string& fullFilePath);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;

    std::uint32_t version = 0;
    std::string headerEntryPath;

private:
    [[nodiscard]] static ByteWriter nameTrailer(const std::vector<BakeItem>& items, std::uint64_t trailerStart);
};

} // namespace packfile

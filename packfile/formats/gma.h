#pragma once

// GMA add-on packs: a "GMAD" header with four texts, a list of (path, length,
// CRC-32) records, the data of every entry back to back and a CRC-32 of the
// whole file at its end. There is no empty GMA to create: packs come from files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view GMA_EXTENSION = ".gma";

class GMA : public PackFile {
public:
    struct Header {
        std::uint32_t signature = 0;
        std::uint8_t version = 0;
        std::uint64_t value1 = 0;
        std::uint64_t value2 = 0;
        std::string text1;
        std::string addonName;
        std::string text3;
        std::string text4;
        std::uint32_t value3 = 0;
    };

    // The four bytes "GMAD" read as a little-endian u32.
    static constexpr std::uint32_t SIGNATURE = 0x44414D47;

    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);

    [[nodiscard]] bool hasEntryChecksums() const override { return true; }
    [[nodiscard]] std::vector<std::string> verifyEntryChecksums() const override;
    [[nodiscard]] bool hasPackFileChecksum() const override { return true; }
    [[nodiscard]] bool verifyPackFileChecksum() const override;
    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;

    using PackFile::bake;
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) override;

    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;
    [[nodiscard]] operator std::string() const override;

protected:
    explicit GMA(const std::string& fullFilePath);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;

    Header header;
};

} // namespace packfile

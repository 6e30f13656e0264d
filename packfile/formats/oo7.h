#pragma once

// ".007" packs: a version pair, then a recursive directory tree in which each
// directory lists its files and then its subdirectories. Minor version 1
// keeps each file's data right after its record; minor version 3 puts all
// data after the tree, in listing order, and may end with an MD5 of the tree.
// Files may be zlib-compressed. Read-only; paths keep their case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view OO7_EXTENSION = ".007";

class OO7 : public PackFileReadOnly {
public:
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& visitor = nullptr);

    [[nodiscard]] bool hasPackFileChecksum() const override { return hasChecksum; }
    [[nodiscard]] bool verifyPackFileChecksum() const override;
    [[nodiscard]] bool isCaseSensitive() const override { return true; }
    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;
    [[nodiscard]] operator std::string() const override;

protected:
    explicit OO7(const std::string& fullFilePath);

    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    bool hasChecksum = false;
    std::array<std::byte, 16> checksum{};
    // Minor 3: where the file data begins, the end of the region the
    // checksum covers.
    std::uint64_t treeEnd = 0;

private:
    class TreeReader;
};

} // namespace packfile

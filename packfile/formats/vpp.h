#pragma once

// VPP packs, versions 1 to 3, in either byte order (the magic tells which): a
// header, a directory at offset 2048 and a data area. Versions 1 and 2 start
// every entry on a 2048-byte boundary; version 3 stores offsets, keeps its
// names in a block of their own and may compress each entry, or the whole
// data area as one zlib stream. The header records the file's size, which
// must match. Read-only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view VPP_EXTENSION = ".vpp";
inline constexpr std::string_view VPP_PC_EXTENSION = ".vpp_pc";
inline constexpr std::string_view VPP_XBOX2_EXTENSION = ".vpp_xbox2";

class VPP : public PackFileReadOnly {
public:
    enum class Flags : std::uint32_t {
        None = 0,
        // Every entry is a zlib stream of its own.
        Compressed = 1,
        // The whole data area is one zlib stream.
        CompressedBlock = 2,
    };

    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& visitor = nullptr);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

protected:
    explicit VPP(const std::string& fullFilePath);

    Flags flags = Flags::None;
    // Where the data area begins; entry offsets count from here.
    std::uint64_t dataOffset = 0;
    // With CompressedBlock: the inflated data area, or nothing when it did
    // not inflate.
    std::optional<std::vector<std::byte>> dataBlock;

private:
    // The file's reader with the byte order its magic chose.
    class Records;

    [[nodiscard]] bool readVersionOneOrTwo(Records& in, std::uint32_t version, const EntryVisitor& visitor);
    [[nodiscard]] bool readVersionThree(Records& in, const EntryVisitor& visitor);
};

constexpr VPP::Flags operator&(VPP::Flags a, VPP::Flags b) {
    return static_cast<VPP::Flags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

constexpr VPP::Flags& operator&=(VPP::Flags& a, VPP::Flags b) {
    return a = a & b;
}

constexpr VPP::Flags operator~(VPP::Flags a) {
    return static_cast<VPP::Flags>(~static_cast<std::uint32_t>(a));
}

} // namespace packfile

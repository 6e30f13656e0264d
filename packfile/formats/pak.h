#pragma once

// PAK packs in three variants that differ in their magic and in the width of
// a record's name field: "PACK" (56 bytes), "SPAK" and "HROT" (120 bytes).
//
//   offset            width             field
//   0                 4                 magic
//   4                 4                 directory offset
//   8                 4                 directory length in bytes
//   12                ...               entry data, back to back
//   directory offset  directory length  records: name field, u32 offset, u32 length

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view PAK_EXTENSION = ".pak";
inline constexpr std::string_view PAK_SIN_EXTENSION = ".sin";

class PAK : public PackFile {
public:
    enum class Type : std::uint32_t {
        PACK = 0,
        SPAK = 1,
        HROT = 2,
    };

    // Writes an empty pack of the given variant at path and opens it. An
    // unknown variant answers null and leaves the path as it was.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path, Type type = Type::PACK);
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;

    using PackFile::bake;
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) override;

    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

    [[nodiscard]] Type getType() const { return type; }
    // Any value is kept; it decides the magic and name width of the next bake.
    void setType(Type newType) { type = newType; }

    // Width of a record's name field: 120 for SPAK and HROT, 56 otherwise.
    [[nodiscard]] std::uint32_t entryNameSize() const;
    // The magic a bake writes: "SPAK", "HROT", or "PACK" for any other type.
    [[nodiscard]] std::string_view headerMagic() const;

protected:
    PAK(const std::string& fullFilePath, Type type);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;

    Type type = Type::PACK;
};

} // namespace packfile

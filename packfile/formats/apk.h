#pragma once

// APK packs: a 20-byte header, the data of every entry back to back, then a
// chain of directory records, each naming the position of the next.
//
//   offset  width  field
//   0       4      magic 0x2357
//   4       4      header size, 16
//   8       4      entry count
//   12      4      position of the first directory record
//   16      4      zero
//   record: u32 name length L, L name bytes and a NUL, u32 data position,
//           u32 data length, u32 position of the next record, u32 zero

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view APK_EXTENSION = ".apk";

class APK : public PackFile {
public:
    // Writes an empty pack at path (replacing what is there) and opens it.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path);
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;

    using PackFile::bake;
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) override;

    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

protected:
    explicit APK(const std::string& fullFilePath);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;
};

} // namespace packfile

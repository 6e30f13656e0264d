#pragma once

// ORE packs: a table of named directories, the list of top-level files, and
// one file list per directory. Data offsets count from the list's count field.
// Read-only.
//
//   offset  width  field
//   0       4      position A of the root list, right after the directory table
//   4       4      directory count
//   8       ...    directories: NUL-terminated name, u32 position X of its list
//   A       4      root file count, then file records
//   X       8      marker 8 (u64), then u32 file count and file records
//   file record: NUL-terminated name, u32 data offset, u32 length

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view ORE_EXTENSION = ".ore";

class ORE : public PackFileReadOnly {
public:
    // Writes an empty pack at path (replacing what is there) and opens it.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path);
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

protected:
    explicit ORE(const std::string& fullFilePath);
};

} // namespace packfile

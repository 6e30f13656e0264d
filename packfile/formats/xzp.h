#pragma once

// XZP packs ("piZx", version 6): directory records keyed by a hash of the file
// name give the pieces of each file's data, a second table gives the names.
// An entry's extra data lists its pieces: u32 count, (u32 offset, u32 length)
// per piece, then u32 1 and the two values of the hash's secondary record, or
// u32 0 when it has none. Read-only.
//
//   offset  width  field
//   0       4      magic "piZx"
//   4       4      version, 6
//   8       4      secondary record count S
//   12      4      directory record count D
//   20      4      header size, 36
//   24      4      name record count, equal to D
//   28      4      position of the name records
//   36      12 D   directory records: hash, length, offset
//   ...     12 S   secondary records: hash, two values
//   names   12 D   name records: hash, position of the NUL-terminated name, 4 unused bytes

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view XZP_EXTENSION = ".xzp";

class XZP : public PackFileReadOnly {
public:
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

protected:
    explicit XZP(const std::string& fullFilePath);
};

} // namespace packfile

#pragma once

// HOG packs: the signature "DHF", then records of a 13-byte name, a u32
// length and the data, up to the end of the file. Read-only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view HOG_EXTENSION = ".hog";

class HOG : public PackFileReadOnly {
public:
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

protected:
    explicit HOG(const std::string& fullFilePath);
};

} // namespace packfile

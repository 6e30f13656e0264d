#pragma once

// OL prefab libraries: a 28-byte signature, a float version, the directory
// position and count, the library's notes, and 544-byte records of a prefab's
// data position and length, name, notes and type. The type gives the path its
// extension; a repeated name gets a numbered path ("door (1).rmf"). Read-only,
// and names keep their case.
//
//   record offset  width  field
//   0              4      data offset
//   4              4      data length
//   8              31     name, up to the first NUL
//   39             501    notes, up to the first NUL
//   540            4      type: 0 ".rmf", 1 ".map", other values no extension

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view OL_EXTENSION = ".ol";

class OL : public PackFileReadOnly {
public:
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    [[nodiscard]] bool isCaseSensitive() const override { return true; }
    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

    [[nodiscard]] const std::string& libraryNotes() const { return libraryNotesText; }
    // The prefab's notes (empty when it has none); nothing for an unknown path.
    [[nodiscard]] std::optional<std::string> entryNotes(const std::string& path) const;

protected:
    explicit OL(const std::string& fullFilePath);

    std::string libraryNotesText;
};

} // namespace packfile

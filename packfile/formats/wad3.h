#pragma once

// WAD3 texture and lump files: a 12-byte header ("WAD3", lump count, directory
// offset), 32-byte lump records and the lump data. A lump's type becomes the
// extension of its entry path ("mip", "palette", ...) and back when baked.
//
//   record offset  width  field
//   0              4      data offset (i32)
//   4              4      stored size (i32), the entry length
//   8              4      size (i32)
//   12             1      lump type
//   13             1      compression
//   14             2      filler
//   16             16     lump name, NUL-padded

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view WAD3_EXTENSION = ".wad";

class WAD3 : public PackFile {
public:
    // Writes an empty WAD3 at path (replacing what is there) and opens it.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path);
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);

    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;

    // The visitor is called with each lump's name: the entry path without the
    // extension that its type stands for.
    using PackFile::bake;
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) override;

    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

protected:
    explicit WAD3(const std::string& fullFilePath);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;

private:
    // Keys of lumps in the file whose names the type rule would split differently on a bake (a
    // dot in the name of a lump without a type extension, a bare type name such as "mip"): a
    // bake writes them whole, with no type, as they are stored, so that they read back under the
    // same keys. Set by open and by every bake.
    std::unordered_set<std::string> wholeNameKeys;
};

} // namespace packfile

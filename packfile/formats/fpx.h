#pragma once

// FPX: the VPK layout with its own signature, the single version 10 and its own
// file names (name_fdr.fpx with archives name_000.fpx, ...). Everything but
// opening and creating is VPK's code, which switches names and header on isFPX.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "packfile/formats/vpk.h"

namespace packfile {

inline constexpr std::string_view FPX_EXTENSION = ".fpx";
inline constexpr std::uint32_t FPX_VERSION = 10;

class FPX : public VPK {
public:
    // Opens a directory file; a numbered archive (x_000.fpx) opens its x_fdr.fpx when that exists.
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);
    // The reader proper, without the archive redirect.
    [[nodiscard]] static std::unique_ptr<PackFile> readDirectoryFile(const std::string& path,
                                                                     const EntryVisitor& callback = nullptr);
    // Writes an empty directory file and opens it.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path);

protected:
    explicit FPX(std::string fullFilePath);
};

} // namespace packfile

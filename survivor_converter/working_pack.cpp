#include "survivor_converter/working_pack.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "packfile/formats/vpk.h"

namespace {

constexpr std::uint32_t outputVpkVersion = 1;

}  // namespace

WorkingPack::WorkingPack(std::string outputPath) : outputPath(std::move(outputPath)) {}

WorkingPack::~WorkingPack() {
    pack.reset();
    if (!scratchDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(scratchDirectory, ignored);
    }
}

packfile::PackFile* WorkingPack::create() {
    std::error_code error;
    const auto older = std::filesystem::symlink_status(outputPath, error);
    if (error || older.type() == std::filesystem::file_type::not_found) {
        pack = packfile::VPK::create(outputPath, outputVpkVersion);
        return pack.get();
    }
    // The bake's swap would replace even a file made read-only (and the superuser passes every
    // access test): a file without a write permission bit, or one this user may not write, stays.
    const bool readOnly = (older.permissions() & (std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                                  std::filesystem::perms::others_write)) == std::filesystem::perms::none;
    if (std::filesystem::is_directory(older) || readOnly || ::access(outputPath.c_str(), W_OK) != 0) {
        return nullptr;
    }
    std::string pattern = (std::filesystem::temp_directory_path(error) / "hfn_survivor_XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
        return nullptr;
    }
    scratchDirectory = pattern;
    const std::string outputName = std::filesystem::path(outputPath).filename().string();
    pack = packfile::VPK::create((std::filesystem::path(scratchDirectory) / outputName).string(), outputVpkVersion);
    const std::string outputDirectory = std::filesystem::path(outputPath).parent_path().string();
    bakeDirectory = outputDirectory.empty() ? "." : outputDirectory;
    return pack.get();
}

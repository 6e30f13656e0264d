#include "survivor_converter/working_pack.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundations/process_tag.h"
#include "packfile/formats/vpk.h"

namespace {

constexpr std::uint32_t outputVpkVersion = 1;
constexpr std::string_view scratchPrefix = "hfn_survivor_";

namespace fs = std::filesystem;

// A new private directory in the system's temporary directory, named after this process so that
// a later run can tell whether it is still in use. Empty when none could be made.
std::string makeScratchDirectory() {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) {
        return {};
    }
    std::string name(scratchPrefix);
    if (const auto self = ProcessTag::ofThisProcess()) {
        // A killed run cannot remove its scratch directory: those of runs that have ended go
        // now, "hfn_survivor_<tag>_XXXXXX"; a run still going on keeps its own.
        removeLeftoversOfEndedProcesses(
            temporary, fs::file_type::directory,
            [](std::string_view entryName) -> std::optional<ProcessTag> {
                if (!entryName.starts_with(scratchPrefix)) {
                    return std::nullopt;
                }
                const std::string_view tagged = entryName.substr(scratchPrefix.size());
                return ProcessTag::parse(tagged.substr(0, tagged.rfind('_')));
            },
            *self);
        name += self->text() + "_";
    }
    std::string pattern = (temporary / (name + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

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
    scratchDirectory = makeScratchDirectory();
    if (scratchDirectory.empty()) {
        return nullptr;
    }
    const std::string outputName = std::filesystem::path(outputPath).filename().string();
    pack = packfile::VPK::create((std::filesystem::path(scratchDirectory) / outputName).string(), outputVpkVersion);
    const std::string outputDirectory = std::filesystem::path(outputPath).parent_path().string();
    bakeDirectory = outputDirectory.empty() ? "." : outputDirectory;
    return pack.get();
}

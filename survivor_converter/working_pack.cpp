#include "survivor_converter/working_pack.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundations/process_tag.h"
#include "packfile/formats/vpk.h"

namespace {

constexpr std::uint32_t outputVpkVersion = 1;
constexpr std::string_view scratchPrefix = "hfn_survivor_";

namespace fs = std::filesystem;

// A run that is killed cannot remove its scratch directory. Those of runs that have ended go
// now; a run still going on keeps its own, and so does a directory of another user (it cannot
// be removed) or one whose name tells no owner.
void removeScratchOfEndedRuns(const fs::path& temporary, const ProcessTag& self) {
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(temporary, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(scratchPrefix)) {
            continue;
        }
        // "hfn_survivor_<tag>_XXXXXX"
        const std::string_view tagged = std::string_view(name).substr(scratchPrefix.size());
        const auto owner = ProcessTag::parse(tagged.substr(0, tagged.rfind('_')));
        if (owner && owner->hasEnded(self) && it->symlink_status(error).type() == fs::file_type::directory) {
            stale.push_back(it->path());
        }
    }
    for (const auto& directory : stale) {
        fs::remove_all(directory, error);
    }
}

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
        removeScratchOfEndedRuns(temporary, *self);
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

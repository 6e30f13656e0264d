#include "survivor_converter/working_pack.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "packfile/formats/vpk.h"

namespace {

constexpr std::uint32_t outputVpkVersion = 1;
constexpr std::string_view scratchPrefix = "hfn_survivor_";
// What mkdtemp puts in place of its XXXXXX.
constexpr std::string_view scratchSuffixCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t scratchSuffixLength = 6;

namespace fs = std::filesystem;

// The run named by a scratch directory's name exactly as makeScratchDirectory makes it,
// "hfn_survivor_<tag>_XXXXXX"; nothing for any other name (a user's "hfn_survivor_backup").
std::optional<ProcessTag> ownerOfScratchName(std::string_view name) {
    if (!name.starts_with(scratchPrefix) || name.size() < scratchPrefix.size() + 1 + scratchSuffixLength) {
        return std::nullopt;
    }
    const std::string_view suffix = name.substr(name.size() - scratchSuffixLength);
    const std::string_view tagged = name.substr(scratchPrefix.size(), name.size() - scratchPrefix.size() - suffix.size());
    if (!tagged.ends_with('_') || suffix.find_first_not_of(scratchSuffixCharacters) != std::string_view::npos) {
        return std::nullopt;
    }
    return ProcessTag::parse(tagged.substr(0, tagged.size() - 1));
}

// A killed run cannot remove its scratch directory: those of runs that have ended go now; a run
// still going on keeps its own, seen or not (it holds the directory's lock).
void removeScratchDirectoriesOfEndedRuns() {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    const auto self = ProcessTag::ofThisProcess();
    if (error || !self) {
        return;  // without /proc nothing can be told apart: leave everything
    }
    removeLeftoversOfEndedProcesses(temporary, fs::file_type::directory, ownerOfScratchName, *self);
}

// A new private directory in the system's temporary directory, named after this process and
// locked for as long as the lock lives, so that a later run can tell whether it is still in use.
// Empty when none could be made.
std::pair<std::string, OwnerLock> makeScratchDirectory() {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) {
        return {};
    }
    std::string name(scratchPrefix);
    if (const auto self = ProcessTag::ofThisProcess()) {
        name += self->text() + "_";
    }
    // Another directory is made when a clean-up got to the new one before its lock.
    constexpr int attempts = 16;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string pattern = (temporary / (name + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return {};
        }
        const int descriptor = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            fs::remove(pattern, error);
            return {};
        }
        if (auto lock = OwnerLock::ofNewEntry(descriptor, pattern)) {
            return {pattern, std::move(*lock)};
        }
    }
    return {};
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
    removeScratchDirectoriesOfEndedRuns();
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
    std::tie(scratchDirectory, scratchLock) = makeScratchDirectory();
    if (scratchDirectory.empty()) {
        return nullptr;
    }
    const std::string outputName = std::filesystem::path(outputPath).filename().string();
    pack = packfile::VPK::create((std::filesystem::path(scratchDirectory) / outputName).string(), outputVpkVersion);
    const std::string outputDirectory = std::filesystem::path(outputPath).parent_path().string();
    bakeDirectory = outputDirectory.empty() ? "." : outputDirectory;
    return pack.get();
}

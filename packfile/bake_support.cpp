#include "packfile/bake_support.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "foundations/strings.h"

namespace packfile {

StagedFile::StagedFile(std::string targetPath)
    : target(std::move(targetPath)), staging(target + "." + makeUuidString() + ".tmp") {}

StagedFile::~StagedFile() {
    if (!committed) {
        std::error_code ignored;
        std::filesystem::remove(staging, ignored);
    }
}

bool StagedFile::commit() {
    std::error_code error;
    std::filesystem::rename(staging, target, error);
    if (error) {
        std::filesystem::remove(staging, error);
        return false;
    }
    committed = true;
    return true;
}

bool isSameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

} // namespace packfile

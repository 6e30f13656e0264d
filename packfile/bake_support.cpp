#include "packfile/bake_support.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>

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

namespace packfile {

StagedOutput::StagedOutput(std::string targetPath)
    : staged(std::move(targetPath)),
      // Opened for update rather than truncation: the staging file is new, and ext4 starts a
      // flush on closing a file that was truncated to nothing.
      out(staged.stagingPath(), FileStreamFlags::Read | FileStreamFlags::Write | FileStreamFlags::CreateIfMissing) {
    failed = out.fail();
}

bool StagedOutput::write(std::span<const std::byte> bytes) {
    if (failed) {
        return false;
    }
    if (!bytes.empty()) {
        out.write(bytes.data(), bytes.size());
        failed = out.fail();
        count += bytes.size();
    }
    return !failed;
}

bool StagedOutput::overwrite(std::uint64_t position, std::span<const std::byte> bytes) {
    if (failed || position > count || bytes.size() > count - position) {
        failed = true;
        return false;
    }
    out.seekOut(position);
    out.write(bytes.data(), bytes.size());
    out.seekOut(count);
    failed = out.fail();
    return !failed;
}

bool StagedOutput::commit() {
    if (failed || !out.finishWriting()) {
        failed = true;
        return false;
    }
    return replaceWithStagedFile(staged);
}

bool replaceWithStagedFile(StagedFile& staged) {
    std::error_code error;
    if (std::filesystem::is_directory(staged.targetPath(), error)) {
        return false; // a rename would refuse it; a swap would not
    }
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, staged.stagingPath().c_str(), AT_FDCWD, staged.targetPath().c_str(),
                    RENAME_EXCHANGE) == 0) {
        return true;
    }
#endif
    return staged.commit();
}

} // namespace packfile

#include "packfile/bake_support.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

#include "foundations/process_tag.h"
#include "foundations/strings.h"

namespace packfile {

namespace {

namespace fs = std::filesystem;

// The directory a file is in, "." for a bare name.
fs::path directoryOf(const fs::path& path) {
    fs::path directory = path.parent_path();
    return directory.empty() ? fs::path(".") : directory;
}

bool isDecimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isUuid(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

// The parts of a staging file's name, "<target>.<owner>-<n>.<uuid>.tmp" (neither the owner nor
// the uuid holding a dot); nothing for any other name. The target may be empty.
struct StagingName {
    std::string_view target;
    std::string_view owner;
};

std::optional<StagingName> parseStagingName(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.ends_with(suffix) || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    name.remove_suffix(suffix.size());
    const auto uuidDot = name.rfind('.');
    if (uuidDot == std::string_view::npos || !isUuid(name.substr(uuidDot + 1))) {
        return std::nullopt;
    }
    name = name.substr(0, uuidDot);
    const auto ownerDot = name.rfind('.');
    if (ownerDot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view owner = name.substr(ownerDot + 1);
    const auto counter = owner.rfind('-');
    if (counter == std::string_view::npos || counter == 0 || !isDecimal(owner.substr(counter + 1))) {
        return std::nullopt;
    }
    return StagingName{name.substr(0, ownerDot), owner.substr(0, counter)};
}

// The process named by a staging file of the target; nothing for any other name.
std::optional<ProcessTag> ownerOfStagingName(std::string_view name, std::string_view targetName) {
    const auto parsed = parseStagingName(name);
    if (!parsed || parsed->target != targetName) {
        return std::nullopt;
    }
    return ProcessTag::parse(parsed->owner);
}

// A bake that was killed could not remove its staging file. Those of the same target whose
// process has ended go now; a bake still running elsewhere keeps its own.
void removeStaleStagingFiles(const std::string& target, const std::optional<ProcessTag>& self) {
    if (!self) {
        return;  // without /proc nothing can be told apart: leave everything
    }
    const fs::path targetPath(target);
    const std::string targetName = targetPath.filename().string();
    removeLeftoversOfEndedProcesses(
        directoryOf(targetPath), fs::file_type::regular,
        [&](std::string_view name) { return ownerOfStagingName(name, targetName); }, *self);
}


// The first line of a swap journal. Unchanged since numbered sets first wrote journals, so that
// one a killed run of an earlier build left is still finished.
constexpr std::string_view swapJournalHeading = "numbered set swap";

std::string makeStagingPath(const std::string& target, const std::optional<ProcessTag>& self) {
    static std::atomic<unsigned long> counter{0};
    const std::string owner = self ? self->text() : std::to_string(::getpid()) + "-0-0";
    return target + "." + owner + "-" + std::to_string(counter++) + "." + makeUuidString() + ".tmp";
}

}  // namespace

// The target's file name in a staging file's name; nothing for any other name.
std::optional<std::string_view> targetOfStagingName(std::string_view name) {
    const auto parsed = parseStagingName(name);
    if (!parsed || parsed->target.empty()) {
        return std::nullopt;
    }
    return parsed->target;
}

StagedFile::StagedFile(std::string targetPath) : target(std::move(targetPath)) {
    const auto self = ProcessTag::ofThisProcess();
    removeStaleStagingFiles(target, self);
    staging = makeStagingPath(target, self);
}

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

void removeStaleStagingFiles(const std::string& target) {
    removeStaleStagingFiles(target, ProcessTag::ofThisProcess());
}

bool finishInterruptedSwap(const std::string& journalPath,
                           const std::function<bool(std::string_view targetName)>& mayMove) {
    std::error_code error;
    if (!fs::exists(journalPath, error)) {
        return !error;
    }
    const fs::path directory = directoryOf(journalPath);
    std::ifstream in(journalPath, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != swapJournalHeading) {
        return true;  // not a journal of ours: nothing to finish, nothing to remove
    }
    // Each move replaces its target in one rename, so a step that is done already (by the stopped
    // run, or by another process finishing it at the same time) is simply passed over.
    while (std::getline(in, line)) {
        const auto target = targetOfStagingName(line);
        if (!target || !mayMove(*target)) {
            continue;
        }
        const fs::path staging = directory / line;
        fs::rename(staging, directory / *target, error);
        if (error && fs::exists(staging)) {
            return false;
        }
    }
    in.close();
    fs::remove(journalPath, error);
    return !error;
}

bool swapInTogether(const std::vector<StagedFile*>& files, const std::string& journalPath,
                    const std::function<void(std::size_t step)>& beforeStep) {
    std::string journal = std::string(swapJournalHeading) + "\n";
    for (const StagedFile* file : files) {
        std::error_code error;
        if (fs::is_directory(file->targetPath(), error)) {
            return false;  // the rename would fail half way through the swap
        }
        journal += fs::path(file->stagingPath()).filename().string() + "\n";
    }
    if (files.empty()) {
        return true;
    }
    std::size_t step = 0;
    const auto reachStep = [&] {
        if (beforeStep) {
            beforeStep(step);
        }
        ++step;
    };
    reachStep();
    if (!writeWholeFile(journalPath, std::span(reinterpret_cast<const std::byte*>(journal.data()), journal.size()))) {
        return false;
    }
    for (StagedFile* file : files) {
        file->handOver();
    }
    // A plain rename, not the exchange a single staged file uses: after an exchange the staging
    // name would hold the old target, and a replay of the journal would put it back.
    for (const StagedFile* file : files) {
        reachStep();
        std::error_code error;
        fs::rename(file->stagingPath(), file->targetPath(), error);
        if (error) {
            return finishInterruptedSwap(journalPath, [](std::string_view) { return true; });
        }
    }
    reachStep();
    std::error_code ignored;
    fs::remove(journalPath, ignored);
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

bool StagedOutput::finish() {
    if (failed || !out.finishWriting()) {
        failed = true;
        return false;
    }
    return true;
}

bool StagedOutput::commit() {
    return finish() && replaceWithStagedFile(staged);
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

bool writeWholeFile(const std::string& path, std::span<const std::byte> bytes) {
    StagedOutput out(path);
    out.write(bytes);
    return out.commit();
}

} // namespace packfile

#include "packfile/staged_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>

#include "foundations/checksums.h"
#include "foundations/process_tag.h"
#include "foundations/replaced_file_attributes.h"
#include "foundations/strings.h"
#include "packfile/file_status.h"

namespace packfile {

namespace {

namespace fs = std::filesystem;
using file_status::directoryOf;
using file_status::isSameInode;
using file_status::statusOf;

// The form makeUuidString writes: 8-4-4-4-12 lower-case hex digits.
bool isUuidText(std::string_view text) {
    static constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        const bool fits = shape[i] == '-' ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!fits) {
            return false;
        }
    }
    return true;
}

// A counter as makeStagingPath writes it: decimal, no leading zero.
bool isCounterText(std::string_view text) {
    return isPlainDecimal(text, std::numeric_limits<unsigned long>::digits10 + 1, true);
}

// The parts of a staging file's name exactly as makeStagingPath writes it,
// "<target>.<pid>-<start>-<boot>-<n>.<uuid>.tmp"; nothing for any other name. The target may be
// empty.
struct StagingName {
    std::string_view target;
    ProcessTag owner;
};

std::optional<StagingName> parseStagingName(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t uuidLength = 36;
    if (!name.ends_with(suffix) || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    name.remove_suffix(suffix.size());
    if (name.size() < uuidLength + 1 || name[name.size() - uuidLength - 1] != '.' ||
        !isUuidText(name.substr(name.size() - uuidLength))) {
        return std::nullopt;
    }
    name.remove_suffix(uuidLength + 1);
    const auto ownerDot = name.rfind('.');
    if (ownerDot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view owner = name.substr(ownerDot + 1);
    const auto counterDash = owner.rfind('-');
    if (counterDash == std::string_view::npos || !isCounterText(owner.substr(counterDash + 1))) {
        return std::nullopt;
    }
    auto tag = ProcessTag::parse(owner.substr(0, counterDash));
    if (!tag) {
        return std::nullopt;
    }
    return StagingName{name.substr(0, ownerDot), std::move(*tag)};
}

// A bake that was killed could not remove its staging files. Those in directory whose target's
// file name isTarget accepts and whose process has ended go now, in one scan; a bake still
// running elsewhere keeps its own.
void removeStaleStagingFilesIn(const fs::path& directory, const std::function<bool(std::string_view)>& isTarget,
                               const std::optional<ProcessTag>& self) {
    if (!self) {
        return;  // without /proc nothing can be told apart: leave everything
    }
    removeLeftoversOfEndedProcesses(
        directory, fs::file_type::regular,
        [&](std::string_view name) -> std::optional<ProcessTag> {
            auto parsed = parseStagingName(name);
            if (!parsed || !isTarget(parsed->target)) {
                return std::nullopt;
            }
            return std::move(parsed->owner);
        },
        *self);
}

void removeStaleStagingFiles(const std::string& target, const std::optional<ProcessTag>& self) {
    const fs::path targetPath(target);
    const std::string targetName = targetPath.filename().string();
    removeStaleStagingFilesIn(
        directoryOf(targetPath), [&](std::string_view name) { return name == targetName; }, self);
}

std::string makeStagingPath(const std::string& target, const std::optional<ProcessTag>& self) {
    static std::atomic<unsigned long> counter{0};
    // Without /proc the tag holds no start time and no boot: to every other run such a file
    // looks like a killed run's, and only its lock keeps it; its name still reads as a staging
    // name.
    const ProcessTag owner = self ? *self : ProcessTag{std::to_string(::getpid()), "0", "00000000"};
    return target + "." + owner.text() + "-" + std::to_string(counter++) + "." + makeUuidString() + ".tmp";
}

// Each staging file holds a descriptor (its lock) until its bake ends, so a bake of very many
// files may reach the soft limit on open descriptors, which a program that needs more may raise
// up to the hard one. It is raised when the newest descriptor (the lowest free number, so about
// as many as are open) comes within reach of it, leaving the bake's writers room to open theirs.
// True when it was raised.
bool raiseDescriptorLimitNear(int newest) {
    constexpr rlim_t writersRoom = 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max ||
        (newest >= 0 && static_cast<rlim_t>(newest) + writersRoom < limit.rlim_cur)) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Makes the staging file, new and locked, under a fresh name: the lock keeps every other run's
// clean-up off it, whether that run can see this process or not. Another name is taken when one
// is in use or a clean-up got to the new file before its lock. When the file cannot be made (no
// such directory, no permission), the name is kept without a file for the writer to fail on, or
// to make itself after making the directory.
std::pair<std::string, OwnerLock> makeLockedStagingFile(const std::string& target,
                                                        const std::optional<ProcessTag>& self) {
    constexpr int attempts = 16;
    std::string staging;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        staging = makeStagingPath(target, self);
        // Readable too, so that its checksum can be taken from what it holds (contentChecksum);
        // the runner's alone until it moves (stagingFileMode).
        const int descriptor =
            ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, stagingFileMode);
        if (descriptor < 0) {
            if (errno == EEXIST || (errno == EMFILE && raiseDescriptorLimitNear(-1))) {
                continue;
            }
            break;
        }
        raiseDescriptorLimitNear(descriptor);
        if (auto lock = OwnerLock::ofNewEntry(descriptor, staging)) {
            return {staging, std::move(*lock)};
        }
    }
    return {staging, OwnerLock()};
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

StagedFile::StagedFile(std::string targetPath, StaleFiles stale) : target(std::move(targetPath)) {
    const auto self = ProcessTag::ofThisProcess();
    if (stale == StaleFiles::remove) {
        removeStaleStagingFiles(target, self);
    }
    std::tie(staging, lock) = makeLockedStagingFile(target, self);
    if (afterStagingFileMade) {
        afterStagingFileMade(staging);
    }
}

StagedFile::~StagedFile() {
    if (!committed) {
        std::error_code ignored;
        std::filesystem::remove(staging, ignored);
    }
}

void StagedFile::takeAttributesOfTarget() const {
    if (secondName || lock.descriptor() < 0) {
        return;
    }
    const auto replaced = statusOf(target);
    if (replaced && S_ISREG(replaced->st_mode)) {
        keepAttributesOfReplaced(lock.descriptor(), *replaced);
    } else if (modeGiven || (!replaced && !modeWhenNew.empty() && takeModeOfMainFile(lock.descriptor(), modeWhenNew))) {
        // The mode a writer gave it, or the main file's.
    } else {
        giveDefaultMode(lock.descriptor());  // made with stagingFileMode: now what a plain new file gets
    }
}

void StagedFile::giveMode(mode_t mode) {
    if (lock.descriptor() >= 0 && ::fchmod(lock.descriptor(), mode) != 0) {
        // A file system without modes: the file goes on as it is.
    }
    modeGiven = true;
}

bool StagedFile::commit() {
    takeAttributesOfTarget();
    std::error_code error;
    std::filesystem::rename(staging, target, error);
    if (error) {
        std::filesystem::remove(staging, error);
        return false;
    }
    committed = true;
    lock.release();  // it went with the file onto the target, where no clean-up looks
    return true;
}

bool StagedFile::becomeSecondNameOf(const std::string& existing) {
    secondName = true;
    lock.release();
    ::unlink(staging.c_str());
    if (::link(existing.c_str(), staging.c_str()) != 0) {
        return false;
    }
    const auto openSecondName = [&] { return ::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); };
    int descriptor = openSecondName();
    if (descriptor < 0 && errno == EMFILE && raiseDescriptorLimitNear(-1)) {
        descriptor = openSecondName();
    }
    if (descriptor < 0) {
        return false;
    }
    raiseDescriptorLimitNear(descriptor);
    auto taken = OwnerLock::ofNewEntry(descriptor, staging);
    if (!taken) {
        return false;
    }
    lock = std::move(*taken);
    return true;
}

void removeStaleStagingFilesIn(const std::string& directory,
                               const std::function<bool(std::string_view targetName)>& isTarget) {
    removeStaleStagingFilesIn(fs::path(directory), isTarget, ProcessTag::ofThisProcess());
}

namespace {

// Writes all of bytes through descriptor, from position on.
bool writeAll(int descriptor, std::span<const std::byte> bytes, std::uint64_t position) {
    while (!bytes.empty()) {
        const ssize_t done = ::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(position));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(done));
        position += static_cast<std::uint64_t>(done);
    }
    return true;
}

// The path, once the directories it needs are there (as the stream would make them), so that the
// staging file can be made and locked before the stream opens it.
std::string withParentDirectories(std::string path) {
    const fs::path parent = fs::path(path).parent_path();
    std::error_code ignored;
    if (!parent.empty() && !fs::exists(parent, ignored)) {
        fs::create_directories(parent, ignored);
    }
    return path;
}

}  // namespace

bool StagedFile::writeAt(std::uint64_t position, std::span<const std::byte> bytes) {
    if (lock.descriptor() < 0 || !writeAll(lock.descriptor(), bytes, position)) {
        return false;
    }
    if (checksumFollowsWrites && position == checksummedUpTo) {
        checksumOfWrites = crc64Update(checksumOfWrites, bytes);
        checksummedUpTo += bytes.size();
    } else {
        checksumFollowsWrites = false;
    }
    return true;
}

void StagedFile::checksumWhileWriting() {
    struct stat made {};
    checksumFollowsWrites = lock.descriptor() >= 0 && ::fstat(lock.descriptor(), &made) == 0 && made.st_size == 0 &&
                            checksummedUpTo == 0;
}

std::optional<std::uint64_t> StagedFile::contentChecksum() const {
    struct stat made {};
    if (lock.descriptor() < 0 || ::fstat(lock.descriptor(), &made) != 0) {
        return std::nullopt;
    }
    if (checksumFollowsWrites && static_cast<std::uint64_t>(made.st_size) == checksummedUpTo) {
        return checksumOfWrites;
    }
    return file_status::checksumOfOpenFile(lock.descriptor());
}

bool StagedFile::closeReportsNoError() const {
    const int closing = ::fcntl(lock.descriptor(), F_DUPFD_CLOEXEC, 0);
    return closing < 0 || ::close(closing) == 0;
}

bool StagedFile::holdsStagingFile() const {
    struct stat made {};
    const auto named = statusOf(staging);
    return lock.descriptor() >= 0 && ::fstat(lock.descriptor(), &made) == 0 && named && isSameInode(made, *named);
}

StagedOutput::StagedOutput(std::string targetPath, StagedFile::StaleFiles stale)
    : staged(withParentDirectories(std::move(targetPath)), stale) {
    // Written where it was made, new and empty: no truncation (ext4 starts a flush on closing a
    // file that was truncated to nothing), no second descriptor.
    failed = staged.stagingDescriptor() < 0;
}

bool StagedOutput::write(std::span<const std::byte> bytes) {
    if (failed) {
        return false;
    }
    if (pending.size() + bytes.size() > pendingLimit && !flushPending()) {
        return false;
    }
    if (bytes.size() >= pendingLimit) {
        failed = !staged.writeAt(count, bytes);
    } else {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
    }
    count += bytes.size();
    return !failed;
}

bool StagedOutput::overwrite(std::uint64_t position, std::span<const std::byte> bytes) {
    if (failed || position > count || bytes.size() > count - position || !flushPending()) {
        failed = true;
        return false;
    }
    failed = !staged.writeAt(position, bytes);
    return !failed;
}

bool StagedOutput::flushPending() {
    if (!failed && !pending.empty()) {
        failed = !staged.writeAt(count - pending.size(), pending);
        pending.clear();
    }
    return !failed;
}

bool StagedOutput::finish() {
    // The descriptor stays open (it holds the lock).
    if (!flushPending()) {
        return false;
    }
    std::vector<std::byte>().swap(pending);
    if (!staged.closeReportsNoError()) {
        failed = true;
    }
    return !failed;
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
    staged.takeAttributesOfTarget();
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

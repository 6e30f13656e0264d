#include "packfile/bake_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>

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


// The first line of a swap journal. Unchanged since numbered sets first wrote journals, so that
// one a killed run of an earlier build left is still finished.
constexpr std::string_view swapJournalHeading = "numbered set swap";

// After the heading, a line telling which folder the journal was written in, and after each
// staging file's name a line telling which file it is: "folder <device> <inode>" and
// "staged <device> <inode> <size>", in decimal; after that, which file its target was before the
// move: "replaces <device> <inode> <size>", "replaces nothing" for a target that was not there, or
// "replaces the same bytes" for a target that held exactly the staged file's bytes. Journals of
// earlier builds lack some or all of them; earlier builds pass over them (they are no staging
// file's name).
constexpr std::string_view folderLinePrefix = "folder ";
constexpr std::string_view stagedLinePrefix = "staged ";
constexpr std::string_view replacedLinePrefix = "replaces ";
constexpr std::string_view replacedNothing = "nothing";
constexpr std::string_view replacedBySameBytes = "the same bytes";
constexpr std::size_t longestNumber = std::numeric_limits<std::uint64_t>::digits10 + 1;

// The longest journal a bake writes: its heading, the folder's line and two lines for each file
// moved (a third where it fits), for a pack of a thousand archives and its index file, each under
// the longest name a directory entry holds. A larger file under a journal's name is not a journal;
// a bake that would need a larger one fails before it moves anything.
constexpr std::size_t longestFileName = 255;
constexpr std::size_t mostFilesSwapped = 1000 + 1;
constexpr std::size_t longestFolderLine = folderLinePrefix.size() + 2 * (longestNumber + 1);
constexpr std::size_t longestStagedLine = stagedLinePrefix.size() + 3 * (longestNumber + 1);
constexpr std::size_t swapJournalSizeLimit = swapJournalHeading.size() + 1 + longestFolderLine +
                                             mostFilesSwapped * (longestFileName + 1 + longestStagedLine);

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
        const int descriptor = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

bool StagedFile::commit() {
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

// The bake lock file at path, locked by this run; nothing when another run holds it, when it was
// removed between its opening and the lock, or when it cannot be opened or is not an empty regular
// file (*unusable then set). Whoever can write the folder may plant anything under the name: it
// is opened without following a link, waiting on a FIFO or taking a terminal, and never written.
std::optional<OwnerLock> lockBakeLockFile(const std::string& path, bool create, bool* unusable) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                                    (create ? O_CREAT : 0),
                                  0666);
    if (descriptor < 0) {
        *unusable = true;
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) {
        ::close(descriptor);
        *unusable = true;
        return std::nullopt;
    }
    return OwnerLock::ofNewEntry(descriptor, path);
}

// Removes the lock file at path when the descriptor held is still open on it.
void removeLockFileHeld(const std::string& path, const OwnerLock& held) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(held.descriptor(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        ::unlink(path.c_str());
    }
}

}  // namespace

std::optional<BakeLock> BakeLock::take(const std::string& path) {
    // Long enough to pass over an open tidying a killed bake's lock file (it holds the lock for a
    // moment), short enough that a bake meeting a running one answers at once as far as a user
    // can tell.
    constexpr auto patience = std::chrono::milliseconds(250);
    constexpr auto pause = std::chrono::milliseconds(5);
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (true) {
        bool unusable = false;
        if (auto locked = lockBakeLockFile(path, true, &unusable)) {
            return BakeLock(path, std::move(*locked));
        }
        if (unusable || std::chrono::steady_clock::now() >= giveUp) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
    }
}

BakeLock::~BakeLock() {
    if (lock.descriptor() >= 0) {
        removeLockFileHeld(path, lock);
    }
}

void removeUnusedBakeLock(const std::string& path) {
    bool unusable = false;
    if (const auto locked = lockBakeLockFile(path, false, &unusable)) {
        removeLockFileHeld(path, *locked);
    }
}

namespace {

// Which file a staging file was when its journal was written, so that a later run tells a file
// moved onto its target from one removed by something else (a user tidying a folder after a
// crash), after which the target still holds the old file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
};

// A staging file a journal names, which file it was (nothing in a journal of an earlier build),
// and which file its target was before the move (nothing for a target that was not there or that
// held the same bytes), when the journal tells that (a journal of an earlier build does not).
struct JournalLine {
    std::string stagingName;
    std::optional<FileIdentity> identity;
    bool tellsReplaced = false;
    std::optional<FileIdentity> replaced;
    bool replacedHeldTheSameBytes = false;
};

// A journal as read from disk: the staging files it names and the folder it was written in, or
// why there is none to finish.
struct SwapJournal {
    enum class State { absent, notAJournal, unreadable, readable } state;
    std::vector<JournalLine> lines;
    std::optional<FileIdentity> folder;  // its size not used
};

// Closes a descriptor when dropped.
struct DescriptorCloser {
    int descriptor;
    ~DescriptorCloser() { ::close(descriptor); }
};

// The numbers of a folder's or staged file's line after its prefix: count decimals, each without a
// leading zero and within 64 bits, one space apart; nothing for any other text.
std::optional<std::vector<std::uint64_t>> numbersOfLine(std::string_view text, std::size_t count) {
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t space = text.find(' ');
        const std::string_view digits = text.substr(0, space);
        std::uint64_t number = 0;
        if (!isPlainDecimal(digits, longestNumber, true) || (i + 1 < count) != (space != std::string_view::npos)) {
            return std::nullopt;
        }
        const auto [parsedUpTo, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc() || parsedUpTo != digits.data() + digits.size()) {
            return std::nullopt;  // past 64 bits
        }
        numbers.push_back(number);
        text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    }
    return numbers;
}

// A journal's text: the heading, then one line each, each line ended. A line that is exactly a
// staging file's name names that file; a staged line tells which file the name before it was, a
// replaced line (right after a staged line) which file its target was, a folder line (right after
// the heading) the folder. Any other line names nothing. Nothing at all when the text holds a
// byte that no name the bake writes holds (a NUL, which would cut a name short where the file
// system reads it), does not begin with the heading or end with a line's end, or holds a folder,
// staged or replaced line that is not exactly one in its place.
std::optional<SwapJournal> swapJournalOfText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || !text.ends_with('\n')) {
        return std::nullopt;
    }
    SwapJournal journal{SwapJournal::State::readable, {}, std::nullopt};
    std::size_t lineNumber = 0;
    bool afterName = false;  // the line before named a staging file, which no staged line told yet
    bool afterStaged = false;  // the line before was a staged line
    for (std::size_t start = 0; start < text.size(); ++lineNumber) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const bool followsName = std::exchange(afterName, false);
        const bool followsStaged = std::exchange(afterStaged, false);
        if (lineNumber == 0) {
            if (line != swapJournalHeading) {
                return std::nullopt;
            }
        } else if (targetOfStagingName(line)) {
            // Before the prefixes: a pack's file may be named "staged ..." or "folder ...", and a
            // line naming its staging file (in an earlier build's journal too) names that file.
            journal.lines.push_back({std::string(line), std::nullopt, false, std::nullopt, false});
            afterName = true;
        } else if (line.starts_with(folderLinePrefix)) {
            const auto numbers = numbersOfLine(line.substr(folderLinePrefix.size()), 2);
            if (lineNumber != 1 || !numbers) {
                return std::nullopt;
            }
            journal.folder = FileIdentity{(*numbers)[0], (*numbers)[1], 0};
        } else if (line.starts_with(stagedLinePrefix)) {
            const auto numbers = numbersOfLine(line.substr(stagedLinePrefix.size()), 3);
            if (!followsName || !numbers) {
                return std::nullopt;
            }
            journal.lines.back().identity = FileIdentity{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
            afterStaged = true;
        } else if (line.starts_with(replacedLinePrefix)) {
            const std::string_view told = line.substr(replacedLinePrefix.size());
            const bool nothingOrSame = told == replacedNothing || told == replacedBySameBytes;
            const auto numbers = nothingOrSame ? std::nullopt : numbersOfLine(told, 3);
            if (!followsStaged || (!nothingOrSame && !numbers)) {
                return std::nullopt;
            }
            JournalLine& named = journal.lines.back();
            named.tellsReplaced = true;
            named.replacedHeldTheSameBytes = told == replacedBySameBytes;
            if (numbers) {
                named.replaced = FileIdentity{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
            }
        }
    }
    return journal;
}

// Reads the journal at path. Whatever is under that name is planted as readily as a journal, so it
// is opened without following a link or waiting on a FIFO, and only a regular file no longer than
// the longest journal a bake writes is read; anything else is not a journal.
SwapJournal readSwapJournal(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
                return {SwapJournal::State::absent, {}, std::nullopt};
            case ELOOP:  // a link
            case ENXIO:  // a socket
                return {SwapJournal::State::notAJournal, {}, std::nullopt};
            default:
                return {SwapJournal::State::unreadable, {}, std::nullopt};
        }
    }
    const DescriptorCloser closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return {SwapJournal::State::unreadable, {}, std::nullopt};
    }
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > swapJournalSizeLimit) {
        return {SwapJournal::State::notAJournal, {}, std::nullopt};
    }
    // A journal is put in place whole and never changes: one that reads longer or shorter than
    // its size is being written by something else.
    const auto expected = static_cast<std::size_t>(status.st_size);
    std::string text(expected + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t got = ::read(descriptor, text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return {SwapJournal::State::unreadable, {}, std::nullopt};
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    if (size != expected) {
        return {SwapJournal::State::notAJournal, {}, std::nullopt};
    }
    text.resize(size);
    auto journal = swapJournalOfText(text);
    if (!journal) {
        return {SwapJournal::State::notAJournal, {}, std::nullopt};
    }
    return std::move(*journal);
}

// The file at path as lstat sees it; nothing when there is none (or it cannot be asked).
std::optional<struct stat> statusOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

bool isSameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileIdentity identityOf(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size)};
}

// A file as a journal line tells it: "<device> <inode> <size>", in decimal.
std::string identityText(const FileIdentity& identity) {
    return std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " +
           std::to_string(identity.size);
}

// The folder a journal is in (through a link to it too); nothing when it cannot be asked.
std::optional<FileIdentity> folderIdentityOf(const fs::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), 0};
}

// True when status is of the file identity tells.
bool isFileOf(const struct stat& status, const FileIdentity& identity) {
    const FileIdentity now = identityOf(status);
    return now.device == identity.device && now.inode == identity.inode && now.size == identity.size;
}

// True when the file at path is the one identity tells.
bool holdsFile(const std::string& path, const FileIdentity& identity) {
    const auto status = statusOf(path);
    return status && isFileOf(*status, identity);
}

// True when the file at path has size bytes.
bool hasSize(const std::string& path, std::uint64_t size) {
    const auto status = statusOf(path);
    return status && static_cast<std::uint64_t>(status->st_size) == size;
}

// whetherMoved: the target holds the right bytes whether the move was made or not (the file it
// replaced held the same bytes), which tells nothing about the other moves.
enum class MoveMade { yes, no, whetherMoved, cannotTell };

// Whether the move of a staging file that is gone was made (by the stopped run or by another
// process finishing it) or not (the file removed by something else: a user tidying a folder after
// a crash). The target tells it when it is still the staged file or still the file it replaced;
// inodesTell is false in a copy of the folder, whose files are all other inodes, and where the
// other files show that the folder's files were made anew (filesRenewedSince). A target
// that is neither got a new inode since (a backup put back over the folder with rsync or tar, a
// copy, a file system whose inode numbers do not last): only a size tells then, where the staged
// file and the one it replaced differ in size or bytes; where they differ in bytes alone, nothing
// tells, and old and new files must not be read side by side. A journal of an earlier build tells
// less and keeps its rule.
MoveMade moveOfGoneStagingFile(const JournalLine& line, const std::string& targetPath, bool inodesTell) {
    if (!line.identity) {
        return MoveMade::yes;
    }
    if (!line.tellsReplaced) {
        const bool onTarget =
            inodesTell ? holdsFile(targetPath, *line.identity) : hasSize(targetPath, line.identity->size);
        return onTarget ? MoveMade::yes : MoveMade::no;
    }
    if (inodesTell && holdsFile(targetPath, *line.identity)) {
        return MoveMade::yes;
    }
    if (inodesTell && line.replaced && holdsFile(targetPath, *line.replaced)) {
        return MoveMade::no;
    }
    if (!hasSize(targetPath, line.identity->size)) {
        return MoveMade::no;
    }
    if (line.replacedHeldTheSameBytes) {
        return MoveMade::whetherMoved;
    }
    return line.replaced && line.replaced->size == line.identity->size ? MoveMade::cannotTell : MoveMade::yes;
}

// True when the files at a and b, still the files identities tell (a link is not followed), hold
// the same bytes.
bool holdSameBytes(const std::string& a, const FileIdentity& aIdentity, const std::string& b,
                   const FileIdentity& bIdentity) {
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int first = ::open(a.c_str(), flags);
    if (first < 0) {
        return false;
    }
    const DescriptorCloser closeFirst{first};
    const int second = ::open(b.c_str(), flags);
    if (second < 0) {
        return false;
    }
    const DescriptorCloser closeSecond{second};
    struct stat firstStatus {};
    struct stat secondStatus {};
    if (::fstat(first, &firstStatus) != 0 || ::fstat(second, &secondStatus) != 0 || !S_ISREG(firstStatus.st_mode) ||
        !S_ISREG(secondStatus.st_mode) || firstStatus.st_size != secondStatus.st_size) {
        return false;
    }
    const FileIdentity firstOpened = identityOf(firstStatus);
    const FileIdentity secondOpened = identityOf(secondStatus);
    if (firstOpened.device != aIdentity.device || firstOpened.inode != aIdentity.inode ||
        secondOpened.device != bIdentity.device || secondOpened.inode != bIdentity.inode) {
        return false;
    }
    constexpr std::size_t chunk = 256 * 1024;
    std::vector<char> firstBytes(chunk);
    std::vector<char> secondBytes(chunk);
    for (off_t at = 0; at < firstStatus.st_size;) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(chunk, firstStatus.st_size - at));
        if (::pread(first, firstBytes.data(), wanted, at) != static_cast<ssize_t>(wanted) ||
            ::pread(second, secondBytes.data(), wanted, at) != static_cast<ssize_t>(wanted) ||
            std::memcmp(firstBytes.data(), secondBytes.data(), wanted) != 0) {
            return false;
        }
        at += static_cast<off_t>(wanted);
    }
    return true;
}

// Whether the folder's files are no longer all the ones the journal names: a staging file still
// there that is another file, a target not the file the journal says it replaces, or a target or
// staging file holding the number the journal gives another one. A backup put back over the
// folder (tar, rsync) makes every file anew, and hands out the numbers the old files freed in its
// own order: a moved file may get the very number of the file it replaced, which only the other
// files show. The target is looked at before its staging file, so that a move made meanwhile by
// another run finishing the swap is not taken for a renewal.
bool filesRenewedSince(const SwapJournal& journal, const fs::path& directory,
                       const std::function<bool(std::string_view targetName)>& mayMove) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> lineOfNumber;  // (device, inode)
    for (std::size_t at = 0; at < journal.lines.size(); ++at) {
        for (const auto& identity : {journal.lines[at].identity, journal.lines[at].replaced}) {
            if (identity) {
                lineOfNumber.emplace(std::pair(identity->device, identity->inode), at);
            }
        }
    }
    const auto numberOfAnotherLine = [&](const struct stat& status, std::size_t at) {
        const auto found = lineOfNumber.find(std::pair(static_cast<std::uint64_t>(status.st_dev),
                                                       static_cast<std::uint64_t>(status.st_ino)));
        return found != lineOfNumber.end() && found->second != at;
    };
    for (std::size_t at = 0; at < journal.lines.size(); ++at) {
        const JournalLine& line = journal.lines[at];
        const std::string_view target = *targetOfStagingName(line.stagingName);
        if (!line.identity || !mayMove(target)) {
            continue;
        }
        const auto targetStatus = statusOf((directory / target).string());
        if (targetStatus && numberOfAnotherLine(*targetStatus, at)) {
            return true;
        }
        const auto staged = statusOf((directory / line.stagingName).string());
        if (!staged || !S_ISREG(staged->st_mode)) {
            continue;
        }
        if (!isFileOf(*staged, *line.identity) ||
            (line.replaced && targetStatus && !isFileOf(*targetStatus, *line.replaced))) {
            return true;
        }
    }
    return false;
}

// One file of a live swap: its staging file (which file it is, so that a move another process
// made for it is told from a file that has gone) and a second name for the old target, taken
// before the swap begins, so that a swap that fails half way can put that file back. The second
// name is a staging file of the target, locked as every staging file is: a run killed meanwhile
// leaves it to the clean-up of stale staging files, and no clean-up takes it from a live run.
// Dropped, it removes the second name (after a swap, the old file goes with it).
class SwapMove {
public:
    explicit SwapMove(const StagedFile& file) : staging(file.stagingPath()), target(file.targetPath()) {
        const auto targetStatus = statusOf(target);
        targetExisted = targetStatus.has_value();
        if (targetExisted) {
            replaced = identityOf(*targetStatus);
            // No second name where the file system has no hard links: that file cannot be put back.
            // The target's own StagedFile cleared its stale staging files when it was made.
            auto secondName = std::make_unique<StagedFile>(target, StagedFile::StaleFiles::alreadyRemoved);
            if (secondName->becomeSecondNameOf(target)) {
                oldTarget = std::move(secondName);
            }
        }
    }
    SwapMove(const SwapMove&) = delete;
    SwapMove& operator=(const SwapMove&) = delete;

    // The journal's line telling which file the target is before the move. A target of the
    // staged file's size is compared with it: an unchanged file of a pack baked again is the usual
    // case, and where the target holds the same bytes a later run need not tell whether it moved.
    [[nodiscard]] std::string replacedLine() const {
        std::string told(replacedNothing);
        if (replaced && staged && replaced->size == static_cast<std::uint64_t>(staged->st_size) &&
            holdSameBytes(staging, identityOf(*staged), target, *replaced)) {
            told = replacedBySameBytes;
        } else if (replaced) {
            told = identityText(*replaced);
        }
        return std::string(replacedLinePrefix) + told + "\n";
    }

    // Which file the staging file is, when it is there, a regular file (and remembers it).
    std::optional<FileIdentity> stagingFileIsThere() {
        staged = statusOf(staging);
        if (!staged || !S_ISREG(staged->st_mode)) {
            return std::nullopt;
        }
        return identityOf(*staged);
    }

    // Moves the staging file onto the target. A move that another process finishing this swap
    // (an open that found the journal) made already counts as made.
    bool move() const {
        if (::rename(staging.c_str(), target.c_str()) == 0) {
            return true;
        }
        const auto now = statusOf(target);
        return !statusOf(staging) && staged && now && isSameInode(*staged, *now);
    }

    // Puts the old target back in place of the moved file (removes the moved file where there was
    // none). False when it cannot.
    bool putBack() {
        if (!targetExisted) {
            return ::unlink(target.c_str()) == 0;
        }
        if (!oldTarget || !oldTarget->commit()) {
            return false;
        }
        oldTarget.reset();
        return true;
    }

    // For a move that did not happen: the staging file goes.
    void dropStagingFile() const { ::unlink(staging.c_str()); }

private:
    std::string staging;
    std::string target;
    std::optional<struct stat> staged;
    bool targetExisted = false;
    std::optional<FileIdentity> replaced;
    std::unique_ptr<StagedFile> oldTarget;
};

}  // namespace

bool finishInterruptedSwap(const std::string& journalPath,
                           const std::function<bool(std::string_view targetName)>& mayMove) {
    const SwapJournal journal = readSwapJournal(journalPath);
    switch (journal.state) {
        case SwapJournal::State::absent:
            return true;
        case SwapJournal::State::notAJournal:
            return true;  // not a journal of ours: nothing to finish, nothing to remove
        case SwapJournal::State::unreadable:
            return false;  // moves may be left, and cannot be told
        case SwapJournal::State::readable:
            break;
    }
    const fs::path directory = directoryOf(journalPath);
    // Inodes tell which file a target is only in the folder the journal was written in: a copy of
    // the folder (on another disk, or put back from a backup under a new folder) holds other ones.
    const auto folder = folderIdentityOf(directory);
    const bool writtenHere = journal.folder && folder && journal.folder->device == folder->device &&
                             journal.folder->inode == folder->inode;
    const bool inodesTell = writtenHere && !filesRenewedSince(journal, directory, mayMove);
    // Every named file is looked at before anything moves: a journal naming anything but staging
    // files (a link, a FIFO, a directory under a staging name) is not one of ours either.
    std::vector<std::pair<std::string, std::string>> moves;  // (staging file, target)
    std::size_t moved = 0;
    bool lost = false;  // a staging file gone and not on its target: removed by something else
    for (const JournalLine& line : journal.lines) {
        const std::string_view target = *targetOfStagingName(line.stagingName);
        if (!mayMove(target)) {
            continue;
        }
        const std::string staging = (directory / line.stagingName).string();
        const std::string targetPath = (directory / target).string();
        const auto status = statusOf(staging);
        if (!status) {
            if (errno != ENOENT) {
                return false;
            }
            // Moved already, by the stopped run or by another process finishing it; or removed.
            switch (moveOfGoneStagingFile(line, targetPath, inodesTell)) {
                case MoveMade::yes:
                    ++moved;
                    break;
                case MoveMade::no:
                    lost = true;
                    break;
                case MoveMade::whetherMoved:
                    break;
                case MoveMade::cannotTell:
                    return false;
            }
            continue;
        }
        if (!S_ISREG(status->st_mode)) {
            return true;
        }
        moves.emplace_back(staging, targetPath);
    }
    if (lost) {
        // The new pack cannot be completed. Where none of its files took a target's place, the old
        // pack is whole: the journal goes, and the staging files left go with a killed run's
        // left-overs. Otherwise old and new files stand side by side, and the pack is not read.
        if (moved > 0) {
            return false;
        }
        std::error_code ignored;
        fs::remove(journalPath, ignored);
        return true;
    }
    // Each move replaces its target in one rename, so a step done meanwhile by another process
    // finishing the same swap is simply passed over.
    for (const auto& [staging, target] : moves) {
        if (::rename(staging.c_str(), target.c_str()) != 0 && statusOf(staging)) {
            return false;
        }
    }
    // Nothing is left to move: the pack is whole, also where the journal cannot be removed (a
    // read-only disk, a folder the reader may not write). It stays for a run that can remove it,
    // which then finds nothing to move either.
    std::error_code ignored;
    fs::remove(journalPath, ignored);
    return true;
}

bool swapInTogether(const std::vector<StagedFile*>& files, const std::string& journalPath,
                    const std::function<void(std::size_t step)>& beforeStep) {
    if (files.empty()) {
        return true;
    }
    for (const StagedFile* file : files) {
        std::error_code error;
        if (fs::is_directory(file->targetPath(), error)) {
            return false;  // the rename would fail half way through the swap
        }
        if (fs::path(file->stagingPath()).filename().string().find('\n') != std::string::npos) {
            return false;  // a line of the journal cannot name it
        }
    }
    const auto folder = folderIdentityOf(directoryOf(journalPath));
    if (!folder) {
        return false;
    }
    std::string journal = std::string(swapJournalHeading) + "\n" + std::string(folderLinePrefix) +
                          std::to_string(folder->device) + " " + std::to_string(folder->inode) + "\n";
    // The lines telling the replaced files, left out where they would take the journal past the
    // size an earlier build reads: to that build a longer file is no journal, and it would read
    // the pack as the stop left it. The next open then goes by the staged lines alone.
    std::string withoutReplaced = journal;
    std::vector<std::unique_ptr<SwapMove>> moves;
    for (const StagedFile* file : files) {
        moves.push_back(std::make_unique<SwapMove>(*file));
        const auto identity = moves.back()->stagingFileIsThere();
        if (!identity) {
            return false;
        }
        const std::string named = fs::path(file->stagingPath()).filename().string() + "\n" +
                                  std::string(stagedLinePrefix) + identityText(*identity) + "\n";
        journal += named + moves.back()->replacedLine();
        withoutReplaced += named;
    }
    if (journal.size() > swapJournalSizeLimit) {
        journal = std::move(withoutReplaced);
    }
    if (journal.size() > swapJournalSizeLimit) {
        return false;  // the next open would not take it for a journal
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
    for (std::size_t moved = 0; moved < moves.size(); ++moved) {
        reachStep();
        if (!moves[moved]->move()) {
            // A staging file gone (removed by something else) or a move refused: the new pack
            // cannot be completed, so the old one is put back as it was.
            for (std::size_t back = moved; back-- > 0;) {
                moves[back]->putBack();
            }
            for (std::size_t left = moved; left < moves.size(); ++left) {
                moves[left]->dropStagingFile();
            }
            std::error_code ignored;
            fs::remove(journalPath, ignored);
            return false;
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

namespace {

// Writes all of bytes through descriptor, at position or (none) at the end of what was written.
bool writeAll(int descriptor, std::span<const std::byte> bytes, std::optional<std::uint64_t> position) {
    while (!bytes.empty()) {
        const ssize_t done = position ? ::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(*position))
                                      : ::write(descriptor, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(done));
        if (position) {
            *position += static_cast<std::uint64_t>(done);
        }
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

bool StagedFile::writeAt(std::uint64_t position, std::span<const std::byte> bytes) const {
    return lock.descriptor() >= 0 && writeAll(lock.descriptor(), bytes, position);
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
        failed = !writeAll(staged.stagingDescriptor(), bytes, std::nullopt);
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
    failed = !writeAll(staged.stagingDescriptor(), bytes, position);
    return !failed;
}

bool StagedOutput::flushPending() {
    if (!failed && !pending.empty()) {
        failed = !writeAll(staged.stagingDescriptor(), pending, std::nullopt);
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

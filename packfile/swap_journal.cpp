#include "packfile/swap_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "foundations/checksums.h"
#include "foundations/strings.h"
#include "packfile/file_status.h"

namespace packfile {

namespace {

namespace fs = std::filesystem;
using file_status::DescriptorCloser;
using file_status::directoryOf;
using file_status::isSameInode;
using file_status::statusOf;

// The first line of a swap journal. Unchanged since numbered sets first wrote journals, so that
// one a killed run of an earlier build left is still finished.
constexpr std::string_view swapJournalHeading = "numbered set swap";

// After the heading, a line telling which folder the journal was written in, and after each
// staging file's name a line telling which file it is: "folder <device> <inode>" and
// "staged <device> <inode> <size>", in decimal; after that, which file its target was before the
// move: "replaces <device> <inode> <size>", "replaces nothing" for a target that was not there, or
// (in a journal of an earlier build) "replaces the same bytes" for a target that held exactly the
// staged file's bytes; and after that, the staged file's 64-bit CRC: "checksum <crc>". Journals of
// earlier builds lack some or all of them; earlier builds pass over them (they are no staging
// file's name).
constexpr std::string_view folderLinePrefix = "folder ";
constexpr std::string_view stagedLinePrefix = "staged ";
constexpr std::string_view replacedLinePrefix = "replaces ";
constexpr std::string_view replacedNothing = "nothing";
constexpr std::string_view replacedBySameBytes = "the same bytes";
constexpr std::string_view checksumLinePrefix = "checksum ";
constexpr std::size_t longestNumber = std::numeric_limits<std::uint64_t>::digits10 + 1;

// The longest journal a bake writes: its heading, the folder's line and two lines for each file
// moved (two more where they fit), for a pack of a thousand archives and its index file, each under
// the longest name a directory entry holds. A larger file under a journal's name is not a journal;
// a bake that would need a larger one fails before it moves anything.
constexpr std::size_t longestFileName = 255;
constexpr std::size_t mostFilesSwapped = 1000 + 1;
constexpr std::size_t longestFolderLine = folderLinePrefix.size() + 2 * (longestNumber + 1);
constexpr std::size_t longestStagedLine = stagedLinePrefix.size() + 3 * (longestNumber + 1);
constexpr std::size_t swapJournalSizeLimit = swapJournalHeading.size() + 1 + longestFolderLine +
                                             mostFilesSwapped * (longestFileName + 1 + longestStagedLine);

// Which file a staging file was when its journal was written, so that a later run tells a file
// moved onto its target from one removed by something else (a user tidying a folder after a
// crash), after which the target still holds the old file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
};

// A staging file a journal names, which file it was (nothing in a journal of an earlier build),
// which file its target was before the move (nothing for a target that was not there or that
// held the same bytes), when the journal tells that (a journal of an earlier build does not), and
// the CRC of its bytes (crc64Update), when the journal tells that.
struct JournalLine {
    std::string stagingName;
    std::optional<FileIdentity> identity;
    bool tellsReplaced = false;
    std::optional<FileIdentity> replaced;
    bool replacedHeldTheSameBytes = false;
    std::optional<std::uint64_t> checksum;
};

// A journal as read from disk: the staging files it names and the folder it was written in, or
// why there is none to finish.
struct SwapJournal {
    enum class State { absent, notAJournal, unreadable, readable } state;
    std::vector<JournalLine> lines;
    std::optional<FileIdentity> folder;  // its size not used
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
// replaced line (right after a staged line) which file its target was, a checksum line (right
// after a replaced line) the CRC of its bytes, a folder line (right after the heading) the folder.
// Any other line names nothing. Nothing at all when the text holds a byte that no name the bake
// writes holds (a NUL, which would cut a name short where the file system reads it), does not
// begin with the heading or end with a line's end, or holds a folder, staged or replaced line that
// is not exactly one in its place.
std::optional<SwapJournal> swapJournalOfText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || !text.ends_with('\n')) {
        return std::nullopt;
    }
    SwapJournal journal{SwapJournal::State::readable, {}, std::nullopt};
    std::size_t lineNumber = 0;
    bool afterName = false;  // the line before named a staging file, which no staged line told yet
    bool afterStaged = false;  // the line before was a staged line
    bool afterReplaced = false;  // the line before was a replaced line
    for (std::size_t start = 0; start < text.size(); ++lineNumber) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const bool followsName = std::exchange(afterName, false);
        const bool followsStaged = std::exchange(afterStaged, false);
        const bool followsReplaced = std::exchange(afterReplaced, false);
        if (lineNumber == 0) {
            if (line != swapJournalHeading) {
                return std::nullopt;
            }
        } else if (targetOfStagingName(line)) {
            // Before the prefixes: a pack's file may be named "staged ..." or "folder ...", and a
            // line naming its staging file (in an earlier build's journal too) names that file.
            journal.lines.push_back({std::string(line), std::nullopt, false, std::nullopt, false, std::nullopt});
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
            afterReplaced = true;
        } else if (line.starts_with(checksumLinePrefix) && !journal.lines.empty()) {
            // A CRC out of its place, repeated or not a number tells nothing about its file, which
            // is then judged as a journal without CRCs has it judged (refused where that cannot
            // tell). Earlier builds pass over these lines, and finish the swap: dropping the whole
            // journal for one would read the pack as the stop left it.
            const auto numbers = numbersOfLine(line.substr(checksumLinePrefix.size()), 1);
            JournalLine& named = journal.lines.back();
            named.checksum = followsReplaced && numbers ? std::optional((*numbers)[0]) : std::nullopt;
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
// replaced held the same bytes), which tells nothing about the other moves. yesOrHeldTheBytes: the
// target holds the staged bytes, by their CRC, where no inode tells whether it is the staged file
// or one that held those bytes already.
enum class MoveMade { yes, yesOrHeldTheBytes, no, whetherMoved, cannotTell };

// The CRC (crc64Update) of the regular file at path, opened without following a link or waiting
// on a FIFO; nothing when it cannot be read.
std::optional<std::uint64_t> checksumOfFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    const DescriptorCloser closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return file_status::checksumOfOpenFile(descriptor);
}

// Whether the move of a staging file that is gone was made (by the stopped run or by another
// process finishing it) or not (the file removed by something else: a user tidying a folder after
// a crash). The target tells it when it is still the staged file or still the file it replaced;
// inodesTell is false in a copy of the folder, whose files are all other inodes, and where the
// other files show that the folder's files were made anew (filesRenewedSince). A target
// that is neither got a new inode since (a backup put back over the folder with rsync or tar, a
// copy, a file system whose inode numbers do not last): its size tells then, where the staged
// file and the one it replaced differ in size; where they have one size, the staged file's CRC
// does: a target holding the staged bytes was moved (or held them already, right either way), one
// holding other bytes was not. Where the journal tells no CRC (an earlier build's) and only the
// bytes differ, nothing tells, and old and new files must not be read side by side. A journal of
// an earlier build keeps its rule.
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
    const bool oneSize = line.replaced && line.replaced->size == line.identity->size;
    // Whether the target holds the staged bytes, by the CRC the journal tells (nothing when it
    // tells none or the target cannot be read).
    const auto holdsStagedBytes = [&]() -> std::optional<bool> {
        const auto onTarget = line.checksum ? checksumOfFile(targetPath) : std::nullopt;
        return onTarget ? std::optional(*onTarget == *line.checksum) : std::nullopt;
    };
    if (inodesTell && line.replaced && holdsFile(targetPath, *line.replaced)) {
        // Not moved; but where the file it was to replace held the staged bytes already (an
        // unchanged archive of a pack baked again), it is right either way.
        return oneSize && holdsStagedBytes() == true ? MoveMade::whetherMoved : MoveMade::no;
    }
    if (!hasSize(targetPath, line.identity->size)) {
        return MoveMade::no;
    }
    if (line.replacedHeldTheSameBytes) {
        return MoveMade::whetherMoved;
    }
    if (!oneSize) {
        return MoveMade::yes;
    }
    const auto staged = holdsStagedBytes();
    if (!staged) {
        return MoveMade::cannotTell;
    }
    return *staged ? MoveMade::yesOrHeldTheBytes : MoveMade::no;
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
    explicit SwapMove(const StagedFile& file)
        : staging(file.stagingPath()), target(file.targetPath()), checksum(file.contentChecksum()) {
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

    // The journal's lines telling which file the target is before the move and the staged
    // file's CRC, taken as its bytes were written: where a copy of the folder leaves no inode to
    // go by and old and new file have one size (an unchanged archive of a pack baked again, a
    // texture redrawn at its size), the CRC tells a later run which one the target holds.
    [[nodiscard]] std::string replacedAndChecksumLines() const {
        std::string lines = std::string(replacedLinePrefix) +
                            (replaced ? identityText(*replaced) : std::string(replacedNothing)) + "\n";
        if (checksum) {
            lines += std::string(checksumLinePrefix) + std::to_string(*checksum) + "\n";
        }
        return lines;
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
    std::optional<std::uint64_t> checksum;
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
                case MoveMade::yesOrHeldTheBytes:
                    // Files move in the journal's order: after one that was not moved, none was,
                    // and this target held the staged bytes already.
                    moved += lost ? 0 : 1;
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
    // The lines telling the replaced files and the CRCs, left out where they would take the journal
    // past the size an earlier build reads: to that build a longer file is no journal, and it would read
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
        journal += named + moves.back()->replacedAndChecksumLines();
        withoutReplaced += named;
    }
    if (journal.size() > swapJournalSizeLimit) {
        journal = std::move(withoutReplaced);
    }
    if (journal.size() > swapJournalSizeLimit) {
        return false;  // the next open would not take it for a journal
    }
    // Each file takes its target's attributes before the journal is written: a swap that a later
    // run finishes moves files that have them already.
    for (const StagedFile* file : files) {
        file->takeAttributesOfTarget();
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

} // namespace packfile

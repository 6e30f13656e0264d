#include "sound_tools/temporary_file.h"

#include "foundations/replaced_file_attributes.h"

#include "sound_tools/sentence_copy.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field 22 of /proc/<pid>/stat, the process's start time; empty when there is no such process.
std::string processStartTime(const std::string& processId)
{
    const std::string stat = readSmallFile("/proc/" + processId + "/stat");
    std::size_t position = stat.rfind(')');
    if (position == std::string::npos)
        return {};
    // The fields after the name start with field 3.
    ++position;
    for (int field = 3; field <= 22; ++field) {
        position = stat.find_first_not_of(' ', position);
        if (position == std::string::npos)
            return {};
        const std::size_t end = std::min(stat.find(' ', position), stat.size());
        if (field == 22)
            return stat.substr(position, end - position);
        position = end;
    }
    return {};
}

std::string bootId()
{
    const std::string id = readSmallFile("/proc/sys/kernel/random/boot_id");
    return id.substr(0, id.find('-'));
}

// Decimal digits as a process writes a number: at most maxDigits, no leading zero ("0" itself
// only when zeroAllowed).
bool isPlainNumber(std::string_view text, std::size_t maxDigits, bool zeroAllowed)
{
    if (text.empty() || text.size() > maxDigits || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    return text[0] != '0' || (zeroAllowed && text.size() == 1);
}

bool isLowerHex(std::string_view text, std::size_t length)
{
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

constexpr std::size_t kProcessIdDigits = 7;   // process ids stay below 2^22
constexpr std::size_t kStartTimeDigits = 20;  // an unsigned 64-bit count of clock ticks
constexpr std::size_t kBootDigits = 8;        // the first group of the boot id
constexpr std::size_t kRandomDigits = 12;

// Who made a temporary file: "<pid>-<start time>-<boot>". The process id alone could
// meanwhile belong to another program.
struct Owner {
    std::string processId;
    std::string startTime;
    std::string boot;

    std::string text() const { return processId + "-" + startTime + "-" + boot; }
    // Also true for a process this one cannot see (another PID namespace or machine); only
    // the file's lock tells those apart.
    bool hasEnded(const Owner& self) const
    {
        return boot != self.boot || processStartTime(processId) != startTime;
    }
};

// This process; nothing when /proc cannot tell (nothing is then removed).
std::optional<Owner> thisProcess()
{
    Owner self{std::to_string(::getpid()), processStartTime("self"), bootId()};
    if (!isPlainNumber(self.startTime, kStartTimeDigits, true) || !isLowerHex(self.boot, kBootDigits))
        return std::nullopt;
    return self;
}

// The owner named by a temporary file of the target, from a name exactly as
// CreateTemporaryFileBeside makes it ("<target>.<owner>.<12 hex digits>_wisp_tmp"); nothing for
// any other name.
std::optional<Owner> ownerOfTemporaryName(std::string_view name, std::string_view targetName)
{
    const std::string_view suffix = kRewriteSuffix;
    if (name.size() <= targetName.size() + 1 + kRandomDigits + 1 + suffix.size() || !name.starts_with(targetName)
        || name[targetName.size()] != '.' || !name.ends_with(suffix))
        return std::nullopt;
    std::string_view middle = name.substr(targetName.size() + 1);
    middle.remove_suffix(suffix.size());
    const std::size_t dot = middle.size() - kRandomDigits - 1;
    if (middle[dot] != '.' || !isLowerHex(middle.substr(dot + 1), kRandomDigits))
        return std::nullopt;
    middle = middle.substr(0, dot);
    const std::size_t first = middle.find('-');
    const std::size_t second = first == std::string_view::npos ? first : middle.find('-', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    Owner owner{std::string(middle.substr(0, first)), std::string(middle.substr(first + 1, second - first - 1)),
        std::string(middle.substr(second + 1))};
    if (!isPlainNumber(owner.processId, kProcessIdDigits, false)
        || !isPlainNumber(owner.startTime, kStartTimeDigits, true) || !isLowerHex(owner.boot, kBootDigits))
        return std::nullopt;
    return owner;
}

// True when descriptor is open on the very file that path names now.
bool isFileAt(int descriptor, const fs::path& path)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(descriptor, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
}

// Removes a left-over temporary file when its maker's lock can be taken, holding the lock
// until it is gone: a run that has just made the file and locks it only now finds it gone.
void removeUnlessLocked(const fs::path& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0
        && isFileAt(descriptor, path)) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    ::close(descriptor);
}

// A run that was killed could not remove its temporary file. Those of the same target whose
// process has ended go now; a run still writing elsewhere keeps its own.
void removeTemporaryFilesOfEndedRuns(const fs::path& target, const Owner& self)
{
    const std::string targetName = target.filename().string();
    fs::path directory = target.parent_path();
    if (directory.empty())
        directory = ".";
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const auto owner = ownerOfTemporaryName(it->path().filename().string(), targetName);
        if (owner && owner->hasEnded(self) && it->symlink_status(error).type() == fs::file_type::regular)
            stale.push_back(it->path());
    }
    for (const fs::path& path : stale)
        removeUnlessLocked(path);
}

// Locks the file just made at path through descriptor: a second descriptor of the same open
// file holds the lock, so that the caller may close the first when it is done writing. Nothing
// when a clean-up got to the file first (it holds the lock, or has removed the file).
std::optional<TemporaryFileLock> lockNewFile(int descriptor, const fs::path& path)
{
    int locked = 0;
    do {
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // Any failure but a held lock: the file system has no such locks, and no clean-up can
    // take one either.
    if ((locked != 0 && errno == EWOULDBLOCK) || !isFileAt(descriptor, path))
        return std::nullopt;
    return TemporaryFileLock(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
}

std::string randomHex(std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device source;
    std::string text;
    while (text.size() < length) {
        unsigned int bits = source();
        for (int i = 0; i < 8 && text.size() < length; ++i, bits >>= 4)
            text.push_back(digits[bits & 15u]);
    }
    return text;
}

} // namespace

TemporaryFileLock::~TemporaryFileLock()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

TemporaryFileLock::TemporaryFileLock(TemporaryFileLock&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1))
{
}

TemporaryFileLock& TemporaryFileLock::operator=(TemporaryFileLock&& other) noexcept
{
    if (this != &other) {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

std::optional<TemporaryFile> CreateTemporaryFileBeside(const std::filesystem::path& target)
{
    const std::optional<Owner> self = thisProcess();
    if (self)
        removeTemporaryFilesOfEndedRuns(target, *self);
    // Without /proc the owner has no start time and no boot; such files are never removed.
    const std::string owner = self ? self->text() : Owner{std::to_string(::getpid()), "0", "00000000"}.text();
    // O_EXCL never opens what is already there, a planted link included; another name is
    // tried when one is taken, or when a clean-up got to the new file before its lock.
    constexpr int attempts = 64;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::filesystem::path candidate = target;
        candidate.replace_filename(
            target.filename().string() + "." + owner + "." + randomHex(kRandomDigits) + kRewriteSuffix);
        // The runner's alone until the writer gives it the mode it keeps, just before the rename.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, stagingFileMode);
        if (fd < 0) {
            if (errno != EEXIST)
                return std::nullopt;
            continue;
        }
        if (std::optional<TemporaryFileLock> lock = lockNewFile(fd, candidate))
            return TemporaryFile{candidate, fd, std::move(*lock)};
        ::close(fd);
    }
    errno = EEXIST;
    return std::nullopt;
}

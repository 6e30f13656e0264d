#include "foundations/process_tag.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "foundations/strings.h"

namespace {

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field 22 of /proc/<pid>/stat; empty when there is no such process (or no /proc).
std::string processStartTime(std::string_view processId) {
    const std::string stat = readSmallFile("/proc/" + std::string(processId) + "/stat");
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return {};
    }
    // The fields after the name start with field 3.
    std::size_t position = nameEnd + 1;
    for (int field = 3; field <= 22; ++field) {
        position = stat.find_first_not_of(' ', position);
        if (position == std::string::npos) {
            return {};
        }
        const auto end = std::min(stat.find(' ', position), stat.size());
        if (field == 22) {
            return stat.substr(position, end - position);
        }
        position = end;
    }
    return {};
}

std::string bootId() {
    std::string id = readSmallFile("/proc/sys/kernel/random/boot_id");
    id = id.substr(0, id.find('-'));
    return id;
}

// The first group of the boot id, as /proc writes it.
bool isBootField(std::string_view text) {
    return text.size() == 8 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Process ids stay below 2^22 (the kernel's limit), start times are unsigned 64-bit counts.
constexpr std::size_t processIdDigits = 7;
constexpr std::size_t startTimeDigits = 20;

// True when descriptor is open on the very entry that path names now (not on one removed since,
// nor on one another name was moved over).
bool isEntryAt(int descriptor, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(descriptor, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

bool isOfType(const struct stat& status, std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::regular: return S_ISREG(status.st_mode);
        case std::filesystem::file_type::directory: return S_ISDIR(status.st_mode);
        default: return false;
    }
}

// Removes the left-over at path when it is of the given type and its owner's lock can be taken;
// the lock is held until the removal is done, so that a run that has just made an entry under
// that name and locks it only now sees the entry gone and makes another one.
void removeUnlessLocked(const std::filesystem::path& path, std::filesystem::file_type type) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      (type == std::filesystem::file_type::directory ? O_DIRECTORY : 0);
    const int descriptor = ::open(path.c_str(), flags);
    if (descriptor < 0) {
        return;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && isOfType(status, type) && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
        isEntryAt(descriptor, path)) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ::close(descriptor);
}

}  // namespace

std::string ProcessTag::text() const {
    return processId + "-" + startTime + "-" + boot;
}

std::optional<ProcessTag> ProcessTag::ofThisProcess() {
    ProcessTag self{std::to_string(::getpid()), processStartTime("self"), bootId()};
    if (!isPlainDecimal(self.startTime, startTimeDigits, true) || !isBootField(self.boot)) {
        return std::nullopt;
    }
    return self;
}

std::optional<ProcessTag> ProcessTag::parse(std::string_view text) {
    const auto firstDash = text.find('-');
    const auto secondDash = firstDash == std::string_view::npos ? firstDash : text.find('-', firstDash + 1);
    if (secondDash == std::string_view::npos) {
        return std::nullopt;
    }
    ProcessTag tag{std::string(text.substr(0, firstDash)),
                   std::string(text.substr(firstDash + 1, secondDash - firstDash - 1)),
                   std::string(text.substr(secondDash + 1))};
    if (!isPlainDecimal(tag.processId, processIdDigits, false) ||
        !isPlainDecimal(tag.startTime, startTimeDigits, true) ||
        !isBootField(tag.boot)) {
        return std::nullopt;
    }
    return tag;
}

bool ProcessTag::hasEnded(const ProcessTag& self) const {
    return boot != self.boot || processStartTime(processId) != startTime;
}

OwnerLock::~OwnerLock() {
    release();
}

OwnerLock::OwnerLock(OwnerLock&& other) noexcept : held(std::exchange(other.held, -1)) {}

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
    if (this != &other) {
        release();
        held = std::exchange(other.held, -1);
    }
    return *this;
}

void OwnerLock::release() {
    if (held >= 0) {
        ::close(held);
        held = -1;
    }
}

std::optional<OwnerLock> OwnerLock::ofNewEntry(int descriptor, const std::filesystem::path& path) {
    OwnerLock lock(descriptor);
    int locked = 0;
    do {
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        return std::nullopt;  // a clean-up holds it and is removing the entry
    }
    // Any other failure: the file system has no such locks, and no clean-up can take one either.
    if (!isEntryAt(descriptor, path)) {
        return std::nullopt;  // removed by a clean-up that held the lock first
    }
    return lock;
}

void removeLeftoversOfEndedProcesses(const std::filesystem::path& directory, std::filesystem::file_type type,
                                     const std::function<std::optional<ProcessTag>(std::string_view name)>& ownerOf,
                                     const ProcessTag& self) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const auto owner = ownerOf(it->path().filename().string());
        if (owner && owner->hasEnded(self) && it->symlink_status(error).type() == type) {
            candidates.push_back(it->path());
        }
    }
    for (const auto& path : candidates) {
        removeUnlessLocked(path, type);
    }
}

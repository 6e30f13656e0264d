#include "packfile/bake_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>

#include "foundations/process_tag.h"

namespace packfile {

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
    return attempt(path).lock;
}

BakeLockAttempt BakeLock::attempt(const std::string& path) {
    // Long enough to pass over an open tidying a killed bake's lock file (it holds the lock for a
    // moment), short enough that a bake meeting a running one answers at once as far as a user
    // can tell.
    constexpr auto patience = std::chrono::milliseconds(250);
    constexpr auto pause = std::chrono::milliseconds(5);
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (true) {
        bool unusable = false;
        if (auto locked = lockBakeLockFile(path, true, &unusable)) {
            return {BakeLock(path, std::move(*locked)), false};
        }
        if (unusable) {
            return {std::nullopt, false};
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            return {std::nullopt, true};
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

} // namespace packfile

#include "foundations/replaced_file_attributes.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

namespace {

// The process's umask, read where the kernel tells it (/proc/self/status, "Umask:"); elsewhere set
// and put back, under a lock that keeps this program's own callers from seeing it changed.
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (...) {
                break;
            }
        }
    }
    static std::mutex changing;
    const std::lock_guard<std::mutex> held(changing);
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

constexpr mode_t withoutSetIdBits(mode_t mode) {
    return mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
}

}  // namespace

mode_t defaultNewFileMode() {
    return 0666 & ~currentUmask();
}

void giveDefaultMode(int descriptor) {
    if (descriptor >= 0 && ::fchmod(descriptor, defaultNewFileMode()) != 0) {
        // A file system without modes: the new file goes on as it is.
    }
}

std::optional<struct stat> replacedFileStatus(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return status;
}

void keepAttributesOfReplaced(int descriptor, const struct stat& replaced) {
    struct stat made {};
    if (descriptor < 0 || ::fstat(descriptor, &made) != 0) {
        return;
    }
    // Owner and group first: a change of owner clears the set-id bits the mode then sets.
    if (made.st_uid != replaced.st_uid || made.st_gid != replaced.st_gid) {
        // Both (root may); failing that, the group alone (a user may, for a group of theirs).
        if (::fchown(descriptor, replaced.st_uid, replaced.st_gid) != 0 && made.st_gid != replaced.st_gid &&
            ::fchown(descriptor, static_cast<uid_t>(-1), replaced.st_gid) != 0) {
            // Neither: the runner's owner and group stay (see the header).
        }
        if (::fstat(descriptor, &made) != 0) {
            return;
        }
    }
    mode_t mode = replaced.st_mode & 07777;
    if (made.st_uid != replaced.st_uid) {
        mode &= ~static_cast<mode_t>(S_ISUID);
    }
    if (made.st_gid != replaced.st_gid) {
        mode &= ~static_cast<mode_t>(S_ISGID);
    }
    if ((made.st_mode & 07777) != mode && ::fchmod(descriptor, mode) != 0) {
        // A file system without modes: the rewrite goes on (see the header).
    }
}

bool keepAttributesOfReplaced(int descriptor, const std::filesystem::path& path) {
    const auto replaced = replacedFileStatus(path);
    if (!replaced) {
        return false;
    }
    keepAttributesOfReplaced(descriptor, *replaced);
    return true;
}

bool takeModeOfMainFile(int descriptor, const std::filesystem::path& mainFile) {
    const auto main = replacedFileStatus(mainFile);
    if (!main) {
        return false;
    }
    if (descriptor >= 0 && ::fchmod(descriptor, withoutSetIdBits(main->st_mode)) != 0) {
        // A file system without modes: the new file goes on as it is.
    }
    return true;
}

std::optional<mode_t> modeOfACopyOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return withoutSetIdBits(status.st_mode);
}

void keepAttributesOfReplacedOrDefault(int descriptor, const std::filesystem::path& path) {
    if (!keepAttributesOfReplaced(descriptor, path)) {
        giveDefaultMode(descriptor);
    }
}

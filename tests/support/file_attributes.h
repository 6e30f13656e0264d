#pragma once

// What a rewrite keeps of the file it replaces, as the tests look at it: a file's permission bits,
// owner and group; the rows every rewriting writer is tried on; the mode a plain new file gets
// here; and a job run as another user. Giving files away and changing user need root: the rows
// that do are skipped otherwise (the tests run as root in CI).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace test_support {

// The owner and group files are given to when the tests run as root: no user of the system.
inline constexpr uid_t otherUser = 12345;
inline constexpr gid_t otherGroup = 12345;

struct FileAttributes {
    mode_t mode = 0;  // the permission bits, set-id and sticky bits among them (07777)
    uid_t owner = 0;
    gid_t group = 0;
    bool operator==(const FileAttributes&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FileAttributes& attributes) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(attributes.mode));
    return out << mode << " " << attributes.owner << ":" << attributes.group;
}

inline bool runsAsRoot() {
    return ::geteuid() == 0;
}

// The runner's owner and group with mode: what a file the runner makes has.
inline FileAttributes runnersWith(mode_t mode) {
    return {mode, ::geteuid(), ::getegid()};
}

// The file at path as lstat sees it (a failed test when there is none).
inline FileAttributes attributesOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "no file at " << path;
        return {};
    }
    return {static_cast<mode_t>(status.st_mode & 07777), status.st_uid, status.st_gid};
}

// Gives the file at path the owner and group (where they differ from its own: root only), then the
// mode (after them: a change of owner clears the set-id bits).
inline void giveAttributes(const std::filesystem::path& path, const FileAttributes& attributes) {
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    if (status.st_uid != attributes.owner || status.st_gid != attributes.group) {
        ASSERT_EQ(::lchown(path.c_str(), attributes.owner, attributes.group), 0) << path;
    }
    ASSERT_EQ(::chmod(path.c_str(), attributes.mode), 0) << path;
}

// Every regular file below dir, by its path relative to dir, with its attributes.
inline std::map<std::string, FileAttributes> attributesBelow(const std::filesystem::path& dir) {
    std::map<std::string, FileAttributes> files;
    for (const auto& file : std::filesystem::recursive_directory_iterator(dir)) {
        if (file.is_regular_file()) {
            files[std::filesystem::relative(file.path(), dir).string()] = attributesOf(file.path());
        }
    }
    return files;
}

// Gives every regular file below dir the attributes.
inline void giveAttributesBelow(const std::filesystem::path& dir, const FileAttributes& attributes) {
    for (const auto& [name, before] : attributesBelow(dir)) {
        giveAttributes(dir / name, attributes);
    }
}

// The mode a plain new file made in dir gets (0666 less the umask, or what the folder's default
// ACL gives): what a new pack's files are compared with.
inline mode_t defaultNewFileMode(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / "plain-new-file.probe";
    const int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    EXPECT_GE(descriptor, 0) << probe;
    ::close(descriptor);
    const mode_t mode = attributesOf(probe).mode;
    std::filesystem::remove(probe);
    return mode;
}

// The attributes a rewrite is tried on: the file replaced has them before, and keeps them after.
struct ReplacedFileCase {
    const char* name;
    FileAttributes given;
    bool needsRoot = false;  // the file is another user's: skipped unless the tests run as root
    bool control = false;    // kept before this rule too (the runner's default mode)
};

inline std::vector<ReplacedFileCase> replacedFileCases() {
    return {
        {"the runner's file of mode 0600", runnersWith(0600)},
        {"the runner's file of mode 0640", runnersWith(0640)},
        {"the runner's file of mode 0644", runnersWith(0644), false, true},
        {"another user's file of mode 0640", {0640, otherUser, otherGroup}, true},
    };
}

// Runs job in a child process as user and group, with groups as its only supplementary groups;
// true when the job answered true. Needs root.
inline bool runAsUser(uid_t user, gid_t group, const std::vector<gid_t>& groups, const std::function<bool()>& job) {
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) {
            ::_exit(2);
        }
        ::_exit(job() ? 0 : 1);
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support

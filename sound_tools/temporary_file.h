#pragma once
// Temporary files the sound tools write a new file into before renaming it over its
// target: beside the target (one file system, so the rename is atomic), under a name
// no other run uses, "<target file name>.<owner>.<random>_wisp_tmp", and created new,
// never through a link or over a file that is already there. The owner part names the
// process ("<pid>-<start time>-<boot>"), so that the temporary files a killed run left
// behind are removed by the next run that writes the same target. Those of a run still
// going on are kept: the run holds a lock (flock) on its temporary file for as long as the
// TemporaryFile lives, and a run removes only what it can lock, so that also a run it cannot
// see (another PID namespace, another machine sharing the folder) keeps its file. The kernel
// drops a killed run's lock. The file is made the runner's alone (stagingFileMode); before the
// rename the writer gives it, through its descriptor, what a rewrite keeps of the target
// (keepAttributesOfReplacedOrDefault: mode, owner and group; the runner's default where none stood).

#include <filesystem>
#include <optional>

// The lock on a temporary file, held until the object goes; it follows the file through its
// rename onto the target.
class TemporaryFileLock {
public:
    explicit TemporaryFileLock(int descriptor = -1) : descriptor(descriptor) {}
    ~TemporaryFileLock();
    TemporaryFileLock(TemporaryFileLock&& other) noexcept;
    TemporaryFileLock& operator=(TemporaryFileLock&& other) noexcept;
    TemporaryFileLock(const TemporaryFileLock&) = delete;
    TemporaryFileLock& operator=(const TemporaryFileLock&) = delete;

private:
    int descriptor;
};

struct TemporaryFile {
    std::filesystem::path path;
    int descriptor = -1;  // open for writing; the caller closes it
    TemporaryFileLock lock;  // keep the TemporaryFile until the file is renamed or removed
};

// The new, empty temporary file for target; nothing (errno set) when none could be made.
std::optional<TemporaryFile> CreateTemporaryFileBeside(const std::filesystem::path& target);

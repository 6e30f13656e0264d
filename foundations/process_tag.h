#pragma once

// Which process made a file or directory that must not outlive it: its process id, its start
// time (clock ticks since boot) and the start of the boot id. Put into the names of staging
// files and scratch directories, it lets a later run tell those of a process that has ended (a
// killed run, to be removed) from those of one still running (to be left alone). The process id
// alone could meanwhile belong to another program.
//
// The tag alone cannot tell a process that has ended from one this process cannot see: a run in
// another PID namespace (a container sharing the folder) or on another machine sharing it. So
// the run also holds an OwnerLock on what it made for as long as it needs it, and a clean-up
// removes only what it can lock itself. The kernel drops the lock of a killed run, so what a run
// that ended on this machine left is still removed.
//
//   const auto self = ProcessTag::ofThisProcess();
//   name = "work_" + self->text() + ...;              // "work_<pid>-<start>-<boot>..."
//   fd = open(name, O_CREAT | O_EXCL ...);  auto lock = OwnerLock::ofNewEntry(fd, name);
//   ...
//   removeLeftoversOfEndedProcesses(directory, type, ownerOfName, *self);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct ProcessTag {
    std::string processId;
    std::string startTime;
    std::string boot;

    // "<pid>-<start time>-<boot>": decimal, decimal, 8 lower-case hex digits.
    [[nodiscard]] std::string text() const;

    // This process; nothing when /proc cannot tell. Asked anew by every caller: a forked child is
    // a process of its own.
    [[nodiscard]] static std::optional<ProcessTag> ofThisProcess();

    // The tag exactly as text() writes it: a process id of 1 to 7 digits and a start time of 1 to
    // 20 digits (both without leading zeros), and 8 hex digits of the boot id. Nothing for any
    // other text, so that a user's "2024-05-01" is never taken for a tag.
    [[nodiscard]] static std::optional<ProcessTag> parse(std::string_view text);

    // True when the tagged process is not running as far as this process can see: another boot,
    // or no process of that id started at that time here. A process in another PID namespace or
    // on another machine looks ended too; only an OwnerLock tells it apart.
    [[nodiscard]] bool hasEnded(const ProcessTag& self) const;
};

// An exclusive advisory lock (flock) on a file or directory this run has made, held for as long
// as the object lives: removeLeftoversOfEndedProcesses leaves alone whatever is locked. The lock
// belongs to the entry's inode, so it follows the entry through a rename.
class OwnerLock {
public:
    OwnerLock() = default;
    ~OwnerLock();
    OwnerLock(OwnerLock&& other) noexcept;
    OwnerLock& operator=(OwnerLock&& other) noexcept;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

    // Locks the entry this run has just made at path through descriptor, which is open on it and
    // from now on belongs to the lock. Nothing (descriptor closed) when a clean-up got there
    // between the entry's making and the lock: it holds the entry's lock or has removed it, so
    // the caller makes another entry. Where the file system has no such locks, the descriptor is
    // kept without one (no clean-up there can lock the entry either).
    [[nodiscard]] static std::optional<OwnerLock> ofNewEntry(int descriptor, const std::filesystem::path& path);

    // Gives the lock up (a committed file that no clean-up looks at any more).
    void release();

    // The descriptor the lock is held through (-1 when none), for writing to the entry.
    [[nodiscard]] int descriptor() const { return held; }

private:
    explicit OwnerLock(int descriptor) : held(descriptor) {}
    int held = -1;
};

// Removes from directory what processes that have ended left there: every entry of the given
// type (links are never followed; a directory goes with everything in it) whose name ownerOf
// reads a tag from, when that process has ended and no one holds the entry's OwnerLock (the lock
// is taken for the removal and held until it is done). Entries it cannot open, lock or remove
// stay.
void removeLeftoversOfEndedProcesses(const std::filesystem::path& directory, std::filesystem::file_type type,
                                     const std::function<std::optional<ProcessTag>(std::string_view name)>& ownerOf,
                                     const ProcessTag& self);

#pragma once

// Which process made a file or directory that must not outlive it: its process id, its start
// time (clock ticks since boot) and the start of the boot id. Put into the names of staging
// files and scratch directories, it lets a later run tell those of a process that has ended (a
// killed run, to be removed) from those of one still running (to be left alone). The process id
// alone could meanwhile belong to another program.
//
//   const auto self = ProcessTag::ofThisProcess();
//   name = "work_" + self->text() + ...;              // "work_<pid>-<start>-<boot>..."
//   ...
//   if (const auto owner = ProcessTag::parse(field); owner && owner->hasEnded(*self)) remove(...);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct ProcessTag {
    std::string processId;
    std::string startTime;
    std::string boot;

    // "<pid>-<start time>-<boot>": decimal, decimal, lower-case hex.
    [[nodiscard]] std::string text() const;

    // This process; nothing when /proc cannot tell. Asked anew by every caller: a forked child is
    // a process of its own.
    [[nodiscard]] static std::optional<ProcessTag> ofThisProcess();

    // The tag written as text(); nothing for any other text.
    [[nodiscard]] static std::optional<ProcessTag> parse(std::string_view text);

    // True when the tagged process is no longer running: another boot, or no process of that id
    // started at that time.
    [[nodiscard]] bool hasEnded(const ProcessTag& self) const;
};

// Removes from directory what processes that have ended left there: every entry of the given
// type (links are never followed; a directory goes with everything in it) whose name ownerOf
// reads a tag from, when that process has ended. Entries it cannot remove stay.
void removeLeftoversOfEndedProcesses(const std::filesystem::path& directory, std::filesystem::file_type type,
                                     const std::function<std::optional<ProcessTag>(std::string_view name)>& ownerOf,
                                     const ProcessTag& self);

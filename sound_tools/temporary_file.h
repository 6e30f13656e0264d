#pragma once
// Temporary files the sound tools write a new file into before renaming it over its
// target: beside the target (one file system, so the rename is atomic), under a name
// no other run uses, "<target file name>.<owner>.<random>_wisp_tmp", and created new,
// never through a link or over a file that is already there. The owner part names the
// process ("<pid>-<start time>-<boot>"), so that the temporary files a killed run left
// behind are removed by the next run that writes the same target, while those of a run
// still going on are kept.

#include <filesystem>
#include <optional>

struct TemporaryFile {
    std::filesystem::path path;
    int descriptor = -1;  // open for writing; the caller closes it
};

// The new, empty temporary file for target; nothing (errno set) when none could be made.
std::optional<TemporaryFile> CreateTemporaryFileBeside(const std::filesystem::path& target);

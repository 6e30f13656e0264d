#pragma once

// How an entry path maps onto the three strings of a VPK directory tree (extension group,
// directory group, file name), and how the open and the bake agree on a swap a killed bake left.
// Kept apart so that the add check, the open, the bake and the tests share one rule.

#include <optional>
#include <string>
#include <string_view>

namespace packfile::vpk_detail {

// The tree writes " " for "no extension" and for the root directory.
inline constexpr std::string_view noExtension = " ";
inline constexpr std::string_view rootDirectory = " ";

struct TreeName {
    std::string extension;  // without the dot; " " when none
    std::string directory;  // "/"-separated; " " for the root
    std::string name;       // file name without the extension
};

// The path a reader assembles from the three tree strings.
[[nodiscard]] std::string joinTreeName(std::string_view extension, std::string_view directory,
                                       std::string_view name);

// The tree strings for a normalised entry path, or nothing when no choice of strings reads back
// as exactly this path (an empty file name, a root written as "/" or " ", a NUL byte).
// A file name whose extension would be empty or " " ("readme.") is stored whole under " ",
// so it still reads back unchanged.
[[nodiscard]] std::optional<TreeName> splitTreeName(std::string_view path);

// The journal under which a bake puts the directory file and its archives in place together
// (swapInTogether): named after the directory file, beside it.
[[nodiscard]] std::string swapJournalPath(const std::string& directoryFilePath);

// Finishes putting in place the files of the pack whose directory file is at directoryFilePath,
// when a bake was stopped doing so; only that directory file and its numbered archives are moved.
// False when that cannot be finished: the pack there may then read wrongly.
[[nodiscard]] bool finishInterruptedSwap(const std::string& directoryFilePath, bool fpx);

// What a bake does first: finishes such a swap, then removes every staging file that runs which
// have ended left beside the pack (its directory file's, its archives' and its journal's, the
// old files' second names of a swap included). False when the swap cannot be finished.
[[nodiscard]] bool recoverInterruptedBakes(const std::string& directoryFilePath, bool fpx);

// The lock a bake of the pack whose directory file is at directoryFilePath holds (BakeLock):
// named after the archives' stem, which two directory files may share ("pak01_dir.vpk" and
// "pak01.vpk" both name pak01_000.vpk), as "<stem>.vpk.lock" beside them.
[[nodiscard]] std::string bakeLockPath(const std::string& directoryFilePath, bool fpx);

}  // namespace packfile::vpk_detail

#pragma once

// How an entry path maps onto the three strings of a VPK directory tree (extension group,
// directory group, file name). Kept apart so that the add check, the bake and the tests share
// one rule.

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

}  // namespace packfile::vpk_detail

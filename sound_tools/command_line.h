#pragma once
// Command line of source_wispmoth: the command word, its directories, the exit code.

#include <filesystem>
#include <string>
#include <string_view>

// ASCII letters match regardless of case; every other byte must be equal.
bool equalsIgnoringAsciiCase(std::string_view left, std::string_view right);

// The path's text between double quotes, with '"' and '\' escaped by a backslash.
std::string quotedPathText(const std::filesystem::path& path);

// Walks the destination tree and moves sentence data in from the source tree,
// printing one result line per regular file. 0 after the walk.
int CopyValveData(const std::filesystem::path& source, const std::filesystem::path& destination);

// The whole program but its last-resort error handling. Filesystem errors propagate.
int RunSourceWispmoth(int argc, const char* const* argv);

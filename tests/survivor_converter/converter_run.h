#pragma once

// What the tests that run the built to_hfn_survivor share: where it is, what every run prints
// first, how a failed run ends, the name of its output and patterned bytes for entries.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

namespace converter_run {

inline const std::string converter = HFN_BINARY_DIR "/survivor_converter/to_hfn_survivor";
inline const std::string banner = "to_hfn_survivor v2.1\n";
inline constexpr int failed = 255;  // exit code -1 as the shell sees it

inline std::string outputFileName(const std::string& name) { return "[hfn_survivor] " + name + ".vpk"; }

// Bytes of any size that differ with the seed and do not repeat in short runs.
inline std::string bytesOf(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 7) & 0xFF);
    return s;
}

inline std::set<std::string> filesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace converter_run

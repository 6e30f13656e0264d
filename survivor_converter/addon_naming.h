#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The stem of an input's file name: the last component after '/' or '\' (and after a drive
// prefix such as "C:"), without its extension. Both separators count, so a Windows-style path
// typed on any system names the same add-on.
std::string inputFileStem(std::string_view path);

// The longest common prefix of the inputs' stems; "temp_" and the given seconds when the stems
// share nothing (or there are none).
std::string deriveAddonName(const std::vector<std::string>& inputs, std::int64_t nowSeconds);

struct SurvivorId {
    std::string text;
    bool hashed = false;  // true when text is the CRC-32 of an over-long name
};

// Names up to this many bytes are their own id.
inline constexpr std::size_t maxPlainSurvivorIdLength = 32;

// The name itself, or the unsigned decimal CRC-32 of a name longer than 32 bytes.
SurvivorId deriveSurvivorId(const std::string& name);

// The same with the current time for the "temp_" name.
std::string deriveAddonName(const std::vector<std::string>& inputs);

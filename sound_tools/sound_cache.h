#pragma once
// Index of a game's sound directory: "sound.cache", one record per ".wav" and
// ".mp3" file, sorted by relative path.

#include "sound_tools/riff.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct SoundCacheEntry {
    std::uint32_t format = 0;
    std::uint8_t flags = 0;
    std::uint32_t loopStart = 0;
    std::uint32_t sampleFrames = 0;
    std::uint32_t dataOffset = 0;
    std::uint32_t dataSize = 0;
};

inline constexpr std::uint32_t kWaveFormatType = 1;
inline constexpr std::uint32_t kMp3FormatType = 2;
inline constexpr std::uint32_t kDefaultMp3Format = 0x2B110002; // 44,100 Hz
inline constexpr std::uint32_t kNoLoop = 0xFFFFFFFF;

// The packed format word of a WAV. Values that do not fit their bits are cut.
std::uint32_t packWaveFormat(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
    std::uint16_t bitsPerSample);
std::uint32_t packMp3Format(std::uint32_t sampleRate);
// Bytes per frame held in a format word (at least 1).
std::uint32_t bytesPerFrameOf(std::uint32_t format);

// Fills the WAV fields of the entry; false when the file has no usable "fmt " chunk.
bool ReadWaveInfo(std::filesystem::path file, SoundCacheEntry& entry);
// Set the loop start when the chunk at the iterator gives one, else leave it.
void ReadCueLoopStart(RiffChunkIterator& chunk, std::uint32_t& loopStart);
void ReadSamplerLoopStart(RiffChunkIterator& chunk, std::uint32_t& loopStart);

// The directory cut after its first component named exactly "sound".
std::optional<std::filesystem::path> findSoundRoot(const std::filesystem::path& directory);

// Scans the sound root above the directory and writes its "sound.cache". 0 after a
// scan; -1 when the path has no "sound" component or the file could not be written.
int BuildSoundCache(std::filesystem::path directory);

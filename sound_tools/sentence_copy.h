#pragma once
// Moves the sentence chunk ("VDAT") of a source WAV into a destination WAV.

#include "sound_tools/file_binary_io.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// Ending of the names of the temporary files a destination (or a sound.cache) is
// rewritten into, beside it: "<file name>.<owner>.<random>_wisp_tmp" (see temporary_file.h).
inline constexpr const char* kRewriteSuffix = "_wisp_tmp";

// Payload of the first "VDAT" chunk of the named RIFF file; empty when there is
// none, it is empty, or the file cannot be read (its declared payload must lie
// inside the file, so a hostile size never drives the allocation).
std::vector<std::byte> ReadSentenceChunk(const std::string& fileName,
    IFileReadBinary& io = stdioReadBinary);

// Rewrites the destination without its own "VDAT" chunks and with the source's
// sentence data as its last chunk. True when the destination was replaced; false
// when it was left byte for byte as it was (no sentence data in the source, a
// destination that is not a whole RIFF/WAVE file, or any failed write).
bool TransplantSentenceData(std::filesystem::path source, std::filesystem::path destination,
    IFileReadBinary& reader = stdioReadBinary, IFileWriteBinary& writer = stdioWriteBinary);

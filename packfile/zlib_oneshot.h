#pragma once

// Whole-buffer zlib streams (the zlib format: header, deflate data, Adler-32),
// as the formats that compress one entry or one block at a time store them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "packfile/entry.h"

namespace packfile {

// Inflates one complete zlib stream that must give exactly expectedLength
// bytes. Nothing for a damaged or cut stream, or one that gives fewer or more
// bytes than expected. The output grows with what the stream really yields,
// so a hostile expectedLength costs no allocation of its own size.
[[nodiscard]] std::optional<std::vector<std::byte>> inflateZlibExactly(std::span<const std::byte> stored,
                                                                       std::uint64_t expectedLength);

// Deflates data into one zlib stream at level (0-9, or -1 for zlib's
// default). Nothing when zlib refuses the level or runs out of memory.
[[nodiscard]] std::optional<std::vector<std::byte>> deflateZlib(std::span<const std::byte> data, int level);

// How many bytes an entry takes in its file: its compressed length when it
// has one, else its length.
[[nodiscard]] constexpr std::uint64_t storedSizeOf(const Entry& entry) {
    return entry.compressedLength != 0 ? entry.compressedLength : entry.length;
}

// An entry's data from the storedSizeOf(entry) bytes stored for it: those bytes
// when it is not compressed, else their zlib stream inflated to exactly
// entry.length bytes. Nothing when the bytes could not be read or do not inflate.
[[nodiscard]] std::optional<std::vector<std::byte>> entryDataFromStored(const Entry& entry,
                                                                        std::optional<std::vector<std::byte>> stored);

} // namespace packfile

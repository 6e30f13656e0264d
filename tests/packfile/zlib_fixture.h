#pragma once

// Zlib streams for hand-built fixtures of the formats that compress entries, made with zlib
// itself rather than the library's own helper.

#include <zlib.h>

#include <cstddef>
#include <vector>

namespace pack_test {

inline std::vector<std::byte> zlibOf(const std::vector<std::byte>& data, int level = 9) {
    uLongf size = compressBound(data.size());
    std::vector<std::byte> out(size);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              level);
    out.resize(size);
    return out;
}

}  // namespace pack_test

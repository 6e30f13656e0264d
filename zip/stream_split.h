#pragma once

// Split-disk stream: an archive spread over numbered disk files of a fixed size
// (archive.z01, archive.z02, ... and last the path's own file, which holds the
// directory), or a single file treated as the one disk. The stream beneath it is
// opened and closed once per disk file.

#include "zip/stream.h"

namespace zip {

struct ZipSplitStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();

    // The first numbered disk begins with this marker.
    static constexpr std::uint32_t firstDiskMarker = 0x08074b50;
    static constexpr std::int64_t firstDiskMarkerSize = sizeof firstDiskMarker;
};

} // namespace zip

// WAD3 files: the header, 32-byte lump records and the lump data.

#include "fuzz/pack_target.h"
#include "packfile/formats/wad3.h"

namespace {

// Four named entries, one of them with empty data, so a zero-length lump sits beside filled ones.
std::vector<fuzz::Seed> makeSeeds() {
    const std::vector<fuzz::BakedSeedEntry> entries = {
        {"brick.mip", "mip data"},
        {"palette", "rgb"},
        {"readme.txt", "plain"},
        {"empty.raw", ""},
    };
    // Two seeds, one with those entries and one with none, both made through WAD3::create.
    return {
        {"entries", fuzz::bakeSeed(&packfile::WAD3::create, "seed.wad", entries)},
        {"empty", fuzz::bakeSeed(&packfile::WAD3::create, "seed.wad", {})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    // Built once, on the first call; every later call returns the same target.
    static const Target t = packTarget(
        "fuzz.wad", [](const std::string& path) { return packfile::WAD3::open(path); }, makeSeeds);
    return t;
}

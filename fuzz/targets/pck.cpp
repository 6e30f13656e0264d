// Godot resource packs: both pack versions, stand-alone and behind an executable.

#include "fuzz/pack_target.h"
#include "packfile/formats/pck.h"

namespace {

std::vector<fuzz::Seed> makeSeeds() {
    // The same three entries, one of them empty, are baked into every seed.
    const std::vector<fuzz::BakedSeedEntry> entries{
        {"Scenes/Main.tscn", "[gd_scene]"}, {"icon.png", std::string(33, 'i')}, {"empty", ""}};
    // Returns a creator that bakes a pack with the given pack version and two version numbers,
    // with a final argument of 0.
    const auto version = [](std::uint32_t pack, std::uint32_t major, std::uint32_t minor) {
        return [=](const std::string& path) { return packfile::PCK::create(path, pack, major, minor, 0); };
    };
    // An empty pack behind a small executable, found through its trailer.
    const auto embedded = [](const std::string& path) {
        fuzz::ByteBuilder file;
        // The 18 bytes of the fake executable come first, so the pack header "GDPC" and its four
        // u32 fields start at byte 18 and end at 38.
        file.raw("MZ fake executable").raw("GDPC").u32(1).u32(3).u32(2).u32(0);
        // Adds 64 zero bytes after the header, which brings the file to 102 bytes.
        file.bytes.resize(file.bytes.size() + 64);
        // The trailer takes bytes 102 to 118: a zero u32, then 88 at byte 106 (106 − 88 = 18,
        // where the pack header starts), then "GDPC" at 114.
        file.u32(0).u64(88).raw("GDPC");
        fuzz::writeWholeFile(path, file.bytes);
        // Opens the written file and returns the pack for bakeSeed, so the pack is found through
        // the trailer.
        return packfile::PCK::open(path);
    };
    return {
        {"v1", fuzz::bakeSeed(version(1, 3, 2), "seed.pck", entries)},
        {"v2", fuzz::bakeSeed(version(2, 4, 4), "seed.pck", entries)},
        {"embedded", fuzz::bakeSeed(embedded, "seed.x86_64", entries)},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.pck", [](const std::string& path) { return packfile::PCK::open(path); }, makeSeeds);
    return t;
}

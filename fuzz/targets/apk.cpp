// APK packs: the header, the data block and the chain of directory records.

#include "fuzz/pack_target.h"
#include "packfile/formats/apk.h"

namespace {

std::vector<fuzz::Seed> makeSeeds() {
    const std::vector<fuzz::BakedSeedEntry> entries = {
        {"readme.txt", "hello"},
        {"Data\\Level1.MAP", "map data"},
        {"empty.txt", ""},
    };
    return {
        {"entries", fuzz::bakeSeed(&packfile::APK::create, "seed.apk", entries)},
        {"empty", fuzz::bakeSeed(&packfile::APK::create, "seed.apk", {})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.apk", [](const std::string& path) { return packfile::APK::open(path); }, makeSeeds);
    return t;
}

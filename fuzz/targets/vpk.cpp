// VPK directory files: the tree, preload bytes, data stored in the directory file and the
// checksum and signature sections of version 2.

#include "fuzz/pack_target.h"
#include "packfile/formats/vpk.h"

namespace {

std::vector<fuzz::Seed> makeSeeds() {
    const auto inDirectory = fuzz::inDirectoryFile();
    const auto preloaded = fuzz::inDirectoryFile(4);
    const std::vector<fuzz::BakedSeedEntry> entries = {
        {"readme.txt", "hello", inDirectory},
        {"materials/a/b.vmt", "\"LightmappedGeneric\" {}", preloaded},
        {"sound/x.wav", "RIFF....WAVE", inDirectory},
        {"noext", "", inDirectory},
    };
    std::vector<fuzz::Seed> seeds;
    for (std::uint32_t version : {1u, 2u, 54u}) {
        packfile::BakeOptions options;
        options.generateArchiveMd5s = version == 2;
        const auto create = [version](const std::string& path) { return packfile::VPK::create(path, version); };
        seeds.push_back({"v" + std::to_string(version) + "_entries", fuzz::bakeSeed(create, "seed_dir.vpk", entries, options)});
        seeds.push_back({"v" + std::to_string(version) + "_empty", fuzz::bakeSeed(create, "seed_dir.vpk", {}, options)});
    }
    return seeds;
}

// Version 54 hands out an entry's stored bytes, not decompressed: their count is the record's
// compressed length (preload included) where that is set.
std::uint64_t readLength(const packfile::PackFile& pack, const packfile::Entry& entry) {
    const auto& vpk = static_cast<const packfile::VPK&>(pack);
    return vpk.version() == 54 && entry.compressedLength != 0 ? entry.compressedLength : entry.length;
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz_dir.vpk", [](const std::string& path) { return packfile::VPK::open(path); }, makeSeeds, readLength);
    return t;
}

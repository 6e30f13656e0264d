// VPK directory files: the tree (headerless too), preload bytes, data stored in the directory
// file and the checksum and signature sections of version 2; opened by the format's own opener
// and through the registry, which tries it first for ".vpk".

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
    for (std::uint32_t version : {0u, 1u, 2u, 54u}) {
        packfile::BakeOptions options;
        options.generateArchiveMd5s = version == 2;
        const auto create = [version](const std::string& path) { return packfile::VPK::create(path, version); };
        seeds.push_back({"v" + std::to_string(version) + "_entries", fuzz::bakeSeed(create, "seed_dir.vpk", entries, options)});
        seeds.push_back({"v" + std::to_string(version) + "_empty", fuzz::bakeSeed(create, "seed_dir.vpk", {}, options)});
    }
    return seeds;
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz_dir.vpk", [](const std::string& path) { return packfile::VPK::open(path); }, makeSeeds,
        ByExtension::AlsoOpened);
    return t;
}

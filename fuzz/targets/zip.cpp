// ZIP packs: the central directory walk, entry lookups through each entry's own record, and
// whole-entry reads through every codec with the size and CRC-32 checks.

#include "fuzz/pack_target.h"
#include "packfile/formats/zip.h"

namespace {

fuzz::Bytes bakedArchive(std::int16_t method, std::int16_t level) {
    const packfile::EntryOptions options{.compressionType = method, .compressionStrength = level};
    return fuzz::bakeSeed([](const std::string& path) { return packfile::ZIP::create(path); }, "seed.zip",
                          {{"materials/a.vmt", "\"LightmappedGeneric\" { \"$basetexture\" \"a\" }", options},
                           {"Sound/B.wav", "RIFF....WAVEfmt ", options},
                           {"empty.txt", "", options}});
}

std::vector<fuzz::Seed> makeSeeds() {
    return {
        {"stored", bakedArchive(0, 0)},
        {"deflate", bakedArchive(8, 6)},
        {"bzip2", bakedArchive(12, 9)},
        {"lzma", bakedArchive(14, 6)},
        {"zstd", bakedArchive(93, 3)},
        {"xz", bakedArchive(95, 6)},
        {"ppmd", bakedArchive(98, 6)},
        {"empty", fuzz::ByteBuilder().raw("PK\x05\x06").u64(0).u64(0).u16(0).bytes},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.zip", [](const std::string& path) { return packfile::ZIP::open(path); }, makeSeeds);
    return t;
}

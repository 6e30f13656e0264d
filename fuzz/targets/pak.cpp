// PAK packs in their three variants: header, data and fixed-size directory records.

#include "fuzz/pack_target.h"
#include "packfile/formats/pak.h"

namespace {

std::vector<fuzz::Seed> makeSeeds() {
    // The same three entries, one of them empty, are baked into every PAK variant.
    const std::vector<fuzz::BakedSeedEntry> entries = {
        {"maps/e1m1.bsp", "bsp"},
        {"Sound\\Misc\\Talk.wav", "RIFF....WAVE"},
        {"empty.txt", ""},
    };
    std::vector<fuzz::Seed> seeds;
    // One seed per PAK type, named from the pair such as "spak_entries".
    for (const auto& [type, name] : {std::pair{packfile::PAK::Type::PACK, "pack"},
                                     std::pair{packfile::PAK::Type::SPAK, "spak"},
                                     std::pair{packfile::PAK::Type::HROT, "hrot"}}) {
        // The init-capture copies the structured binding into the lambda, which then creates packs
        // of that type.
        const auto create = [type = type](const std::string& path) { return packfile::PAK::create(path, type); };
        seeds.push_back({std::string(name) + "_entries", fuzz::bakeSeed(create, "seed.pak", entries)});
    }
    // The empty seed uses create without a type argument, so it takes create's default type.
    seeds.push_back({"empty", fuzz::bakeSeed([](const std::string& path) { return packfile::PAK::create(path); },
                                             "seed.pak", {})});
    return seeds;
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.pak", [](const std::string& path) { return packfile::PAK::open(path); }, makeSeeds);
    return t;
}

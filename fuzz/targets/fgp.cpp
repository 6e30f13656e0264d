// FGP packs: big-endian tables of both versions, zlib entries and the name trailer.

#include "fuzz/pack_target.h"
#include "packfile/formats/fgp.h"

namespace {

// Appends value as four big-endian bytes, highest first (0x01020304 gives 01 02 03 04), which
// ByteBuilder's little-endian writers cannot do.
fuzz::ByteBuilder& u32be(fuzz::ByteBuilder& w, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        w.bytes.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
    }
    return w;
}

// Version 2 keeps the paths in its table; the library bakes only what it opened or created.
fuzz::Bytes buildVersionTwo(const std::vector<std::pair<std::string, std::string>>& records) {
    fuzz::ByteBuilder w;
    w.raw(std::string_view("FGP\0", 4));
    u32be(w, 2);
    u32be(w, static_cast<std::uint32_t>(records.size()));
    u32be(w, 0);
    std::uint32_t offset = 0;
    for (const auto& [path, data] : records) {
        std::string field = path;
        // Each path fills a fixed 260-byte field padded with NULs; a longer path would be cut to
        // 260 bytes.
        field.resize(260, '\0');
        w.raw(field);
        // Offsets count from the start of the data after the table: in the v2 seed a.bsp sits at 0
        // with size 3 and b.txt at 3 with size 4.
        u32be(w, offset);
        u32be(w, static_cast<std::uint32_t>(data.size()));
        u32be(w, 0);
        offset += static_cast<std::uint32_t>(data.size());
    }
    for (const auto& [path, data] : records) {
        w.raw(data);
    }
    return w.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    const auto create = [](const std::string& path) { return packfile::FGP::create(path); };
    const std::vector<fuzz::BakedSeedEntry> entries{
        {"maps/level.bsp", std::string(2000, 'm')}, {"readme.txt", "read me"}, {"empty", ""}};
    packfile::BakeOptions stored;
    // Besides the bake with default options, the same entries are baked a second time with
    // compression strength 0.
    stored.compressionStrength = 0;
    return {
        {"v3_compressed", fuzz::bakeSeed(create, "seed.grp", entries)},
        {"v3_stored", fuzz::bakeSeed(create, "seed.grp", entries, stored)},
        {"v2", buildVersionTwo({{"z:/dev/valve/game/tf/maps/a.bsp", "bsp"}, {"b.txt", "text"}})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.grp", [](const std::string& path) { return packfile::FGP::open(path); }, makeSeeds);
    return t;
}

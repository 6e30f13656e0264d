// Writes a small survivor add-on to try to_hfn_survivor on: a portrait and its incapacitated
// twin, survivor and arm models (with a lighting variant and a foreign arm model that the
// converter leaves out), a voice line and the add-on's own "addoninfo.txt".
//
//   make_example_survivor ["Maya Survivor.vpk"]

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "packfile/formats/vpk.h"

namespace {

// Gives deterministic filler from an xorshift generator started from seed, so a given size and
// seed yield the same bytes on every run.
std::vector<std::byte> exampleBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::byte> bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::byte>(state);
    }
    return bytes;
}

// Copies the characters byte for byte, with no terminator added.
std::vector<std::byte> textBytes(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // When converted, the default name gives the add-on the stem "Maya Survivor".
    const std::string path = argc > 1 ? argv[1] : "Maya Survivor.vpk";
    auto pack = packfile::VPK::create(path, 1);
    if (!pack) {
        std::cout << "Cannot create: " << path << std::endl;
        return 1;
    }
    // preload is how many of an entry's bytes are kept as preload data in the directory file.
    struct Item {
        const char* path;
        std::size_t size;
        std::uint16_t preload;
    };
    const Item items[] = {
        {"materials/vgui/s_panel_namvet.vtf", 4096, 0},
        {"materials/vgui/s_panel_namvet_incap.vtf", 4096, 0},
        {"materials/models/survivors/maya/maya_body.vtf", 65536, 0},
        {"materials/models/survivors/maya/maya_body.vmt", 180, 180},
        {"models/survivors/survivor_namvet.mdl", 48000, 0},
        {"models/survivors/survivor_namvet.vvd", 96000, 0},
        {"models/survivors/survivor_namvet.dx90.vtx", 32000, 0},
        {"models/survivors/survivor_namvet_light.mdl", 12000, 0},
        {"models/weapons/arms/v_arms_bill.mdl", 24000, 0},
        {"models/weapons/arms/v_arms_zoey.mdl", 24000, 0},
        {"sound/player/survivor/voice/namvet/hurrah01.wav", 22050, 44},
    };
    // Each item takes the next seed, from 1 up to 11.
    std::uint32_t seed = 1;
    for (const auto& item : items) {
        packfile::EntryOptions options;
        options.preloadBytes = item.preload;
        // Every entry is stored in the directory file rather than in a numbered archive.
        options.saveToDirectory = true;
        pack->addEntry(item.path, exampleBytes(item.size, seed++), options);
    }
    packfile::EntryOptions textOptions;
    textOptions.saveToDirectory = true;
    // A minimal "AddonInfo" block, which the converter's filter drops in favour of its own.
    pack->addEntry("addoninfo.txt", textBytes("\"AddonInfo\"\n{\n\t\"addontitle\"\t\"Maya\"\n}\n"), textOptions);

    // Nothing is on disk until the bake, and a failure in either create or bake exits with 1.
    if (!pack->bake()) {
        std::cout << "Cannot write: " << path << std::endl;
        return 1;
    }
    // The eleven listed items plus addoninfo.txt have been added.
    std::cout << "Wrote " << path << " (" << pack->entryCount() << " entries)" << std::endl;
    return 0;
}

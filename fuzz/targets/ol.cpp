// OL prefab libraries: signature, version, library notes and 544-byte prefab records.

#include <bit>
#include <string>

#include "fuzz/pack_target.h"
#include "packfile/formats/ol.h"

namespace {

// One prefab record: name and notes go into fixed-width fields, type is written last, and data
// goes into the shared data block.
struct Prefab {
    std::string name;
    std::uint32_t type;
    std::string notes;
    std::string data;
};

fuzz::Bytes buildOl(const std::vector<Prefab>& prefabs) {
    const std::string notes = "library notes";
    // All prefab data is joined into one block after the library notes, and the records follow
    // that block at the end of the file.
    std::string data;
    for (const Prefab& p : prefabs) {
        data += p.data;
    }
    fuzz::ByteBuilder w;
    // The signature is followed by CR LF and 0x1A, then the version as the bit pattern of the
    // float 0.1.
    w.raw(std::string("Worldcraft Prefab Library") + "\r\n\x1a").u32(std::bit_cast<std::uint32_t>(0.1f));
    // 28 signature bytes plus three u32 fields make 40, then the notes and one more byte: 40 + 13
    // + 1 = 54.
    const auto dataStart = static_cast<std::uint32_t>(40 + notes.size() + 1);
    // The records start straight after the data, so their offset is dataStart plus the total data
    // size.
    w.u32(dataStart + static_cast<std::uint32_t>(data.size())).u32(static_cast<std::uint32_t>(prefabs.size()));
    w.text(notes).raw(data);
    std::uint32_t offset = dataStart;
    for (const Prefab& p : prefabs) {
        std::string name = p.name;
        name.resize(31, '\0');
        std::string prefabNotes = p.notes;
        prefabNotes.resize(501, '\0');
        // Each record is 4 + 4 + 31 + 501 + 4 = 544 bytes: offset, size, name, notes, type.
        w.u32(offset).u32(static_cast<std::uint32_t>(p.data.size())).raw(name).raw(prefabNotes).u32(p.type);
        // Offsets add up in data order: in the "entries" seed the parts "rmf", "rmf2", "map" and
        // "" start at 54, 57, 61 and 65.
        offset += static_cast<std::uint32_t>(p.data.size());
    }
    return w.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    return {
        {"entries", buildOl({{"Door", 0, "a door", "rmf"}, {"Door", 0, "", "rmf2"}, {"Door", 1, "", "map"},
                             {"sub\\Crate", 7, "", ""}})},
        {"empty", buildOl({})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.ol", [](const std::string& path) { return packfile::OL::open(path); }, makeSeeds);
    return t;
}

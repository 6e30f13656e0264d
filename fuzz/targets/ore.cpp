// ORE packs: the directory table, the root file list and one file list per directory.

#include "fuzz/pack_target.h"
#include "packfile/formats/ore.h"

namespace {

// One root file and one directory holding two files; data after the lists.
fuzz::Bytes buildOre() {
    fuzz::ByteBuilder w;
    w.u32(17).u32(1).text("Maps").u32(35);     // table ends at 17; the list of Maps at 35
    w.u32(1).text("a.txt").u32(0).u32(0);      // root list at 17, 18 bytes long
    w.u64(8).u32(2);                           // list base 43
    w.text("de_x.bsp").u32(39).u32(3);         // data at 82
    w.text("Sub\\b.bsp").u32(42).u32(2);       // data at 85
    w.raw("bspbs");
    return w.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    return {
        {"entries", buildOre()},
        {"empty", fuzz::ByteBuilder().u32(8).u32(0).u32(0).bytes},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.ore", [](const std::string& path) { return packfile::ORE::open(path); }, makeSeeds);
    return t;
}

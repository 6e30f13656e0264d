// XZP packs: header, directory records of data pieces, secondary records and named hashes.

#include "fuzz/pack_target.h"
#include "packfile/formats/xzp.h"

namespace {

// Hash 1 in two adjacent pieces with a secondary record, hash 2 in two separate pieces,
// hash 3 without a name, hash 4 named without any piece.
fuzz::Bytes buildXzp() {
    fuzz::ByteBuilder w;
    w.raw("piZx").u32(6).u32(1).u32(5).u32(0).u32(36).u32(5).u32(108).u32(0);
    w.u32(1).u32(4).u32(190).u32(2).u32(2).u32(197).u32(1).u32(3).u32(194);
    w.u32(2).u32(2).u32(200).u32(3).u32(1).u32(197);
    w.u32(1).u32(7).u32(9);
    w.u32(1).u32(168).u32(0).u32(2).u32(174).u32(0).u32(4).u32(180).u32(0).u32(4).u32(180).u32(0);
    w.u32(2).u32(174).u32(0);
    w.text("a.bsp").text("b.txt").text("Empty.Txt");
    w.raw("AAAABBBxy-zz");
    return w.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    return {{"entries", buildXzp()}};
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.xzp", [](const std::string& path) { return packfile::XZP::open(path); }, makeSeeds);
    return t;
}

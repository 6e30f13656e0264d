// FPX directory files (the VPK tree under its own signature and version).

#include "fuzz/pack_target.h"
#include "packfile/formats/fpx.h"

namespace {

// Both entries are kept in the directory file, and b.dat has the first 3 of its 10 bytes in the
// tree while a.txt has none; the empty seed is a bake with no entries.
std::vector<fuzz::Seed> makeSeeds() {
    const auto inDirectory = fuzz::inDirectoryFile();
    const auto preloaded = fuzz::inDirectoryFile(3);
    const auto create = [](const std::string& path) { return packfile::FPX::create(path); };
    return {
        {"entries", fuzz::bakeSeed(create, "seed_fdr.fpx",
                                   {{"a.txt", "abc", inDirectory}, {"dir/sub/b.dat", "0123456789", preloaded}})},
        {"empty", fuzz::bakeSeed(create, "seed_fdr.fpx", {})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz_fdr.fpx", [](const std::string& path) { return packfile::FPX::open(path); }, makeSeeds);
    return t;
}

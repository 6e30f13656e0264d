// The path routines: entry-path normalising, the disk-name repair of extraction and the
// lexical path routines under both platforms' rules. Normalising or repairing a result
// again changes nothing, and a repaired file name is one Windows accepts.

#include "foundations/lexpath_detail.h"
#include "fuzz/fuzz_target.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"

namespace {

// Normalising needs a pack (it knows whether its keys ignore case); any empty one does.
const packfile::PackFile& anyPack() {
    static const auto pack = packfile::VPK::create((fuzz::scratchDirectory() / "paths_dir.vpk").string(), 1);
    if (!pack) {
        fuzz::fail("the pack for normalising is created");
    }
    return *pack;
}

void requireStable(const std::string& once, const std::string& twice, std::string_view rule) {
    fuzz::require(once == twice, rule, once + " -> " + twice);
}

void checkOneInput(std::span<const std::byte> input) {
    const std::string text(reinterpret_cast<const char*>(input.data()), input.size());

    const std::string key = anyPack().normalizeEntryPath(text);
    requireStable(key, anyPack().normalizeEntryPath(key), "normalising a normalised key changes nothing");

    const std::string onDisk = packfile::sanitizeEntryPathForDisk(key);
    requireStable(onDisk, packfile::sanitizeEntryPathForDisk(onDisk), "repairing a repaired path changes nothing");
    // Only the file name is repaired (directory names stay as the pack has them).
    const std::string name = onDisk.substr(onDisk.find_last_of('/') + 1);
    if (name != "." && name != "..") {
        fuzz::require(!lexpath_detail::is_reserved(name, true), "a repaired file name is allowed on Windows", name);
    }

    for (const bool windows : {false, true}) {
        const std::string tidy = lexpath_detail::tidy_path(text, windows);
        requireStable(tidy, lexpath_detail::tidy_path(tidy, windows), "tidying a tidy path changes nothing");
        const std::string normal = lexpath_detail::normal(text, windows);
        requireStable(normal, lexpath_detail::normal(normal, windows), "a normal path is its own normal form");
    }
}

std::vector<fuzz::Seed> makeSeeds() {
    std::vector<fuzz::Seed> seeds;
    for (const std::string_view path : {"materials/models/a.vmt", "\\\\server\\share\\..\\x", "C:\\dir\\NUL.txt",
                                        "//a.txt", "a/b/../c/./d/", "com1.x.y", "name. . ", "LPT\xC2\xB9"}) {
        seeds.push_back({"path" + std::to_string(seeds.size()), fuzz::bytesOf(path)});
    }
    return seeds;
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t{checkOneInput, makeSeeds};
    return t;
}

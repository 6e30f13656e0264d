// HOG packs: records of a 13-byte name and a length, running to the end of the file.

#include "fuzz/pack_target.h"
#include "packfile/formats/hog.h"

namespace {

fuzz::Bytes buildHog(const std::vector<std::pair<std::string, std::string>>& records) {
    fuzz::ByteBuilder w;
    w.raw("DHF");
    for (const auto& [name, data] : records) {
        std::string field = name;
        field.resize(13, '\0');
        w.raw(field).u32(static_cast<std::uint32_t>(data.size())).raw(data);
    }
    return w.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    return {
        {"entries", buildHog({{"level1.rdl", "level data"}, {"font.fnt", "F"}, {"empty.txt", ""}})},
        {"empty", buildHog({})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.hog", [](const std::string& path) { return packfile::HOG::open(path); }, makeSeeds);
    return t;
}

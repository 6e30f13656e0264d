// Numbered pack sets: one archive's data, directory and 9-byte tail, opened as the set's
// archive 000.

#include "fuzz/pack_target.h"
#include "packfile/formats/vpk_vtmb.h"

namespace {

struct Record {
    std::string path;
    std::string data;
};

fuzz::Bytes buildArchive(const std::vector<Record>& records, std::uint8_t flag = 0) {
    fuzz::ByteBuilder w;
    std::vector<std::uint32_t> offsets;
    for (const auto& record : records) {
        offsets.push_back(static_cast<std::uint32_t>(w.bytes.size()));
        w.raw(record.data);
    }
    const auto directoryOffset = static_cast<std::uint32_t>(w.bytes.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        w.u32(static_cast<std::uint32_t>(records[i].path.size())).raw(records[i].path);
        w.u32(offsets[i]).u32(static_cast<std::uint32_t>(records[i].data.size()));
    }
    w.u32(static_cast<std::uint32_t>(records.size())).u32(directoryOffset).u8(flag);
    return w.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    const std::vector<Record> records = {
        {"materials/a.vmt", "\"LightmappedGeneric\" {}"}, {"Sound\\B.wav", "RIFF....WAVE"}, {"empty.txt", ""}};
    return {
        {"entries", buildArchive(records)},
        {"flagged", buildArchive(records, 1)},
        {"empty", buildArchive({})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "pack000.vpk", [](const std::string& path) { return packfile::VPK_VTMB::open(path); }, makeSeeds);
    return t;
}

// Numbered pack sets: one archive's data, directory and 9-byte tail, opened as the set's
// archive 000, by the format's own opener and through the registry, which tries the other
// ".vpk" format first.

#include "fuzz/pack_target.h"
#include "packfile/formats/vpk.h"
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

std::string textOf(const fuzz::Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A directory file of the other ".vpk" format, as its own bake writes it.
std::string vpkDirectoryFile(std::uint32_t version) {
    const auto create = [version](const std::string& path) { return packfile::VPK::create(path, version); };
    return textOf(fuzz::bakeSeed(create, "stored_dir.vpk", {{"inner.txt", "inner data", fuzz::inDirectoryFile()}}));
}

std::vector<fuzz::Seed> makeSeeds() {
    const std::vector<Record> records = {
        {"materials/a.vmt", "\"LightmappedGeneric\" {}"}, {"Sound\\B.wav", "RIFF....WAVE"}, {"empty.txt", ""}};
    return {
        {"entries", buildArchive(records)},
        {"flagged", buildArchive(records, 1)},
        {"empty", buildArchive({})},
        // Archives whose first bytes pass for a directory file of the other ".vpk" format.
        {"first_file_headerless_tree", buildArchive({{"a_dir.vpk", vpkDirectoryFile(0)}, {"z.txt", "last"}})},
        {"first_file_directory_file", buildArchive({{"a_dir.vpk", vpkDirectoryFile(1)}, {"z.txt", "last"}})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "pack000.vpk", [](const std::string& path) { return packfile::VPK_VTMB::open(path); }, makeSeeds,
        ByExtension::AlsoOpened);
    return t;
}

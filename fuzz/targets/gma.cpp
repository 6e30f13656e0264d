// GMA add-ons: header texts, the file list with sizes and CRCs, and the trailing CRC.

#include "foundations/checksums.h"
#include "fuzz/pack_target.h"
#include "packfile/formats/gma.h"

namespace {

struct Record {
    std::string path;
    std::string data;
};

fuzz::Bytes buildGma(const std::vector<Record>& records) {
    fuzz::ByteBuilder w;
    // Header: the "GMAD" signature, a version byte of 3, then two 64-bit fields.
    w.raw("GMAD").u8(3).u64(0x1122334455667788ull).u64(42);
    w.text("").text("Seed Addon").text("{\"description\":\"x\"}").text("author").u32(1);
    std::uint32_t index = 1;
    // Each file-list entry holds a running index, the path, a 64-bit size and the CRC-32 of that
    // entry's own data.
    for (const auto& record : records) {
        w.u32(index++).text(record.path).u64(record.data.size()).u32(crc32Of(fuzz::bytesOf(record.data)));
    }
    // A zero index ends the list, so the entries are numbered from 1 and none of them is read as
    // the end marker.
    w.u32(0);
    // File data follows the whole list, in list order, with no padding between files.
    for (const auto& record : records) {
        w.raw(record.data);
    }
    // The trailing CRC-32 covers every byte written before it, header and list included.
    w.u32(crc32Of(w.bytes));
    return w.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    return {
        {"entries", buildGma({{"lua/a.lua", "print(1)"}, {"Materials\\B.vmt", "{}"}, {"empty.txt", ""}})},
        {"empty", buildGma({})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.gma", [](const std::string& path) { return packfile::GMA::open(path); }, makeSeeds);
    return t;
}

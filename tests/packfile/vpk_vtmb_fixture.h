#pragma once

// Numbered pack set members laid out by hand, for the tests of numbered sets.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/pack_test_helpers.h"

namespace pack_test {

struct VtmbRecord {
    std::string path;
    Bytes data;
};

// An archive laid out by hand: data, directory, 9-byte tail whose last byte is the flag.
inline Bytes vtmbArchiveBytes(const std::vector<VtmbRecord>& records, std::uint8_t flag = 0) {
    ByteBuilder data;
    std::vector<std::uint32_t> offsets;
    for (const VtmbRecord& record : records) {
        offsets.push_back(static_cast<std::uint32_t>(data.size()));
        data.raw(record.data);
    }
    const auto directoryOffset = static_cast<std::uint32_t>(data.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        data.u32(static_cast<std::uint32_t>(records[i].path.size())).raw(bytesOf(records[i].path));
        data.u32(offsets[i]).u32(static_cast<std::uint32_t>(records[i].data.size()));
    }
    data.u32(static_cast<std::uint32_t>(records.size())).u32(directoryOffset).u8(flag);
    return data.bytes;
}

// "pack000.vpk" ... "pack999.vpk".
inline std::string vtmbArchiveName(std::uint32_t number) {
    const std::string digits = std::to_string(number);
    return "pack" + std::string(3 - digits.size(), '0') + digits + ".vpk";
}

} // namespace pack_test

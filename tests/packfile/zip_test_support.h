#pragma once

// Support for the ZIP format's tests: hand-made archives (local headers, data, central directory
// and end record, with any field made to lie; deflate entries hold their data in one stored
// deflate block, which every inflater reads), a pack's contents read whole, and running the
// installed archive tools.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/pack_file.h"
#include "tests/packfile/pack_contents.h"
#include "tests/support/pack_test_helpers.h"

namespace zip_pack_test {

using pack_test::ByteBuilder;
using pack_test::Bytes;

struct ZipFixtureEntry {
    std::string name{};
    Bytes data{};
    std::uint16_t method = 0; // 0 stored, 8 deflate (one stored block); others keep the bytes as they are
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc{};              // the data's CRC-32 unless given
    std::optional<std::uint64_t> uncompressedSize{}; // the data's size unless given
    std::uint32_t externalAttributes = 0;
};

inline Bytes storedBytesOf(const ZipFixtureEntry& entry) {
    if (entry.method != 8) {
        return entry.data;
    }
    const auto length = static_cast<std::uint16_t>(entry.data.size());
    return ByteBuilder().u8(1).u16(length).u16(static_cast<std::uint16_t>(~length)).raw(entry.data).bytes;
}

// The offset of each entry's central record is where the tests find its fields to damage them.
struct BuiltZip {
    Bytes bytes;
    std::vector<std::size_t> localHeaderOffsets;
    std::vector<std::size_t> centralRecordOffsets;
    std::vector<std::size_t> dataOffsets;
};

inline BuiltZip buildZipWithOffsets(const std::vector<ZipFixtureEntry>& entries, std::string_view comment = {}) {
    BuiltZip built;
    ByteBuilder out;
    std::vector<Bytes> stored;
    for (const ZipFixtureEntry& entry : entries) {
        stored.push_back(storedBytesOf(entry));
        built.localHeaderOffsets.push_back(out.size());
        const std::uint32_t crc = entry.crc.value_or(crc32Of(entry.data));
        out.u32(0x04034b50).u16(20).u16(entry.flags).u16(entry.method).u32(0x5A210000).u32(crc);
        out.u32(static_cast<std::uint32_t>(stored.back().size()));
        out.u32(static_cast<std::uint32_t>(entry.uncompressedSize.value_or(entry.data.size())));
        out.u16(static_cast<std::uint16_t>(entry.name.size())).u16(0).chars(entry.name);
        built.dataOffsets.push_back(out.size());
        out.raw(stored.back());
    }
    const std::size_t directoryOffset = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipFixtureEntry& entry = entries[i];
        built.centralRecordOffsets.push_back(out.size());
        const std::uint32_t crc = entry.crc.value_or(crc32Of(entry.data));
        out.u32(0x02014b50).u16(20).u16(20).u16(entry.flags).u16(entry.method).u32(0x5A210000).u32(crc);
        out.u32(static_cast<std::uint32_t>(stored[i].size()));
        out.u32(static_cast<std::uint32_t>(entry.uncompressedSize.value_or(entry.data.size())));
        out.u16(static_cast<std::uint16_t>(entry.name.size())).u16(0).u16(0).u16(0).u16(0);
        out.u32(entry.externalAttributes).u32(static_cast<std::uint32_t>(built.localHeaderOffsets[i]));
        out.chars(entry.name);
    }
    const std::size_t directorySize = out.size() - directoryOffset;
    out.u32(0x06054b50).u16(0).u16(0).u16(static_cast<std::uint16_t>(entries.size()));
    out.u16(static_cast<std::uint16_t>(entries.size())).u32(static_cast<std::uint32_t>(directorySize));
    out.u32(static_cast<std::uint32_t>(directoryOffset)).u16(static_cast<std::uint16_t>(comment.size())).chars(comment);
    built.bytes = std::move(out.bytes);
    return built;
}

inline Bytes buildZip(const std::vector<ZipFixtureEntry>& entries, std::string_view comment = {}) {
    return buildZipWithOffsets(entries, comment).bytes;
}

using pack_test::Contents;
using pack_test::contentsOf;

struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs a shell command, standard error joined to its output.
inline ToolRun runTool(const std::string& command) {
    ToolRun result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.output.append(buffer, got);
    }
    result.status = ::pclose(pipe);
    return result;
}

} // namespace zip_pack_test

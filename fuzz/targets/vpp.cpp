// VPP packs: versions 1 to 3 in both byte orders, the size check, names by offset and the
// two kinds of zlib compression of version 3.

#include "fuzz/pack_target.h"
#include "packfile/formats/vpp.h"
#include "packfile/zlib_oneshot.h"

namespace {

struct Item {
    std::string name;
    std::string data;
};

// Writes 32-bit fields in the chosen byte order into a ByteBuilder; finish() must come last,
// because it measures the finished buffer and writes that size into the header.
class Writer {
public:
    explicit Writer(bool bigEndian) : bigEndian(bigEndian) {}
    Writer& u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            // 0x51890ACE comes out as 51 89 0A CE in big-endian order and CE 0A 89 51 in
            // little-endian order.
            const int shift = bigEndian ? 8 * (3 - i) : 8 * i;
            out.bytes.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
        }
        return *this;
    }
    Writer& field(const std::string& text, std::size_t width) {
        std::string padded = text;
        // Pads the text with zeros or cuts it to exactly the field width.
        padded.resize(width, '\0');
        out.raw(padded);
        return *this;
    }
    Writer& raw(std::span<const std::byte> bytes) {
        out.raw(bytes);
        return *this;
    }
    Writer& padTo(std::size_t size) {
        // Never shrinks the buffer: padding to a size below the current length leaves the buffer
        // unchanged.
        out.bytes.resize(std::max(size, out.bytes.size()));
        return *this;
    }
    // Rounds up to a multiple of 2048: 2049 becomes 4096, and 2048 stays 2048.
    Writer& align() { return padTo((out.bytes.size() + 2047) / 2048 * 2048); }
    // The header's file size field, once the file is complete.
    fuzz::Bytes finish(std::size_t sizeFieldAt) {
        const auto size = static_cast<std::uint32_t>(out.bytes.size());
        for (int i = 0; i < 4; ++i) {
            const int shift = bigEndian ? 8 * (3 - i) : 8 * i;
            // Overwrites the zero that was written earlier at sizeFieldAt with the final length,
            // in the writer's byte order.
            out.bytes[sizeFieldAt + i] = static_cast<std::byte>((size >> shift) & 0xFF);
        }
        return out.bytes;
    }

private:
    bool bigEndian;
    fuzz::ByteBuilder out;
};

fuzz::Bytes buildOld(std::uint32_t version, bool bigEndian, const std::vector<Item>& items) {
    Writer w(bigEndian);
    // The magic, the version, the entry count and a zero size field at byte 12 that finish() fills
    // in; the directory starts at 2048.
    w.u32(0x51890ACE).u32(version).u32(static_cast<std::uint32_t>(items.size())).u32(0).padTo(2048);
    for (const Item& item : items) {
        // Version 1 names take 60 bytes and version 2 names 24; version 2 writes the size twice.
        w.field(item.name, version == 1 ? 60 : 24).u32(static_cast<std::uint32_t>(item.data.size()));
        if (version == 2) {
            w.u32(static_cast<std::uint32_t>(item.data.size()));
        }
    }
    for (const Item& item : items) {
        // Each item's data starts on a 2048-byte boundary: in v1 the 192-byte directory ends at
        // 2240, so "Level.rfl" starts at 4096, and "empty" and "tex.peg" both start at 6144.
        w.align().raw(fuzz::bytesOf(item.data));
    }
    return w.finish(12);
}

fuzz::Bytes buildThree(std::uint32_t flags, bool bigEndian, const std::vector<Item>& items) {
    std::string names;
    fuzz::Bytes area;
    std::vector<std::uint32_t> nameOffsets, offsets, compressed;
    for (const Item& item : items) {
        nameOffsets.push_back(static_cast<std::uint32_t>(names.size()));
        names += item.name + '\0';
        offsets.push_back(static_cast<std::uint32_t>(area.size()));
        fuzz::Bytes stored = fuzz::bytesOf(item.data);
        // Flags 1 compresses each item on its own and records its compressed size; otherwise
        // 0xFFFFFFFF goes into that field.
        if (flags == 1) {
            stored = *packfile::deflateZlib(stored, 9);
        }
        compressed.push_back(flags == 1 ? static_cast<std::uint32_t>(stored.size()) : 0xFFFFFFFF);
        area.insert(area.end(), stored.begin(), stored.end());
    }
    // Taken before block compression, so the header keeps the uncompressed size of the data area.
    const auto plainSize = static_cast<std::uint32_t>(area.size());
    if (flags == 2) {
        // Flags 2 compresses the whole data area as one zlib stream.
        area = *packfile::deflateZlib(area, 9);
    }
    // Each directory entry is seven u32 fields, 28 bytes.
    const auto directorySize = static_cast<std::uint32_t>(items.size() * 28);
    Writer w(bigEndian);
    // Flags sit at byte 332, the count at 340 and a zero at 344 that finish() replaces with the
    // file size; the directory, names and the two area sizes follow at 348 to 360.
    w.u32(0x51890ACE).u32(3).padTo(332).u32(flags).u32(0).u32(static_cast<std::uint32_t>(items.size())).u32(0);
    w.u32(directorySize).u32(static_cast<std::uint32_t>(names.size())).u32(plainSize);
    w.u32(static_cast<std::uint32_t>(area.size())).padTo(2048);
    for (std::size_t i = 0; i < items.size(); ++i) {
        w.u32(nameOffsets[i]).u32(0).u32(offsets[i]).u32(0).u32(static_cast<std::uint32_t>(items[i].data.size()));
        w.u32(compressed[i]).u32(0);
    }
    // The name block and the data area each start on a 2048-byte boundary after the directory.
    w.align().raw(fuzz::bytesOf(names)).align().raw(area);
    return w.finish(344);
}

std::vector<fuzz::Seed> makeSeeds() {
    const std::vector<Item> items{{"Level.rfl", "level data"}, {"empty", ""}, {"tex.peg", std::string(3000, 't')}};
    return {
        {"v1", buildOld(1, false, items)},
        {"v2_big_endian", buildOld(2, true, items)},
        {"v3_per_entry", buildThree(1, false, items)},
        {"v3_block_big_endian", buildThree(2, true, items)},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.vpp_pc", [](const std::string& path) { return packfile::VPP::open(path); }, makeSeeds);
    return t;
}

#pragma once

// A second reader for the flat pack layouts that the library writes (APK, PAK,
// WAD3), written from the layouts alone and sharing no code with the library.
// It is strict where the library is lenient: any field that points outside the
// file, a header that disagrees with itself or a record cut short makes it
// answer nothing, so a bake that writes something subtly wrong fails the test
// instead of reading back through the same mistake.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace flat_pack_reference {

using Bytes = std::vector<std::byte>;

struct Lump {
    std::uint8_t type = 0;
    Bytes data;
    bool operator==(const Lump&) const = default;
};

// Entry names exactly as stored (no case change, no path clean-up) → data.
using Listing = std::map<std::string, Bytes>;
using LumpListing = std::map<std::string, Lump>;

namespace detail {

class Cursor {
public:
    explicit Cursor(const Bytes& file) : file(file) {}

    bool has(std::uint64_t at, std::uint64_t size) const { return at <= file.size() && size <= file.size() - at; }

    std::optional<std::uint32_t> u32(std::uint64_t at) const {
        if (!has(at, 4)) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | static_cast<std::uint8_t>(file[at + static_cast<std::uint64_t>(i)]);
        }
        return value;
    }

    std::optional<Bytes> range(std::uint64_t at, std::uint64_t size) const {
        if (!has(at, size)) {
            return std::nullopt;
        }
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                     file.begin() + static_cast<std::ptrdiff_t>(at + size));
    }

    // Characters of a fixed-width field up to its first NUL (the whole field when none).
    std::optional<std::string> field(std::uint64_t at, std::uint64_t width) const {
        if (!has(at, width)) {
            return std::nullopt;
        }
        std::string text;
        for (std::uint64_t i = 0; i < width && file[at + i] != std::byte{0}; ++i) {
            text.push_back(static_cast<char>(file[at + i]));
        }
        return text;
    }

    std::uint64_t size() const { return file.size(); }

private:
    const Bytes& file;
};

} // namespace detail

// APK: "57 23 00 00", header size 16, count, first record position, 4 zero bytes;
// records chained by their "next" field.
inline std::optional<Listing> readApk(const Bytes& file) {
    const detail::Cursor in(file);
    const auto magic = in.u32(0);
    const auto headerSize = in.u32(4);
    const auto count = in.u32(8);
    auto next = in.u32(12);
    if (!magic || *magic != 0x2357 || !headerSize || *headerSize != 16 || !count || !next || !in.has(16, 4)) {
        return std::nullopt;
    }
    Listing listing;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint64_t at = *next;
        const auto nameLength = in.u32(at);
        if (!nameLength || !in.has(at + 4, std::uint64_t{*nameLength} + 1 + 16)) {
            return std::nullopt;
        }
        const auto name = in.field(at + 4, std::uint64_t{*nameLength} + 1);
        if (name->size() != *nameLength) {
            return std::nullopt;  // the NUL must sit right after the name
        }
        const std::uint64_t fields = at + 4 + *nameLength + 1;
        const auto offset = in.u32(fields);
        const auto length = in.u32(fields + 4);
        next = in.u32(fields + 8);
        const auto data = in.range(*offset, *length);
        if (!data || !listing.emplace(*name, *data).second) {
            return std::nullopt;
        }
    }
    return listing;
}

// PAK: magic, directory offset, directory length; records of a fixed-width name,
// offset and length (name width 56 for "PACK", 120 for "SPAK" and "HROT").
inline std::optional<Listing> readPak(const Bytes& file, std::string* magicOut = nullptr) {
    const detail::Cursor in(file);
    const auto magic = in.field(0, 4);
    const auto directoryOffset = in.u32(4);
    const auto directoryLength = in.u32(8);
    if (!magic || !directoryOffset || !directoryLength) {
        return std::nullopt;
    }
    std::uint64_t nameWidth = 0;
    if (*magic == "PACK") {
        nameWidth = 56;
    } else if (*magic == "SPAK" || *magic == "HROT") {
        nameWidth = 120;
    } else {
        return std::nullopt;
    }
    const std::uint64_t recordSize = nameWidth + 8;
    if (*directoryLength % recordSize != 0 || !in.has(*directoryOffset, *directoryLength)) {
        return std::nullopt;
    }
    if (magicOut != nullptr) {
        *magicOut = *magic;
    }
    Listing listing;
    for (std::uint64_t at = *directoryOffset; at < std::uint64_t{*directoryOffset} + *directoryLength;
         at += recordSize) {
        const auto name = in.field(at, nameWidth);
        const auto data = in.range(*in.u32(at + nameWidth), *in.u32(at + nameWidth + 4));
        if (!data || !listing.emplace(*name, *data).second) {
            return std::nullopt;
        }
    }
    return listing;
}

// WAD3: "WAD3", lump count, directory offset; 32-byte lump records (offset,
// stored size, size, type, compression, 2 filler bytes, 16-byte name).
inline std::optional<LumpListing> readWad3(const Bytes& file) {
    const detail::Cursor in(file);
    const auto magic = in.field(0, 4);
    const auto count = in.u32(4);
    const auto directoryOffset = in.u32(8);
    if (!magic || *magic != "WAD3" || !count || !directoryOffset ||
        !in.has(*directoryOffset, std::uint64_t{*count} * 32)) {
        return std::nullopt;
    }
    LumpListing listing;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t at = *directoryOffset + i * 32;
        const auto offset = in.u32(at);
        const auto storedSize = in.u32(at + 4);
        const auto size = in.u32(at + 8);
        const auto type = static_cast<std::uint8_t>(file[at + 12]);
        const bool zeroTail = file[at + 13] == std::byte{0} && file[at + 14] == std::byte{0} &&
                              file[at + 15] == std::byte{0};
        const auto name = in.field(at + 16, 16);
        // Everything after the name's first NUL is padding.
        for (std::uint64_t j = name->size(); j < 16; ++j) {
            if (file[at + 16 + j] != std::byte{0}) {
                return std::nullopt;
            }
        }
        if (*storedSize != *size || !zeroTail) {
            return std::nullopt;
        }
        // An empty lump may point anywhere; one with data must lie in the file.
        auto data = *storedSize == 0 ? std::optional<Bytes>(Bytes{}) : in.range(*offset, *storedSize);
        if (!data || !listing.emplace(*name, Lump{type, std::move(*data)}).second) {
            return std::nullopt;
        }
    }
    return listing;
}

} // namespace flat_pack_reference

#pragma once

// The common record every pack format uses for one stored file, the options
// passed when adding entries and baking, and the callback shapes of the library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace packfile {

class PackFile;

// One file held by a pack. Held by value in the pack's entry maps.
struct Entry {
    // Format-specific bits (VPK: bit 0 = placed into a freed range).
    std::uint32_t flags = 0;
    // Archive file holding the data (VPK: 0x7FFF = inside the directory file).
    std::uint32_t archiveIndex = 0;
    // Uncompressed length of the data.
    std::uint64_t length = 0;
    // Length as stored; 0 = stored without compression.
    std::uint64_t compressedLength = 0;
    // Position of the data in the file holding it.
    std::uint64_t offset = 0;
    // VPK preload bytes, OL notes, PCK MD5 digest, XZP piece list.
    std::vector<std::byte> extraData;
    // CRC-32 of the data; 0 = no checksum stored.
    std::uint32_t crc32 = 0;
    // True exactly for the entries in the unbaked map.
    bool unbaked = false;
    // Where an unbaked entry's data comes from: a disk path or the bytes themselves.
    std::variant<std::string, std::vector<std::byte>> unbakedData;
    // True when unbakedData holds the bytes (second alternative).
    bool unbakedDataIsBuffer = false;

    bool operator==(const Entry&) const = default;
};

// Options for one new entry.
struct EntryOptions {
    std::int16_t compressionType = 0;
    std::int16_t compressionStrength = 5;
    // Leading data bytes that VPK keeps in its directory tree.
    std::uint16_t preloadBytes = 0;
    // VPK stores the data inside the directory file.
    bool saveToDirectory = false;

    bool operator==(const EntryOptions&) const = default;
};

// Options for one bake.
struct BakeOptions {
    // -1: every ZIP entry keeps its own method.
    std::int16_t compressionType = -1;
    std::int16_t compressionStrength = 5;
    bool writeCrcs = true;
    bool generateArchiveMd5s = false;

    bool operator==(const BakeOptions&) const = default;
};

// What a format may ask its caller for while opening a pack.
// Also reachable as PackFile::OpenProperty.
enum class OpenProperty : std::uint32_t {
    DecryptionKey = 0,
};

// Which Entry fields a format fills in.
enum class EntryAttribute : std::uint32_t {
    None = 0,
    ArchiveIndex = 1,
    Length = 2,
    Crc32 = 4,
    Md5 = 8,
    PreloadData = 16,
};

constexpr EntryAttribute operator|(EntryAttribute a, EntryAttribute b) {
    return static_cast<EntryAttribute>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr EntryAttribute operator&(EntryAttribute a, EntryAttribute b) {
    return static_cast<EntryAttribute>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

constexpr EntryAttribute& operator|=(EntryAttribute& a, EntryAttribute b) {
    return a = a | b;
}

// Callbacks. Paths handed to them are normalised entry paths; entry
// references are valid only during the call.
using EntryVisitor = std::function<void(const std::string& path, const Entry& entry)>;
using MutableEntryVisitor = std::function<void(const std::string& path, Entry& entry)>;
using EntryFilter = std::function<bool(const std::string& path, const Entry& entry)>;
using EntryOptionsProvider = std::function<EntryOptions(const std::string& entryPath)>;
using OpenPropertyRequest = std::function<std::vector<std::byte>(PackFile* pack, OpenProperty property)>;
using OpenFactory = std::function<std::unique_ptr<PackFile>(
    const std::string& path, const EntryVisitor& visitor, const OpenPropertyRequest& request)>;
using BasicOpenFactory = std::function<std::unique_ptr<PackFile>(const std::string& path, const EntryVisitor& visitor)>;

} // namespace packfile

#pragma once

// Godot resource packs, pack versions 1 and 2: a "GDPC" header with the
// engine version, a directory of (path, offset, size, MD5) records and the
// data. A pack stands alone or is appended to a game executable, which then
// ends in a trailer giving the pack's size. Paths keep their case; the MD5 of
// each entry's data is kept as its extra data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packfile/pack_file.h"

namespace packfile {

inline constexpr std::string_view PCK_EXTENSION = ".pck";
inline constexpr std::string_view PCK_EXE_EXTENSION = ".exe";
inline constexpr std::string_view PCK_BIN_EXTENSION = ".bin";
inline constexpr std::string_view PCK_X86_64_EXTENSION = ".x86_64";

class PCK : public PackFile {
public:
    // Entry flags of pack version 2.
    static constexpr std::uint32_t ENTRY_FLAG_ENCRYPTED = 1;
    static constexpr std::uint32_t ENTRY_FLAG_REMOVED = 2;
    // Pack flags of pack version 2.
    static constexpr std::uint32_t PACK_FLAG_ENCRYPTED_DIRECTORY = 1;
    static constexpr std::uint32_t PACK_FLAG_RELATIVE_OFFSETS = 2;

    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& visitor = nullptr);
    // Writes an empty pack and opens it; null, writing nothing, for a pack
    // version other than 1 and 2.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path, std::uint32_t packVersion,
                                                          std::uint32_t godotMajor, std::uint32_t godotMinor,
                                                          std::uint32_t godotPatch);

    [[nodiscard]] bool isCaseSensitive() const override { return true; }
    // Nothing for an encrypted entry: its bytes cannot be read here.
    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;

    using PackFile::bake;
    // Refused (false, nothing written) while the pack holds an encrypted
    // entry, whose bytes could not be carried over.
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& visitor) override;

    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;
    [[nodiscard]] operator std::string() const override;

    [[nodiscard]] std::uint32_t getVersion() const { return packVersion; }
    // Takes 1 or 2; any other value is ignored. Used by the next bake.
    void setVersion(std::uint32_t version);
    [[nodiscard]] std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> getGodotVersion() const;
    void setGodotVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t patch);

    // Whether stored paths carry "res://": engines up to 4.3 need it, later
    // ones find their files without it.
    [[nodiscard]] static bool pathsNeedResourcePrefix(std::uint32_t godotMajor, std::uint32_t godotMinor);

protected:
    explicit PCK(const std::string& fullFilePath);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;

    std::uint32_t packVersion = 0;
    std::uint32_t godotMajor = 0;
    std::uint32_t godotMinor = 0;
    std::uint32_t godotPatch = 0;
    std::uint32_t packFlags = 0;
    // Where the "GDPC" magic lies: 0 for a stand-alone pack, the size of the
    // executable in front of an embedded one.
    std::uint64_t startOffset = 0;
    // After open: right behind the directory. After a bake: where the data begins.
    std::uint64_t dataOffset = 0;
};

} // namespace packfile

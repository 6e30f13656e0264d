#pragma once

// ZIP archives, and the game packs that are ZIP archives under other extensions, read and
// written through the ZIP engine (zip/). The archive stays open while the pack lives; entries
// are read through the engine's codec streams, every new entry records its own compression
// method and level, and a bake writes a complete new archive beside the output and moves it
// into place. Entry paths keep their case. An archive whose comment marks it as XZP version 2
// or 3 takes no new entries and loses none.
//
// Entry fields: flags holds the compression method in its high 16 bits and the level in its
// low 16 bits; length, compressedLength and crc32 come from the central directory; offset is
// the position of the entry's central-directory record, which is how the entry is found again
// whatever its stored name looks like and wherever a rename has put it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"

namespace zip {
struct ZipArchive;
struct ZipStream;
} // namespace zip

namespace packfile {

inline constexpr std::string_view BEE_PACK_EXTENSION = ".bee_pack";
inline constexpr std::string_view BMZ_EXTENSION = ".bmz";
inline constexpr std::string_view FPK_EXTENSION = ".fpk";
inline constexpr std::string_view PK3_EXTENSION = ".pk3";
inline constexpr std::string_view PK4_EXTENSION = ".pk4";
inline constexpr std::string_view PKZ_EXTENSION = ".pkz";
inline constexpr std::string_view ZIP_EXTENSION = ".zip";

class ZIP : public PackFile {
public:
    [[nodiscard]] static std::unique_ptr<PackFile> open(const std::string& path,
                                                        const EntryVisitor& callback = nullptr);
    // Writes an archive without entries (its end record alone) and opens it.
    [[nodiscard]] static std::unique_ptr<PackFile> create(const std::string& path);

    ~ZIP() override;

    [[nodiscard]] bool hasEntryChecksums() const override { return true; }
    [[nodiscard]] std::vector<std::string> verifyEntryChecksums() const override;
    [[nodiscard]] bool isCaseSensitive() const override { return true; }
    // Nothing for an entry that cannot be read whole: a method the engine lacks, an encrypted
    // entry, data that ends early or runs long, a CRC-32 that does not match.
    [[nodiscard]] std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override;
    // True when the open archive's comment marks it as XZP version 2 or 3.
    [[nodiscard]] bool isReadOnly() const override;

    // Writes every entry into a new archive beside the output, moves it into place and reopens
    // it; only then are the added entries committed. False, with the pack and the old archive as
    // they were, when any entry cannot be read or written, or the new archive cannot be put in
    // place or opened.
    using PackFile::bake;
    bool bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) override;

    [[nodiscard]] EntryAttribute supportedEntryAttributes() const override;

    // The method or level of the baked entry at path (0 when there is none). Added entries are
    // not looked at.
    [[nodiscard]] std::uint16_t entryCompressionType(const std::string& path) const;
    [[nodiscard]] std::uint16_t entryCompressionStrength(const std::string& path) const;
    void setEntryCompressionType(const std::string& path, std::int16_t type);
    void setEntryCompressionStrength(const std::string& path, std::int16_t strength);

protected:
    explicit ZIP(const std::string& fullFilePath);

    void addEntryInternal(Entry& entry, const std::string& path, std::vector<std::byte>& data,
                          EntryOptions options) override;

    // Opens the engine's file stream and archive on path for reading. Virtual so that a test
    // can make the reopen after a bake fail.
    virtual bool openZip(const std::string& path);
    void closeZip();
    // Lists the open archive's file entries into the baked entries.
    void readDirectory(const EntryVisitor& callback);

private:
    // The entry's data from the open archive, read whole and checked; see readEntry.
    [[nodiscard]] std::optional<std::vector<std::byte>> readArchivedEntry(const Entry& entry) const;
    // Writes every item into a new archive through tempDescriptor, open for writing on an empty
    // file (a staging file as made), which stays open. False when any item cannot be read or
    // written.
    bool bakeTempZip(int tempDescriptor, BakeOptions options, std::vector<BakeItem>& items);
    // Fills each item's planned fields from the directory of the archive now open, as a fresh
    // open would. False when an item is not found there.
    bool readBakedFields(std::vector<BakeItem>& items);
    [[nodiscard]] Entry* bakedEntry(const std::string& path);
    [[nodiscard]] std::uint32_t bakedFlags(const std::string& path) const;

    zip::ZipStream* zipStream = nullptr;
    bool streamOpen = false;
    zip::ZipArchive* zipArchive = nullptr;
    bool archiveOpen = false;
};

} // namespace packfile

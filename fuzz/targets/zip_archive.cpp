// The ZIP engine's archive opening and reading: the input is an archive held in memory.
// Its first byte chooses the directory rebuild (odd) or not; the rest is the archive. Every
// entry the walk lists is found again by name and read to its end.

#include "fuzz/fuzz_target.h"
#include "zip/archive.h"
#include "zip/stream_memory.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace zip;

// Reading stops once 8 << 20 = 8,388,608 bytes are in. The check runs before each read, so the
// last read may take up to 65,535 bytes more.
constexpr std::int64_t maxPlainBytesPerEntry = 8 << 20; // a bomb is read only this far
// Caps the walk, so a directory that lists a huge count of entries still ends.
constexpr int maxEntriesRead = 2000;

// Reads the current entry in 64 KiB chunks until a read gives 0 or less or the cap is passed. An
// entry that fails to open gets no closeEntry call.
void readEntry(ZipArchive* archive) {
    if (ZipArchive::openEntryForReading(archive, false, nullptr) != ZipError::ok) {
        return;
    }
    std::vector<std::uint8_t> buffer(65536);
    std::int64_t total = 0;
    while (total < maxPlainBytesPerEntry) {
        const std::int32_t got = ZipArchive::readEntryData(archive, buffer.data(), static_cast<std::int32_t>(buffer.size()));
        fuzz::require(got <= static_cast<std::int32_t>(buffer.size()), "a read never gives more than asked");
        if (got <= 0) {
            break;
        }
        total += got;
    }
    ZipArchive::closeEntry(archive);
    fuzz::require(ZipArchive::isEntryOpen(archive) == ZipError::notFound, "closing leaves no entry open");
}

void checkOneInput(std::span<const std::byte> input) {
    if (input.empty()) {
        return;
    }
    // Only the low bit of the first byte counts: 0x03 asks for the rebuild, 0x02 does not.
    const bool recover = (static_cast<unsigned>(input[0]) & 1u) != 0;
    const auto bytes = input.subspan(1);
    ZipStream* stream = ZipMemoryStream::create();
    ZipMemoryStream::setBuffer(stream, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    ZipStream::open(stream, nullptr, ZipOpenMode::read);
    ZipArchive* archive = ZipArchive::create();
    ZipArchive::setRecoverFlag(archive, recover);
    const std::int32_t opened = ZipArchive::open(archive, stream, ZipOpenMode::read);
    fuzz::require(opened <= 0, "open answers 0 or a negative code");
    if (opened == ZipError::ok) {
        std::vector<std::pair<std::string, std::int64_t>> listed;
        std::int32_t walk = ZipArchive::moveToFirstEntry(archive);
        while (walk == ZipError::ok && static_cast<int>(listed.size()) < maxEntriesRead) {
            // Records each entry's name with its cursor, the value findEntry must reproduce later.
            listed.emplace_back(archive->centralInfo.name, ZipArchive::cursor(archive));
            readEntry(archive);
            walk = ZipArchive::moveToNextEntry(archive);
        }
        fuzz::require(walk <= 0, "the walk ends with a code");
        // Lookups answer what a walk from the first entry answers, except that a current
        // entry of the name answers at once.
        const std::int64_t secondPosition = listed.size() > 1 ? listed[1].second : -1;
        for (const auto& [name, position] : listed) {
            // Starts from the entry's own cursor, then takes the cursor of the first listed entry
            // whose name comparePaths holds equal. With equal names at 100 and 200, both expect
            // 100.
            std::int64_t expected = position;
            for (const auto& [other, otherPosition] : listed) {
                if (comparePaths(other.c_str(), name.c_str(), false) == 0) {
                    expected = otherPosition;
                    break;
                }
            }
            // Moving to the first entry and then the next leaves the second entry current, when
            // there is one, so every lookup starts from the same entry.
            ZipArchive::moveToFirstEntry(archive);
            ZipArchive::moveToNextEntry(archive);
            // A current entry that already has the name is answered instead. Names A at 0 and A at
            // 100 both expect 100, not 0.
            if (archive->entryCurrent != 0 && comparePaths(archive->centralInfo.name, name.c_str(), false) == 0) {
                expected = secondPosition;
            }
            fuzz::require(ZipArchive::findEntry(archive, name.c_str(), false) == ZipError::ok,
                          "a listed name is found", name);
            fuzz::require(comparePaths(archive->centralInfo.name, name.c_str(), false) == 0,
                          "the found entry has the name", name);
            fuzz::require(ZipArchive::cursor(archive) == expected, "the first entry of a name is found", name);
        }
    }
    // The stream is destroyed after the archive that was opened on it.
    ZipArchive::close(archive);
    ZipArchive::destroy(&archive);
    ZipStream::destroy(&stream);
}

// Writes four deflate entries into a memory archive and returns it behind one flag byte. Two of
// the names differ only in letter case, and one entry has no data.
fuzz::Bytes archiveSeed(bool recoverByte, bool dataDescriptors, const char* comment, std::int16_t level,
                        std::uint16_t zip64Mode) {
    ZipStream* stream = ZipMemoryStream::create();
    ZipStream::open(stream, nullptr, ZipOpenMode::create | ZipOpenMode::write);
    ZipArchive* archive = ZipArchive::create();
    ZipArchive::setDataDescriptor(archive, dataDescriptors);
    fuzz::require(ZipArchive::open(archive, stream, ZipOpenMode::write | ZipOpenMode::create) == 0, "seed opens");
    const char* names[] = {"readme.txt", "Dir/Sub/Data.bin", "dir/sub/data.bin", "empty"};
    const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again\n";
    for (const char* name : names) {
        ZipFileInfo info{};
        // The host goes in the high byte and 30 in the low byte; the attributes put the Unix mode
        // 0100644 in the upper 16 bits.
        info.versionMadeBy = hostUnix << 8 | 30;
        info.externalAttributes = 0100644u << 16;
        info.method = ZipMethod::deflate;
        info.dosDate = 0x28210000;
        info.name = name;
        info.zip64Mode = zip64Mode;
        fuzz::require(ZipArchive::openEntryForWriting(archive, &info, level, false, nullptr) == 0, "seed entry opens");
        if (std::strcmp(name, "empty") != 0) {
            ZipArchive::writeEntryData(archive, text.data(), static_cast<std::int32_t>(text.size()));
        }
        fuzz::require(ZipArchive::closeEntry(archive) == 0, "seed entry closes");
    }
    if (comment != nullptr) {
        ZipArchive::setComment(archive, comment);
    }
    fuzz::require(ZipArchive::close(archive) == 0, "seed closes");
    ZipArchive::destroy(&archive);
    std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    ZipMemoryStream::data(stream, &data);
    ZipMemoryStream::size(stream, &size);
    fuzz::Bytes out;
    // This byte becomes input[0] of checkOneInput, whose low bit sets the recover flag.
    out.push_back(std::byte{recoverByte ? std::uint8_t{1} : std::uint8_t{0}});
    const auto* begin = reinterpret_cast<const std::byte*>(data);
    // The archive bytes are copied out here, before the stream is destroyed below.
    out.insert(out.end(), begin, begin + size);
    ZipStream::destroy(&stream);
    return out;
}

// The seeds vary data descriptors, archive comment, level and zip64 mode; only "rebuild" sets the
// flag byte.
std::vector<fuzz::Seed> makeSeeds() {
    return {
        {"deflate_descriptors", archiveSeed(false, true, nullptr, 6, zip64Automatic)},
        {"stored_patched", archiveSeed(false, false, "a comment", 0, zip64Never)},
        {"zip64_fields", archiveSeed(false, true, nullptr, 9, zip64Always)},
        {"xzp_marked", archiveSeed(false, false, "XZP2 7", 1, zip64Automatic)},
        {"rebuild", archiveSeed(true, true, nullptr, 6, zip64Automatic)},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t{checkOneInput, makeSeeds};
    return t;
}

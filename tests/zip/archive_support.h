/*
 * Writes and reads whole archives through the engine for the archive tests. PlannedEntry and
 * WriteOptions describe what to write. recordFor turns an entry into a file-info record, addEntry
 * opens, fills and closes one entry, and writeArchive and writeArchiveFile drive it over a stream
 * or a new file. Reading runs the other way: readArchiveFile opens a file stream, readArchive
 * walks every entry, and readCurrentEntry gathers each entry's bytes and one result code, with
 * -2000 for an entry that would not open. textLike gives repeatable, compressible word text from a
 * seed.
 */
#pragma once

// Writing and reading whole archives through the engine, for the archive tests.

#include "zip/archive.h"
#include "zip/os.h"
#include "zip/stream_file.h"
#include "zip_test_support.h"

#include <map>
#include <string>
#include <vector>

namespace zip_test {

// One entry to write: its name and bytes, the level given to openEntryForWriting, whether it is a
// directory, and its zip64 mode.
struct PlannedEntry {
    std::string name;
    Bytes data;
    std::int16_t level = 6;
    bool directory = false;
    std::uint16_t zip64Mode = zip::zip64Automatic;
};

struct WriteOptions {
    bool dataDescriptors = true;
    const char* comment = nullptr;
    bool announceSize = false; // give the plain size in the record before writing
};

inline zip::ZipFileInfo recordFor(const PlannedEntry& entry, bool announceSize) {
    zip::ZipFileInfo info{};
    // Host system in the high byte and 30 in the low byte, as the zip format lays out
    // version-made-by.
    info.versionMadeBy = zip::hostUnix << 8 | 30;
    // Unix mode bits go in the upper 16 bits: 040755 for a directory, 0100644 for a regular file.
    info.externalAttributes = (entry.directory ? 040755u : 0100644u) << 16;
    info.method = zip::ZipMethod::deflate;
    info.dosDate = 0x28210000;
    // Points into entry.name's buffer, so the entry must outlive every use of the returned record.
    info.name = entry.name.c_str();
    info.zip64Mode = entry.zip64Mode;
    // Without announceSize the plain size stays at the zero from value-initialisation.
    if (announceSize) {
        info.uncompressedSize = static_cast<std::int64_t>(entry.data.size());
    }
    return info;
}

// Writes one entry into an archive open for writing; the result of its close.
inline std::int32_t addEntry(zip::ZipArchive* archive, const PlannedEntry& entry, bool announceSize = false) {
    const zip::ZipFileInfo info = recordFor(entry, announceSize);
    const std::int32_t opened = zip::ZipArchive::openEntryForWriting(archive, &info, entry.level, false, nullptr);
    if (opened != 0) {
        return opened;
    }
    std::size_t done = 0;
    while (done < entry.data.size()) {
        // Pieces are at most 100000 bytes each: 250000 bytes go as 100000, 100000 and 50000.
        const auto piece = static_cast<std::int32_t>(std::min<std::size_t>(entry.data.size() - done, 100000));
        if (zip::ZipArchive::writeEntryData(archive, entry.data.data() + done, piece) != piece) {
            // A short write returns -1000 at once and leaves the entry open without closing it.
            return -1000;
        }
        done += static_cast<std::size_t>(piece);
    }
    return zip::ZipArchive::closeEntry(archive);
}

inline void writeArchive(zip::ZipStream* stream, const std::vector<PlannedEntry>& entries, const WriteOptions& options = {}) {
    zip::ZipArchive* archive = zip::ZipArchive::create();
    // Set before open, so it applies to every entry written through this archive.
    zip::ZipArchive::setDataDescriptor(archive, options.dataDescriptors);
    ASSERT_EQ(zip::ZipArchive::open(archive, stream, zip::ZipOpenMode::write | zip::ZipOpenMode::create), 0);
    for (const PlannedEntry& entry : entries) {
        ASSERT_EQ(addEntry(archive, entry, options.announceSize), 0) << entry.name;
    }
    if (options.comment != nullptr) {
        // The comment is set only after every entry is written and before the close.
        ASSERT_EQ(zip::ZipArchive::setComment(archive, options.comment), 0);
    }
    EXPECT_EQ(zip::ZipArchive::close(archive), 0);
    zip::ZipArchive::destroy(&archive);
}

inline void writeArchiveFile(const std::string& path, const std::vector<PlannedEntry>& entries,
                             const WriteOptions& options = {}) {
    StreamHandle file(zip::ZipFileStream::create());
    ASSERT_EQ(zip::ZipStream::open(file.get(), path.c_str(), zip::ZipOpenMode::write | zip::ZipOpenMode::create), 0);
    writeArchive(file.get(), entries, options);
    EXPECT_EQ(zip::ZipStream::close(file.get()), 0);
}

// The current entry's plain bytes, read in pieces; the close result goes to closeResult.
inline Bytes readCurrentEntry(zip::ZipArchive* archive, std::int32_t* closeResult, std::int32_t piece = 65536) {
    Bytes out;
    // -2000 marks an entry that would not open; nothing is read and no close is made.
    if (zip::ZipArchive::openEntryForReading(archive, false, nullptr) != 0) {
        *closeResult = -2000;
        return out;
    }
    Bytes buffer(static_cast<std::size_t>(piece));
    for (;;) {
        const std::int32_t got = zip::ZipArchive::readEntryData(archive, buffer.data(), piece);
        if (got <= 0) {
            // A negative read ends the entry with that code; the close is still made but its
            // result is dropped.
            if (got < 0) {
                *closeResult = got;
                zip::ZipArchive::closeEntry(archive);
                return out;
            }
            // A zero read means the data ended, and the close's result then becomes the entry's
            // code.
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    *closeResult = zip::ZipArchive::closeEntry(archive);
    return out;
}

struct ReadResult {
    std::int32_t openResult = 0;
    // The nonzero code that stopped the walk.
    std::int32_t walkEnd = 0;
    std::vector<std::string> names;
    // Keyed by name, so with duplicate names only the last entry's bytes are kept, while names
    // keeps every entry in walk order.
    std::map<std::string, Bytes> contents;
    std::vector<std::int32_t> closeResults;
};

// Every entry of the archive on the stream, with each entry's close result.
inline ReadResult readArchive(zip::ZipStream* stream, bool recover = false) {
    ReadResult result;
    zip::ZipArchive* archive = zip::ZipArchive::create();
    zip::ZipArchive::setRecoverFlag(archive, recover);
    result.openResult = zip::ZipArchive::open(archive, stream, zip::ZipOpenMode::read);
    if (result.openResult == 0) {
        std::int32_t walk = zip::ZipArchive::moveToFirstEntry(archive);
        while (walk == 0) {
            const std::string name = archive->centralInfo.name;
            std::int32_t closed = 0;
            result.names.push_back(name);
            result.contents[name] = readCurrentEntry(archive, &closed);
            result.closeResults.push_back(closed);
            walk = zip::ZipArchive::moveToNextEntry(archive);
        }
        result.walkEnd = walk;
        zip::ZipArchive::close(archive);
    }
    zip::ZipArchive::destroy(&archive);
    return result;
}

inline ReadResult readArchiveFile(const std::string& path, bool recover = false) {
    StreamHandle file(zip::ZipFileStream::create());
    ReadResult failed;
    // A stream that fails to open is reported as openResult; nothing is walked and the stream is
    // not closed.
    failed.openResult = zip::ZipStream::open(file.get(), path.c_str(), zip::ZipOpenMode::read);
    if (failed.openResult != 0) {
        return failed;
    }
    ReadResult result = readArchive(file.get(), recover);
    zip::ZipStream::close(file.get());
    return result;
}

inline Bytes textLike(std::size_t size, std::uint32_t seed) {
    static const char* words[] = {"models/", "survivor", "_arms", ".vtf", "material ", "\"$basetexture\" ",
                                  "{\n", "}\n", "0.5 ", "hollowfen"};
    Bytes out;
    out.reserve(size);
    // Each step is a linear congruential update; its top byte modulo 10 picks the next word, and
    // the last word is cut short to stop at exactly size bytes, so size 3 gives just the first
    // word's first three characters.
    std::uint32_t state = seed + 1;
    while (out.size() < size) {
        state = state * 1664525u + 1013904223u;
        const char* word = words[(state >> 24) % 10];
        for (const char* p = word; *p != 0 && out.size() < size; ++p) {
            out.push_back(static_cast<std::uint8_t>(*p));
        }
    }
    return out;
}

} // namespace zip_test

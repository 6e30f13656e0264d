// Archives whose entries use each method (deflate, bzip2, LZMA, xz, zstd, PPMd): written
// here and checked by other tools, made by other tools and read here, and damaged entries.

#include "archive_support.h"
#include "zip/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace zip;
using namespace zip_test;

namespace {

using ArchiveCodecs = ScratchTest;

// Runs the command through the shell; std::system gives the shell's status, which is 0 only when
// the command ran and exited with 0, so every caller compares with 0.
int run(const std::string& command) { return std::system(command.c_str()); }

// Single quotes make the shell take a scratch path as one word, without splitting or expanding it.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// One compression method under test: the levels its archives are written at, what its central
// records must hold, and which outside tools are asked to read it.
struct MethodCase {
    const char* name;
    std::uint16_t method;
    // Each level gives its own archive, named method_level.
    std::vector<std::int16_t> levels;
    // The version-needed value every central record of this method must carry.
    std::uint16_t versionNeeded;
    // When set, 7zz tests the archive with every entry named, except empty xz entries.
    bool sevenZipReads;  // 7zz t
    // When set, Python's zipfile must find no bad entry through testzip.
    bool pythonReads;    // zipfile
};

// Built once, on first call, and shared by every test here; zstd is the only row neither 7zz nor
// Python is asked to read, and the table gives 16 method and level pairs.
const std::vector<MethodCase>& methodCases() {
    static const std::vector<MethodCase> cases = {
        {"stored", ZipMethod::stored, {0}, 20, true, true},
        {"deflate", ZipMethod::deflate, {1, 6, 9}, 20, true, true},
        {"bzip2", ZipMethod::bzip2, {1, 9}, 46, true, true},
        {"lzma", ZipMethod::lzma, {1, 6}, 63, true, true},
        {"zstd", ZipMethod::zstd, {1, 3, 12}, 20, false, false},
        {"xz", ZipMethod::xz, {1, 6}, 63, true, false},
        {"ppmd", ZipMethod::ppmd, {2, 6, 9}, 63, true, false},
    };
    return cases;
}

struct Payload {
    std::string name;
    Bytes data;
};

// Covers no bytes, one byte, sizes either side of 65536, a longer run of zeros and a 1 MiB
// pattern; each name is also the entry name, so they must stay distinct.
std::vector<Payload> payloads() {
    return {{"empty", {}},
            {"one", {'x'}},
            {"zeros65535", Bytes(65535, 0)},
            {"zeros65536", Bytes(65536, 0)},
            {"zeros100000", Bytes(100000, 0)},
            {"random1MiB", patternBytes(1 << 20, 21)}};
}

// recordFor sets deflate and leaves the plain size unannounced; only the method changes here, so
// the other fields match the other archive tests.
ZipFileInfo recordWithMethod(const PlannedEntry& entry, std::uint16_t method) {
    ZipFileInfo info = recordFor(entry, false);
    info.method = method;
    return info;
}

// Writes the payloads as one archive, every entry in the method at the level.
void writeMethodArchive(const std::string& path, std::uint16_t method, std::int16_t level,
                        const std::vector<Payload>& entries) {
    StreamHandle file(ZipFileStream::create());
    // A failed ASSERT returns from this helper only, not from the calling test, which then reads
    // whatever reached the file.
    ASSERT_EQ(ZipStream::open(file.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
    ZipArchive* archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, file.get(), ZipOpenMode::write | ZipOpenMode::create), 0);
    for (const Payload& payload : entries) {
        // The planned entry's data stays empty since the bytes are written below; only its name
        // and level are used.
        PlannedEntry planned{payload.name, {}, level};
        const ZipFileInfo info = recordWithMethod(planned, method);
        ASSERT_EQ(ZipArchive::openEntryForWriting(archive, &info, level, false, nullptr), 0) << payload.name;
        // An empty payload gets no write call, so its entry is opened and closed with nothing in
        // between.
        if (!payload.data.empty()) {
            // The whole payload goes in one call; its size must fit std::int32_t, which 1 MiB
            // does, and a short count fails the assertion.
            const auto size = static_cast<std::int32_t>(payload.data.size());
            ASSERT_EQ(ZipArchive::writeEntryData(archive, payload.data.data(), size), size);
        }
        ASSERT_EQ(ZipArchive::closeEntry(archive), 0) << payload.name;
    }
    EXPECT_EQ(ZipArchive::close(archive), 0);
    // The archive is closed and destroyed before the stream it writes through is closed.
    ZipArchive::destroy(&archive);
    EXPECT_EQ(ZipStream::close(file.get()), 0);
}

struct CentralRecord {
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
};

// Version needed, flags and method of every entry, as the central directory holds them.
std::map<std::string, CentralRecord> centralRecords(const std::string& path) {
    // Nothing is asserted here: a stream or archive that fails to open yields an empty map.
    std::map<std::string, CentralRecord> records;
    StreamHandle file(ZipFileStream::create());
    ZipStream::open(file.get(), path.c_str(), ZipOpenMode::read);
    ZipArchive* archive = ZipArchive::create();
    if (ZipArchive::open(archive, file.get(), ZipOpenMode::read) == 0) {
        // The walk stops at the first nonzero result of moving to an entry.
        for (std::int32_t walk = ZipArchive::moveToFirstEntry(archive); walk == 0;
             walk = ZipArchive::moveToNextEntry(archive)) {
            const ZipFileInfo& info = archive->centralInfo;
            // Keyed by name, so a later entry with the same name replaces an earlier one.
            records[info.name] = {info.versionNeeded, info.flags, info.method};
        }
        ZipArchive::close(archive);
    }
    ZipArchive::destroy(&archive);
    ZipStream::close(file.get());
    return records;
}

// For each method and level: write all payloads, read them back here, check the central records,
// then hand the file to bsdtar and, where the row allows, 7zz and Python.
TEST_F(ArchiveCodecs, EveryMethodAndLevelRoundTripsAndOtherToolsAgree) {
    const std::vector<Payload> entries = payloads();
    for (const MethodCase& method : methodCases()) {
        for (const std::int16_t level : method.levels) {
            const std::string label = std::string(method.name) + "_" + std::to_string(level);
            SCOPED_TRACE(label);
            const std::string path = pathIn(label + ".zip");
            writeMethodArchive(path, method.method, level, entries);

            // Every entry must close with 0 and give exactly its written bytes, and the name count
            // shows none was dropped or added.
            const ReadResult read = readArchiveFile(path);
            ASSERT_EQ(read.openResult, 0);
            ASSERT_EQ(read.names.size(), entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(read.closeResults[i], 0) << entries[i].name;
                EXPECT_TRUE(read.contents.at(entries[i].name) == entries[i].data) << entries[i].name;
            }
            for (const auto& [name, record] : centralRecords(path)) {
                SCOPED_TRACE(name);
                EXPECT_EQ(record.method, method.method);
                EXPECT_EQ(record.versionNeeded, method.versionNeeded);
                if (method.method != ZipMethod::deflate) { // deflate's bits 1-2 tell its level
                    // Bit 1 of the flags (0x0002) marks an LZMA end-of-stream marker; it must be
                    // set for LZMA and xz entries and clear for bzip2, zstd, PPMd and stored ones.
                    const bool endMarker = (record.flags & 0x0002) != 0;
                    EXPECT_EQ(endMarker, method.method == ZipMethod::lzma || method.method == ZipMethod::xz);
                }
            }

            // bsdtar gives back every entry's bytes.
            for (const Payload& payload : entries) {
                if (method.method == ZipMethod::lzma && payload.data.empty()) {
                    continue; // bsdtar refuses every empty LZMA entry, Python's too
                }
                // Each entry is extracted to the same scratch file in turn, overwriting the last,
                // and compared byte for byte.
                const std::string out = pathIn("out");
                ASSERT_EQ(run("bsdtar -xOf " + quoted(path) + " " + payload.name + " > " + quoted(out)), 0)
                    << payload.name;
                EXPECT_TRUE(readFile(out) == payload.data) << payload.name;
            }
            if (method.sevenZipReads) {
                std::string names;
                for (const Payload& payload : entries) {
                    // 7zz reports data after the end of an empty xz stream, even of xz's own.
                    if (!(method.method == ZipMethod::xz && payload.data.empty())) {
                        names += " " + payload.name;
                    }
                }
                // Output is discarded; only 7zz's exit status counts.
                EXPECT_EQ(run("7zz t " + quoted(path) + names + " > /dev/null"), 0);
            }
            if (method.pythonReads) {
                // testzip returns the first bad entry's name or None, so the process exits 0 only
                // when it finds no bad entry.
                EXPECT_EQ(run("python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not "
                              "None)' " +
                              quoted(path)),
                          0);
            }
        }
    }
}

// Where an entry's stored bytes start, from its local header; -1 when not found.
std::int64_t storedDataStart(const Bytes& archive, const std::string& name) {
    // Scans byte by byte for the local header signature PK\3\4 while a full 30-byte fixed header
    // still fits; the first header whose name matches wins. Example: a header at 0 naming "data"
    // with no extra field puts the data at 30 + 4 + 0 = 34.
    for (std::size_t at = 0; at + 30 <= archive.size(); ++at) {
        if (archive[at] != 'P' || archive[at + 1] != 'K' || archive[at + 2] != 3 || archive[at + 3] != 4) {
            continue;
        }
        // Name and extra field lengths sit at offsets 26 and 28 of the local header.
        const std::size_t nameLength = u16At(archive, at + 26);
        const std::size_t extraLength = u16At(archive, at + 28);
        if (std::string(archive.begin() + static_cast<std::ptrdiff_t>(at + 30),
                        archive.begin() + static_cast<std::ptrdiff_t>(at + 30 + nameLength)) == name) {
            return static_cast<std::int64_t>(at + 30 + nameLength + extraLength);
        }
    }
    return -1;
}

// The raw bytes of an xz entry must form a stream the xz tool accepts on its own and decodes to
// the 70000 original bytes.
TEST_F(ArchiveCodecs, XzEntriesAreCompleteXzStreams) {
    const std::string path = pathIn("xz.zip");
    const Bytes plain = patternBytes(70000, 5);
    writeMethodArchive(path, ZipMethod::xz, 6, {{"data", plain}});
    StreamHandle file(ZipFileStream::create());
    ASSERT_EQ(ZipStream::open(file.get(), path.c_str(), ZipOpenMode::read), 0);
    ZipArchive* archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, file.get(), ZipOpenMode::read), 0);
    ASSERT_EQ(ZipArchive::moveToFirstEntry(archive), 0);
    // Raw read: the stored bytes as they are.
    ASSERT_EQ(ZipArchive::openEntryForReading(archive, true, nullptr), 0);
    // Sized from the central record's coded size, so one read must return exactly that many bytes.
    Bytes coded(static_cast<std::size_t>(archive->centralInfo.compressedSize));
    ASSERT_EQ(ZipArchive::readEntryData(archive, coded.data(), static_cast<std::int32_t>(coded.size())),
              static_cast<std::int32_t>(coded.size()));
    ZipArchive::closeEntry(archive);
    ZipArchive::close(archive);
    ZipArchive::destroy(&archive);
    ZipStream::close(file.get());
    writeFile(pathIn("data.xz"), coded);
    // xz -t checks the stream by itself; decoding to a file then compares against the plain bytes.
    EXPECT_EQ(run("xz -t " + quoted(pathIn("data.xz"))), 0);
    ASSERT_EQ(run("xz -dc " + quoted(pathIn("data.xz")) + " > " + quoted(pathIn("plain"))), 0);
    EXPECT_TRUE(readFile(pathIn("plain")) == plain);
}

TEST_F(ArchiveCodecs, ArchivesFromOtherToolsReadHere) {
    // The text compresses well and the pattern bytes barely, so both kinds of data meet every
    // decoder.
    const Bytes text = textLike(300000, 3);
    const Bytes random = patternBytes(120000, 4);
    writeFile(pathIn("text.txt"), text);
    writeFile(pathIn("random.bin"), random);
    const std::string inputs = quoted(pathIn("text.txt")) + " " + quoted(pathIn("random.bin"));

    std::vector<std::pair<std::string, std::string>> makers; // archive name, command
    for (const std::string method : {"BZip2", "LZMA", "LZMA:eos=off", "PPMd", "XZ"}) {
        // Levels 1, 5 and 9 for most methods and every level 1 to 9 for PPMd give 21 archives from
        // 7zz.
        for (int level = 1; level <= 9; level += method == "PPMd" ? 1 : 4) { // PPMd's order follows the level
            const std::string name = "7zz_" + method + "_" + std::to_string(level) + ".zip";
            // -mmt=1 keeps 7zz to one thread; LZMA:eos=off writes LZMA entries without the end
            // marker.
            makers.push_back({name, "7zz a -tzip -bd -mmt=1 -mm=" + method + " -mx=" +
                                        std::to_string(level) + " " + quoted(pathIn(name)) + " " + inputs +
                                        " > /dev/null"});
        }
    }
    for (const char* method : {"ZIP_BZIP2", "ZIP_LZMA"}) {
        const std::string name = std::string("python_") + method + ".zip";
        // Python stores the two inputs under fixed names, so every archive holds text.txt and
        // random.bin, as the checks below need.
        makers.push_back(
            {name, "python3 -c 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], \"w\", zipfile." +
                       std::string(method) + ") as z:\n    z.write(sys.argv[2], \"text.txt\")\n    z.write(sys.argv[3], "
                       "\"random.bin\")' " +
                       quoted(pathIn(name)) + " " + inputs});
    }

    for (const auto& [name, command] : makers) {
        SCOPED_TRACE(name);
        // Each archive is made fresh, then both entries must come back whole with close results 0
        // and 0.
        ASSERT_EQ(run(command), 0);
        const ReadResult read = readArchiveFile(pathIn(name));
        ASSERT_EQ(read.openResult, 0);
        ASSERT_EQ(read.names.size(), 2u);
        EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0, 0}));
        EXPECT_TRUE(read.contents.at("text.txt") == text);
        EXPECT_TRUE(read.contents.at("random.bin") == random);
    }
}

TEST_F(ArchiveCodecs, LzmaEntryWithoutEndMarkerIsCrcCheckedAtItsEnd) {
    const Bytes text = textLike(50000, 8);
    writeFile(pathIn("text.txt"), text);
    const std::string path = pathIn("noeos.zip");
    ASSERT_EQ(run("7zz a -tzip -bd -mm=LZMA:eos=off " + quoted(path) + " " + quoted(pathIn("text.txt")) +
                  " > /dev/null"),
              0);
    // Bit 1 clear confirms 7zz wrote this entry without the end marker, so the decoder can only
    // stop by the declared size.
    ASSERT_EQ(centralRecords(path).at("text.txt").flags & 0x0002, 0);
    EXPECT_EQ(readArchiveFile(path).closeResults, std::vector<std::int32_t>{0});

    // One plain byte changed in the stored CRC: the mismatch is seen, so the entry was
    // decoded to its end and not beyond.
    Bytes archive = readFile(path);
    // Each PK\1 (central header) and PK\3 (local header) has its CRC's first byte flipped, at
    // offset 16 in the central record and 14 in the local header, so both copies change alike.
    for (std::size_t at = 0; at + 4 <= archive.size(); ++at) {
        if (archive[at] == 'P' && archive[at + 1] == 'K' && (archive[at + 2] == 1 || archive[at + 2] == 3)) {
            archive[at + (archive[at + 2] == 1 ? 16 : 14)] ^= 0x01;
        }
    }
    writeFile(path, archive);
    EXPECT_EQ(readArchiveFile(path).closeResults, std::vector<std::int32_t>{ZipError::crcMismatch});
}

// Deflate64 is method 9 in the zip format; the engine must refuse to open such an entry rather
// than give decoded bytes.
TEST_F(ArchiveCodecs, AMethodTheEngineLacksIsUnsupportedNeverWrongBytes) {
    writeFile(pathIn("text.txt"), textLike(40000, 2));
    const std::string path = pathIn("deflate64.zip");
    ASSERT_EQ(run("7zz a -tzip -bd -mm=Deflate64 " + quoted(path) + " " + quoted(pathIn("text.txt")) +
                  " > /dev/null"),
              0);
    ASSERT_EQ(centralRecords(path).at("text.txt").method, 9);
    const ReadResult read = readArchiveFile(path);
    ASSERT_EQ(read.openResult, 0);
    EXPECT_EQ(read.closeResults, std::vector<std::int32_t>{-2000}); // the entry did not open
    StreamHandle file(ZipFileStream::create());
    ASSERT_EQ(ZipStream::open(file.get(), path.c_str(), ZipOpenMode::read), 0);
    ZipArchive* archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, file.get(), ZipOpenMode::read), 0);
    ASSERT_EQ(ZipArchive::moveToFirstEntry(archive), 0);
    // Opened directly to see the engine's own code, which readCurrentEntry replaces with -2000.
    EXPECT_EQ(ZipArchive::openEntryForReading(archive, false, nullptr), ZipError::unsupported);
    ZipArchive::close(archive);
    ZipArchive::destroy(&archive);
    ZipStream::close(file.get());
}

// Each compressing method writes 200000 text bytes; one byte at each of three offsets is damaged
// alone with XOR 0x5A, and reading must end with a negative code.
TEST_F(ArchiveCodecs, DamagedEntriesEndWithAnErrorCode) {
    const Bytes plain = textLike(200000, 6);
    for (const MethodCase& method : methodCases()) {
        if (method.method == ZipMethod::stored) {
            continue;
        }
        SCOPED_TRACE(method.name);
        const std::string path = pathIn(std::string(method.name) + ".zip");
        writeMethodArchive(path, method.method, method.levels.front(), {{"data", plain}});
        const Bytes archive = readFile(path);
        const std::int64_t start = storedDataStart(archive, "data");
        // -1 means no local header named "data" was found.
        ASSERT_GT(start, 0);
        // The directory and descriptor stay intact; bytes inside the coded data change
        // (past the LZMA entry's version bytes, which no reader examines).
        for (const std::int64_t at : {start + 12, start + 40, start + 200}) {
            SCOPED_TRACE(at);
            // Each damage starts from the intact archive and overwrites the same path, so damages
            // never add up.
            Bytes damaged = archive;
            damaged[static_cast<std::size_t>(at)] ^= 0x5A;
            writeFile(path, damaged);
            const ReadResult read = readArchiveFile(path);
            ASSERT_EQ(read.closeResults.size(), 1u);
            EXPECT_LT(read.closeResults[0], 0);
        }
    }
}

TEST_F(ArchiveCodecs, AnEntryWhoseTailCannotBeWrittenIsNotReportedWritten) {
    for (const MethodCase& method : methodCases()) {
        if (method.method == ZipMethod::stored) {
            continue;
        }
        SCOPED_TRACE(method.name);
        // Room for the local header and a few bytes of data only.
        Bytes room(120);
        StreamHandle target(ZipMemoryStream::create());
        ZipMemoryStream::setBuffer(target.get(), room.data(), static_cast<std::int32_t>(room.size()));
        ASSERT_EQ(ZipStream::open(target.get(), nullptr, ZipOpenMode::write), 0);
        ZipArchive* archive = ZipArchive::create();
        ASSERT_EQ(ZipArchive::open(archive, target.get(), ZipOpenMode::write | ZipOpenMode::create), 0);
        const Bytes plain = patternBytes(5000, 9);
        PlannedEntry planned{"data", {}, method.levels.front()};
        const ZipFileInfo info = recordWithMethod(planned, method.method);
        ASSERT_EQ(ZipArchive::openEntryForWriting(archive, &info, method.levels.front(), false, nullptr), 0);
        const std::int32_t written = ZipArchive::writeEntryData(archive, plain.data(), 5000);
        const std::int32_t closed = ZipArchive::closeEntry(archive);
        // Either the write or the close must report failure, and the close must never report 0.
        EXPECT_TRUE(written < 0 || closed < 0) << written << " " << closed;
        EXPECT_NE(closed, 0);
        // The archive's close result is not checked, since the buffer is already full.
        ZipArchive::close(archive);
        ZipArchive::destroy(&archive);
    }
}

// How reading an archive's only entry ended: the bytes given, and the first code met
// (the open's, a read's, else the close's).
struct EntryOutcome {
    // Bytes given before the first error; they may be fewer than the entry holds.
    Bytes bytes;
    std::int32_t result = 0;
};

// Reads from an in-memory stream, with recover passed to setRecoverFlag before the open. The
// result keeps the first nonzero code: open, then moving to the first entry, then
// readCurrentEntry's code.
EntryOutcome readOnlyEntry(const Bytes& archiveBytes, bool recover = false) {
    EntryOutcome outcome;
    StreamHandle stream(readingStream(archiveBytes));
    ZipArchive* archive = ZipArchive::create();
    ZipArchive::setRecoverFlag(archive, recover);
    outcome.result = ZipArchive::open(archive, stream.get(), ZipOpenMode::read);
    if (outcome.result == 0) {
        outcome.result = ZipArchive::moveToFirstEntry(archive);
        if (outcome.result == 0) {
            // 4096-byte pieces mean many reads, so damage in the data is met partway through,
            // after some bytes were given.
            outcome.bytes = readCurrentEntry(archive, &outcome.result, 4096);
        }
        ZipArchive::close(archive);
    }
    ZipArchive::destroy(&archive);
    return outcome;
}

} // namespace

// An entry whose data ends before what its directory record declares is never read as a
// complete entry: its CRC-32 is only compared once every byte was given, so such an end
// must answer an error code itself, whatever the method.
TEST_F(ArchiveCodecs, AnEntryEndingBeforeItsDeclaredSizesIsNeverReadAsComplete) {
    // Each damage edits the archive copy in place, given the central header's offset and the
    // data's start.
    struct Damage {
        const char* name;
        bool recover; // read through the rebuilt directory
        std::function<void(Bytes& archive, std::size_t central, std::size_t dataStart)> apply;
    };
    const std::vector<Damage> damages = {
        {"plain size declared one larger", false,
         [](Bytes& a, std::size_t c, std::size_t) { putU32(a, c + 24, u32At(a, c + 24) + 1); }},
        {"coded size declared one smaller", false,
         [](Bytes& a, std::size_t c, std::size_t) { putU32(a, c + 20, u32At(a, c + 20) - 1); }},
        {"coded size declared one larger", false,
         [](Bytes& a, std::size_t c, std::size_t) { putU32(a, c + 20, u32At(a, c + 20) + 1); }},
        {"coded size declared 0", false, [](Bytes& a, std::size_t c, std::size_t) { putU32(a, c + 20, 0); }},
        {"archive cut inside the data", true,
         [](Bytes& a, std::size_t c, std::size_t start) { a.resize(start + u32At(a, c + 20) / 2); }},
    };
    const Bytes plain = textLike(100000, 7);
    for (const MethodCase& method : methodCases()) {
        SCOPED_TRACE(method.name);
        const std::string path = pathIn(std::string(method.name) + ".zip");
        writeMethodArchive(path, method.method, method.levels.front(), {{"data", plain}});
        const Bytes archive = readFile(path);
        // The intact archive must read whole first, so every failure below comes from the damage
        // alone.
        const EntryOutcome whole = readOnlyEntry(archive);
        ASSERT_EQ(whole.result, 0);
        ASSERT_TRUE(whole.bytes == plain);
        // centralHeaderAt locates the only central record; central below the size shows one was
        // found.
        const std::size_t central = centralHeaderAt(archive);
        const std::int64_t dataStart = storedDataStart(archive, "data");
        ASSERT_LT(central, archive.size());
        ASSERT_GT(dataStart, 0);
        for (const Damage& damage : damages) {
            SCOPED_TRACE(damage.name);
            Bytes damaged = archive;
            damage.apply(damaged, central, static_cast<std::size_t>(dataStart));
            const EntryOutcome outcome = readOnlyEntry(damaged, damage.recover);
            // Any result of 0 or more fails, even with every byte given; the byte count shows
            // where the read stopped.
            EXPECT_LT(outcome.result, 0) << outcome.bytes.size() << " bytes given";
        }
    }
}

// Single bit flips in a deflate entry's coded data: reading ends with an error code or
// gives exactly the written bytes (a flip in the last byte's padding changes nothing),
// never a clean end with other or fewer bytes.
TEST_F(ArchiveCodecs, BitFlippedDeflateEntriesEndInAnErrorOrTheWrittenBytes) {
    // Random bytes between the text fill the first block with literals, so it is not
    // the last.
    Bytes plain = textLike(100000, 9);
    // 40000 pattern bytes between two 100000-byte text runs give 240000 plain bytes.
    const Bytes random = patternBytes(40000, 10);
    plain.insert(plain.end(), random.begin(), random.end());
    const Bytes more = textLike(100000, 11);
    plain.insert(plain.end(), more.begin(), more.end());
    const std::string path = pathIn("deflate.zip");
    writeMethodArchive(path, ZipMethod::deflate, 6, {{"data", plain}});
    const Bytes archive = readFile(path);
    const std::int64_t dataStart = storedDataStart(archive, "data");
    ASSERT_GT(dataStart, 0);
    const auto start = static_cast<std::size_t>(dataStart);
    const std::size_t codedSize = u32At(archive, centralHeaderAt(archive) + 20);
    ASSERT_GT(codedSize, 200u);

    // Made the last by its first bit, the first block ends the stream early and
    // cleanly, long before the declared sizes.
    ASSERT_EQ(archive[start] & 1, 0);
    Bytes firstBlockLast = archive;
    firstBlockLast[start] |= 1;
    const EntryOutcome early = readOnlyEntry(firstBlockLast);
    // The decoder stops at that block's end with fewer bytes than declared, and that end must give
    // dataError, not 0.
    EXPECT_EQ(early.result, ZipError::dataError);
    EXPECT_LT(early.bytes.size(), plain.size());

    // 48 offsets each from the front, middle and end of the coded data, with all 8 bits flipped
    // one at a time: 1152 reads. As codedSize exceeds 200, every offset stays inside the data.
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 48; ++i) {
        offsets.push_back(i);
        offsets.push_back(codedSize / 2 + i);
        offsets.push_back(codedSize - 1 - i);
    }
    for (const std::size_t offset : offsets) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = archive;
            damaged[start + offset] ^= static_cast<std::uint8_t>(1 << bit);
            const EntryOutcome outcome = readOnlyEntry(damaged);
            // A negative result passes whatever bytes it gave; only a clean 0 must carry every
            // plain byte.
            if (outcome.result == 0) {
                EXPECT_TRUE(outcome.bytes == plain) << "byte " << offset << " bit " << bit;
            }
        }
    }
}

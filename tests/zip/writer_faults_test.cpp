// Faults found by using the writer and reader as a caller would: appends to an archive
// whose directory is zipped, a damaged zipped directory, entries refused when they start,
// raw copies, and entries marked encrypted without a password. Each row is one way a
// fault showed; archives that other tools must read are checked with them too.

#include "zip/reader.h"
#include "zip/writer.h"

#include "archive_support.h"
#include "layer_test_support.h"
#include "zip/os.h"
#include "zip/stream_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace zip;
using namespace zip_test;

using ZipWriterFaults = ScratchTest;

namespace {

struct Entry {
    std::string name;
    Bytes data;
};

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& e : entries) {
        names.push_back(e.name);
    }
    return names;
}

std::map<std::string, Bytes> contentsByName(const std::vector<Entry>& entries) {
    std::map<std::string, Bytes> contents;
    for (const Entry& e : entries) {
        contents[e.name] = e.data;
    }
    return contents;
}

void addAll(ZipWriter* writer, const std::vector<Entry>& entries, std::uint16_t extraFlags = 0,
            std::uint16_t method = ZipMethod::deflate) {
    for (const Entry& e : entries) {
        ZipFileInfo info = fileRecord(e.name.c_str());
        info.flags |= extraFlags;
        info.method = method;
        ASSERT_EQ(ZipWriter::addBuffer(writer, e.data.data(), static_cast<std::int32_t>(e.data.size()), &info), 0)
            << e.name;
    }
}

// What the reader layer shows of an archive: its entries in order, each with its bytes.
struct Listing {
    std::int32_t openResult = 0;
    std::uint8_t zipped = 0;
    std::vector<std::string> names;
    std::map<std::string, Bytes> contents;
    std::vector<std::string> unreadable;
};

Listing listOpened(ZipReader* reader, std::int32_t openResult) {
    Listing listing;
    listing.openResult = openResult;
    if (openResult != 0) {
        return listing;
    }
    ZipReader::isDirectoryZipped(reader, &listing.zipped);
    for (std::int32_t walk = ZipReader::moveToFirstEntry(reader); walk == 0; walk = ZipReader::moveToNextEntry(reader)) {
        ZipFileInfo* info = nullptr;
        ZipReader::entryInfo(reader, &info);
        listing.names.emplace_back(info->name);
        Bytes data(static_cast<std::size_t>(std::max(ZipReader::entryBufferLength(reader), 0)));
        if (ZipReader::saveEntryToBuffer(reader, data.data(), static_cast<std::int32_t>(data.size())) != 0) {
            listing.unreadable.emplace_back(info->name);
        }
        listing.contents[info->name] = data;
    }
    return listing;
}

Listing listFile(const std::string& path) {
    ReaderHandle reader;
    return listOpened(reader.get(), ZipReader::openFile(reader.get(), path.c_str()));
}

Listing listBytes(const Bytes& archive) {
    ReaderHandle reader;
    return listOpened(reader.get(),
                      ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false));
}

// Where the central directory starts, by the end record of an archive without a comment
// (a stored zipped directory holds central-header signatures of its own).
std::size_t directoryAt(const Bytes& archive) {
    return archive.size() < 22 ? archive.size() : u32At(archive, archive.size() - 22 + 16);
}

// The method and flags of the only entry, as the central directory gives them.
struct Labels {
    std::uint16_t method = 0xFFFF;
    std::uint16_t flags = 0xFFFF;
};

Labels labelsOfOnlyEntry(const Bytes& archive) {
    const std::size_t at = directoryAt(archive);
    if (at + 12 > archive.size()) {
        return {};
    }
    return {u16At(archive, at + 10), u16At(archive, at + 8)};
}

// Python's reader: its own CRC test, then "name<TAB>length" per entry, in order.
const char* pythonListing = R"(python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: sys.exit("bad entry " + bad)
    for i in z.infolist(): print(i.filename + "\t" + str(len(z.read(i))))
')";

std::string pythonExpects(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        out += e.name + "\t" + std::to_string(e.data.size()) + "\n";
    }
    return out;
}

void expectToolsAccept(const std::string& path, const std::vector<Entry>& entries, bool withUnzip, const char* row) {
    const ToolRun python = runTool(std::string(pythonListing) + " '" + path + "'");
    EXPECT_EQ(python.status, 0) << row << ": " << python.output;
    EXPECT_EQ(python.output, pythonExpects(entries)) << row;
    if (withUnzip) {
        const ToolRun unzip = runTool("unzip -tqq '" + path + "'");
        EXPECT_EQ(unzip.status, 0) << row << ": " << unzip.output;
    }
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + path + "'");
        EXPECT_EQ(sevenZip.status, 0) << row << ": " << sevenZip.output;
    }
}

} // namespace

// An archive whose directory is zipped keeps its real directory inside "__cdcd__": an
// append must go on from that directory, whether the new one is zipped again or not.
// Old local headers that hide their names are not rewritten, so their directory stays
// zipped even when the append asks for a plain one.
TEST_F(ZipWriterFaults, AppendingToAZippedDirectoryKeepsEveryEntry) {
    struct Case {
        enum class Opening { fileStream, inMemory, openFileAppend };
        const char* name;
        Opening opening; // a file stream handed to open, openFileInMemory, or openFile asked to append
        bool zipAgain;
        bool maskedNames; // the first entries' local headers hide their names
    };
    const Case cases[] = {
        {"file stream, zipped again", Case::Opening::fileStream, true, true},
        {"file stream, plain after", Case::Opening::fileStream, false, true},
        {"openFileInMemory, zipped again", Case::Opening::inMemory, true, true},
        {"openFileInMemory, plain after", Case::Opening::inMemory, false, true},
        {"openFileInMemory, plain after, names in local headers", Case::Opening::inMemory, false, false},
        {"openFile appending, zipped again", Case::Opening::openFileAppend, true, true},
        {"openFile appending, plain after", Case::Opening::openFileAppend, false, true},
        {"openFile appending, plain after, names in local headers", Case::Opening::openFileAppend, false, false},
    };
    const std::vector<Entry> first = {{"one.txt", textLike(3000, 1)}, {"dir/two.bin", patternBytes(5000, 2)}};
    const std::vector<Entry> second = {{"three.txt", textLike(4000, 3)}};
    std::vector<Entry> all = first;
    all.insert(all.end(), second.begin(), second.end());
    int row = 0;
    for (const Case& c : cases) {
        const std::string path = pathIn("append" + std::to_string(row++) + ".zip");
        {
            WriterHandle writer;
            ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
            ZipWriter::setCompressCentralDirectory(writer.get(), true);
            addAll(writer.get(), first, c.maskedNames ? flagMaskedLocal : 0);
            ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        }
        {
            WriterHandle writer;
            StreamHandle file(ZipFileStream::create());
            if (c.opening == Case::Opening::inMemory) {
                ASSERT_EQ(ZipWriter::openFileInMemory(writer.get(), path.c_str()), 0) << c.name;
            } else if (c.opening == Case::Opening::openFileAppend) {
                ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, true), 0) << c.name;
            } else {
                const std::int32_t mode = ZipOpenMode::read | ZipOpenMode::write | ZipOpenMode::append;
                ASSERT_EQ(ZipStream::open(file.get(), path.c_str(), mode), 0);
                ASSERT_EQ(ZipWriter::open(writer.get(), file.get(), true), 0) << c.name;
            }
            ZipWriter::setCompressCentralDirectory(writer.get(), c.zipAgain);
            addAll(writer.get(), second, c.zipAgain ? flagMaskedLocal : 0);
            ASSERT_EQ(ZipWriter::close(writer.get()), 0) << c.name;
            if (c.opening == Case::Opening::fileStream) {
                ASSERT_EQ(ZipStream::close(file.get()), 0);
            }
        }
        const Listing listing = listFile(path);
        ASSERT_EQ(listing.openResult, 0) << c.name;
        // Local headers that hide their names stay as they are: the directory that
        // gives the names stays zipped, asked to or not.
        EXPECT_EQ(listing.zipped, c.zipAgain || c.maskedNames ? 1 : 0) << c.name;
        EXPECT_EQ(listing.names, namesOf(all)) << c.name;
        EXPECT_TRUE(listing.contents == contentsByName(all)) << c.name;
        EXPECT_TRUE(listing.unreadable.empty()) << c.name;
        if (!c.zipAgain && !c.maskedNames) {
            expectToolsAccept(path, all, true, c.name); // what they read of a plain directory
        }
    }
}

// An append to an archive whose zipped directory is damaged is refused and leaves the
// file as it was: going on from the directory as it stands would bury the damaged
// "__cdcd__" under a new directory.
TEST_F(ZipWriterFaults, AppendingToADamagedZippedDirectoryIsRefused) {
    const std::string path = pathIn("damaged.zip");
    {
        WriterHandle writer;
        ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
        ZipWriter::setCompressCentralDirectory(writer.get(), true);
        addAll(writer.get(), {{"one.txt", textLike(3000, 1)}}, flagMaskedLocal);
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    }
    Bytes archive = readFile(path);
    const std::size_t central = directoryAt(archive);
    putU32(archive, central + 16, u32At(archive, central + 16) ^ 1); // its CRC-32
    writeFile(path, archive);
    for (const bool inMemory : {true, false}) {
        WriterHandle writer;
        const std::int32_t opened = inMemory ? ZipWriter::openFileInMemory(writer.get(), path.c_str())
                                             : ZipWriter::openFile(writer.get(), path.c_str(), 0, true);
        EXPECT_EQ(opened, ZipError::badFormat) << inMemory;
        EXPECT_EQ(ZipWriter::isOpen(writer.get()), ZipError::badArgument) << inMemory;
        EXPECT_EQ(ZipWriter::close(writer.get()), 0) << inMemory;
        EXPECT_TRUE(readFile(path) == archive) << inMemory;
    }
}

// The zipped directory is the writer's own entry: a writer set to raw (taking already
// compressed data from its caller) still compresses it and records its CRC-32.
TEST_F(ZipWriterFaults, ARawWriterZipsItsDirectoryReadably) {
    const Bytes plain = bytesOf("stored as it is given");
    ZipFileInfo info = fileRecord("raw.txt");
    info.method = ZipMethod::stored;
    info.crc32 = crc32Update(0, plain.data(), plain.size());
    info.uncompressedSize = static_cast<std::int64_t>(plain.size());
    for (const std::uint16_t method : {ZipMethod::deflate, ZipMethod::bzip2}) {
        WriterHandle writer;
        StreamHandle memory(writingStream());
        ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
        ZipWriter::setRaw(writer.get(), true);
        ZipWriter::setCompressionMethod(writer.get(), method);
        ZipWriter::setCompressCentralDirectory(writer.get(), true);
        ASSERT_EQ(ZipWriter::addBuffer(writer.get(), plain.data(), static_cast<std::int32_t>(plain.size()), &info), 0);
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        std::uint8_t raw = 0;
        ZipWriter::isRaw(writer.get(), &raw);
        EXPECT_EQ(raw, 1) << "the writer's own setting stays";

        Listing listing = listBytes(contentsOf(memory.get()));
        ASSERT_EQ(listing.openResult, 0) << method;
        EXPECT_EQ(listing.zipped, 1) << method;
        EXPECT_EQ(listing.names, std::vector<std::string>{"raw.txt"}) << method;
        EXPECT_TRUE(listing.contents["raw.txt"] == plain) << method;
        EXPECT_TRUE(listing.unreadable.empty()) << method;
    }
}

// A zipped directory that does not decode to what its record says is not used: the
// archive is listed as it stands, with "__cdcd__" as its one entry.
TEST_F(ZipWriterFaults, ADamagedZippedDirectoryLeavesTheArchiveAsItStands) {
    struct Case {
        const char* name;
        std::int16_t level; // 0 stores the directory, 9 deflates it
        void (*damage)(Bytes& archive, std::size_t central, std::size_t data);
    };
    const Case cases[] = {
        {"deflated, a byte of its data flipped", 9,
         [](Bytes& a, std::size_t central, std::size_t data) { a[data + u32At(a, central + 20) / 2] ^= 0x55; }},
        {"deflated, data cut short", 9,
         [](Bytes& a, std::size_t central, std::size_t) { putU32(a, central + 20, u32At(a, central + 20) / 2); }},
        {"deflated, CRC-32 recorded wrong", 9,
         [](Bytes& a, std::size_t central, std::size_t) { putU32(a, central + 16, u32At(a, central + 16) ^ 1); }},
        {"stored, a byte of a name flipped", 0,
         [](Bytes& a, std::size_t, std::size_t data) { a[data + 46] ^= 0x20; }},
        {"stored, plain size claiming more", 0,
         [](Bytes& a, std::size_t central, std::size_t) { putU32(a, central + 24, u32At(a, central + 24) + 10); }},
    };
    const std::vector<Entry> entries = {{"one.txt", textLike(3000, 1)}, {"two.txt", textLike(2000, 2)}};
    for (const Case& c : cases) {
        WriterHandle writer;
        StreamHandle memory(writingStream());
        ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
        addAll(writer.get(), entries);
        ZipWriter::setCompressionLevel(writer.get(), c.level);
        ZipWriter::setCompressCentralDirectory(writer.get(), true);
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        Bytes archive = contentsOf(memory.get());
        ASSERT_EQ(listBytes(archive).names, namesOf(entries)) << c.name << ": the undamaged archive";

        // The zipped directory's header is the only central one; its data follows its
        // local header.
        const std::size_t central = directoryAt(archive);
        const std::size_t local = u32At(archive, central + 42);
        const std::size_t data = local + 30 + u16At(archive, local + 26) + u16At(archive, local + 28);
        c.damage(archive, central, data);
        const Listing listing = listBytes(archive);
        ASSERT_EQ(listing.openResult, 0) << c.name;
        EXPECT_EQ(listing.zipped, 0) << c.name;
        EXPECT_EQ(listing.names, std::vector<std::string>{"__cdcd__"}) << c.name;
    }
}

// An entry whose codec refuses its level adds no byte to the archive: the archive is
// the one written without the attempt, and the tools accept it.
TEST_F(ZipWriterFaults, AnEntryRefusedForItsLevelLeavesNoByteBehind) {
    struct Case {
        const char* name;
        std::uint16_t method;
        std::int16_t level;
    };
    const Case cases[] = {
        {"PPMd level 1", ZipMethod::ppmd, 1},   {"PPMd level 17", ZipMethod::ppmd, 17},
        {"LZMA level 10", ZipMethod::lzma, 10}, {"xz level 10", ZipMethod::xz, 10},
        {"bzip2 level 10", ZipMethod::bzip2, 10}, {"deflate level 10", ZipMethod::deflate, 10},
    };
    const std::vector<Entry> kept = {{"before.txt", textLike(3000, 1)}, {"after.txt", textLike(2000, 2)}};
    const Entry refused = {"refused.bin", patternBytes(1000, 3)};
    auto write = [&](const Case* attempt) {
        WriterHandle writer;
        StreamHandle memory(writingStream());
        EXPECT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
        addAll(writer.get(), {kept[0]});
        if (attempt != nullptr) {
            ZipWriter::setCompressionMethod(writer.get(), attempt->method);
            ZipWriter::setCompressionLevel(writer.get(), attempt->level);
            ZipFileInfo info = fileRecord(refused.name.c_str());
            info.method = attempt->method;
            EXPECT_EQ(ZipWriter::addBuffer(writer.get(), refused.data.data(),
                                           static_cast<std::int32_t>(refused.data.size()), &info),
                      ZipError::openFailed)
                << attempt->name;
            ZipWriter::setCompressionMethod(writer.get(), ZipMethod::deflate);
            ZipWriter::setCompressionLevel(writer.get(), 9);
        }
        addAll(writer.get(), {kept[1]});
        EXPECT_EQ(ZipWriter::close(writer.get()), 0);
        return contentsOf(memory.get());
    };
    const Bytes clean = write(nullptr);
    int row = 0;
    for (const Case& c : cases) {
        const Bytes archive = write(&c);
        EXPECT_TRUE(archive == clean) << c.name << ": " << archive.size() << " bytes, " << clean.size() << " without the attempt";
        const std::string path = pathIn("refused" + std::to_string(row++) + ".zip");
        writeFile(path, archive);
        if (toolInstalled("7zz")) {
            const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + path + "'");
            EXPECT_EQ(sevenZip.status, 0) << c.name << ": " << sevenZip.output;
        }
    }
}

// The zipped directory is coded in the writer's method, but the writer's level is the one
// its caller left for the entries, perhaps of another method: zstd at 12 or 19, which
// deflate refuses. The close must still zip the directory and answer 0, and an append must
// keep the entries whose adds answered 0. The directory is zipped by the setting, or
// because local headers hide their names.
TEST_F(ZipWriterFaults, AZippedDirectoryClosesAtALevelOnlyTheEntriesMethodTakes) {
    enum class Opening { newArchive, openFileAppend, inMemory };
    const std::pair<Opening, const char*> openings[] = {{Opening::newArchive, "a new archive"},
                                                        {Opening::openFileAppend, "an openFile append"},
                                                        {Opening::inMemory, "an openFileInMemory append"}};
    const std::vector<Entry> first = {{"one.txt", textLike(3000, 1)}};
    const std::vector<Entry> zstdEntries = {{"two.txt", textLike(5000, 2)}, {"three.bin", patternBytes(4000, 3)}};
    int row = 0;
    for (const auto& [opening, openingName] : openings) {
        for (const std::int16_t level : {12, 19}) {
            for (const bool hideNames : {false, true}) {
                const std::string name = std::string(openingName) + ", zstd level " + std::to_string(level) +
                                         (hideNames ? ", local names hidden" : ", zipped by the setting");
                SCOPED_TRACE(name);
                const std::string path = pathIn("levels" + std::to_string(row++) + ".zip");
                std::vector<Entry> all = zstdEntries;
                if (opening != Opening::newArchive) {
                    WriterHandle writer;
                    ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
                    addAll(writer.get(), first);
                    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
                    all.insert(all.begin(), first.begin(), first.end());
                }
                WriterHandle writer;
                ASSERT_EQ(opening == Opening::inMemory ? ZipWriter::openFileInMemory(writer.get(), path.c_str())
                                                       : ZipWriter::openFile(writer.get(), path.c_str(), 0,
                                                                             opening == Opening::openFileAppend),
                          0);
                ZipWriter::setCompressCentralDirectory(writer.get(), !hideNames);
                ZipWriter::setCompressionLevel(writer.get(), level);
                addAll(writer.get(), zstdEntries, hideNames ? flagMaskedLocal : 0, ZipMethod::zstd);
                // The entry callback hears of the zipped directory once, however it is opened.
                int directoryAnnounced = 0;
                ZipWriter::setEntryCallback(writer.get(), &directoryAnnounced,
                                            [](ZipWriter*, void* told, ZipFileInfo* info) -> std::int32_t {
                                                if (info->name != nullptr && std::string_view(info->name) == "__cdcd__") {
                                                    ++*static_cast<int*>(told);
                                                }
                                                return 0;
                                            });
                EXPECT_EQ(ZipWriter::close(writer.get()), 0);
                EXPECT_EQ(directoryAnnounced, 1);
                const Listing listing = listFile(path);
                EXPECT_EQ(listing.openResult, 0);
                EXPECT_EQ(listing.zipped, 1);
                EXPECT_EQ(listing.names, namesOf(all));
                EXPECT_TRUE(listing.contents == contentsByName(all));
                EXPECT_TRUE(listing.unreadable.empty());
                // 7zz finds the entries by their local headers, which must name them.
                if (!hideNames && toolInstalled("7zz")) {
                    const std::string into = pathIn("extracted" + std::to_string(row));
                    const ToolRun sevenZip = runTool("7zz x -y -bso0 -bsp0 -o'" + into + "' '" + path + "'");
                    EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
                    for (const Entry& e : all) {
                        EXPECT_TRUE(readFile(into + "/" + e.name) == e.data) << e.name;
                    }
                }
            }
        }
    }
}

// A raw copy moves the source entry's bytes as they are, so it keeps the source's method
// and flag bits whatever method and level the writer is set to. Its local header is the
// writer's own: copied from an archive whose directory is zipped (names hidden in local
// headers) into one whose directory is plain, it carries its real name.
TEST_F(ZipWriterFaults, ARawCopyKeepsTheSourceEntrysMethodAndFlags) {
    struct Case {
        const char* name;
        std::uint16_t sourceMethod;
        std::int16_t sourceLevel;
        std::int16_t writerLevel;
        bool unzipReadsIt;
        bool sourceHidesNames = false; // its directory zipped, its local names hidden
    };
    const Case cases[] = {
        {"deflate level 6, writer at level 0", ZipMethod::deflate, 6, 0, true},
        {"deflate level 1, writer at level 0", ZipMethod::deflate, 1, 0, true},
        {"bzip2, writer at level 0", ZipMethod::bzip2, 9, 0, false},
        {"LZMA, writer at level 0", ZipMethod::lzma, 6, 0, false},
        {"deflate level 6, writer at level 9", ZipMethod::deflate, 6, 9, true},
        {"deflate level 6, writer at level 1", ZipMethod::deflate, 6, 1, true},
        {"deflate from a zipped directory", ZipMethod::deflate, 6, 6, true, true},
        {"stored from a zipped directory", ZipMethod::stored, 0, 6, true, true},
    };
    const Entry entry = {"copied.txt", textLike(40000, 5)};
    int row = 0;
    for (const Case& c : cases) {
        StreamHandle source(writingStream());
        {
            WriterHandle writer;
            ASSERT_EQ(ZipWriter::open(writer.get(), source.get(), false), 0);
            ZipWriter::setCompressionLevel(writer.get(), c.sourceLevel);
            ZipWriter::setCompressCentralDirectory(writer.get(), c.sourceHidesNames);
            ZipFileInfo info = fileRecord(entry.name.c_str());
            info.method = c.sourceMethod;
            info.flags |= c.sourceHidesNames ? flagMaskedLocal : 0;
            ASSERT_EQ(
                ZipWriter::addBuffer(writer.get(), entry.data.data(), static_cast<std::int32_t>(entry.data.size()), &info),
                0);
            ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        }
        const Bytes sourceArchive = contentsOf(source.get());
        Labels sourceLabels = labelsOfOnlyEntry(sourceArchive);
        if (c.sourceHidesNames) { // the entry's labels are inside the zipped directory
            const Listing listing = listBytes(sourceArchive);
            ASSERT_EQ(listing.zipped, 1) << c.name;
            ZipReader* reader = ZipReader::create();
            ASSERT_EQ(ZipReader::openBuffer(reader, sourceArchive.data(), static_cast<std::int32_t>(sourceArchive.size()),
                                            false),
                      0);
            ZipFileInfo* info = nullptr;
            ZipReader::entryInfo(reader, &info);
            sourceLabels = {info->method, static_cast<std::uint16_t>(info->flags & ~flagMaskedLocal)};
            ASSERT_NE(info->flags & flagMaskedLocal, 0) << c.name;
            ZipReader::destroy(&reader);
        }
        ASSERT_EQ(sourceLabels.method, c.sourceMethod) << c.name;

        const std::string path = pathIn("copy" + std::to_string(row++) + ".zip");
        {
            ReaderHandle reader;
            ASSERT_EQ(ZipReader::openBuffer(reader.get(), sourceArchive.data(),
                                            static_cast<std::int32_t>(sourceArchive.size()), false),
                      0);
            ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
            WriterHandle writer;
            ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
            ZipWriter::setCompressionLevel(writer.get(), c.writerLevel);
            ASSERT_EQ(ZipWriter::copyFromReader(writer.get(), reader.get()), 0) << c.name;
            ASSERT_EQ(ZipWriter::close(writer.get()), 0) << c.name;
        }
        const Labels copied = labelsOfOnlyEntry(readFile(path));
        EXPECT_EQ(copied.method, sourceLabels.method) << c.name;
        EXPECT_EQ(copied.flags, sourceLabels.flags) << c.name;
        const ReadResult read = readArchiveFile(path);
        ASSERT_EQ(read.openResult, 0) << c.name;
        EXPECT_TRUE(read.contents.count(entry.name) == 1 && read.contents.at(entry.name) == entry.data) << c.name;
        EXPECT_EQ(read.closeResults, std::vector<std::int32_t>{0}) << c.name;
        expectToolsAccept(path, {entry}, c.unzipReadsIt, c.name);
    }
}

// Nothing here encrypts: an entry marked encrypted (flag bit 0) is refused like one
// given a password, instead of being stored plain under that mark.
TEST_F(ZipWriterFaults, AnEntryMarkedEncryptedWithoutAPasswordIsRefused) {
    struct Case {
        const char* name;
        std::uint16_t method;
        bool throughArchive; // the archive's own entry start rather than the writer's
    };
    const Case cases[] = {
        {"deflated, through the writer", ZipMethod::deflate, false},
        {"stored, through the writer", ZipMethod::stored, false},
        {"deflated, through the archive", ZipMethod::deflate, true},
    };
    const Entry plain = {"plain.txt", textLike(2000, 1)};
    const Bytes secret = textLike(1000, 2);
    int row = 0;
    for (const Case& c : cases) {
        const std::string path = pathIn("marked" + std::to_string(row++) + ".zip");
        WriterHandle writer;
        ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
        ZipFileInfo info = fileRecord("secret.txt");
        info.method = c.method;
        info.flags |= flagEncrypted;
        if (c.throughArchive) {
            ZipArchive* archive = nullptr;
            ASSERT_EQ(ZipWriter::archive(writer.get(), &archive), 0);
            EXPECT_EQ(ZipArchive::openEntryForWriting(archive, &info, 6, false, nullptr), ZipError::unsupported)
                << c.name;
            EXPECT_EQ(ZipArchive::isEntryOpen(archive), ZipError::notFound) << c.name;
        } else {
            EXPECT_EQ(ZipWriter::addBuffer(writer.get(), secret.data(), static_cast<std::int32_t>(secret.size()), &info),
                      ZipError::unsupported)
                << c.name;
        }
        addAll(writer.get(), {plain});
        ASSERT_EQ(ZipWriter::close(writer.get()), 0) << c.name;
        const ReadResult read = readArchiveFile(path);
        EXPECT_EQ(read.names, std::vector<std::string>{plain.name}) << c.name;
        expectToolsAccept(path, {plain}, true, c.name);
    }
}

// ---- A write that fails once while the close zips the directory ----------------------

namespace {

// Makes one write of a stream fail, once: the failAt-th write call from installation on
// (none when 0) answers a failure and writes nothing; every other write goes through.
// The writer's own file chain is reached through its public stream fields.
class OneWriteFails {
public:
    OneWriteFails(ZipStream* stream, int failAt) : stream_(stream), original_(stream->ops), failAt_(failAt) {
        table_ = *original_;
        table_.write = &OneWriteFails::write;
        stream_->ops = &table_;
        active_ = this;
    }
    ~OneWriteFails() { active_ = nullptr; }
    OneWriteFails(const OneWriteFails&) = delete;
    OneWriteFails& operator=(const OneWriteFails&) = delete;
    int writes() const { return writes_; }

private:
    static std::int32_t write(ZipStream* stream, const void* bytes, std::int32_t count) {
        OneWriteFails* self = active_;
        if (++self->writes_ == self->failAt_) {
            return ZipError::writeFailed;
        }
        return self->original_->write(stream, bytes, count);
    }

    static inline OneWriteFails* active_ = nullptr;
    ZipStream* stream_;
    const ZipStreamOps* original_;
    ZipStreamOps table_{};
    int failAt_;
    int writes_ = 0;
};

struct ZippedCloseCase {
    const char* name;
    bool append;            // an in-place append to an archive written first, or a new archive
    bool firstZipped;       // the first archive's directory is zipped
    bool firstHidesNames;   // and its local headers hide their names
};

void writeFirstArchive(const std::string& path, const ZippedCloseCase& c) {
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
    ZipWriter::setCompressCentralDirectory(writer.get(), c.firstZipped);
    addAll(writer.get(), {{"one.txt", textLike(3000, 1)}, {"dir/two.bin", patternBytes(5000, 2)}},
           c.firstHidesNames ? flagMaskedLocal : 0);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
}

// Opens the archive (new, or appending in place), adds an entry and closes with the
// directory zipped, the failAt-th write of the close failing. The close's answer, and how
// many writes the close made.
std::pair<std::int32_t, int> closeZippedWithOneFailedWrite(const std::string& path, const ZippedCloseCase& c,
                                                           int failAt) {
    WriterHandle writer;
    EXPECT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, c.append), 0);
    ZipWriter::setCompressCentralDirectory(writer.get(), true);
    addAll(writer.get(), {{"three.txt", textLike(40000, 3)}});
    OneWriteFails fault(writer.get()->splitStream, failAt);
    const std::int32_t closed = ZipWriter::close(writer.get());
    return {closed, fault.writes()};
}

} // namespace

// Every write of the close, one at a time, fails once. The close must answer the failure
// (never 0 over a directory it lost), and an in-place append must then leave the file
// exactly as it was, every old entry in its place.
TEST_F(ZipWriterFaults, AWriteFailingWhileTheCloseZipsTheDirectoryIsAnswered) {
    const ZippedCloseCase cases[] = {
        {"a new archive", false, false, false},
        {"an append that zips a plain directory", true, false, false},
        {"an append to a zipped directory", true, true, false},
        {"an append to a zipped directory over hidden local names", true, true, true},
    };
    for (const ZippedCloseCase& c : cases) {
        const std::string path = pathIn("archive.zip");
        fs::remove(path);
        if (c.append) {
            writeFirstArchive(path, c);
        }
        const Bytes before = c.append ? readFile(path) : Bytes{};
        const std::string dryRun = pathIn("dry-run.zip");
        fs::remove(dryRun);
        if (c.append) {
            writeFile(dryRun, before);
        }
        const auto [answer, closeWrites] = closeZippedWithOneFailedWrite(dryRun, c, 0);
        ASSERT_EQ(answer, 0) << c.name;
        ASSERT_GT(closeWrites, 2) << c.name;
        for (int failAt = 1; failAt <= closeWrites; ++failAt) {
            SCOPED_TRACE(std::string(c.name) + ", write " + std::to_string(failAt) + " of " +
                         std::to_string(closeWrites) + " fails");
            fs::remove(path);
            if (c.append) {
                writeFile(path, before);
            }
            EXPECT_NE(closeZippedWithOneFailedWrite(path, c, failAt).first, 0);
            if (c.append) {
                EXPECT_TRUE(readFile(path) == before);
            }
        }
    }
}

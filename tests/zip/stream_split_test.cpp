#include "zip/stream_split.h"

#include "archive_support.h"
#include "layer_test_support.h"
#include "zip/reader.h"
#include "zip/stream_buffered.h"
#include "zip/stream_file.h"
#include "zip/writer.h"

#include "tests/support/pack_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace zip;
using namespace zip_test;

class ZipSplitFiles : public pack_test::ScratchDirTest {};

namespace {

std::string diskName(const std::string& base, int number) {
    const std::string digits = std::to_string(number);
    return base + ".z" + (digits.size() < 2 ? "0" : "") + digits;
}

struct SplitFixture {
    std::map<std::string, Bytes> entries;
};

// Incompressible data so that the archive spans several 64 KiB disks.
SplitFixture writeSplitArchive(const std::string& path, std::int64_t diskSize) {
    SplitFixture fixture;
    fixture.entries["first.bin"] = patternBytes(100000, 1);
    fixture.entries["second.txt"] = textLike(50000, 2);
    fixture.entries["third.bin"] = patternBytes(90000, 3);
    fixture.entries["empty"] = {};
    ZipWriter* writer = ZipWriter::create();
    EXPECT_EQ(ZipWriter::openFile(writer, path.c_str(), diskSize, false), 0);
    for (const auto& [name, data] : fixture.entries) {
        const ZipFileInfo info = fileRecord(name.c_str());
        EXPECT_EQ(ZipWriter::addBuffer(writer, data.data(), static_cast<std::int32_t>(data.size()), &info), 0) << name;
    }
    EXPECT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    return fixture;
}

std::map<std::string, Bytes> readWithReader(const std::string& path, std::int32_t* openResult) {
    std::map<std::string, Bytes> out;
    ZipReader* reader = ZipReader::create();
    *openResult = ZipReader::openFile(reader, path.c_str());
    if (*openResult == 0) {
        for (std::int32_t walk = ZipReader::moveToFirstEntry(reader); walk == 0;
             walk = ZipReader::moveToNextEntry(reader)) {
            ZipFileInfo* info = nullptr;
            ZipReader::entryInfo(reader, &info);
            Bytes data(static_cast<std::size_t>(ZipReader::entryBufferLength(reader)));
            EXPECT_EQ(ZipReader::saveEntryToBuffer(reader, data.data(), static_cast<std::int32_t>(data.size())), 0)
                << info->name;
            out[info->name] = data;
        }
    }
    ZipReader::destroy(&reader);
    return out;
}

// zip joins the split set into one file, which unzip then tests.
void expectJoinedSetPassesUnzip(const std::string& path, const std::string& joined) {
    const ToolRun join = runTool("zip -q -s 0 '" + path + "' --out '" + joined + "'");
    ASSERT_EQ(join.status, 0) << join.output;
    const ToolRun unzip = runTool("unzip -tqq '" + joined + "'");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
}

} // namespace

TEST_F(ZipSplitFiles, ArchiveSpreadsOverFullDisksAndTheDirectoryGoesToThePathsOwnFile) {
    const std::string path = pathIn("archive.zip");
    const std::int64_t diskSize = 65536;
    const SplitFixture fixture = writeSplitArchive(path, diskSize);

    const Bytes first = readFile(pathIn("archive.z01"));
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ((Bytes{first.begin(), first.begin() + 4}), (Bytes{0x50, 0x4b, 0x07, 0x08}));
    EXPECT_EQ(first[4], 0x50); // the first local header follows the marker
    int disks = 1;
    while (fs::exists(diskName(pathIn("archive"), disks + 1))) {
        ++disks;
    }
    ASSERT_GE(disks, 3);
    for (int n = 1; n < disks; ++n) {
        EXPECT_EQ(fs::file_size(diskName(pathIn("archive"), n)), static_cast<std::uintmax_t>(diskSize)) << n;
    }
    EXPECT_LE(fs::file_size(diskName(pathIn("archive"), disks)), static_cast<std::uintmax_t>(diskSize));
    const Bytes last = readFile(path);
    ASSERT_GE(last.size(), 22u);
    EXPECT_EQ((Bytes{last.begin(), last.begin() + 4}), (Bytes{0x50, 0x4b, 0x01, 0x02})); // directory only
    const std::size_t end = last.size() - 22;
    EXPECT_EQ(u16At(last, end + 4), disks); // the directory's disk comes after the numbered ones

    std::int32_t opened = -1;
    EXPECT_EQ(readWithReader(path, &opened), fixture.entries);
    EXPECT_EQ(opened, 0);
}

// The installed tools read split sets only after zip joins them into one file.
TEST_F(ZipSplitFiles, JoinedByZipTheSplitArchiveIsReadByTheInstalledTools) {
    if (!toolInstalled("zip") || !toolInstalled("unzip")) {
        GTEST_SKIP() << "zip or unzip is not installed";
    }
    const std::string path = pathIn("archive.zip");
    const SplitFixture fixture = writeSplitArchive(path, 65536);
    const std::string joined = pathIn("joined.zip");
    expectJoinedSetPassesUnzip(path, joined);
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + joined + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }
    std::int32_t opened = -1;
    EXPECT_EQ(readWithReader(joined, &opened), fixture.entries);
    EXPECT_EQ(opened, 0);
}

TEST_F(ZipSplitFiles, SplitSetMadeByZipIsReadHere) {
    if (!toolInstalled("zip")) {
        GTEST_SKIP() << "zip is not installed";
    }
    fs::create_directories(root / "src");
    std::map<std::string, Bytes> expected;
    expected["a.bin"] = patternBytes(150000, 5);
    expected["b.txt"] = textLike(40000, 6);
    for (const auto& [name, data] : expected) {
        writeFile(root / "src" / name, data);
    }
    const ToolRun made = runTool("cd '" + pathIn("src") + "' && zip -q -s 64k '" + pathIn("set.zip") + "' a.bin b.txt");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_TRUE(fs::exists(pathIn("set.z01")));
    std::int32_t opened = -1;
    EXPECT_EQ(readWithReader(pathIn("set.zip"), &opened), expected);
    EXPECT_EQ(opened, 0);
}

TEST_F(ZipSplitFiles, ReadingANumberedDiskOfAPathWithoutExtensionIsNotFound) {
    const std::string path = pathIn("archive");
    writeFile(path, bytesOf("whatever"));
    StreamHandle file(ZipFileStream::create());
    StreamHandle split(ZipSplitStream::create());
    ZipStream::attachBase(split.get(), file.get());
    ASSERT_EQ(ZipStream::open(split.get(), path.c_str(), ZipOpenMode::read), 0);
    ASSERT_EQ(ZipStream::setProperty(split.get(), ZipStreamProperty::diskNumber, 0), 0);
    std::uint8_t byte = 0;
    EXPECT_EQ(ZipStream::read(split.get(), &byte, 1), ZipError::notFound);
    // A first disk without the marker is no disk of a split archive.
    writeFile(pathIn("other.z01"), bytesOf("PK\x03\x04"));
    writeFile(pathIn("other.zip"), bytesOf("x"));
    StreamHandle file2(ZipFileStream::create());
    StreamHandle split2(ZipSplitStream::create());
    ZipStream::attachBase(split2.get(), file2.get());
    ASSERT_EQ(ZipStream::open(split2.get(), pathIn("other.zip").c_str(), ZipOpenMode::read), 0);
    ZipStream::setProperty(split2.get(), ZipStreamProperty::diskNumber, 0);
    EXPECT_EQ(ZipStream::read(split2.get(), &byte, 1), ZipError::badFormat);
}

// A disk change that fails leaves the stream on the disk it was on, where it was: asked
// back to that disk, the stream reads on from there.
TEST_F(ZipSplitFiles, AFailedDiskChangeLeavesTheStreamWhereItWas) {
    writeFile(pathIn("plain.zip"), bytesOf("whatever"));
    writeFile(pathIn("marked.zip"), bytesOf("whatever"));
    writeFile(pathIn("marked.z01"), bytesOf("PK\x03\x04")); // no marker: not a first disk
    const struct {
        const char* what;
        const char* path;
        std::int32_t failure;
    } cases[] = {
        {"a disk that is not there", "plain.zip", ZipError::notFound},
        {"a disk that is not one of the set", "marked.zip", ZipError::badFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamHandle file(ZipFileStream::create());
        StreamHandle split(ZipSplitStream::create());
        ZipStream::attachBase(split.get(), file.get());
        ASSERT_EQ(ZipStream::open(split.get(), pathIn(c.path).c_str(), ZipOpenMode::read), 0);
        char text[5] = {};
        ASSERT_EQ(ZipStream::read(split.get(), text, 4), 4);
        ZipStream::setProperty(split.get(), ZipStreamProperty::diskNumber, 0);
        EXPECT_EQ(ZipStream::read(split.get(), text, 4), c.failure);
        EXPECT_EQ(ZipStream::isOpen(split.get()), 0);
        ZipStream::setProperty(split.get(), ZipStreamProperty::diskNumber, -1);
        EXPECT_EQ(ZipStream::tell(split.get()), 4);
        ASSERT_EQ(ZipStream::read(split.get(), text, 4), 4);
        EXPECT_STREQ(text, "ever");
    }
}

namespace {

// Every entry of an archive read through ZipReader::openFile, each saved on its own:
// the open's result, then per entry the save's result and its bytes (none on failure).
std::map<std::string, SavedEntry> saveEachEntry(const std::string& path, std::int32_t* openResult) {
    ReaderHandle reader;
    *openResult = ZipReader::openFile(reader.get(), path.c_str());
    return *openResult != 0 ? std::map<std::string, SavedEntry>{} : zip_test::saveEachEntry(reader.get());
}

} // namespace

// A single-file archive is the last disk of a set that has no numbered disks. Reads that
// ask for a numbered disk fail, and must leave the archive readable: the rebuild of a lost
// directory goes back to the file after asking for the first disk, and the entries after
// one that names a missing disk still read.
TEST_F(ZipSplitFiles, ReadsThatAskForAMissingDiskLeaveTheArchiveReadable) {
    const Bytes first = textLike(3000, 1);
    const Bytes second = patternBytes(2000, 2);
    const std::string path = pathIn("archive.zip");
    writeArchiveFile(path, {{.name = "first.txt", .data = first}, {.name = "second.bin", .data = second}});
    const Bytes whole = readFile(path);
    const std::size_t directory = centralHeaderAt(whole);
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(directory));
    Bytes missingDisk = whole;
    putU16(missingDisk, directory + 34, 5); // first.txt lies on a sixth disk
    const struct {
        const char* what;
        const Bytes& archive;
        std::map<std::string, SavedEntry> entries;
    } cases[] = {
        {"cut before its directory", cut, {{"first.txt", {0, first}}, {"second.bin", {0, second}}}},
        {"an entry on a disk that is not there",
         missingDisk,
         {{"first.txt", {ZipError::notFound, {}}}, {"second.bin", {0, second}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.archive);
        std::int32_t opened = -1;
        const auto entries = saveEachEntry(path, &opened);
        EXPECT_EQ(opened, 0);
        EXPECT_TRUE(entries == c.entries);
    }
}

TEST_F(ZipSplitFiles, AppendingToASplitArchiveKeepsItsEntries) {
    const std::string path = pathIn("archive.zip");
    SplitFixture fixture = writeSplitArchive(path, 65536);
    const Bytes more = patternBytes(80000, 9);
    ZipWriter* writer = ZipWriter::create();
    ASSERT_EQ(ZipWriter::openFile(writer, path.c_str(), 65536, true), 0);
    const ZipFileInfo info = fileRecord("more.bin");
    ASSERT_EQ(ZipWriter::addBuffer(writer, more.data(), static_cast<std::int32_t>(more.size()), &info), 0);
    ASSERT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    fixture.entries["more.bin"] = more;
    std::int32_t opened = -1;
    EXPECT_EQ(readWithReader(path, &opened), fixture.entries);
    EXPECT_EQ(opened, 0);
}

// On disks of 138 to 145 bytes the entries' local headers fit, but not that of the zipped
// directory ("__cdcd__" with its count field), which is refused before a byte of it is
// written. The close writes the plain directory and answers 0: an answer of failure over
// a set that reads whole would have a caller who retries add its entries twice.
TEST_F(ZipSplitFiles, DisksTooSmallForTheZippedDirectorysHeaderCloseWithThePlainOne) {
    const Bytes first = textLike(300, 1);
    const Bytes second = patternBytes(200, 2);
    for (std::int64_t diskSize = 138; diskSize <= 145; ++diskSize) {
        for (const bool append : {false, true}) {
            SCOPED_TRACE("disks of " + std::to_string(diskSize) + " bytes, " + (append ? "appended" : "new"));
            const std::string path = pathIn("small" + std::to_string(diskSize) + (append ? "a" : "n") + ".zip");
            std::map<std::string, Bytes> expected = {{"second.bin", second}};
            WriterHandle writer;
            if (append) {
                ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), diskSize, false), 0);
                const ZipFileInfo info = fileRecord("first.txt");
                ASSERT_EQ(
                    ZipWriter::addBuffer(writer.get(), first.data(), static_cast<std::int32_t>(first.size()), &info),
                    0);
                ASSERT_EQ(ZipWriter::close(writer.get()), 0);
                expected["first.txt"] = first;
            }
            ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), diskSize, append), 0);
            ZipWriter::setCompressCentralDirectory(writer.get(), true);
            const ZipFileInfo info = fileRecord("second.bin");
            ASSERT_EQ(
                ZipWriter::addBuffer(writer.get(), second.data(), static_cast<std::int32_t>(second.size()), &info), 0);
            EXPECT_EQ(ZipWriter::close(writer.get()), 0);
            std::int32_t opened = -1;
            EXPECT_EQ(readWithReader(path, &opened), expected);
            EXPECT_EQ(opened, 0);
            if (toolInstalled("7zz")) {
                const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + path + "'");
                EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
            }
        }
    }
}

// Directory entries and raw copies have their local headers patched after their data;
// with many small entries a header falls at every disk boundary. Headers are kept
// whole on one disk, which the joining tool and 7-Zip require.
TEST_F(ZipSplitFiles, HeadersPatchedAcrossDiskBoundariesStayWhole) {
    std::map<std::string, Bytes> entries;
    std::vector<Bytes> names;
    ZipWriter* source = ZipWriter::create();
    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(source, memory.get(), false), 0);
    // Mostly headers: every disk boundary falls inside or next to one.
    for (int i = 0; i < 4000; ++i) {
        const std::string name = "entry_" + std::to_string(i) + (i % 10 == 9 ? "/" : ".bin");
        const Bytes data = i % 10 == 9 ? Bytes{} : patternBytes(static_cast<std::size_t>(i % 23), i);
        ZipFileInfo info = fileRecord(name.c_str());
        if (i % 10 == 9) {
            info.externalAttributes = 040755u << 16;
        }
        ASSERT_EQ(ZipWriter::addBuffer(source, data.data(), static_cast<std::int32_t>(data.size()), &info), 0);
        entries[name] = data;
    }
    ASSERT_EQ(ZipWriter::close(source), 0);
    ZipWriter::destroy(&source);
    const Bytes plain = contentsOf(memory.get());

    const std::string path = pathIn("copied.zip");
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), plain.data(), static_cast<std::int32_t>(plain.size()), false), 0);
    ZipWriter* writer = ZipWriter::create();
    ASSERT_EQ(ZipWriter::openFile(writer, path.c_str(), 65536, false), 0);
    for (std::int32_t walk = ZipReader::moveToFirstEntry(reader.get()); walk == 0;
         walk = ZipReader::moveToNextEntry(reader.get())) {
        ASSERT_EQ(ZipWriter::copyFromReader(writer, reader.get()), 0);
    }
    ASSERT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    ASSERT_TRUE(fs::exists(pathIn("copied.z04")));
    // A header that would cross the end of a disk starts the next one instead.
    for (int n = 1; fs::exists(diskName(pathIn("copied"), n + 1)); ++n) {
        EXPECT_LE(fs::file_size(diskName(pathIn("copied"), n)), 65536u) << n;
        EXPECT_GT(fs::file_size(diskName(pathIn("copied"), n)), 65536u - 200) << n;
    }

    std::int32_t opened = -1;
    EXPECT_EQ(readWithReader(path, &opened), entries);
    EXPECT_EQ(opened, 0);
    if (toolInstalled("zip") && toolInstalled("unzip")) {
        expectJoinedSetPassesUnzip(path, pathIn("joined.zip"));
    }
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + path + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }
}

// A writer comes back to patch a header and seeks forward from it, over a disk end. A
// disk reopened for that lands at its end, from where the seek ran on to new disks
// without end; and a seek past the disks written must fail, not create them.
TEST_F(ZipSplitFiles, AWritersSeekForwardGoesOverDisksItHasAndCreatesNone) {
    struct Case {
        const char* name;
        std::int64_t from; // on disk 0
        std::int64_t forward;
        bool lands;
        const char* landingDisk; // where a byte written after the seek lands
        std::size_t landingOffset;
    };
    const Case cases[] = {
        {"into the next disk", 990, 20, true, "set.z02", 10},
        {"over a whole disk", 500, 1600, true, "set.z03", 100},
        {"past the last disk written", 990, 5000, false, "", 0},
    };
    const Bytes data = patternBytes(2500, 4); // disks of 1,000: 996 after the marker, 1,000, 504
    for (const Case& c : cases) {
        const std::string path = pathIn("set.zip");
        fs::remove_all(root);
        fs::create_directories(root);
        StreamHandle file(ZipFileStream::create());
        StreamHandle split(ZipSplitStream::create());
        ZipStream::attachBase(split.get(), file.get());
        ZipStream::setProperty(split.get(), ZipStreamProperty::diskSize, 1000);
        ASSERT_EQ(ZipStream::open(split.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0) << c.name;
        ASSERT_EQ(ZipStream::write(split.get(), data.data(), 2500), 2500) << c.name;
        ZipStream::setProperty(split.get(), ZipStreamProperty::diskNumber, 0);
        ASSERT_EQ(ZipStream::seek(split.get(), c.from, zipSeekSet), 0) << c.name;
        const std::int32_t sought = ZipStream::seek(split.get(), c.forward, zipSeekCurrent);
        const std::uint8_t mark = 0xA5;
        if (c.lands) {
            EXPECT_EQ(sought, 0) << c.name;
            EXPECT_EQ(ZipStream::write(split.get(), &mark, 1), 1) << c.name;
        } else {
            EXPECT_NE(sought, 0) << c.name;
        }
        ZipStream::close(split.get());
        std::vector<std::string> files;
        for (const auto& item : fs::directory_iterator(root)) {
            files.push_back(item.path().filename().string());
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"set.z01", "set.z02", "set.z03"})) << c.name;
        std::map<std::string, Bytes> disks = {{"set.z01", Bytes{0x50, 0x4b, 0x07, 0x08}},
                                              {"set.z02", Bytes(data.begin() + 996, data.begin() + 1996)},
                                              {"set.z03", Bytes(data.begin() + 1996, data.end())}};
        disks["set.z01"].insert(disks["set.z01"].end(), data.begin(), data.begin() + 996);
        if (c.lands) {
            disks[c.landingDisk][c.landingOffset] = mark;
        }
        for (const auto& [name, bytes] : disks) {
            EXPECT_TRUE(readFile(pathIn(name)) == bytes) << c.name << ": " << name;
        }
    }
}

namespace {

struct ZippedSet {
    std::string path;
    std::map<std::string, SavedEntry> entries; // as the reader should save them
};

// A split set made by zip from the given files and an empty folder, in disks of 64 KiB
// unless told otherwise.
ZippedSet zipSplitSet(const fs::path& root, const std::string& name, const std::map<std::string, Bytes>& files,
                      const std::string& options = "", const std::string& diskSize = "64k") {
    ZippedSet set{(root / (name + ".zip")).string(), {}};
    const fs::path source = root / ("src-" + name);
    fs::create_directories(source / "folder");
    set.entries["folder/"] = {0, {}};
    for (const auto& [file, data] : files) {
        writeFile(source / file, data);
        set.entries[file] = {0, data};
    }
    const ToolRun made =
        runTool("cd '" + source.string() + "' && zip -q -r -s " + diskSize + " " + options + " '" + set.path + "' .");
    EXPECT_EQ(made.status, 0) << made.output;
    return set;
}

// The files split in 64 KiB disks, the last disk deleted, and split again into the same
// place in disks of 128 KiB: zip writes the new set's disks and leaves those of the
// earlier split that are numbered past them.
ZippedSet splitAnewBesideSmallerDisks(const fs::path& root, const std::string& name,
                                      const std::map<std::string, Bytes>& files) {
    fs::remove(zipSplitSet(root, name, files).path);
    return zipSplitSet(root, name, files, "", "128k");
}

// What the names of a set's disks are made from.
std::string pathWithoutExtension(const ZippedSet& set) { return fs::path(set.path).replace_extension().string(); }

// The number of the disk that holds a split set's end record, and of the disk where its
// directory begins.
std::uint16_t endRecordDisk(const Bytes& lastDisk) { return u16At(lastDisk, lastDisk.size() - 22 + 4); }
std::uint16_t directoryFirstDisk(const Bytes& lastDisk) { return u16At(lastDisk, lastDisk.size() - 22 + 6); }

// Every entry the reader lists, saved by name, and how many entries it lists: a name
// listed twice is saved once.
std::map<std::string, SavedEntry> saveEachEntry(const std::string& path, bool recover, std::int32_t* openResult,
                                                std::size_t* listed) {
    ReaderHandle reader;
    ZipReader::setRecover(reader.get(), recover);
    *openResult = ZipReader::openFile(reader.get(), path.c_str());
    *listed = 0;
    if (*openResult != 0) {
        return {};
    }
    for (std::int32_t walk = ZipReader::moveToFirstEntry(reader.get()); walk == 0;
         walk = ZipReader::moveToNextEntry(reader.get())) {
        ++*listed;
    }
    return zip_test::saveEachEntry(reader.get());
}

} // namespace

// A directory that runs over several disks is read across them, from the disk where it
// begins; one that cannot be read so is rebuilt from the local headers on every disk,
// the last one too.
TEST_F(ZipSplitFiles, DirectoriesAndRebuildsRunOverEveryDisk) {
    if (!toolInstalled("zip")) {
        GTEST_SKIP() << "zip is not installed";
    }
    std::map<std::string, Bytes> smallFiles;
    for (int i = 0; i < 1500; ++i) {
        smallFiles["f" + std::to_string(i) + ".txt"] = textLike(static_cast<std::size_t>(10 + i % 40), i);
    }
    std::map<std::string, Bytes> largeFiles;
    for (int i = 0; i < 13; ++i) {
        largeFiles["large" + std::to_string(i) + ".bin"] = patternBytes(21000, i);
    }
    const ZippedSet many = zipSplitSet(root, "many", smallFiles);
    const ZippedSet large = zipSplitSet(root, "large", largeFiles);
    const ZippedSet forced64 = zipSplitSet(root, "forced64", smallFiles, "-fz");
    const Bytes manyLast = readFile(many.path);
    ASSERT_GE(manyLast.size(), 22u);
    const std::size_t manyEnd = manyLast.size() - 22;
    ASSERT_LT(u16At(manyLast, manyEnd + 6), u16At(manyLast, manyEnd + 4)); // begins on an earlier disk
    Bytes oversized = manyLast;
    putU32(oversized, manyEnd + 12, 0x7FFFFFF0);
    const Bytes largeLast = readFile(large.path);
    ASSERT_GE(largeLast.size(), 22u);
    const std::size_t largeEnd = largeLast.size() - 22;
    ASSERT_EQ(u16At(largeLast, largeEnd + 6), u16At(largeLast, largeEnd + 4)); // on the last disk
    ASSERT_GT(u32At(largeLast, largeEnd + 16), 0u);                            // behind entry data
    const Bytes largeCut(largeLast.begin(), largeLast.begin() + u32At(largeLast, largeEnd + 16));
    const Bytes forced64Last = readFile(forced64.path);
    ASSERT_GE(forced64Last.size(), 22u);
    ASSERT_EQ(u32At(forced64Last, forced64Last.size() - 6), 0xFFFFFFFFu); // the zip64 records tell

    // Files numbered past a set's last numbered disk are none of its disks: neither the
    // ones a split into smaller disks left, nor a stray copy. The first set's one file runs
    // from its last numbered disk on into its last disk; the other sets' directory does.
    const ZippedSet staleBehindEntry =
        splitAnewBesideSmallerDisks(root, "stale-entry", {{"large.bin", patternBytes(300000, 7)}});
    std::map<std::string, Bytes> filesAndLarge = smallFiles;
    filesAndLarge["large.bin"] = patternBytes(100000, 7);
    const ZippedSet staleBehindDirectory = splitAnewBesideSmallerDisks(root, "stale", filesAndLarge);
    const ZippedSet stray = zipSplitSet(root, "stray", filesAndLarge, "", "128k");
    const std::string strayCopy = diskName(pathWithoutExtension(stray), 3);
    ASSERT_FALSE(fs::exists(strayCopy));
    ASSERT_EQ(endRecordDisk(readFile(stray.path)), 2);
    for (const ZippedSet* set : {&staleBehindEntry, &staleBehindDirectory}) {
        const Bytes last = readFile(set->path);
        ASSERT_EQ(endRecordDisk(last), 2);
        ASSERT_TRUE(fs::exists(diskName(pathWithoutExtension(*set), 3))); // left from the first split
    }
    ASSERT_LT(directoryFirstDisk(readFile(staleBehindDirectory.path)), 2);
    Bytes staleOversized = readFile(staleBehindDirectory.path);
    putU32(staleOversized, staleOversized.size() - 22 + 12, 0x7FFFFFF0);
    // Names long enough that the directory spans four disks or more. A disk of its span is
    // replaced by a copy of the disk before it: one the directory fills, or the one where
    // it begins, behind entries whose local headers the copy then holds a second time.
    std::map<std::string, Bytes> longNamed;
    for (const auto& [name, data] : smallFiles) {
        longNamed[std::string(60, 'n') + "_" + name] = data;
    }
    const ZippedSet spanned = zipSplitSet(root, "spanned", longNamed);
    const Bytes spannedLast = readFile(spanned.path);
    const int spanFirst = directoryFirstDisk(spannedLast);
    ASSERT_GE(endRecordDisk(spannedLast) - spanFirst, 3);
    ASSERT_GT(u32At(spannedLast, spannedLast.size() - 22 + 16), 0u); // behind entry data
    // Disks by their number from 0, as the end record counts them.
    const auto spannedDisk = [&](int disk) { return diskName(pathWithoutExtension(spanned), disk + 1); };
    const Bytes spanDisks[] = {readFile(spannedDisk(spanFirst)), readFile(spannedDisk(spanFirst + 1)),
                               readFile(spannedDisk(spanFirst + 2))};
    // Names of one length: every central header is as long as the next, and zip ends a
    // directory disk between two of them, so a copy of a disk the directory fills walks
    // like the disk it replaces, and holds as many headers.
    std::map<std::string, Bytes> evenlyNamed;
    for (int i = 0; i < 2500; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", i);
        evenlyNamed[std::string(60, 'n') + number] = textLike(static_cast<std::size_t>(10 + i % 40), i);
    }
    const ZippedSet even = zipSplitSet(root, "even", evenlyNamed);
    const auto evenDisk = [&](int disk) { return diskName(pathWithoutExtension(even), disk + 1); };
    // Two disks the directory fills with as many headers, the folder's shorter one on neither.
    int evenCopied = directoryFirstDisk(readFile(even.path)) + 2;
    while (evenCopied < endRecordDisk(readFile(even.path)) &&
           readFile(evenDisk(evenCopied)).size() != readFile(evenDisk(evenCopied - 1)).size()) {
        ++evenCopied;
    }
    ASSERT_LT(evenCopied, endRecordDisk(readFile(even.path)));
    // The end record's disk number damaged to say less than the set has: to 0, or to the
    // disk the directory begins on. The disks past it hold entries all the same.
    const auto withEndRecordDisk = [](Bytes last, std::uint16_t disk) {
        putU16(last, last.size() - 22 + 4, disk);
        return last;
    };

    const struct {
        const char* what;
        const ZippedSet& set;
        std::map<std::string, Bytes> written; // files written over or beside the set first
        bool readWithoutRecovery;             // the directory reads; else only a rebuild finds the entries
    } cases[] = {
        {"a directory that begins disks before the end record", many, {{many.path, manyLast}}, true},
        {"a zip64 directory that begins disks before the end records", forced64, {{forced64.path, forced64Last}}, true},
        {"a directory larger than the disks hold", many, {{many.path, oversized}}, false},
        {"the last disk cut before its directory", large, {{large.path, largeCut}}, false},
        {"an entry running on into the last disk beside disks left from a split before", staleBehindEntry, {}, true},
        {"a directory running on into the last disk beside disks left from a split before",
         staleBehindDirectory,
         {},
         true},
        {"a stray copy of a disk past the set",
         stray,
         {{strayCopy, readFile(diskName(pathWithoutExtension(stray), 2))}},
         true},
        {"a directory rebuilt beside disks left from a split before",
         staleBehindDirectory,
         {{staleBehindDirectory.path, staleOversized}},
         false},
        {"a disk the directory fills replaced by a copy of the disk before it",
         spanned,
         {{spannedDisk(spanFirst + 2), spanDisks[1]}},
         false},
        {"the disk the directory begins on copied over the next one",
         spanned,
         {{spannedDisk(spanFirst + 2), spanDisks[2]}, {spannedDisk(spanFirst + 1), spanDisks[0]}},
         false},
        {"a disk the directory fills replaced by a copy of the disk before it, headers of one length",
         even,
         {{evenDisk(evenCopied), readFile(evenDisk(evenCopied - 1))}},
         false},
        {"an end record that puts itself on disk 0", many, {{many.path, withEndRecordDisk(manyLast, 0)}}, false},
        {"an end record that puts itself on the disk the directory begins on",
         many,
         {{many.path, withEndRecordDisk(manyLast, u16At(manyLast, manyEnd + 6))}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [path, bytes] : c.written) {
            writeFile(path, bytes);
        }
        if (c.readWithoutRecovery && toolInstalled("7zz")) {
            const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + c.set.path + "'");
            EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
        }
        std::int32_t opened = -1;
        std::size_t listed = 0;
        EXPECT_TRUE(saveEachEntry(c.set.path, true, &opened, &listed) == c.set.entries);
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(listed, c.set.entries.size());
        const auto plain = saveEachEntry(c.set.path, false, &opened, &listed);
        if (c.readWithoutRecovery) {
            EXPECT_EQ(opened, 0);
            EXPECT_TRUE(plain == c.set.entries);
            EXPECT_EQ(listed, c.set.entries.size());
        } else {
            EXPECT_NE(opened, 0);
        }
    }
}

// A directory read across disks is walked for a disk swapped into its span. Damage that no
// swapped disk makes is taken as in a directory on one disk: an end record that counts an
// entry less, or a last header whose lengths run on past the directory, which leaves the
// entries before it listed unless a recovering open rebuilds the directory.
TEST_F(ZipSplitFiles, ADirectoryAcrossDisksTakesDamageOnItsLastDiskAsADirectoryOnOneDoes) {
    if (!toolInstalled("zip")) {
        GTEST_SKIP() << "zip is not installed";
    }
    std::map<std::string, Bytes> files;
    for (int i = 0; i < 1500; ++i) {
        files["f" + std::to_string(i) + ".txt"] = textLike(static_cast<std::size_t>(10 + i % 40), i);
    }
    const ZippedSet set = zipSplitSet(root, "damaged", files);
    const Bytes last = readFile(set.path);
    ASSERT_GE(last.size(), 22u);
    const std::size_t end = last.size() - 22;
    ASSERT_LT(directoryFirstDisk(last), endRecordDisk(last));
    const Bytes centralSignature = {0x50, 0x4b, 0x01, 0x02};
    const auto lastHeader = static_cast<std::size_t>(
        std::find_end(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(end), centralSignature.begin(),
                      centralSignature.end()) -
        last.begin());
    ASSERT_LT(lastHeader, end);
    const auto nameAt = last.begin() + static_cast<std::ptrdiff_t>(lastHeader + 46);
    const std::string lastName(nameAt, nameAt + u16At(last, lastHeader + 28));
    Bytes miscounted = last;
    putU16(miscounted, end + 8, static_cast<std::uint16_t>(u16At(last, end + 8) - 1));
    putU16(miscounted, end + 10, static_cast<std::uint16_t>(u16At(last, end + 10) - 1));
    Bytes overlong = last;
    putU16(overlong, lastHeader + 32, 0x6000); // its comment length
    std::map<std::string, SavedEntry> allButLast = set.entries;
    ASSERT_EQ(allButLast.erase(lastName), 1u);

    const struct {
        const char* what;
        const Bytes& lastDisk;
        bool recover;
        const std::map<std::string, SavedEntry>& listed;
    } cases[] = {
        {"an end record that counts an entry less", miscounted, false, set.entries},
        {"an end record that counts an entry less, recovering", miscounted, true, set.entries},
        {"a last header whose comment runs on past the directory", overlong, false, allButLast},
        {"a last header whose comment runs on past the directory, recovering", overlong, true, set.entries},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(set.path, c.lastDisk);
        std::int32_t opened = -1;
        std::size_t listed = 0;
        EXPECT_TRUE(saveEachEntry(set.path, c.recover, &opened, &listed) == c.listed);
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(listed, c.listed.size());
    }
}

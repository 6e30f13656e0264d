/*
 * Tests drive ZipWriter end to end. Each test opens a writer on a memory stream or a file and adds
 * entries through addBuffer, addFromStream, addFile or addPath. It then closes the writer and
 * reads the bytes back to check entry names, contents and status codes, using the shared
 * readArchive helpers, the unzip and 7zz tools, or Python. A WriterHandle owns each writer and a
 * StreamHandle owns each stream, and every test builds its own. The order is always open, then
 * add, then close, because the archive bytes are only complete and readable after close.
 */
#include "zip/writer.h"

#include "archive_support.h"
#include "layer_test_support.h"
#include "zip/stream_memory.h"

#include "tests/support/file_attributes.h"
#include "tests/support/pack_test_helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace zip;
using namespace zip_test;

// Fixture for the tests that touch the file system; it adds nothing to its base, whose root and
// pathIn place every file these tests create.
class ZipWriterFiles : public pack_test::ScratchDirTest {};

// A new writer's defaults are checked before any open: deflate, level 9 and a progress interval of
// 1000. After close, isOpen answers badArgument, which is how these tests tell that a writer is
// closed.
TEST(ZipWriter, FreshWriterWritesDeflateAtLevelNineAndStampsTheArchive) {
    WriterHandle writer;
    ASSERT_NE(writer.get(), nullptr);
    EXPECT_EQ(writer.get()->compressionMethod, ZipMethod::deflate);
    EXPECT_EQ(writer.get()->compressionLevel, 9);
    EXPECT_EQ(writer.get()->progressInterval, 1000);

    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
    const Bytes data = textLike(5000, 1);
    const ZipFileInfo info = fileRecord("a.txt");
    ASSERT_EQ(ZipWriter::addBuffer(writer.get(), data.data(), static_cast<std::int32_t>(data.size()), &info), 0);
    ZipWriter::setComment(writer.get(), "made here");
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    EXPECT_EQ(ZipWriter::isOpen(writer.get()), ZipError::badArgument);

    const Bytes archive = contentsOf(memory.get());
    ASSERT_GT(archive.size(), 30u);
    // In the ZIP format, the first local header holds its general purpose flags at offset 6 and
    // the low byte of its method at offset 8, so the archive itself must record deflate at the
    // strongest setting.
    EXPECT_EQ(archive[6] & flagDeflateMaximum, flagDeflateMaximum); // local header flags
    EXPECT_EQ(archive[8], ZipMethod::deflate);
    StreamHandle in(readingStream(archive));
    const ReadResult read = readArchive(in.get());
    ASSERT_EQ(read.openResult, 0);
    EXPECT_EQ(read.contents.at("a.txt"), data);
    // The comment set before close is the last thing in the file, so the final 9 bytes, the length
    // of "made here", must equal it.
    const std::string tail(archive.end() - 9, archive.end());
    EXPECT_EQ(tail, "made here");
}

// An empty vector hands over a null pointer: that is an empty file, not an error.
TEST(ZipWriter, AddBufferTakesNullForAnEmptyEntryAndRefusesNullWithBytes) {
    WriterHandle writer;
    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
    const ZipFileInfo empty = fileRecord("empty.txt");
    const std::vector<std::uint8_t> nothing;
    // Size 0 is what makes this call valid; the next call passes the same kind of null pointer
    // with 3 bytes and must fail and leave no entry, which the single name read back confirms.
    EXPECT_EQ(ZipWriter::addBuffer(writer.get(), nothing.data(), 0, &empty), 0);
    const ZipFileInfo bad = fileRecord("bad.txt");
    EXPECT_EQ(ZipWriter::addBuffer(writer.get(), nullptr, 3, &bad), ZipError::badArgument);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);

    const Bytes archive = contentsOf(memory.get());
    StreamHandle in(readingStream(archive));
    const ReadResult read = readArchive(in.get());
    ASSERT_EQ(read.openResult, 0);
    EXPECT_EQ(read.names, std::vector<std::string>{"empty.txt"});
    EXPECT_TRUE(read.contents.at("empty.txt").empty());
    // One entry read gives one close status, and 0 means the empty entry's check passed.
    EXPECT_EQ(read.closeResults, std::vector<std::int32_t>{0});
}

// A default-constructed writer was never opened, so each entry call must fail with badArgument and
// touch no stream. archive() answers notFound instead, and a null writer passed to close is
// rejected.
TEST(ZipWriter, EntryOperationsOnAClosedWriterAnswerBadArgument) {
    WriterHandle writer;
    const ZipFileInfo info = fileRecord("a");
    const std::uint8_t byte = 1;
    EXPECT_EQ(ZipWriter::addBuffer(writer.get(), &byte, 1, &info), ZipError::badArgument);
    EXPECT_EQ(ZipWriter::openEntry(writer.get(), &info), ZipError::badArgument);
    EXPECT_EQ(ZipWriter::writeEntryData(writer.get(), &byte, 1), ZipError::badArgument);
    EXPECT_EQ(ZipWriter::closeEntry(writer.get()), ZipError::badArgument);
    EXPECT_EQ(ZipWriter::addFile(writer.get(), "/nonexistent", nullptr), ZipError::badArgument);
    ZipArchive* archive = nullptr;
    EXPECT_EQ(ZipWriter::archive(writer.get(), &archive), ZipError::notFound);
    EXPECT_EQ(ZipWriter::close(nullptr), ZipError::badArgument);
}

// Both data sizes exceed the pump's 65,535-byte chunk, so each entry crosses several chunks, and
// the empty entry adds the zero-length case with a null pointer.
TEST_F(ZipWriterFiles, OpenFileWritesAnArchiveTheInstalledToolsAccept) {
    const std::string path = pathIn("made/deeper/out.zip"); // missing directories are made
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
    const Bytes big = patternBytes(200000, 3);
    const Bytes text = textLike(70000, 4);
    const ZipFileInfo bigInfo = fileRecord("dir/big.bin");
    const ZipFileInfo textInfo = fileRecord("dir/text.txt");
    const ZipFileInfo emptyInfo = fileRecord("empty");
    ASSERT_EQ(ZipWriter::addBuffer(writer.get(), big.data(), static_cast<std::int32_t>(big.size()), &bigInfo), 0);
    ASSERT_EQ(ZipWriter::addBuffer(writer.get(), text.data(), static_cast<std::int32_t>(text.size()), &textInfo), 0);
    ASSERT_EQ(ZipWriter::addBuffer(writer.get(), nullptr, 0, &emptyInfo), 0);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);

    const ReadResult read = readArchiveFile(path);
    ASSERT_EQ(read.openResult, 0);
    EXPECT_EQ(read.contents.at("dir/big.bin"), big);
    EXPECT_EQ(read.contents.at("dir/text.txt"), text);
    EXPECT_TRUE(read.contents.at("empty").empty());
    // unzip -tqq prints nothing on success, so on failure the check runs unzip -t again only to
    // attach its full report to the message.
    EXPECT_EQ(runTool("unzip -tqq '" + path + "'").status, 0) << runTool("unzip -t '" + path + "'").output;
    // 7zz is optional: its test runs only when the tool is found.
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + path + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }
}

// An append keeps every byte of the entries it found: the engine and Python read the
// old entries and the new ones whole.
TEST_F(ZipWriterFiles, OpenFileOnAnExistingArchiveAppendsOrReplacesAsAsked) {
    const std::string path = pathIn("a.zip");
    std::map<std::string, Bytes> expected;
    // Checks one stage through two readers. The engine's contents must equal expected exactly, and
    // every entry close must return 0. Python's listing, compared through hexEntries, must match
    // as well, with exit status 0. step names the stage in every failure message.
    auto expectArchiveHolds = [&](const char* step) {
        const ReadResult read = readArchiveFile(path);
        EXPECT_EQ(read.openResult, 0) << step;
        EXPECT_TRUE(read.contents == expected) << step;
        for (const std::int32_t closed : read.closeResults) {
            EXPECT_EQ(closed, 0) << step;
        }
        int status = -1;
        EXPECT_TRUE(pythonEntries(path, &status) == hexEntries(expected)) << step;
        EXPECT_EQ(status, 0) << step;
    };
    // Writes a single entry. With append false the file is replaced, so expected is cleared; with
    // append true earlier entries stay. expected changes only after close succeeds, because a
    // failed ASSERT returns from the lambda first.
    auto writeOne = [&](const char* name, const Bytes& data, bool append) {
        WriterHandle writer;
        ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, append), 0);
        const ZipFileInfo info = fileRecord(name);
        ASSERT_EQ(ZipWriter::addBuffer(writer.get(), data.data(), static_cast<std::int32_t>(data.size()), &info), 0);
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        if (!append) {
            expected.clear();
        }
        expected[name] = data;
    };
    const Bytes first = textLike(6000, 1);
    const Bytes second = patternBytes(3000, 2);
    // After these writes the file holds one and two, then only three.
    writeOne("one", first, false);
    writeOne("two", second, true);
    expectArchiveHolds("append");
    writeOne("three", first, false);
    expectArchiveHolds("replace");

    // The overwrite callback decides: -104 keeps the file and the writer closed,
    // non-zero appends, zero replaces.
    struct Case {
        std::int32_t answer;
        std::vector<std::string> names;
    };
    // Each case runs on the archive the previous case left. The first case refuses and keeps three
    // alone. The second appends, giving three and four. The third replaces, leaving only four.
    const Case cases[] = {
        {ZipError::internal, {"three"}},
        {1, {"three", "four"}},
        {0, {"four"}},
    };
    for (const Case& c : cases) {
        WriterHandle writer;
        // userData points at this local, so the callback reads the case's answer while openFile
        // runs.
        std::int32_t answer = c.answer;
        ZipWriter::setOverwriteCallback(writer.get(), &answer, [](ZipWriter*, void* userData, const char*) {
            return *static_cast<std::int32_t*>(userData);
        });
        // openFile returns 0 even when the callback refuses. isOpen tells whether entries can be
        // added; in the refusing case it is non-zero, so nothing is written and expected stays
        // unchanged.
        ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
        if (ZipWriter::isOpen(writer.get()) == 0) {
            const ZipFileInfo info = fileRecord("four");
            ASSERT_EQ(ZipWriter::addBuffer(writer.get(), second.data(), static_cast<std::int32_t>(second.size()), &info),
                      0);
            if (c.answer == 0) {
                expected.clear();
            }
            expected["four"] = second;
        }
        // close must return 0 in all three cases, including the one where the writer never opened.
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        EXPECT_EQ(readArchiveFile(path).names, c.names) << c.answer;
        expectArchiveHolds(std::to_string(c.answer).c_str());
    }
}

namespace {

// Shared by the read and progress callbacks through one userData pointer. reads logs each count
// the read callback returned, reports logs each total the progress callback saw, and source is the
// stream the read callback pulls from.
struct PumpLog {
    std::vector<std::int32_t> reads;
    std::vector<std::int64_t> reports;
    ZipStream* source = nullptr;
};

} // namespace

// 200,000 bytes pass in chunks of the pump's buffer size; progress is told at the
// start and the end, and in between no more often than the interval allows.
TEST(ZipWriter, PumpReadsInBufferSizedChunksAndPacesProgress) {
    WriterHandle writer;
    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
    const Bytes data = patternBytes(200000, 7);
    StreamHandle source(readingStream(data));
    PumpLog log;
    log.source = source.get();
    ZipWriter::setProgressCallback(writer.get(), &log,
                                   [](ZipWriter*, void* userData, ZipFileInfo*, std::int64_t total) {
                                       static_cast<PumpLog*>(userData)->reports.push_back(total);
                                       return 0;
                                   });
    const ZipFileInfo info = fileRecord("paced.bin");
    // Forwards each request to the memory stream and logs the count returned; a count of 0 ends
    // the input, which is why the expected log ends in 0.
    auto reading = [](void* userData, void* buffer, std::int32_t size) {
        auto* log = static_cast<PumpLog*>(userData);
        const std::int32_t got = ZipStream::read(log->source, buffer, size);
        log->reads.push_back(got);
        return got;
    };
    ASSERT_EQ(ZipWriter::addFromStream(writer.get(), &log, reading, &info), 0);
    // Three full chunks carry 3 × 65,535 = 196,605 bytes, leaving 200,000 − 196,605 = 3,395, and
    // then the read that returns nothing.
    EXPECT_EQ(log.reads, (std::vector<std::int32_t>{65535, 65535, 65535, 3395, 0}));
    ASSERT_GE(log.reports.size(), 2u);
    EXPECT_EQ(log.reports.front(), 0);
    EXPECT_EQ(log.reports.back(), 200000);
    // At most three reports fit here: the start, the end and one in between.
    EXPECT_LE(log.reports.size(), 3u); // a fast run stays inside one interval

    // With no interval every chunk is told.
    log.reads.clear();
    log.reports.clear();
    // Rewound so the second entry gets the same 200,000 bytes from the start.
    ZipStream::seek(source.get(), 0, zipSeekSet);
    ZipWriter::setProgressInterval(writer.get(), -1);
    const ZipFileInfo again = fileRecord("told.bin");
    ASSERT_EQ(ZipWriter::addFromStream(writer.get(), &log, reading, &again), 0);
    // Totals are cumulative: 0 before any data, then 65,535 more after each full chunk up to
    // 196,605, then 200,000 after the last 3,395 bytes.
    EXPECT_EQ(log.reports, (std::vector<std::int64_t>{0, 65535, 131070, 196605, 200000}));
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
}

// A directory becomes one entry whose name ends in '/', stored since it has no data, and stamped
// with the writer's versionMadeBy. The reader is opened by hand here so the central directory
// fields can be checked directly.
TEST_F(ZipWriterFiles, AddFileOfADirectoryAddsAStoredEntryWithATrailingSlash) {
    fs::create_directories(root / "folder");
    WriterHandle writer;
    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
    ASSERT_EQ(ZipWriter::addFile(writer.get(), pathIn("folder").c_str(), nullptr), 0);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    const Bytes archive = contentsOf(memory.get());
    ZipArchive* reader = ZipArchive::create();
    StreamHandle in(readingStream(archive));
    ASSERT_EQ(ZipArchive::open(reader, in.get(), ZipOpenMode::read), 0);
    ASSERT_EQ(ZipArchive::moveToFirstEntry(reader), 0);
    EXPECT_STREQ(reader->centralInfo.name, "folder/");
    EXPECT_EQ(reader->centralInfo.method, ZipMethod::stored);
    // isEntryDirectory answers 0 when the current entry is a directory.
    EXPECT_EQ(ZipArchive::isEntryDirectory(reader), 0);
    EXPECT_EQ(reader->centralInfo.versionMadeBy, ZipWriter::versionMadeByStamp);
    // The reader is closed before destroy, which takes the pointer's address.
    ZipArchive::close(reader);
    ZipArchive::destroy(&reader);
}

// Entries added to an archive opened in memory reach its file at close; the file is
// replaced whole, and a failed write is reported.
TEST_F(ZipWriterFiles, ArchiveOpenedInMemoryIsWrittenBackAtClose) {
    const std::string path = pathIn("memory.zip");
    const Bytes first = bytesOf("first entry");
    {
        WriterHandle writer;
        ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
        const ZipFileInfo info = fileRecord("one");
        // 11 is the length of "first entry", so the whole string is stored.
        ASSERT_EQ(ZipWriter::addBuffer(writer.get(), first.data(), 11, &info), 0);
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    }
    {
        WriterHandle writer;
        // The existing archive is loaded, so two lands after one; nothing reaches path until close
        // writes the whole archive back.
        ASSERT_EQ(ZipWriter::openFileInMemory(writer.get(), path.c_str()), 0);
        const ZipFileInfo info = fileRecord("two");
        ASSERT_EQ(ZipWriter::addBuffer(writer.get(), first.data(), 11, &info), 0);
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    }
    const ReadResult read = readArchiveFile(path);
    EXPECT_EQ(read.names, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(runTool("unzip -tqq '" + path + "'").status, 0);
    // The first entry the directory listing yields must be memory.zip itself.
    EXPECT_EQ(fs::directory_iterator(root)->path().filename(), "memory.zip");

    // The file's directory vanishes before the close: the close says so.
    const fs::path moved = root / "gone";
    fs::create_directories(moved);
    const std::string movedPath = (moved / "memory.zip").string();
    fs::copy_file(path, movedPath);
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::openFileInMemory(writer.get(), movedPath.c_str()), 0);
    const ZipFileInfo info = fileRecord("three");
    ASSERT_EQ(ZipWriter::addBuffer(writer.get(), first.data(), 11, &info), 0);
    // The directory is removed after the entry is added, so only the write-back at close can fail,
    // and close must return a negative error.
    fs::remove_all(moved);
    EXPECT_LT(ZipWriter::close(writer.get()), 0);

    writeFile(pathIn("empty.zip"), {});
    // A zero-byte file cannot be loaded as an archive, and openFileInMemory answers outOfMemory.
    // The writer reused here is the one whose close just failed.
    EXPECT_EQ(ZipWriter::openFileInMemory(writer.get(), pathIn("empty.zip").c_str()), ZipError::outOfMemory);
}

// An archive appended to in memory is written back as a new file beside it, renamed over it at
// close: that file keeps the archive's mode and, where the runner may set them, its owner and
// group (run as root, another user's archive stays theirs, not root's).
TEST_F(ZipWriterFiles, ArchiveAppendedInMemoryKeepsTheModeAndOwnerOfItsFile) {
    const std::string path = pathIn("kept.zip");
    const Bytes data = bytesOf("entry");
    // Each case gives the archive a set of attributes, appends to it in memory, and requires
    // attributesOf to return exactly those attributes afterward.
    for (const test_support::ReplacedFileCase& c : test_support::replacedFileCases()) {
        if (c.needsRoot && !test_support::runsAsRoot()) {
            continue;  // only root gives files away
        }
        SCOPED_TRACE(c.name);
        // Removed first so every case starts from a fresh one-entry archive rather than the
        // previous case's two entries.
        fs::remove(path);
        {
            WriterHandle writer;
            ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
            const ZipFileInfo info = fileRecord("one");
            ASSERT_EQ(ZipWriter::addBuffer(writer.get(), data.data(), 5, &info), 0);
            ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        }
        // The attributes are applied between the two writes, so only the in-memory append can
        // change them.
        test_support::giveAttributes(path, c.given);
        {
            WriterHandle writer;
            ASSERT_EQ(ZipWriter::openFileInMemory(writer.get(), path.c_str()), 0);
            const ZipFileInfo info = fileRecord("two");
            ASSERT_EQ(ZipWriter::addBuffer(writer.get(), data.data(), 5, &info), 0);
            ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        }
        EXPECT_EQ(readArchiveFile(path).names, (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(test_support::attributesOf(path), c.given);
    }
}

// An archive whose comment is "XZP2 1" is built with ZipArchive directly and then reopened through
// the writer for append. Setting "mine" must not replace that comment, so the last 6 bytes stay
// "XZP2 1".
TEST(ZipWriter, CloseKeepsTheCommentOfAnXzpMarkedArchive) {
    StreamHandle memory(writingStream());
    {
        ZipArchive* archive = ZipArchive::create();
        ASSERT_EQ(ZipArchive::open(archive, memory.get(), ZipOpenMode::write | ZipOpenMode::create), 0);
        ASSERT_EQ(ZipArchive::setComment(archive, "XZP2 1"), 0);
        ASSERT_EQ(ZipArchive::close(archive), 0);
        ZipArchive::destroy(&archive);
    }
    // Rewound so the writer's open reads the archive from its start.
    ZipStream::seek(memory.get(), 0, zipSeekSet);
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), true), 0);
    ZipWriter::setComment(writer.get(), "mine");
    // The result of close is not checked; only the trailing comment is.
    ZipWriter::close(writer.get());
    const Bytes archive = contentsOf(memory.get());
    const std::string tail(archive.end() - 6, archive.end());
    EXPECT_EQ(tail, "XZP2 1");
}

// Followed links add what they point to; a link back into the tree being listed adds
// its directory entry and is not listed again.
TEST_F(ZipWriterFiles, FollowedLinksAddTheirTargetsAndALoopEnds) {
    // The tree holds source/sub/file.txt, alias.txt linking to it, and sub/loop pointing back up
    // to source.
    const fs::path source = root / "source";
    fs::create_directories(source / "sub");
    writeFile(source / "sub" / "file.txt", bytesOf("inside"));
    fs::create_symlink("sub/file.txt", source / "alias.txt");
    fs::create_directory_symlink("..", source / "sub" / "loop");
    WriterHandle writer;
    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
    // Without this call, links are neither followed nor stored, as the second half of the test
    // shows.
    ZipWriter::setFollowLinks(writer.get(), true);
    ASSERT_EQ(ZipWriter::addPath(writer.get(), source.c_str(), nullptr, false, true), 0);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    const Bytes archive = contentsOf(memory.get());
    StreamHandle in(readingStream(archive));
    const ReadResult read = readArchive(in.get());
    // alias.txt is stored as a file holding its target's bytes. sub/loop appears only as a
    // directory entry, and nothing below it is listed, so the walk ends.
    EXPECT_EQ(read.names, (std::vector<std::string>{"alias.txt", "sub/", "sub/file.txt", "sub/loop/"}));
    EXPECT_EQ(read.contents.at("alias.txt"), bytesOf("inside"));

    // Neither followed nor stored, links are left out.
    WriterHandle plain;
    StreamHandle memory2(writingStream());
    ASSERT_EQ(ZipWriter::open(plain.get(), memory2.get(), false), 0);
    ASSERT_EQ(ZipWriter::addPath(plain.get(), source.c_str(), nullptr, false, true), 0);
    ASSERT_EQ(ZipWriter::close(plain.get()), 0);
    const Bytes archive2 = contentsOf(memory2.get());
    StreamHandle in2(readingStream(archive2));
    // Both links are dropped, leaving only the real directory and its file.
    EXPECT_EQ(readArchive(in2.get()).names, (std::vector<std::string>{"sub/", "sub/file.txt"}));
}

// Opening an open writer again finishes the first archive instead of dropping it.
TEST(ZipWriter, ReopeningFinishesTheArchiveStillOpen) {
    StreamHandle first(writingStream());
    StreamHandle second(writingStream());
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::open(writer.get(), first.get(), false), 0);
    const ZipFileInfo info = fileRecord("kept.txt");
    ASSERT_EQ(ZipWriter::addBuffer(writer.get(), "kept", 4, &info), 0);
    // The archive holding kept.txt is still open here. After this call, first must be a complete
    // archive holding that entry, and the final close finishes second with no entries.
    ASSERT_EQ(ZipWriter::open(writer.get(), second.get(), false), 0);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    const Bytes archive = contentsOf(first.get());
    StreamHandle in(readingStream(archive));
    const ReadResult read = readArchive(in.get());
    EXPECT_EQ(read.names, std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(contentsOf(second.get()).size(), 22u); // an empty archive: the end record alone
}

#include "zip/writer.h"

#include "archive_support.h"
#include "tool_run.h"
#include "zip/stream_memory.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zip;
using namespace zip_test;

namespace {

ZipFileInfo fileRecord(const char* name) {
    ZipFileInfo info{};
    info.versionMadeBy = hostUnix << 8 | 30;
    info.externalAttributes = 0100644u << 16;
    info.method = ZipMethod::deflate;
    info.dosDate = 0x5A210000;
    info.name = name;
    return info;
}

class WriterHandle {
public:
    WriterHandle() : writer_(ZipWriter::create()) {}
    ~WriterHandle() { ZipWriter::destroy(&writer_); }
    ZipWriter* get() const { return writer_; }

private:
    ZipWriter* writer_;
};

} // namespace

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
    EXPECT_EQ(archive[6] & flagDeflateMaximum, flagDeflateMaximum); // local header flags
    EXPECT_EQ(archive[8], ZipMethod::deflate);
    StreamHandle in(readingStream(archive));
    const ReadResult read = readArchive(in.get());
    ASSERT_EQ(read.openResult, 0);
    EXPECT_EQ(read.contents.at("a.txt"), data);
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
    EXPECT_EQ(read.closeResults, std::vector<std::int32_t>{0});
}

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

TEST(ZipWriter, OpenFileWritesAnArchiveTheInstalledToolsAccept) {
    ScratchDirectory scratch;
    const std::string path = scratch.file("made/deeper/out.zip"); // missing directories are made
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
    EXPECT_EQ(runTool("unzip -tqq '" + path + "'").status, 0) << runTool("unzip -t '" + path + "'").output;
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + path + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }
}

TEST(ZipWriter, OpenFileOnAnExistingArchiveAppendsOrReplacesAsAsked) {
    ScratchDirectory scratch;
    const std::string path = scratch.file("a.zip");
    const Bytes first = bytesOf("first");
    const Bytes second = bytesOf("second");
    auto writeOne = [&](const char* name, const Bytes& data, bool append) {
        WriterHandle writer;
        ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, append), 0);
        const ZipFileInfo info = fileRecord(name);
        ASSERT_EQ(ZipWriter::addBuffer(writer.get(), data.data(), static_cast<std::int32_t>(data.size()), &info), 0);
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    };
    writeOne("one", first, false);
    writeOne("two", second, true);
    ReadResult read = readArchiveFile(path);
    EXPECT_EQ(read.names, (std::vector<std::string>{"one", "two"}));
    writeOne("three", first, false);
    read = readArchiveFile(path);
    EXPECT_EQ(read.names, std::vector<std::string>{"three"});

    // The overwrite callback decides: -104 keeps the file and the writer closed,
    // non-zero appends, zero replaces.
    struct Case {
        std::int32_t answer;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {ZipError::internal, {"three"}},
        {1, {"three", "four"}},
        {0, {"four"}},
    };
    for (const Case& c : cases) {
        WriterHandle writer;
        std::int32_t answer = c.answer;
        ZipWriter::setOverwriteCallback(writer.get(), &answer, [](ZipWriter*, void* userData, const char*) {
            return *static_cast<std::int32_t*>(userData);
        });
        ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, false), 0);
        if (ZipWriter::isOpen(writer.get()) == 0) {
            const ZipFileInfo info = fileRecord("four");
            ASSERT_EQ(ZipWriter::addBuffer(writer.get(), first.data(), 5, &info), 0);
        }
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
        EXPECT_EQ(readArchiveFile(path).names, c.names) << c.answer;
    }
}

#include "zip/reader.h"

#include "archive_support.h"
#include "layer_test_support.h"
#include "tests/support/allocation_cap.h"
#include "tests/support/pack_test_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace zip;
using namespace zip_test;

namespace {

constexpr std::size_t allocationCap = 4 << 20;

const Bytes zippedEntryData = textLike(2000, 1);

// An archive whose central directory is stored zipped, as the entry "__cdcd__"; each
// entry holds zippedEntryData.
Bytes zippedDirectoryArchive(const std::vector<const char*>& names = {"a.txt", "b.txt"}) {
    StreamHandle memory(writingStream());
    WriterHandle writer;
    EXPECT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
    ZipWriter::setCompressCentralDirectory(writer.get(), true);
    for (const char* name : names) {
        ZipFileInfo info = fileRecord(name);
        info.flags |= flagMaskedLocal;
        EXPECT_EQ(ZipWriter::addBuffer(writer.get(), zippedEntryData.data(),
                                       static_cast<std::int32_t>(zippedEntryData.size()), &info),
                  0);
    }
    EXPECT_EQ(ZipWriter::close(writer.get()), 0);
    return contentsOf(memory.get());
}

// Where the 0xCDCD field's 8-byte count lies: the last bytes of the central header's extra.
std::size_t zippedCountAt(const Bytes& archive) {
    const std::size_t at = centralHeaderAt(archive);
    return at + 46 + u16At(archive, at + 28) + u16At(archive, at + 30) - 8;
}

struct HostileCase {
    const char* name;
    std::function<void(Bytes&)> damage;
};

} // namespace

// Claims in the zipped directory's record are checked against what its data holds:
// the open never allocates by them and ends listing what is really there.
TEST(ZipReaderHostile, ZippedDirectoryClaimsAllocateNothingAndOpenStillWorks) {
    const std::vector<HostileCase> cases = {
        {"huge uncompressed size", [](Bytes& a) { putU32(a, centralHeaderAt(a) + 24, 0x7FFFFF00u); }},
        {"size past the memory limit", [](Bytes& a) { putU32(a, centralHeaderAt(a) + 24, 0xFFFFFFF0u); }},
        {"huge entry count", [](Bytes& a) { putU32(a, zippedCountAt(a) + 4, 0x7FFFFFFFu); }},
        {"truncated compressed data", [](Bytes& a) { putU32(a, centralHeaderAt(a) + 20, 3); }},
    };
    for (const HostileCase& c : cases) {
        Bytes archive = zippedDirectoryArchive();
        c.damage(archive);
        allocation_cap::Scope cap(allocationCap);
        ReaderHandle reader;
        const std::int32_t opened =
            ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false);
        if (opened == 0) {
            std::int32_t walked = 0;
            for (std::int32_t walk = ZipReader::moveToFirstEntry(reader.get()); walk == 0 && walked < 100;
                 walk = ZipReader::moveToNextEntry(reader.get())) {
                ++walked;
            }
            EXPECT_LT(walked, 100) << c.name;
        }
        EXPECT_FALSE(cap.anyRefused()) << c.name << ": " << allocation_cap::largestRefused;
    }
}

// The entry count is that of the headers the zipped directory holds: its 0xCDCD field is
// only its writer's word, and callers size tables by the count.
TEST(ZipReaderHostile, AZippedDirectorysCountIsThatOfItsHeadersNotOfItsField) {
    for (const std::uint64_t claimed : {std::uint64_t{1} << 62, std::uint64_t{0}}) {
        SCOPED_TRACE("the field says " + std::to_string(claimed));
        Bytes archive = zippedDirectoryArchive({"a.txt", "b.txt", "c.txt"});
        putU64(archive, zippedCountAt(archive), claimed);
        ReaderHandle reader;
        ASSERT_EQ(
            ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
        ZipArchive* opened = nullptr;
        ASSERT_EQ(ZipReader::archive(reader.get(), &opened), 0);
        std::int64_t count = -1;
        EXPECT_EQ(ZipArchive::entryCount(opened, &count), 0);
        EXPECT_EQ(count, 3);
        const SavedEntry whole{0, zippedEntryData};
        EXPECT_TRUE(saveEachEntry(reader.get()) ==
                    (std::map<std::string, SavedEntry>{{"a.txt", whole}, {"b.txt", whole}, {"c.txt", whole}}));
    }
}

class ZipReaderHostileFiles : public pack_test::ScratchDirTest {};

// An end record that puts the directory on a disk that is not there: the open fails or
// lists nothing, and no disk file is made.
TEST_F(ZipReaderHostileFiles, SplitArchiveNamingAMissingDiskListsNothing) {
    const Bytes archive = {0x50, 0x4b, 0x05, 0x06, 0x60, 0xEA, 0x60, 0xEA, 1, 0, 1, 0, 46, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string path = pathIn("far.zip");
    writeFile(path, archive);
    ReaderHandle reader;
    if (ZipReader::openFile(reader.get(), path.c_str()) == 0) {
        EXPECT_EQ(ZipReader::moveToFirstEntry(reader.get()), ZipError::endOfList);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

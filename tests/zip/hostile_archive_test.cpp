// Damaged and hostile archives answer error codes quickly, never crash, and never make
// an allocation sized by a header value that the file cannot back.

#include "archive_support.h"
#include "tests/support/allocation_cap.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zip;
using namespace zip_test;

namespace {

constexpr std::size_t allocationCap = 1 << 20;

Bytes sampleArchive(const WriteOptions& options = {}) {
    StreamHandle stream(writingStream());
    writeArchive(stream.get(), {{"first.txt", textLike(600, 1), 6}, {"second.bin", patternBytes(300, 2), 0},
                                {"dir/", {}, 6, true}},
                 options);
    return contentsOf(stream.get());
}

std::size_t endOf(const Bytes& bytes) { return bytes.size() - 22; }
std::size_t directoryOf(const Bytes& bytes) {
    return u32At(bytes, endOf(bytes) + 16);
}

// An archive with zip64 end records: every entry written in zip64 mode and the
// directory written through records that claim it.
Bytes zip64Archive() {
    Bytes bytes = sampleArchive();
    const std::size_t end = endOf(bytes);
    const std::size_t directory = directoryOf(bytes);
    const std::uint32_t size = static_cast<std::uint32_t>(end - directory);
    Bytes records(56 + 20, 0);
    putU32(records, 0, zip64EndRecordSignature);
    putU64(records, 4, 44);
    putU16(records, 12, 45);
    putU16(records, 14, 45);
    putU64(records, 24, 3);
    putU64(records, 32, 3);
    putU64(records, 40, size);
    putU64(records, 48, directory);
    putU32(records, 56, zip64LocatorSignature);
    putU64(records, 64, end);
    putU32(records, 72, 1);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(end), records.begin(), records.end());
    putU16(bytes, bytes.size() - 22 + 10, 0xFFFF);
    putU16(bytes, bytes.size() - 22 + 8, 0xFFFF);
    putU32(bytes, bytes.size() - 22 + 16, 0xFFFFFFFF);
    return bytes;
}

struct HostileCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::int32_t openResult; // expected from open
};

// Opens and reads the damaged copy under the allocation cap.
ReadResult readDamaged(const Bytes& good, const HostileCase& c) {
    Bytes bytes = good;
    c.damage(bytes);
    allocation_cap::Scope cap(allocationCap);
    StreamHandle stream(readingStream(bytes));
    const ReadResult read = readArchive(stream.get());
    EXPECT_FALSE(cap.anyRefused());
    EXPECT_EQ(read.openResult, c.openResult);
    return read;
}

} // namespace

TEST(HostileArchives, DamagedRecordsAnswerErrorCodes) {
    const Bytes good = sampleArchive();
    const std::size_t end = endOf(good);
    const std::size_t directory = directoryOf(good);
    const HostileCase cases[] = {
        // The directory is found before the end record again; the headers' offsets then
        // lie before the start and their entries fail.
        {"directory offset past the file", [&](Bytes& b) { putU32(b, end + 16, 0x7FFFFFF0); }, ZipError::ok},
        {"directory offset just past the end record", [&](Bytes& b) { putU32(b, end + 16, static_cast<std::uint32_t>(end + 1)); },
         ZipError::ok},
        {"directory offset past the file, no directory before the end",
         [&](Bytes& b) { putU32(b, end + 16, 0x7FFFFFF0); putU32(b, end + 12, 5); }, ZipError::badFormat},
        {"entry counts that differ", [&](Bytes& b) { putU16(b, end + 10, 4); }, ZipError::badFormat},
        {"entry counts past the directory", [&](Bytes& b) { putU16(b, end + 8, 60000); putU16(b, end + 10, 60000); },
         ZipError::ok},
        {"directory size past the file", [&](Bytes& b) { putU32(b, end + 12, 0xFFFFFF00); }, ZipError::ok},
        {"comment length past the file", [&](Bytes& b) { putU16(b, end + 20, 0xFFFF); }, ZipError::ok},
        {"huge extra length in a central header", [&](Bytes& b) { putU16(b, directory + 30, 0xFFFF); }, ZipError::ok},
        {"huge name length in a central header", [&](Bytes& b) { putU16(b, directory + 28, 0xFFFF); }, ZipError::ok},
        {"local header offset past the file", [&](Bytes& b) { putU32(b, directory + 42, 0x7FFFFFF0); }, ZipError::ok},
        {"compressed size past the file", [&](Bytes& b) { putU32(b, directory + 20, 0x7FFFFFF0); }, ZipError::ok},
        {"end record signature only", [&](Bytes& b) { b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end)); b.resize(4); },
         ZipError::endOfStream},
        {"no end record", [&](Bytes& b) { b[end] = 'X'; }, ZipError::notFound},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult read = readDamaged(good, c);
        if (read.openResult == 0) {
            // Whatever is walked reads as data or answers an error, never a success
            // with wrong bytes.
            for (std::size_t i = 0; i < read.names.size(); ++i) {
                if (read.closeResults[i] == 0 && read.names[i] == "second.bin") {
                    EXPECT_EQ(read.contents.at("second.bin"), patternBytes(300, 2));
                }
            }
        }
    }
}

TEST(HostileArchives, SpecificFaultsGiveTheirCodes) {
    const Bytes good = sampleArchive();
    const std::size_t directory = directoryOf(good);
    {
        // The stored entry's data cut short: its read fails as a short entry, not as its end.
        Bytes bytes = good;
        const std::size_t end = endOf(bytes);
        // Find the second central header (stored entry) and claim more data than exists.
        std::size_t second = directory + 46 + 9 + bytes[directory + 30];
        ASSERT_EQ(bytes[second], 0x50);
        putU32(bytes, second + 20, 0x00100000);
        putU32(bytes, second + 24, 0x00100000);
        (void)end;
        StreamHandle stream(readingStream(bytes));
        const ReadResult read = readArchive(stream.get());
        ASSERT_EQ(read.openResult, 0);
        ASSERT_EQ(read.closeResults.size(), 3u);
        EXPECT_EQ(read.closeResults[1], ZipError::dataError);
    }
    {
        // Garbage where deflate data should be.
        Bytes bytes = good;
        const std::size_t data = 30 + 9 + 20; // after the first local header and its zip64 field
        ASSERT_GT(bytes.size(), data + 40);
        std::fill(bytes.begin() + data, bytes.begin() + data + 40, std::uint8_t{0xFF});
        StreamHandle stream(readingStream(bytes));
        const ReadResult read = readArchive(stream.get());
        ASSERT_EQ(read.openResult, 0);
        EXPECT_EQ(read.closeResults[0], ZipError::dataError);
    }
    {
        // An unknown method and an AES entry are refused when opened.
        Bytes bytes = good;
        putU16(bytes, directory + 10, 7);
        StreamHandle stream(readingStream(bytes));
        ZipArchive* archive = ZipArchive::create();
        ASSERT_EQ(ZipArchive::open(archive, stream.get(), ZipOpenMode::read), 0);
        ASSERT_EQ(ZipArchive::moveToFirstEntry(archive), 0);
        EXPECT_EQ(ZipArchive::openEntryForReading(archive, false, nullptr), ZipError::unsupported);
        archive->centralInfo.method = 8;
        archive->centralInfo.aesVersion = 2;
        EXPECT_EQ(ZipArchive::openEntryForReading(archive, false, nullptr), ZipError::unsupported);
        ZipArchive::close(archive);
        ZipArchive::destroy(&archive);
    }
}

TEST(HostileArchives, Zip64RecordsPastTheFile) {
    const Bytes good = zip64Archive();
    {
        StreamHandle stream(readingStream(good));
        const ReadResult read = readArchive(stream.get());
        ASSERT_EQ(read.openResult, 0);
        EXPECT_EQ(read.names.size(), 3u);
    }
    const std::size_t end = endOf(good);
    const std::size_t record = end - 20 - 56;
    const HostileCase cases[] = {
        {"locator points past the file", [&](Bytes& b) { putU64(b, end - 20 + 8, 0x7FFFFFFFFFFF); }, ZipError::badFormat},
        {"locator offset negative", [&](Bytes& b) { putU64(b, end - 20 + 8, 0xFFFFFFFFFFFFFFF0ull); }, ZipError::badFormat},
        {"locator signature wrong", [&](Bytes& b) { b[end - 20] = 'X'; }, ZipError::badFormat},
        {"zip64 record signature wrong", [&](Bytes& b) { b[record] = 'X'; }, ZipError::badFormat},
        // As without zip64: the directory is found again right before the end records.
        {"zip64 directory offset past the file", [&](Bytes& b) { putU64(b, record + 48, 0x100000000000ull); },
         ZipError::ok},
        {"zip64 directory size negative", [&](Bytes& b) { putU64(b, record + 40, 0x8000000000000000ull); },
         ZipError::badFormat},
        {"zip64 counts that differ", [&](Bytes& b) { putU64(b, record + 24, 2); }, ZipError::badFormat},
        {"zip64 count past the file", [&](Bytes& b) { putU64(b, record + 24, 1ull << 40); putU64(b, record + 32, 1ull << 40); },
         ZipError::ok},
        {"zip64 directory size past the file", [&](Bytes& b) { putU64(b, record + 40, 1ull << 40); }, ZipError::ok},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        readDamaged(good, c);
    }
}

TEST(HostileArchives, EveryTruncationAnswersQuickly) {
    // Cut at every length, with and without the directory rebuild: each open and walk
    // ends with a code, within the allocation cap.
    for (const bool descriptors : {true, false}) {
        const Bytes good = sampleArchive({.dataDescriptors = descriptors});
        for (std::size_t length = 0; length < good.size(); ++length) {
            Bytes bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
            for (const bool recover : {false, true}) {
                allocation_cap::Scope cap(allocationCap);
                StreamHandle stream(readingStream(bytes));
                const ReadResult read = readArchive(stream.get(), recover);
                ASSERT_FALSE(cap.anyRefused()) << length;
                if (read.openResult != 0) {
                    ASSERT_LT(read.openResult, 0) << length;
                    continue;
                }
                // An entry is either read right or reported.
                if (read.contents.count("second.bin") != 0 && !read.closeResults.empty()) {
                    for (std::size_t i = 0; i < read.names.size(); ++i) {
                        if (read.names[i] == "second.bin" && read.closeResults[i] == 0) {
                            ASSERT_EQ(read.contents.at("second.bin"), patternBytes(300, 2)) << length << recover;
                        }
                    }
                }
            }
        }
    }
}

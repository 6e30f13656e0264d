/*
 * Tests the zip archive layer end to end. Archives are written into memory streams with the
 * helpers of archive_support.h, their bytes are checked at fixed offsets of the ZIP layout, and
 * they are read back through ZipArchive's walk, lookup, entry-read and close calls. Each
 * ZipArchive handle goes through create, open, use, close and destroy in that order, and
 * OpenArchive wraps that order for reading. A hand-built writer produces archives whose local
 * headers disagree with the central directory. Later tests cover comments, zip64 end records,
 * appending, directory recovery, and argument and state checks.
 */
#include "archive_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zip;
using namespace zip_test;

namespace {

// Writes the entries into a fresh writing stream and returns the stream's whole contents, so a
// test can inspect or patch the raw bytes before reading them back.
Bytes archiveBytes(const std::vector<PlannedEntry>& entries, const WriteOptions& options = {}) {
    StreamHandle stream(writingStream());
    writeArchive(stream.get(), entries, options);
    return contentsOf(stream.get());
}

// An archive handle opened for reading on bytes that outlive it.
class OpenArchive {
public:
    // Opens at once and stores the result instead of asserting on it, so tests can also check
    // opens that fail.
    explicit OpenArchive(const Bytes& bytes, std::int32_t mode = ZipOpenMode::read)
        : stream_(readingStream(bytes)), archive_(ZipArchive::create()) {
        result_ = ZipArchive::open(archive_, stream_.get(), mode);
    }
    // Runs close even when open failed. The destructor body runs before the member stream_ is
    // destroyed, so the archive is closed while its stream still exists.
    ~OpenArchive() {
        ZipArchive::close(archive_);
        ZipArchive::destroy(&archive_);
    }
    ZipArchive* get() const { return archive_; }
    std::int32_t result() const { return result_; }

private:
    StreamHandle stream_;
    ZipArchive* archive_;
    std::int32_t result_ = 0;
};

// Five bytes used as the payload of many small entries; its CRC-32 is the 0x3610A686 checked in
// several tests.
const Bytes hello = bytesOf("hello");

} // namespace

// An archive with no entries is exactly 22 bytes, the size of a bare end record. Opening it must
// succeed, report zero entries, and give endOfList on the very first move.
TEST(ArchiveWrite, EmptyArchiveIsTheBareEndRecord) {
    const Bytes bytes = archiveBytes({});
    const Bytes expected = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    OpenArchive archive(bytes);
    ASSERT_EQ(archive.result(), 0);
    // Starts at -1 so that a call which leaves count untouched fails the check.
    std::int64_t count = -1;
    ZipArchive::entryCount(archive.get(), &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ZipArchive::moveToFirstEntry(archive.get()), ZipError::endOfList);
}

// Offsets follow the fixed 30-byte local header: version needed at 4, flags at 6, method at 8, CRC
// at 14, sizes at 18 and 22, extra length at 28. The name "a.txt" takes bytes 30..35 and the data
// 35..40. The 16-byte descriptor takes 40..56, so the central record starts at 56.
TEST(ArchiveWrite, StoredEntryWithDataDescriptor) {
    const Bytes bytes = archiveBytes({{"a.txt", hello, 0}}, {.announceSize = true});
    // Local header: flags 0x0008, CRC-32 and compressed size 0, plain size 5.
    EXPECT_EQ(u32At(bytes, 0), localHeaderSignature);
    EXPECT_EQ(u16At(bytes, 4), 20);
    EXPECT_EQ(u16At(bytes, 6), 0x0008);
    EXPECT_EQ(u16At(bytes, 8), 0);
    EXPECT_EQ(u32At(bytes, 14), 0u);
    EXPECT_EQ(u32At(bytes, 18), 0u);
    EXPECT_EQ(u32At(bytes, 22), 5u);
    // No extra field, so the data begins right after the 5-byte name, at 35.
    EXPECT_EQ(u16At(bytes, 28), 0);
    EXPECT_EQ(Bytes(bytes.begin() + 35, bytes.begin() + 40), hello);
    // Descriptor: signature, CRC-32 of "hello", sizes 5 and 5.
    const Bytes descriptor = {0x50, 0x4b, 0x07, 0x08, 0x86, 0xA6, 0x10, 0x36, 5, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 56), descriptor);
    EXPECT_EQ(u32At(bytes, 56), centralHeaderSignature);
    // The central record keeps the CRC at its own offset 16, the same value that the descriptor
    // carries.
    EXPECT_EQ(u32At(bytes, 56 + 16), 0x3610A686u);
    // 56 bytes of local part, a 46-byte central header plus the 5-byte name, and the 22-byte end
    // record: 129 in all.
    EXPECT_EQ(bytes.size(), 56u + 46 + 5 + 22);
    EXPECT_EQ(u32At(bytes, bytes.size() - 22), endRecordSignature);
    // The directory offset is the end record's field at 16, which is size − 6, and it must point
    // to 56.
    EXPECT_EQ(u32At(bytes, bytes.size() - 6), 56u); // directory offset
}

// Without descriptors, the writer fills the CRC and compressed size into the local header after
// the data. So the flags stay 0 and the central record follows the data directly, at 30 + 5 + 5 =
// 40.
TEST(ArchiveWrite, StoredEntryWithoutDescriptorIsPatchedInPlace) {
    const Bytes bytes = archiveBytes({{"a.txt", hello, 0}}, {.dataDescriptors = false, .announceSize = true});
    EXPECT_EQ(u16At(bytes, 6), 0);
    EXPECT_EQ(u32At(bytes, 14), 0x3610A686u);
    EXPECT_EQ(u32At(bytes, 18), 5u);
    EXPECT_EQ(u32At(bytes, 22), 5u);
    EXPECT_EQ(u32At(bytes, 40), centralHeaderSignature);
    EXPECT_EQ(bytes.size(), 40u + 46 + 5 + 22);
}

// No sizes are announced here, so each local header except the directory's gets a 20-byte zip64
// extra field: a 4-byte field header plus two 8-byte sizes. The flags combine bit 3 (0x0008,
// descriptor) with the deflate level hint in bits 1–2: 0x0002 for level 9, 0x0006 for level 1,
// nothing for level 6. The directory gets a trailing slash, method stored and no flags.
TEST(ArchiveWrite, FlagsMethodsAndZip64FieldsPerEntryKind) {
    const Bytes text = textLike(5000, 1);
    std::vector<PlannedEntry> entries = {
        {"max", text, 9}, {"fast", text, 1}, {"stored", text, 0}, {"dir", {}, 6, true}, {"empty", {}, 6},
    };
    const Bytes bytes = archiveBytes(entries);
    OpenArchive archive(bytes);
    ASSERT_EQ(archive.result(), 0);
    const struct {
        const char* name;
        std::uint16_t method;
        std::uint16_t flags;
    } expected[] = {
        {"max", 8, 0x000A}, {"fast", 8, 0x000E}, {"stored", 0, 0x0008}, {"dir/", 0, 0}, {"empty", 8, 0x0008},
    };
    // walk holds each move's result. The loop checks it before reading the entry it moved to, and
    // after the last entry it must be endOfList.
    std::int32_t walk = ZipArchive::moveToFirstEntry(archive.get());
    for (const auto& e : expected) {
        ASSERT_EQ(walk, 0) << e.name;
        ZipFileInfo* info = nullptr;
        ASSERT_EQ(ZipArchive::entryInfo(archive.get(), &info), 0);
        EXPECT_STREQ(info->name, e.name);
        EXPECT_EQ(info->method, e.method) << e.name;
        EXPECT_EQ(info->flags, e.flags) << e.name;
        // The local header: a zip64 field exactly for a file whose size was unknown.
        const auto local = static_cast<std::size_t>(info->headerOffset);
        const std::uint16_t extraLength = u16At(bytes, local + 28);
        const bool isDirectory = std::strcmp(e.name, "dir/") == 0;
        EXPECT_EQ(extraLength, isDirectory ? 0 : 20) << e.name;
        if (std::strcmp(e.name, "empty") == 0) {
            // Empty file in automatic zip64 mode: a 24-byte descriptor follows its data.
            const std::size_t data = local + 30 + 5 + 20;
            EXPECT_EQ(info->compressedSize, 2); // the deflate end block
            EXPECT_EQ(u32At(bytes, data + 2), dataDescriptorSignature);
            EXPECT_EQ(u32At(bytes, data + 2 + 24), centralHeaderSignature);
        }
        walk = ZipArchive::moveToNextEntry(archive.get());
    }
    EXPECT_EQ(walk, ZipError::endOfList);
    // From the first entry, three moves land on the fourth entry, "dir/", which is a directory
    // (0). One more move lands on "empty", for which isEntryDirectory gives notFound.
    EXPECT_EQ(ZipArchive::moveToFirstEntry(archive.get()), 0);
    ZipArchive::moveToNextEntry(archive.get());
    ZipArchive::moveToNextEntry(archive.get());
    ZipArchive::moveToNextEntry(archive.get());
    EXPECT_EQ(ZipArchive::isEntryDirectory(archive.get()), 0);
    ZipArchive::moveToNextEntry(archive.get());
    EXPECT_EQ(ZipArchive::isEntryDirectory(archive.get()), ZipError::notFound);
}

// Every entry kind must come back in the same name order, with the same contents and a close
// result of 0, meaning the CRC check passed. This covers a directory, an empty file and an entry
// forced to zip64, both with and without data descriptors.
TEST(ArchiveRead, RoundTripChecksEveryCrc) {
    std::vector<PlannedEntry> entries = {
        {"text/one.txt", textLike(300000, 1), 6}, {"bin/two.bin", patternBytes(70000, 2), 6},
        {"stored.txt", textLike(1000, 3), 0},      {"none", {}, 6},
        {"sub/", {}, 6, true},                     {"z64.bin", textLike(5000, 4), 1, false, zip64Always},
    };
    for (bool descriptors : {true, false}) {
        StreamHandle stream(writingStream());
        writeArchive(stream.get(), entries, {.dataDescriptors = descriptors});
        const ReadResult read = readArchive(stream.get());
        ASSERT_EQ(read.openResult, 0);
        EXPECT_EQ(read.walkEnd, ZipError::endOfList);
        ASSERT_EQ(read.names.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(read.names[i], entries[i].name);
            EXPECT_EQ(read.contents.at(entries[i].name), entries[i].data) << entries[i].name;
            EXPECT_EQ(read.closeResults[i], 0) << entries[i].name;
        }
    }
}

TEST(ArchiveRead, PartialReadsAndDamagedData) {
    const Bytes ten = bytesOf("0123456789");
    Bytes bytes = archiveBytes({{"ten", ten, 0}, {"deflated", textLike(20000, 5), 6}});
    {
        OpenArchive archive(bytes);
        ASSERT_EQ(ZipArchive::findEntry(archive.get(), "ten", false), 0);
        ASSERT_EQ(ZipArchive::openEntryForReading(archive.get(), false, nullptr), 0);
        std::uint8_t buffer[6];
        // A stored entry of 10 bytes read through a 6-byte buffer gives 6, then the remaining 4,
        // then 0 at the end.
        EXPECT_EQ(ZipArchive::readEntryData(archive.get(), buffer, 6), 6);
        EXPECT_EQ(ZipArchive::readEntryData(archive.get(), buffer, 6), 4);
        EXPECT_EQ(ZipArchive::readEntryData(archive.get(), buffer, 6), 0);
        EXPECT_EQ(ZipArchive::closeEntry(archive.get()), 0);
        // Closed after a part only: no CRC comparison.
        ASSERT_EQ(ZipArchive::findEntry(archive.get(), "deflated", false), 0);
        ASSERT_EQ(ZipArchive::openEntryForReading(archive.get(), false, nullptr), 0);
        EXPECT_EQ(ZipArchive::readEntryData(archive.get(), buffer, 6), 6);
        EXPECT_EQ(ZipArchive::closeEntry(archive.get()), 0);
        // Asking to open the entry with a password gives unsupported.
        EXPECT_EQ(ZipArchive::openEntryForReading(archive.get(), false, "secret"), ZipError::unsupported);
    }
    // One changed byte of stored data: the CRC-32 catches it.
    const auto at = std::search(bytes.begin(), bytes.end(), ten.begin(), ten.end());
    ASSERT_NE(at, bytes.end());
    *(at + 3) ^= 0x01;
    StreamHandle damaged(readingStream(bytes));
    const ReadResult read = readArchive(damaged.get());
    ASSERT_EQ(read.closeResults.size(), 2u);
    EXPECT_EQ(read.closeResults[0], ZipError::crcMismatch);
    EXPECT_EQ(read.closeResults[1], 0);
}

// Two names differ only in case, and "dir/read.me" appears twice. With a third argument of true,
// findEntry ignores case, and a backslash in the query matches the stored slash. A lookup that
// searches returns the first match in directory order.
TEST(ArchiveRead, FindEntryAnswersLikeAWalkFromTheStart) {
    const Bytes bytes = archiveBytes({{"Dir/Read.Me", hello, 0}, {"dir/read.me", bytesOf("second"), 0},
                                      {"other", bytesOf("x"), 0}, {"dir/read.me", bytesOf("dup"), 0}});
    OpenArchive archive(bytes);
    ASSERT_EQ(archive.result(), 0);
    std::int32_t closed = 0;
    // The first lookup comes in the middle of a walk: it still answers from the start.
    ASSERT_EQ(ZipArchive::moveToFirstEntry(archive.get()), 0);
    ASSERT_EQ(ZipArchive::moveToNextEntry(archive.get()), 0);
    ASSERT_EQ(ZipArchive::moveToNextEntry(archive.get()), 0);
    // This lookup is case-sensitive, so "Dir/Read.Me" is passed over and the second entry is
    // found, even though the walk had already reached the third.
    ASSERT_EQ(ZipArchive::findEntry(archive.get(), "dir\\read.me", false), 0);
    EXPECT_EQ(readCurrentEntry(archive.get(), &closed), bytesOf("second"));
    // The current entry answers at once when it matches.
    ASSERT_EQ(ZipArchive::findEntry(archive.get(), "DIR/READ.ME", true), 0);
    EXPECT_EQ(readCurrentEntry(archive.get(), &closed), bytesOf("second"));
    // Once "other" is current, the same query has to search from the start and finds the first
    // entry, whose data is hello.
    ASSERT_EQ(ZipArchive::findEntry(archive.get(), "other", false), 0);
    ASSERT_EQ(ZipArchive::findEntry(archive.get(), "DIR/READ.ME", true), 0);
    EXPECT_EQ(readCurrentEntry(archive.get(), &closed), hello);
    // After a failed lookup nothing is current, which is why entryInfo then refuses.
    EXPECT_EQ(ZipArchive::findEntry(archive.get(), "missing", true), ZipError::endOfList);
    ZipFileInfo* info = nullptr;
    EXPECT_EQ(ZipArchive::entryInfo(archive.get(), &info), ZipError::badArgument); // nothing current
    EXPECT_EQ(ZipArchive::findEntry(archive.get(), nullptr, true), ZipError::badArgument);
    // An index far beyond the four entries is refused.
    EXPECT_EQ(ZipArchive::moveToEntryAt(archive.get(), 1 << 30), ZipError::badArgument);

    // Callback searches walk on from the first entry, or from the one after the current.
    const auto startsWithDir = [](ZipArchive*, void*, ZipFileInfo* info) -> std::int32_t {
        return comparePaths(std::string(info->name).substr(0, 4).c_str(), "dir/", true) == 0 ? 0 : 1;
    };
    // Each findNextMatch starts after the current entry. So the third call skips "other" and finds
    // the duplicate, and the fourth runs off the end.
    ASSERT_EQ(ZipArchive::findFirstMatch(archive.get(), nullptr, startsWithDir), 0);
    EXPECT_STREQ(archive.get()->centralInfo.name, "Dir/Read.Me");
    ASSERT_EQ(ZipArchive::findNextMatch(archive.get(), nullptr, startsWithDir), 0);
    EXPECT_STREQ(archive.get()->centralInfo.name, "dir/read.me");
    ASSERT_EQ(ZipArchive::findNextMatch(archive.get(), nullptr, startsWithDir), 0);
    EXPECT_EQ(ZipArchive::findNextMatch(archive.get(), nullptr, startsWithDir), ZipError::endOfList);
}

// The archive is written on its own, so once 1000 pattern bytes are put in front, its recorded
// offsets are 1000 less than the real positions. open must measure that gap as offsetShift, and
// readArchive must still read every entry with its CRC passing.
TEST(ArchiveRead, DataInFrontOfTheArchiveShiftsEveryOffset) {
    const std::vector<PlannedEntry> entries = {{"a", textLike(3000, 1), 6}, {"b", hello, 0}};
    Bytes bytes = patternBytes(1000, 9);
    const Bytes archive = archiveBytes(entries);
    bytes.insert(bytes.end(), archive.begin(), archive.end());
    StreamHandle stream(readingStream(bytes));
    ZipArchive* handle = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(handle, stream.get(), ZipOpenMode::read), 0);
    EXPECT_EQ(handle->offsetShift, 1000);
    ZipArchive::close(handle);
    ZipArchive::destroy(&handle);
    const ReadResult read = readArchive(stream.get());
    ASSERT_EQ(read.names.size(), 2u);
    EXPECT_EQ(read.contents.at("a"), entries[0].data);
    EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0, 0}));
}

TEST(ArchiveRead, EndRecordBeyondTheSearchWindowIsNotFound) {
    // The end record is 22 bytes. With 2^20 − 22 trailing bytes it starts exactly 2^20 bytes
    // before the end and is found. One more trailing byte puts it out of reach, and open gives
    // notFound, so the search covers the last 2^20 bytes.
    for (const std::size_t trailing : {std::size_t{1 << 20} - 22, std::size_t{1 << 20} - 21}) {
        Bytes bytes = archiveBytes({{"a", hello, 0}});
        bytes.resize(bytes.size() + trailing, 'z');
        OpenArchive archive(bytes);
        EXPECT_EQ(archive.result(), trailing == (1 << 20) - 22 ? 0 : ZipError::notFound) << trailing;
    }
}

// Stored entries as some writers make them: the local header carries a name and an
// extra field of other lengths than the central record says.
struct HandMadeEntry {
    std::string localName;
    // The name under which readArchive reports the entry's contents.
    std::string centralName;
    std::size_t localExtraData; // bytes of one unknown extra field in the local header
    Bytes data;
};

// Appends the low size bytes of value, least significant first, the byte order of every ZIP field.
void appendLittle(Bytes& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Version needed, flags, method (stored), time, CRC and both sizes: the fields local and
// central headers share.
void appendSharedFields(Bytes& out, std::uint32_t crc, std::size_t size) {
    appendLittle(out, 10, 2);
    appendLittle(out, 0, 2);
    appendLittle(out, 0, 2);
    // A fixed time and date, so the built bytes do not depend on the clock.
    appendLittle(out, 0x28210000, 4);
    appendLittle(out, crc, 4);
    appendLittle(out, size, 4);
    appendLittle(out, size, 4);
}

// Builds a stored-only archive. Local parts go straight into out, while the matching central
// records collect in directory, whose offset is known only after the last entry. Each local header
// carries one extra field with id 0x7A7A and localExtraData filler bytes, so its extra length is
// that count plus the 4-byte field header. The central records carry no extra field at all.
Bytes handMadeArchive(const std::vector<HandMadeEntry>& entries) {
    Bytes out;
    Bytes directory;
    for (const HandMadeEntry& entry : entries) {
        // Computed once from a seed of 0 and written into both headers.
        const std::uint32_t crc = crc32Update(0, entry.data.data(), entry.data.size());
        // Where this local header starts, stored later in the central record.
        const std::size_t offset = out.size();
        appendLittle(out, localHeaderSignature, 4);
        appendSharedFields(out, crc, entry.data.size());
        appendLittle(out, entry.localName.size(), 2);
        appendLittle(out, entry.localExtraData + 4, 2);
        out.insert(out.end(), entry.localName.begin(), entry.localName.end());
        appendLittle(out, 0x7A7A, 2);
        appendLittle(out, entry.localExtraData, 2);
        out.insert(out.end(), entry.localExtraData, 0x5A);
        out.insert(out.end(), entry.data.begin(), entry.data.end());

        appendLittle(directory, centralHeaderSignature, 4);
        // Version made by: the one field the central record has in front of the shared ones.
        appendLittle(directory, 0x031E, 2);
        appendSharedFields(directory, crc, entry.data.size());
        appendLittle(directory, entry.centralName.size(), 2);
        // Extra length, comment length, disk start and internal attributes, all zero.
        appendLittle(directory, 0, 2);
        appendLittle(directory, 0, 2);
        appendLittle(directory, 0, 2);
        appendLittle(directory, 0, 2);
        // External attributes: a Unix file mode in the upper 16 bits.
        appendLittle(directory, 0100644u << 16, 4);
        appendLittle(directory, offset, 4);
        directory.insert(directory.end(), entry.centralName.begin(), entry.centralName.end());
    }
    // The directory starts where the last entry's data ends.
    const std::size_t directoryOffset = out.size();
    out.insert(out.end(), directory.begin(), directory.end());
    appendLittle(out, endRecordSignature, 4);
    // Both disk numbers, written as one 4-byte zero.
    appendLittle(out, 0, 4);
    appendLittle(out, entries.size(), 2);
    appendLittle(out, entries.size(), 2);
    appendLittle(out, directory.size(), 4);
    appendLittle(out, directoryOffset, 4);
    appendLittle(out, 0, 2);
    return out;
}

// Each row gives a comment and the version and number the parse must leave. Both outputs start at
// 99, so rows expecting 0 show that the parse writes zeros for a comment it rejects. The version
// is kept in 8 bits, so 300 comes out as 300 mod 256 = 44.
TEST(ArchiveComment, XzpMarkingTable) {
    const struct {
        const char* comment;
        std::uint8_t version;
        std::uint16_t number;
    } cases[] = {
        {"XZP2 7", 2, 7},   {"XZP3x9", 3, 9},  {"xzp2 7", 0, 0}, {"XZP2 ", 0, 0},
        {"XZP2  7", 0, 0},  {"XZP123", 123, 0}, {"XZP1a65536", 1, 0}, {"XZP9 -1", 0, 0},
        {"XZP12 45", 0, 0}, {"XZP5_42abc", 5, 42}, {"XZP123 -5", 123, 65531}, {"XZP300 1", 44, 1},
    };
    for (const auto& c : cases) {
        std::uint8_t version = 99;
        std::uint16_t number = 99;
        // A buffer holding exactly the comment's bytes, without a terminator: the parse
        // must stay inside it.
        const std::size_t length = std::strlen(c.comment);
        std::vector<char> exact(c.comment, c.comment + length);
        parseXzpComment(exact.data(), exact.size(), &version, &number);
        EXPECT_EQ(version, c.version) << c.comment;
        EXPECT_EQ(number, c.number) << c.comment;
    }
    std::uint8_t version = 0;
    std::uint16_t number = 0;
    // A length of 5 leaves off the "7", so no number is seen and the version must stay 0.
    parseXzpComment("XZP2 7", 5, &version, &number); // a comment read short
    EXPECT_EQ(version, 0);
}

TEST(ArchiveComment, XzpMarkedArchivesRefuseNewEntriesAndComments) {
    // The comment "XZP3x9" gives version 3 and number 9. Setting another comment is then refused,
    // and the old comment is kept.
    const Bytes bytes = archiveBytes({{"a", hello, 0}}, {.comment = "XZP3x9"});
    {
        OpenArchive archive(bytes);
        ASSERT_EQ(archive.result(), 0);
        std::uint8_t version = 0;
        std::uint16_t number = 0;
        ZipArchive::xzpVersion(archive.get(), &version);
        ZipArchive::xzpNumber(archive.get(), &number);
        EXPECT_EQ(version, 3);
        EXPECT_EQ(number, 9);
        EXPECT_EQ(ZipArchive::setComment(archive.get(), "new"), ZipError::badArgument);
        const char* comment = nullptr;
        ASSERT_EQ(ZipArchive::comment(archive.get(), &comment), 0);
        EXPECT_STREQ(comment, "XZP3x9");
    }
    // The bytes are copied into a writable memory stream so the archive can be opened for append.
    // Adding an entry there fails with writeFailed, close still gives 0, and a later read finds
    // only "a".
    Bytes copy = bytes;
    StreamHandle stream(ZipMemoryStream::create());
    ZipStream::open(stream.get(), nullptr, ZipOpenMode::create | ZipOpenMode::write);
    ZipStream::write(stream.get(), copy.data(), static_cast<std::int32_t>(copy.size()));
    ZipArchive* archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, stream.get(), ZipOpenMode::write | ZipOpenMode::append), 0);
    EXPECT_EQ(addEntry(archive, {"b", hello, 0}), ZipError::writeFailed);
    EXPECT_EQ(ZipArchive::close(archive), 0);
    ZipArchive::destroy(&archive);
    const ReadResult read = readArchive(stream.get());
    EXPECT_EQ(read.names, (std::vector<std::string>{"a"}));
}

// The ZIP comment length is a 16-bit field, so 70000 bytes cannot be stored. The refusal must keep
// "kept", which then ends the stream, with its length 4 at size − 6.
TEST(ArchiveComment, OverlongCommentIsRefusedAndTheOldOneKept) {
    StreamHandle stream(writingStream());
    ZipArchive* archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, stream.get(), ZipOpenMode::write | ZipOpenMode::create), 0);
    ASSERT_EQ(ZipArchive::setComment(archive, "kept"), 0);
    const std::string tooLong(70000, 'c');
    EXPECT_EQ(ZipArchive::setComment(archive, tooLong.c_str()), ZipError::badArgument);
    ASSERT_EQ(ZipArchive::close(archive), 0);
    ZipArchive::destroy(&archive);
    const Bytes bytes = contentsOf(stream.get());
    EXPECT_EQ(std::string(bytes.end() - 4, bytes.end()), "kept");
    EXPECT_EQ(u16At(bytes, bytes.size() - 6), 4);
}

// 65535 entries fill the 16-bit count fields with 0xFFFF. So the writer puts a 56-byte zip64 end
// record and its 20-byte locator right in front of the 22-byte end record. Reading must take the
// true count from there and reach the last entry, "65534".
TEST(ArchiveWrite, ManyEntriesGetZip64EndRecords) {
    std::vector<PlannedEntry> entries;
    for (int i = 0; i < 65535; ++i) {
        entries.push_back({std::to_string(i), {}, 0});
    }
    const Bytes bytes = archiveBytes(entries, {.announceSize = true});
    const std::size_t end = bytes.size() - 22;
    // The count of entries on this disk is at end + 8, and the total count at end + 10.
    EXPECT_EQ(u16At(bytes, end + 8), 0xFFFF);
    EXPECT_EQ(u16At(bytes, end + 10), 0xFFFF);
    EXPECT_EQ(u32At(bytes, end - 20), zip64LocatorSignature);
    EXPECT_EQ(u32At(bytes, end - 20 - 56), zip64EndRecordSignature);
    OpenArchive archive(bytes);
    ASSERT_EQ(archive.result(), 0);
    std::int64_t count = 0;
    ZipArchive::entryCount(archive.get(), &count);
    EXPECT_EQ(count, 65535);
    ASSERT_EQ(ZipArchive::findEntry(archive.get(), "65534", false), 0);
}

// A 65530-byte name is refused with badArgument. The entries on either side must still be written,
// and the end record's total at size − 12 must count 2, not 3.
TEST(ArchiveWrite, AnEntryWhoseHeaderCannotBeWrittenIsNotCounted) {
    StreamHandle stream(writingStream());
    ZipArchive* archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, stream.get(), ZipOpenMode::write | ZipOpenMode::create), 0);
    ASSERT_EQ(addEntry(archive, {"first", hello, 6}), 0);
    EXPECT_EQ(addEntry(archive, {std::string(65530, 'n'), hello, 6}), ZipError::badArgument);
    ASSERT_EQ(addEntry(archive, {"last", hello, 6}), 0);
    ASSERT_EQ(ZipArchive::close(archive), 0);
    ZipArchive::destroy(&archive);
    const ReadResult read = readArchive(stream.get());
    ASSERT_EQ(read.openResult, 0);
    EXPECT_EQ(read.names, (std::vector<std::string>{"first", "last"}));
    const Bytes bytes = contentsOf(stream.get());
    EXPECT_EQ(u16At(bytes, bytes.size() - 12), 2);
}

// The append goes in after the old entry and writes the directory and end record anew. The old
// comment must still be the last 13 bytes.
TEST(ArchiveWrite, AppendKeepsTheOldEntriesAndComment) {
    StreamHandle stream(writingStream());
    writeArchive(stream.get(), {{"old", textLike(4000, 1), 6}}, {.comment = "first comment"});
    ZipArchive* archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, stream.get(), ZipOpenMode::write | ZipOpenMode::append), 0);
    ASSERT_EQ(addEntry(archive, {"new", hello, 6}), 0);
    ASSERT_EQ(ZipArchive::close(archive), 0);
    ZipArchive::destroy(&archive);
    const ReadResult read = readArchive(stream.get());
    EXPECT_EQ(read.names, (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(read.contents.at("old"), textLike(4000, 1));
    EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0, 0}));
    const Bytes bytes = contentsOf(stream.get());
    EXPECT_EQ(std::string(bytes.end() - 13, bytes.end()), "first comment");

    // Appending to an empty archive overwrites its end record.
    StreamHandle empty(writingStream());
    writeArchive(empty.get(), {});
    archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, empty.get(), ZipOpenMode::write | ZipOpenMode::append), 0);
    ASSERT_EQ(addEntry(archive, {"only", hello, 0}), 0);
    ASSERT_EQ(ZipArchive::close(archive), 0);
    ZipArchive::destroy(&archive);
    EXPECT_EQ(readArchive(empty.get()).names, (std::vector<std::string>{"only"}));
    // The new local header starts at byte 0, so nothing of the old end record is left in front of
    // it.
    EXPECT_EQ(u32At(contentsOf(empty.get()), 0), localHeaderSignature);
}

TEST(ArchiveWrite, AppendBehindDataInFrontKeepsEveryEntryReadable) {
    StreamHandle stream(writingStream());
    const Bytes prefix = patternBytes(1000, 4);
    ASSERT_EQ(ZipStream::write(stream.get(), prefix.data(), 1000), 1000);
    ZipArchive* archive = ZipArchive::create();
    // Created behind the 1000 prefix bytes, so this archive's offsets count from the start of the
    // stream.
    ASSERT_EQ(ZipArchive::open(archive, stream.get(), ZipOpenMode::write | ZipOpenMode::create), 0);
    ASSERT_EQ(addEntry(archive, {"old", textLike(3000, 1), 6}), 0);
    ASSERT_EQ(ZipArchive::close(archive), 0);
    ZipArchive::destroy(&archive);
    // Make the recorded offsets count from the archive's start, as when a stub is put
    // in front of a finished archive: shift the directory offset back by the prefix.
    Bytes bytes = contentsOf(stream.get());
    const std::size_t end = bytes.size() - 22;
    // The directory offset is at end record + 16, and its entry's local header offset is at
    // central header + 42. After these two patches the offsets read as if the prefix were absent.
    // The append open must then find the 1000-byte shift and place the new entry so that both
    // entries stay readable.
    const std::uint32_t directory = u32At(bytes, end + 16) - 1000;
    putU32(bytes, end + 16, directory);
    putU32(bytes, directory + 1000 + 42, 0); // the entry sat at the archive's start
    StreamHandle shifted(writingStream());
    ZipStream::write(shifted.get(), bytes.data(), static_cast<std::int32_t>(bytes.size()));

    archive = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(archive, shifted.get(), ZipOpenMode::write | ZipOpenMode::append), 0);
    EXPECT_EQ(archive->offsetShift, 1000);
    ASSERT_EQ(addEntry(archive, {"new", hello, 0}), 0);
    ASSERT_EQ(ZipArchive::close(archive), 0);
    ZipArchive::destroy(&archive);
    const ReadResult read = readArchive(shifted.get());
    EXPECT_EQ(read.names, (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(read.contents.at("old"), textLike(3000, 1));
    EXPECT_EQ(read.contents.at("new"), hello);
    EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0, 0}));
}

TEST(ArchiveWrite, AFailedAppendOpenLeavesTheStreamAlone) {
    Bytes bytes = archiveBytes({{"a", hello, 0}});
    // Overwrites the first signature byte of the end record. The failing append open must leave
    // every byte of the stream as it was.
    bytes[bytes.size() - 22] = 'X'; // no end record any more
    StreamHandle stream(writingStream());
    ZipStream::write(stream.get(), bytes.data(), static_cast<std::int32_t>(bytes.size()));
    ZipArchive* archive = ZipArchive::create();
    EXPECT_EQ(ZipArchive::open(archive, stream.get(), ZipOpenMode::write | ZipOpenMode::append), ZipError::notFound);
    ZipArchive::destroy(&archive);
    EXPECT_EQ(contentsOf(stream.get()), bytes);
}

// Truncating at the recorded directory offset removes the directory and the end record, so a plain
// open gives notFound. Passing true as the second readArchive argument rebuilds from the local
// headers. It must give all three entries in order with CRCs passing, whether the sizes sit in
// descriptors or in the headers.
TEST(ArchiveRecover, RebuildsTheDirectoryFromLocalHeaders) {
    const std::vector<PlannedEntry> entries = {
        {"one", textLike(10000, 1), 6}, {"two", hello, 0}, {"three", patternBytes(3000, 3), 6}};
    for (bool descriptors : {true, false}) {
        Bytes bytes = archiveBytes(entries, {.dataDescriptors = descriptors});
        // Cut off the directory and the end record.
        const std::size_t directory = u32At(bytes, bytes.size() - 6);
        bytes.resize(directory);
        {
            StreamHandle stream(readingStream(bytes));
            EXPECT_EQ(readArchive(stream.get()).openResult, ZipError::notFound);
        }
        StreamHandle stream(readingStream(bytes));
        const ReadResult read = readArchive(stream.get(), true);
        ASSERT_EQ(read.openResult, 0) << descriptors;
        EXPECT_EQ(read.names, (std::vector<std::string>{"one", "two", "three"}));
        for (const PlannedEntry& entry : entries) {
            EXPECT_EQ(read.contents.at(entry.name), entry.data) << entry.name;
        }
        EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0, 0, 0}));
    }
}

TEST(ArchiveHandle, GettersAndStateChecks) {
    // Null handles are refused with badArgument, except by destroy, which takes null and gives 0.
    EXPECT_EQ(ZipArchive::open(nullptr, nullptr, ZipOpenMode::read), ZipError::badArgument);
    EXPECT_EQ(ZipArchive::close(nullptr), ZipError::badArgument);
    EXPECT_EQ(ZipArchive::destroy(nullptr), 0);
    EXPECT_EQ(ZipArchive::cursor(nullptr), ZipError::badArgument);
    std::int64_t count = 0;
    EXPECT_EQ(ZipArchive::entryCount(nullptr, &count), ZipError::badArgument);
    const Bytes bytes = archiveBytes({{"a", hello, 0}});
    OpenArchive archive(bytes);
    // While no entry is current, entry calls are refused. An archive without a comment gives
    // notFound, and so does codecStream while no entry is open.
    EXPECT_EQ(ZipArchive::isEntryOpen(archive.get()), ZipError::notFound);
    EXPECT_EQ(ZipArchive::openEntryForReading(archive.get(), false, nullptr), ZipError::badArgument);
    std::uint8_t buffer[4];
    EXPECT_EQ(ZipArchive::readEntryData(archive.get(), buffer, 4), ZipError::badArgument);
    EXPECT_EQ(ZipArchive::closeEntry(archive.get()), ZipError::badArgument);
    const char* comment = nullptr;
    EXPECT_EQ(ZipArchive::comment(archive.get(), &comment), ZipError::notFound);
    ZipStream* stream = nullptr;
    EXPECT_EQ(ZipArchive::codecStream(archive.get(), &stream), ZipError::notFound);
    ASSERT_EQ(ZipArchive::moveToFirstEntry(archive.get()), 0);
    ASSERT_EQ(ZipArchive::openEntryForReading(archive.get(), false, nullptr), 0);
    EXPECT_EQ(ZipArchive::isEntryOpen(archive.get()), 0);
    ZipFileInfo* local = nullptr;
    // Gives the local header's view of the entry once it is open.
    ASSERT_EQ(ZipArchive::localEntryInfo(archive.get(), &local), 0);
    EXPECT_STREQ(local->name, "a");
    std::uint32_t crc = 0;
    std::int64_t compressed = 0, plain = 0;
    // The 5 bytes come out as 4 and then 1, after which finishEntryRead reports the CRC and the
    // plain size.
    EXPECT_EQ(ZipArchive::readEntryData(archive.get(), buffer, 4), 4);
    EXPECT_EQ(ZipArchive::readEntryData(archive.get(), buffer, 4), 1);
    ASSERT_EQ(ZipArchive::finishEntryRead(archive.get(), &crc, &compressed, &plain), 0);
    EXPECT_EQ(crc, 0x3610A686u); // from the data descriptor
    EXPECT_EQ(plain, 5);
}

// Whatever the local header holds beyond what the directory announces, every entry reads
// whole with its CRC checked, and the entry behind it too, from memory and from a file. A
// local name other than the directory's is read past, as other tools do.
class ArchiveLocalHeaders : public ScratchTest {};

// Each odd entry is followed by a 3000-byte entry, so a reader left at the wrong place after the
// odd local header fails on the second one. The extra lengths 59, 60 and 61 sit one byte either
// side of the room named in the rows, and 2000 goes far past it. Names also differ in length
// between the local and central records.
TEST_F(ArchiveLocalHeaders, LengthsOtherThanTheDirectorySaysReadEveryEntry) {
    const std::string longName(900, 'n');
    const std::string longerName(1000, 'm');
    const std::vector<HandMadeEntry> odd = {
        {"a.txt", "a.txt", 0, bytesOf("plain")},
        {"a.txt", "a.txt", 59, bytesOf("extra just inside the room read along")},
        {"a.txt", "a.txt", 60, bytesOf("extra filling that room exactly")},
        {"a.txt", "a.txt", 61, bytesOf("extra one byte past it")},
        {"a.txt", "a.txt", 2000, bytesOf("extra far past it")},
        {"a-much-longer-local-name.txt", "a.txt", 0, bytesOf("local name longer")},
        {"a", "a.txt", 0, bytesOf("local name shorter")},
        {longName, longName, 0, bytesOf("long name")},
        {longerName, longerName, 30, bytesOf("longer name")},
        {"empty", "empty", 100, {}},
    };
    for (const HandMadeEntry& entry : odd) {
        const HandMadeEntry after{"next.bin", "next.bin", 0, patternBytes(3000, 9)};
        const Bytes bytes = handMadeArchive({entry, after});
        const std::string path = pathIn("hand.zip");
        writeFile(path, bytes);
        StreamHandle memory(readingStream(bytes));
        // The same bytes are read from a memory stream and from the file written in the scratch
        // directory.
        for (const ReadResult& read : {readArchive(memory.get()), readArchiveFile(path)}) {
            ASSERT_EQ(read.openResult, 0) << entry.data.size();
            ASSERT_EQ(read.names.size(), 2u);
            EXPECT_EQ(read.contents.at(entry.centralName), entry.data) << entry.localExtraData;
            EXPECT_EQ(read.contents.at("next.bin"), after.data) << entry.localExtraData;
            EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0, 0})) << entry.localExtraData;
        }
    }
}

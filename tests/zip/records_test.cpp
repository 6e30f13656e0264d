/*
 * Tests the record layer that the reader and writer share: DOS and NTFS time conversion, and local
 * and central entry headers. Those headers are written by writeEntryHeader and read back by
 * readEntryHeader or parsed in place by parseEntryHeader. Data descriptors, path comparison,
 * method names and host attribute conversion are covered as well. Records start from fileRecord
 * and are serialized by headerBytes into a memory stream. They are then checked or patched at
 * fixed byte offsets with u16At, u32At and putU64 before being read again. Tests whose results
 * depend on local time run under UtcTime, which sets TZ to UTC for the test and restores the
 * earlier value after it.
 */
#include "zip/records.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace zip;
using namespace zip_test;

namespace {

// DOS date-times and local times in these tests are read in UTC.
class UtcTime : public ::testing::Test {
protected:
    // getenv's result is copied before setenv, which may overwrite the string it points to; tzset
    // makes the C library apply the new zone.
    void SetUp() override {
        const char* old = std::getenv("TZ");
        saved = old == nullptr ? "" : old;
        hadZone = old != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // A TZ that was unset before is unset again rather than set to an empty string, and tzset
    // makes later tests see the restored zone.
    void TearDown() override {
        hadZone ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
        tzset();
    }

private:
    std::string saved;
    // Tells an unset TZ apart from an empty one.
    bool hadZone = false;
};

// A regular Unix file record with mode 0644, size 0 and every other field zero; name is borrowed,
// so the string must outlive the record.
ZipFileInfo fileRecord(const char* name) {
    ZipFileInfo info{};
    info.versionMadeBy = hostUnix << 8 | 30;
    info.externalAttributes = 0100644u << 16;
    info.name = name;
    return info;
}

// Serializes one header, local or central, with 0 as the last argument where other calls pass 2
// for XZP; EXPECT_EQ is used because the function returns a value.
Bytes headerBytes(const ZipFileInfo& info, bool local) {
    StreamHandle stream(writingStream());
    EXPECT_EQ(writeEntryHeader(stream.get(), local, &info, 0), 0);
    return contentsOf(stream.get());
}

} // namespace

using DosTime = UtcTime;

// Each known time converts to its DOS value and back, losing any odd second; the edges then check
// years outside 1980 to 2107 and the checked broken-down conversion.
TEST_F(DosTime, ConversionTable) {
    const struct {
        std::time_t unixTime;
        std::uint32_t dosDate;
    } cases[] = {
        {946684800, 0x28210000},   // 2000-01-01 00:00:00
        {315532800, 0x00210000},   // 1980-01-01, the first DOS day
        {4354819199, 0xFF9FBF7D},  // 2107-12-31 23:59:58 (odd seconds round down)
        {1700000001, 0x576EB1AA},  // 2023-11-14 22:13:21 -> 22:13:20
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unixTimeToDosDate(c.unixTime), c.dosDate) << c.unixTime;
        // DOS seconds go in steps of two, so the round trip rounds down to even: 1700000001 comes
        // back as 1700000000.
        EXPECT_EQ(dosDateToUnixTime(c.dosDate), c.unixTime - (c.unixTime % 2)) << c.unixTime;
    }
    // Years below 1980 count as two-digit years of this century: 1979 lands on 2079.
    const std::uint32_t from1979 = unixTimeToDosDate(300000000); // 1979-07-05
    // The year field sits in the top 7 bits, counted from 1980, so 99 is 2079.
    EXPECT_EQ(from1979 >> 25, 99u);
    // One second past the last DOS time gives 0.
    EXPECT_EQ(unixTimeToDosDate(4354819200), 0u); // 2108-01-01: out of range
    EXPECT_EQ(unixTimeToDosDate(-100000000000LL), 0u);

    std::tm broken{};
    // tm_year counts from 1900, so 100 is 2000; tm_mon 0 is January.
    EXPECT_EQ(dosDateToBrokenDownTimeChecked(0x28210000, &broken), 0);
    EXPECT_EQ(broken.tm_year, 100);
    EXPECT_EQ(broken.tm_mon, 0);
    EXPECT_EQ(broken.tm_mday, 1);
    EXPECT_EQ(dosDateToBrokenDownTimeChecked(0x00000000, &broken), ZipError::badFormat); // day 0, month -1
    // The failed conversion leaves tm_year 0, where the call before had set 100.
    EXPECT_EQ(broken.tm_year, 0);
    // A null output is refused.
    EXPECT_EQ(dosDateToBrokenDownTimeChecked(0x28210000, nullptr), ZipError::badArgument);
}

TEST(NtfsTime, ConvertsBothWaysAndRoundsDown) {
    // NTFS times count 10^7 ticks per second, and this value is Unix time 0. Adding 19999999 ticks
    // is just under 2 s and gives 1, while one tick before gives -1, so conversion rounds toward
    // negative infinity.
    EXPECT_EQ(unixTimeToNtfsTime(0), 116444736000000000ull);
    EXPECT_EQ(ntfsTimeToUnixTime(116444736000000000ull), 0);
    EXPECT_EQ(ntfsTimeToUnixTime(116444736000000000ull + 19999999), 1);
    EXPECT_EQ(ntfsTimeToUnixTime(116444736000000000ull - 1), -1);
    EXPECT_EQ(ntfsTimeToUnixTime(unixTimeToNtfsTime(1700000000)), 1700000000);
}

// Times past what an NTFS time holds, either way, give its first or last value.
TEST(NtfsTime, TimesBeyondItsRangeSaturate) {
    constexpr std::uint64_t lastWholeSecond = 18446744073700000000ull; // the largest multiple of 10^7
    // 1833029933770 s plus the 11644473600 s from 1601 to Unix time 0 is 1844674407370 s, which
    // times 10^7 is exactly lastWholeSecond; one more second cannot be held and saturates to ~0.
    const struct {
        std::int64_t unixTime;
        std::uint64_t ntfsTime;
    } cases[] = {
        {-11644473600LL, 0},                           // 1601-01-01, the NTFS epoch
        {-11644473601LL, 0},                           // before it
        {INT64_MIN, 0},
        {1833029933770LL, lastWholeSecond},            // the last second an NTFS time holds
        {1833029933771LL, ~0ull},                      // one past it
        {INT64_MAX, ~0ull},
        {ntfsTimeToUnixTime(~0ull), lastWholeSecond},  // the largest NTFS time read back
    };
    for (const auto& c : cases) {
        // ntfsTimeToUnixTime(~0) floors to that last whole second, so converting it back gives
        // lastWholeSecond, not ~0.
        EXPECT_EQ(unixTimeToNtfsTime(static_cast<std::time_t>(c.unixTime)), c.ntfsTime) << c.unixTime;
    }
}

using NtfsField = UtcTime;

// The largest times an NTFS field can hold are read and written again unchanged but for
// their fraction of a second.
TEST_F(NtfsField, HugeTimesSurviveAReadAndAWrite) {
    // Nonzero access and creation times make the written header carry an NTFS field, which is then
    // found by its first four bytes.
    ZipFileInfo info = fileRecord("t");
    info.dosDate = 0x28210000;
    info.accessTime = 1;
    info.creationTime = 1;
    Bytes bytes = headerBytes(info, false);
    // The field's id and its 32-byte size, little-endian.
    const Bytes fieldStart = {0x0a, 0x00, 32, 0x00};
    const auto field = static_cast<std::size_t>(
        std::search(bytes.begin(), bytes.end(), fieldStart.begin(), fieldStart.end()) - bytes.begin());
    // The search returns end when nothing matches, which fails this check; a match must leave the
    // field's 36 bytes inside the header.
    ASSERT_LT(field + 36, bytes.size() + 1);
    const std::size_t access = field + 4 + 8 + 8; // after id, size, reserved word, tag, size, modification
    // Both the access and creation slots get the largest NTFS value.
    putU64(bytes, access, ~0ull);
    putU64(bytes, access + 8, ~0ull);

    StreamHandle in(readingStream(bytes));
    StreamHandle names(writingStream());
    ZipFileInfo read{};
    ASSERT_EQ(readEntryHeader(in.get(), false, &read, names.get(), 0), 0);
    // The largest value reads back as its whole-second Unix time.
    EXPECT_EQ(read.accessTime, ntfsTimeToUnixTime(~0ull));
    read.extraLength = 0; // the engine writes its own NTFS field from the record's times
    const Bytes again = headerBytes(read, false);
    // Same length: the rewrite carries the same fields, and only their values may differ.
    ASSERT_EQ(again.size(), bytes.size());
    // Each slot now holds lastWholeSecond, since 18446744073709551615 lost the 9551615 ticks
    // beyond its last whole second.
    for (const std::size_t at : {access, access + 8}) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            value |= static_cast<std::uint64_t>(again[at + i]) << (8 * i);
        }
        EXPECT_EQ(value, 18446744073700000000ull) << at;
    }
}

// Backslashes in the name come out as slashes, a versionNeeded of 0 is filled in, and the whole
// local header is compared byte for byte.
TEST(Records, StoredLocalHeaderBytes) {
    ZipFileInfo info = fileRecord("a\\b\\c.txt");
    info.versionNeeded = 0;
    info.flags = flagDataDescriptor;
    info.dosDate = 0x28210000;
    info.uncompressedSize = 5;
    const Bytes bytes = headerBytes(info, true);
    const Bytes expected = {0x50, 0x4b, 0x03, 0x04, 20, 0, 0x08, 0, 0, 0, 0, 0, 0x21, 0x28,
                            0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0,
                            'a', '/', 'b', '/', 'c', '.', 't', 'x', 't'};
    EXPECT_EQ(bytes, expected);
}

TEST(Records, Zip64FieldsFollowTheNeedAndTheMode) {
    // Size not known yet: the local header keeps room for any size.
    ZipFileInfo unknown = fileRecord("f");
    Bytes bytes = headerBytes(unknown, true);
    // 30 fixed bytes, the one-byte name "f", and a 20-byte extra.
    ASSERT_EQ(bytes.size(), 30u + 1 + 20);
    EXPECT_EQ(u16At(bytes, 28), 20);         // extra length: 4 + 16
    EXPECT_EQ(u16At(bytes, 31), extraZip64); // first extra field
    EXPECT_EQ(u16At(bytes, 33), 16);
    // The compressed size at offset 18 holds the marker that points readers to the zip64 field.
    EXPECT_EQ(u32At(bytes, 18), 0xFFFFFFFFu);
    EXPECT_EQ(u16At(bytes, 4), 45);

    // A directory of size 0 needs none; its name gains the slash.
    ZipFileInfo directory{};
    // A Windows NTFS host with attribute 0x10, which isDirectoryAttribute counts as a directory
    // for that host.
    directory.versionMadeBy = hostWindowsNtfs << 8;
    directory.externalAttributes = 0x10;
    directory.name = "dir";
    bytes = headerBytes(directory, true);
    // Name length 4: "dir" plus the added slash.
    EXPECT_EQ(u16At(bytes, 26), 4);
    EXPECT_EQ(u16At(bytes, 28), 0);
    EXPECT_EQ(std::string(bytes.begin() + 30, bytes.end()), "dir/");

    // A central header past 4 GiB carries the offset in its zip64 field.
    ZipFileInfo far = fileRecord("x");
    far.uncompressedSize = far.compressedSize = 10;
    far.headerOffset = 0x123456789LL;
    bytes = headerBytes(far, false);
    // The 32-bit offset field at 42 holds the marker.
    EXPECT_EQ(u32At(bytes, 42), 0xFFFFFFFFu);
    // 28 bytes: a 4-byte field header and 24 bytes of zip64 data.
    EXPECT_EQ(u16At(bytes, 30), 4 + 24);
    // 46 fixed bytes plus the one-byte name put the zip64 field at 47, and its size follows its
    // 2-byte id.
    EXPECT_EQ(u16At(bytes, 47 + 2), 24);

    bool zip64 = false;
    far.zip64Mode = zip64Never;
    // zip64Never with an offset past 4 GiB cannot be met, so the call is refused.
    EXPECT_EQ(needsZip64(&far, false, &zip64), ZipError::badArgument);
    far.zip64Mode = zip64Always;
    // zip64Always answers yes even for offset 0.
    far.headerOffset = 0;
    EXPECT_EQ(needsZip64(&far, false, &zip64), 0);
    EXPECT_TRUE(zip64);
    ZipFileInfo big = fileRecord("y");
    // 0xFFFFFFFF - 0xFFDFFFFF = 0x200000, exactly 2 MiB short; the local header gets zip64 room
    // for that, the central header does not.
    big.uncompressedSize = 0xFFDFFFFF; // within 2 MiB of the limit: local headers need room
    EXPECT_EQ(needsZip64(&big, true, &zip64), 0);
    EXPECT_TRUE(zip64);
    EXPECT_EQ(needsZip64(&big, false, &zip64), 0);
    EXPECT_FALSE(zip64);
}

// A masked local header zeroes the CRC-32 and the uncompressed size, keeps the compressed size,
// and takes its name from the header offset: 0x1234 gives "0_1234". zip64Never keeps the extra
// out, so the name runs to the end.
TEST(Records, MaskedLocalHeaderHidesNameCrcAndSize) {
    ZipFileInfo info = fileRecord("secret.txt");
    info.flags = flagMaskedLocal;
    info.crc32 = 0xDEADBEEF;
    info.uncompressedSize = 77;
    info.compressedSize = 70;
    info.headerOffset = 0x1234;
    info.zip64Mode = zip64Never;
    const Bytes bytes = headerBytes(info, true);
    EXPECT_EQ(u32At(bytes, 14), 0u);  // CRC-32
    EXPECT_EQ(u32At(bytes, 18), 70u); // compressed size stays
    EXPECT_EQ(u32At(bytes, 22), 0u);  // uncompressed size
    EXPECT_EQ(std::string(bytes.begin() + 30, bytes.end()), "0_1234");
}

// Two 304-byte fields make 608 extra bytes, and with the 65000-byte name that totals 65608, which
// is refused with nothing written; one field makes 65304 and is accepted.
TEST(Records, OverlongNameAndExtraAreRefusedWhole) {
    std::string longName(65000, 'n');
    Bytes extra;
    for (int i = 0; i < 2; ++i) { // two foreign fields of 300 bytes
        extra.insert(extra.end(), {0x99, 0x99, 0x2C, 0x01});
        extra.insert(extra.end(), 300, 0xEE);
    }
    ZipFileInfo info = fileRecord(longName.c_str());
    info.uncompressedSize = 1;
    info.extra = extra.data();
    info.extraLength = static_cast<std::uint16_t>(extra.size());
    StreamHandle stream(writingStream());
    EXPECT_EQ(writeEntryHeader(stream.get(), true, &info, 0), ZipError::badArgument);
    EXPECT_TRUE(contentsOf(stream.get()).empty());
    info.extraLength = 304; // one field fits
    EXPECT_EQ(writeEntryHeader(stream.get(), true, &info, 0), 0);
    // The same record under XZP version 2 fails with writeFailed.
    EXPECT_EQ(writeEntryHeader(stream.get(), true, &info, 2), ZipError::writeFailed); // XZP-marked
}

// Sizes and offset above 4 GiB and disk 0x10000 overflow their short slots, so the values read
// back must come from the zip64 field; the link name, comment and a foreign extra field must
// survive too.
TEST(Records, CentralHeaderRoundTripsThroughTheReader) {
    const char link[] = "target/file";
    ZipFileInfo info = fileRecord("dir/name.bin");
    info.externalAttributes = 0120777u << 16;
    info.method = ZipMethod::deflate;
    info.dosDate = 0x28210000;
    info.crc32 = 0x11223344;
    info.compressedSize = 5000000000LL;
    info.uncompressedSize = 6000000000LL;
    info.headerOffset = 0x100000010LL;
    info.diskNumber = 0x10000;
    info.comment = "a comment";
    info.linkName = link;
    const Bytes foreign = {0x34, 0x12, 3, 0, 'x', 'y', 'z'};
    info.extra = foreign.data();
    info.extraLength = static_cast<std::uint16_t>(foreign.size());
    const Bytes bytes = headerBytes(info, false);

    StreamHandle in(readingStream(bytes));
    StreamHandle names(writingStream());
    ZipFileInfo read{};
    ASSERT_EQ(readEntryHeader(in.get(), false, &read, names.get(), 0), 0);
    EXPECT_EQ(read.compressedSize, info.compressedSize);
    EXPECT_EQ(read.uncompressedSize, info.uncompressedSize);
    EXPECT_EQ(read.headerOffset, info.headerOffset);
    EXPECT_EQ(read.diskNumber, info.diskNumber);
    EXPECT_EQ(read.crc32, info.crc32);
    EXPECT_STREQ(read.name, "dir/name.bin");
    EXPECT_STREQ(read.comment, "a comment");
    EXPECT_STREQ(read.linkName, link);
    // 0 marks the link mode given to externalAttributes.
    EXPECT_EQ(isSymlinkAttribute(read.externalAttributes, read.versionMadeBy), 0);
    std::uint16_t size = 0;
    // The foreign field is found by its id 0x1234 in the extra read back, with its 3-byte size.
    ASSERT_EQ(findExtraFieldInBuffer(read.extra, read.extraLength, 0x1234, &size), 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(findExtraFieldInBuffer(read.extra, read.extraLength, 0x4321, &size), ZipError::notFound);
}

TEST(Records, ReaderHandlesEndsWrongSignaturesAndTheXzpDirectoryRule) {
    StreamHandle names(writingStream());
    ZipFileInfo read{};
    const Bytes endRecord = {0x50, 0x4b, 0x05, 0x06, 0, 0};
    StreamHandle end(readingStream(endRecord));
    // An end-of-central-directory signature where a central header was expected ends the list and
    // leaves the name empty.
    EXPECT_EQ(readEntryHeader(end.get(), false, &read, names.get(), 0), ZipError::endOfList);
    EXPECT_STREQ(read.name, "");
    const Bytes oneByte = {0x50};
    StreamHandle empty(readingStream(oneByte));
    // A stream of a single byte also ends the list.
    EXPECT_EQ(readEntryHeader(empty.get(), false, &read, names.get(), 0), ZipError::endOfList);
    const Bytes localSignature = bytesOf("PK\x03\x04rest");
    StreamHandle wrong(readingStream(localSignature));
    // A local-header signature read as a central header is a format error.
    EXPECT_EQ(readEntryHeader(wrong.get(), false, &read, names.get(), 0), ZipError::badFormat);

    // Under XZP version 2 the extra length is ignored and the comment follows the name.
    ZipFileInfo info = fileRecord("n");
    info.uncompressedSize = info.compressedSize = 1;
    Bytes bytes = headerBytes(info, false);
    // Offset 30 is the extra length and 32 the comment length; both are set to 20, with 20 bytes
    // appended.
    bytes[30] = 20; // extra length 20, comment length 20
    bytes[32] = 20;
    const std::string tail = "twenty bytes follow!";
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    StreamHandle xzp(readingStream(bytes));
    // Under XZP version 2 those 20 bytes become the comment and no extra is kept.
    ASSERT_EQ(readEntryHeader(xzp.get(), false, &read, names.get(), 2), 0);
    EXPECT_EQ(read.extraLength, 0);
    EXPECT_STREQ(read.comment, tail.c_str());

    // A header cut inside its name is an end of data, not a success.
    Bytes cut = headerBytes(fileRecord("long-name"), true);
    cut.resize(cut.size() - 3);
    StreamHandle shortened(readingStream(cut));
    // The truncated local header gives endOfStream.
    EXPECT_EQ(readEntryHeader(shortened.get(), true, &read, names.get(), 0), ZipError::endOfStream);
}

// Headers already in memory (a local header read ahead with its names, a directory held
// whole) are parsed in place. Whole, cut anywhere, or followed by more bytes, they answer
// what the same bytes answer through a stream: the same code and the same record.
TEST(Records, HeadersInMemoryReadAsTheyDoThroughAStream) {
    // Every optional part is set: link, comment, NTFS times, and zip64 sizes and offset.
    ZipFileInfo central = fileRecord("dir/name.bin");
    central.externalAttributes = 0120777u << 16;
    central.dosDate = 0x28210000;
    central.accessTime = 1000000000;
    central.creationTime = 900000000;
    central.compressedSize = 5000000000LL;
    central.uncompressedSize = 6000000000LL;
    central.headerOffset = 0x100000010LL;
    central.comment = "a comment";
    central.linkName = "target";
    ZipFileInfo local = fileRecord("local/name");
    local.crc32 = 0xCAFEF00D;
    local.compressedSize = local.uncompressedSize = 0; // a zip64 field kept for sizes to come
    ZipFileInfo plain = fileRecord("p");
    plain.compressedSize = plain.uncompressedSize = 3;
    Bytes xzpDirectory = headerBytes(plain, false);
    xzpDirectory[30] = 4; // an extra length these directories ignore
    struct Case {
        const char* what;
        Bytes bytes;
        bool local;
        std::uint8_t xzpVersion;
    };
    // The fourth case feeds local-header bytes to the central reader, so both paths must answer
    // that mismatch alike.
    const Case cases[] = {
        {"central header with every field", headerBytes(central, false), false, 0},
        {"local header with a zip64 field", headerBytes(local, true), true, 0},
        {"plain central header", headerBytes(plain, false), false, 0},
        {"local bytes read as a central header", headerBytes(local, true), false, 0},
        {"directory of an XZP archive", xzpDirectory, false, 2},
    };
    // Gathers the numeric fields into one vector, so a single comparison shows every mismatch.
    const auto fieldsOf = [](const ZipFileInfo& info) {
        return std::vector<std::int64_t>{info.versionMadeBy, info.versionNeeded, info.flags, info.method,
                                         info.dosDate, info.accessTime, info.creationTime, info.crc32,
                                         info.compressedSize, info.uncompressedSize, info.nameLength,
                                         info.extraLength, info.commentLength, info.diskNumber,
                                         info.headerOffset, info.internalAttributes, info.externalAttributes};
    };
    for (const Case& c : cases) {
        Bytes bytes = c.bytes;
        bytes.push_back(0x50); // a following record's first byte is never taken
        ZipFileInfo nothing{};
        StreamHandle names(writingStream());
        // Zero bytes parse as the end of the list, with an empty name.
        EXPECT_EQ(parseEntryHeader(bytes.data(), 0, c.local, &nothing, names.get(), c.xzpVersion), ZipError::endOfList);
        EXPECT_STREQ(nothing.name, "");
        // Every prefix, from one byte to the whole header plus the extra byte, is both read
        // through a stream and parsed in place; the stream's code is the expectation, and the
        // fields, name, comment, link and extra must match too.
        for (std::size_t count = 1; count <= bytes.size(); ++count) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(count) + " bytes");
            const Bytes held(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
            StreamHandle in(readingStream(held));
            StreamHandle streamNames(writingStream());
            StreamHandle memoryNames(writingStream());
            ZipFileInfo throughStream{};
            ZipFileInfo inPlace{};
            const std::int32_t expected = readEntryHeader(in.get(), c.local, &throughStream, streamNames.get(), c.xzpVersion);
            // ASSERT so a differing code stops before the record fields are compared.
            ASSERT_EQ(parseEntryHeader(held.data(), static_cast<std::int32_t>(count), c.local, &inPlace,
                                       memoryNames.get(), c.xzpVersion),
                      expected);
            EXPECT_EQ(fieldsOf(inPlace), fieldsOf(throughStream));
            EXPECT_STREQ(inPlace.name, throughStream.name);
            EXPECT_STREQ(inPlace.comment, throughStream.comment);
            EXPECT_STREQ(inPlace.linkName, throughStream.linkName);
            EXPECT_EQ(Bytes(inPlace.extra, inPlace.extra + inPlace.extraLength),
                      Bytes(throughStream.extra, throughStream.extra + throughStream.extraLength));
        }
    }
}

TEST(Records, Zip64FieldIsNeverReadPastItsDeclaredSize) {
    // Central header whose sizes and offset all claim zip64, but whose zip64 field
    // declares only 8 bytes; the next field's bytes must not be taken as sizes.
    ZipFileInfo info = fileRecord("z");
    Bytes bytes = headerBytes(info, false);
    const Bytes extra = {0x01, 0x00, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x55, 0x55, 8, 0, 9, 9, 9, 9, 9, 9, 9, 9};
    // Offsets 20, 24 and 42 hold the central header's compressed size, uncompressed size and local
    // header offset, all set to 0xFFFFFFFF.
    for (std::size_t at : {20u, 24u, 42u}) {
        bytes[at] = bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0xFF;
    }
    // 24 bytes: the 12-byte zip64 field and the 12-byte field after it.
    bytes[30] = static_cast<std::uint8_t>(extra.size());
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    StreamHandle in(readingStream(bytes));
    StreamHandle names(writingStream());
    ZipFileInfo read{};
    ASSERT_EQ(readEntryHeader(in.get(), false, &read, names.get(), 0), 0);
    // The 8 declared bytes hold only the uncompressed size, 1; the compressed size and offset keep
    // their markers.
    EXPECT_EQ(read.uncompressedSize, 1);
    EXPECT_EQ(read.compressedSize, 0xFFFFFFFFLL);
    EXPECT_EQ(read.headerOffset, 0xFFFFFFFFLL);

    // A negative 64-bit size is a format error.
    Bytes negative = bytes;
    // 46 fixed bytes, the one-byte name and the field's 4-byte header reach the uncompressed size,
    // and +7 is its top byte, where 0x80 sets the sign bit.
    negative[46 + 1 + 4 + 7] = 0x80;
    StreamHandle bad(readingStream(negative));
    EXPECT_EQ(readEntryHeader(bad.get(), false, &read, names.get(), 0), ZipError::badFormat);
}

TEST(Records, DataDescriptors) {
    StreamHandle out(writingStream());
    ASSERT_EQ(writeDataDescriptor(out.get(), false, 0xAABBCCDD, 5, 6), 0);
    ASSERT_EQ(writeDataDescriptor(out.get(), true, 1, 0x100000000LL, 7), 0);
    const Bytes bytes = contentsOf(out.get());
    // A 32-bit descriptor takes 16 bytes (signature, CRC-32 and two 4-byte sizes), and a zip64 one
    // takes 24 with 8-byte sizes.
    ASSERT_EQ(bytes.size(), 16u + 24u);
    StreamHandle in(readingStream(bytes));
    std::uint32_t crc = 0;
    std::int64_t compressed = 0, uncompressed = 0;
    ASSERT_EQ(readDataDescriptor(in.get(), false, &crc, &compressed, &uncompressed), 0);
    EXPECT_EQ(crc, 0xAABBCCDDu);
    EXPECT_EQ(uncompressed, 6);
    // Null outputs are skipped, so only the compressed size is asked for.
    ASSERT_EQ(readDataDescriptor(in.get(), true, nullptr, &compressed, nullptr), 0);
    EXPECT_EQ(compressed, 0x100000000LL);
    const Bytes centralSignature = bytesOf("PK\x01\x02............");
    StreamHandle wrong(readingStream(centralSignature));
    // A central-header signature where a descriptor belongs is a format error.
    EXPECT_EQ(readDataDescriptor(wrong.get(), false, &crc, nullptr, nullptr), ZipError::badFormat);
}

TEST(Records, PathComparisonAndMethodNames) {
    // With the flag true both case and slash versus backslash are ignored; with false the same
    // pair differs.
    EXPECT_EQ(comparePaths("Dir/File", "dir\\file", true), 0);
    EXPECT_NE(comparePaths("Dir/File", "dir\\file", false), 0);
    // A prefix is not equal to the longer name.
    EXPECT_NE(comparePaths("abc", "ab", false), 0);
    EXPECT_NE(comparePaths("", "a", true), 0);
    EXPECT_EQ(comparePaths("", "", true), 0);
    // Bytes above 0x7F compare as unsigned and fold safely.
    EXPECT_GT(comparePaths("\xE9", "e", true), 0);
    EXPECT_EQ(comparePaths("\xC3\x89", "\xC3\x89", true), 0);
    EXPECT_STREQ(compressionMethodName(8), "deflate");
    EXPECT_STREQ(compressionMethodName(95), "xz");
    // An unknown method gives "?".
    EXPECT_STREQ(compressionMethodName(98), "?");
}

TEST(Records, AttributesConvertBetweenHosts) {
    std::uint32_t out = 0;
    const struct {
        std::uint8_t from;
        std::uint32_t attributes;
        std::uint8_t to;
        std::uint32_t expected;
    } cases[] = {
        {hostWindowsNtfs, 0x01, hostUnix, 0100444},
        {hostWindowsNtfs, 0x20, hostUnix, 0100666},
        {hostMsDos, 0x10, hostUnix, 0x4000 | 0666 | 0111},
        {hostWindowsNtfs, 0x400 | 0x10, hostUnix, 0120666},
        {hostUnix, 0100444u << 16, hostWindowsNtfs, 0x81},
        {hostUnix, 040755u << 16, hostMsDos, 0x10},
        {hostOsX, 0120777, hostWindowsNtfs, 0x400},
        {hostUnix, 0100644, hostUnix, 0100644},
        {hostWindowsNtfs, 0x21, hostMsDos, 0x21},
    };
    // Each case converts attributes from one host to another; the same host returns the value
    // unchanged, and Windows NTFS to MS-DOS also keeps 0x21 as it is.
    for (const auto& c : cases) {
        ASSERT_EQ(convertAttributes(c.from, c.attributes, c.to, &out), 0);
        EXPECT_EQ(out, c.expected) << int(c.from) << " " << std::oct << c.attributes;
    }
    // Host 7 is not known, so conversion from it is unsupported.
    EXPECT_EQ(convertAttributes(7, 0, hostUnix, &out), ZipError::unsupported);
    // A null output is refused.
    EXPECT_EQ(convertAttributes(hostUnix, 0, hostUnix, nullptr), ZipError::badArgument);
    EXPECT_EQ(isDirectoryAttribute(0x10, hostWindowsNtfs << 8), 0);
    EXPECT_EQ(isDirectoryAttribute(0x20, hostWindowsNtfs << 8), ZipError::notFound);
    // The 0x10 bit counts only for known hosts, so host 7 gives notFound.
    EXPECT_EQ(isDirectoryAttribute(0x10, 7 << 8), ZipError::notFound);
}

TEST_F(DosTime, NtfsAndUnixFieldsCarryTheirTimes) {
    ZipFileInfo info = fileRecord("timed");
    info.dosDate = 0x28210000; // 2000-01-01 00:00:00
    info.accessTime = 1000000000;
    info.creationTime = 900000000;
    info.uncompressedSize = info.compressedSize = 1;
    const Bytes bytes = headerBytes(info, false);
    // 36 bytes: the NTFS field is the only extra written.
    EXPECT_EQ(u16At(bytes, 30), 36); // the NTFS field alone
    StreamHandle in(readingStream(bytes));
    StreamHandle names(writingStream());
    ZipFileInfo read{};
    ASSERT_EQ(readEntryHeader(in.get(), false, &read, names.get(), 0), 0);
    // The DOS value reads back unchanged under the UTC fixture.
    EXPECT_EQ(read.dosDate, 0x28210000u);
    EXPECT_EQ(read.accessTime, 1000000000);
    EXPECT_EQ(read.creationTime, 900000000);

    // A UNIX field fills the modification time only where nothing else gave one.
    Bytes unixHeader = headerBytes(fileRecord("u"), true);
    // Bytes 10 to 13 hold the DOS time and date; zeroing them removes the modification time, so
    // the UNIX field must supply it.
    unixHeader[10] = unixHeader[11] = unixHeader[12] = unixHeader[13] = 0;
    const Bytes field = {0x0d, 0x00, 12, 0, 0x10, 0, 0, 0, 0x80, 0x43, 0x6D, 0x38, 0, 0, 0, 0}; // mtime 946684800
    const std::size_t extraAt = 30 + 1;
    // Drops the extra written after the one-byte name, appends the UNIX field in its place, and
    // stores its 16-byte length at offset 28.
    unixHeader.erase(unixHeader.begin() + static_cast<std::ptrdiff_t>(extraAt), unixHeader.end());
    unixHeader.insert(unixHeader.end(), field.begin(), field.end());
    unixHeader[28] = static_cast<std::uint8_t>(field.size());
    StreamHandle unixIn(readingStream(unixHeader));
    ASSERT_EQ(readEntryHeader(unixIn.get(), true, &read, names.get(), 0), 0);
    // The field's mtime 946684800 is 2000-01-01 00:00 in UTC, which turns into the same DOS value
    // as above.
    EXPECT_EQ(read.dosDate, 0x28210000u);
    // The field's access time, 16, is taken as written.
    EXPECT_EQ(read.accessTime, 16);
    // The field carries no link target, so linkName is empty.
    EXPECT_STREQ(read.linkName, "");
}

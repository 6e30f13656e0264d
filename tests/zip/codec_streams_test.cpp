// Deflate, bzip2, LZMA, xz, zstd and PPMd streams on memory streams: round trips, the
// layouts other tools read, limits, damaged data and failures that must reach the caller.

#include "zip/codec.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <string>

using namespace zip;
using namespace zip_test;

namespace {

ZipStream* createCodec(std::uint16_t method) {
    const ZipCodec* codec = findCodec(method);
    if (codec == nullptr) {
        return nullptr;
    }
    ZipStream* stream = codec->create();
    if (codec->takesMethodProperty) {
        ZipStream::setProperty(stream, ZipStreamProperty::compressionMethod, method);
    }
    return stream;
}

bool hasOutputLimit(std::uint16_t method) {
    return method == ZipMethod::lzma || method == ZipMethod::xz || method == ZipMethod::zstd;
}

// Encodes plain through the method's stream, in pieces of at most piece bytes.
Bytes encode(std::uint16_t method, std::int64_t level, const Bytes& plain, std::size_t piece = 1 << 30) {
    StreamHandle target(writingStream());
    StreamHandle codec(createCodec(method));
    ZipStream::attachBase(codec.get(), target.get());
    ZipStream::setProperty(codec.get(), ZipStreamProperty::compressionLevel, level);
    EXPECT_EQ(ZipStream::open(codec.get(), nullptr, ZipOpenMode::write), 0);
    for (std::size_t done = 0; done < plain.size();) {
        const std::size_t n = std::min(piece, plain.size() - done);
        EXPECT_EQ(ZipStream::write(codec.get(), plain.data() + done, static_cast<std::int32_t>(n)),
                  static_cast<std::int32_t>(n));
        done += n;
    }
    EXPECT_EQ(ZipStream::close(codec.get()), 0);
    const Bytes coded = contentsOf(target.get());
    std::int64_t bytesIn = -1, bytesOut = -1;
    ZipStream::getProperty(codec.get(), ZipStreamProperty::bytesIn, &bytesIn);
    ZipStream::getProperty(codec.get(), ZipStreamProperty::bytesOut, &bytesOut);
    EXPECT_EQ(bytesIn, static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(bytesOut, static_cast<std::int64_t>(coded.size()));
    return coded;
}

struct Decoded {
    Bytes bytes;
    std::int32_t finalResult = 0; // 0 at a clean end, else the code that ended reading
    std::int64_t bytesIn = 0;
};

// Decodes with the limits an archive entry sets: the coded size and, where the codec
// takes one, the plain size. Reads in pieces of readSize; stops at 0 or a code (and
// after a bounded number of reads, so that a spinning stream fails instead of hanging).
Decoded decode(std::uint16_t method, const Bytes& coded, std::int64_t codedSize, std::int64_t plainSize,
               std::int32_t readSize = 1 << 20) {
    Decoded result;
    StreamHandle source(readingStream(coded));
    StreamHandle codec(createCodec(method));
    ZipStream::attachBase(codec.get(), source.get());
    ZipStream::setProperty(codec.get(), ZipStreamProperty::bytesInLimit, codedSize);
    if (hasOutputLimit(method) && plainSize >= 0) {
        ZipStream::setProperty(codec.get(), ZipStreamProperty::bytesOutLimit, plainSize);
    }
    const std::int32_t opened = ZipStream::open(codec.get(), nullptr, ZipOpenMode::read);
    if (opened != 0) {
        result.finalResult = opened;
        return result;
    }
    Bytes piece(static_cast<std::size_t>(readSize));
    for (int reads = 0; reads < 100000; ++reads) {
        const std::int32_t got = ZipStream::read(codec.get(), piece.data(), readSize);
        if (got <= 0) {
            result.finalResult = got;
            break;
        }
        result.bytes.insert(result.bytes.end(), piece.begin(), piece.begin() + got);
        if (reads == 99999) {
            ADD_FAILURE() << "the stream never ended";
        }
    }
    ZipStream::getProperty(codec.get(), ZipStreamProperty::bytesIn, &result.bytesIn);
    ZipStream::close(codec.get());
    return result;
}

Decoded decodeAll(std::uint16_t method, const Bytes& coded, std::int64_t plainSize, std::int32_t readSize = 1 << 20) {
    return decode(method, coded, static_cast<std::int64_t>(coded.size()), plainSize, readSize);
}

// Decodes coded as a whole entry: it must give plain back and take every coded byte
// (so that an archive compares the entry's CRC).
void expectDecodesTo(std::uint16_t method, const Bytes& coded, const Bytes& plain, std::int32_t readSize = 1 << 20) {
    const Decoded decoded = decodeAll(method, coded, static_cast<std::int64_t>(plain.size()), readSize);
    EXPECT_EQ(decoded.finalResult, 0);
    EXPECT_TRUE(decoded.bytes == plain);
    EXPECT_EQ(decoded.bytesIn, static_cast<std::int64_t>(coded.size()));
}

struct MethodLevels {
    const char* name;
    std::uint16_t method;
    std::vector<std::int64_t> levels;
};

const std::vector<MethodLevels>& codecMatrix() {
    static const std::vector<MethodLevels> matrix = {
        {"deflate", ZipMethod::deflate, {1, 6, 9}},
        {"bzip2", ZipMethod::bzip2, {1, 6, 9}},
        {"lzma", ZipMethod::lzma, {1, 6}},
        {"xz", ZipMethod::xz, {1, 6}},
        {"zstd", ZipMethod::zstd, {1, 3, 12}},
        {"ppmd", ZipMethod::ppmd, {2, 6, 9, 16}},
    };
    return matrix;
}

std::vector<Bytes> payloads() {
    return {Bytes{}, Bytes{'x'}, Bytes(65535, 0), Bytes(65536, 0), Bytes(100000, 0), patternBytes(1 << 20, 7)};
}

// Runs a tool with a file holding input as its last argument (or standard input, for a
// command ending in '<'); gives what it writes to standard output.
Bytes throughTool(const fs::path& directory, const std::string& command, const Bytes& input) {
    const fs::path in = directory / "tool_in";
    const fs::path out = directory / "tool_out";
    writeFile(in, input);
    const std::string line = command + " '" + in.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return readFile(out);
}

// Tests that hand data to the command-line tools work in a scratch directory.
using CodecTools = ScratchTest;

TEST(CodecStreams, EveryMethodAndLevelRoundTripsEveryPayload) {
    for (const MethodLevels& codec : codecMatrix()) {
        for (const std::int64_t level : codec.levels) {
            for (const Bytes& plain : payloads()) {
                SCOPED_TRACE(std::string(codec.name) + " level " + std::to_string(level) + " size " +
                             std::to_string(plain.size()));
                expectDecodesTo(codec.method, encode(codec.method, level, plain), plain);
            }
        }
    }
}

TEST(CodecStreams, UnevenWritesAndSmallReadsLoseNothingAtBufferBorders) {
    const Bytes plain = patternBytes(300000, 3);
    for (const MethodLevels& codec : codecMatrix()) {
        SCOPED_TRACE(codec.name);
        expectDecodesTo(codec.method, encode(codec.method, codec.levels.front(), plain, 40000 + 3), plain, 4093);
    }
}

TEST(CodecStreams, OneLargeReadReturnsEverythingAndTheNextReadGivesZero) {
    const Bytes plain(100000, 0);
    for (const MethodLevels& codec : codecMatrix()) {
        SCOPED_TRACE(codec.name);
        const Bytes coded = encode(codec.method, -1, plain);
        StreamHandle source(readingStream(coded));
        StreamHandle stream(createCodec(codec.method));
        ZipStream::attachBase(stream.get(), source.get());
        ASSERT_EQ(ZipStream::open(stream.get(), nullptr, ZipOpenMode::read), 0);
        Bytes out(200000);
        EXPECT_EQ(ZipStream::read(stream.get(), out.data(), 200000), 100000);
        EXPECT_EQ(ZipStream::read(stream.get(), out.data(), 200000), 0);
        EXPECT_EQ(ZipStream::close(stream.get()), 0);
    }
}

TEST_F(CodecTools, LzmaEntryCarriesTheZipHeaderInPlaceOfTheSizeField) {
    const Bytes plain = patternBytes(5000, 1);
    const Bytes coded = encode(ZipMethod::lzma, 6, plain);
    ASSERT_GT(coded.size(), 9u);
    // Version 5.8, 5 property bytes; then lc=3 lp=0 pb=2 and the 8 MiB dictionary of level 6.
    EXPECT_EQ(Bytes(coded.begin(), coded.begin() + 9), (Bytes{0x05, 0x08, 0x05, 0x00, 0x5D, 0x00, 0x00, 0x80, 0x00}));

    // The same data as a stand-alone .lzma file (size unknown) reads back with xz.
    Bytes alone(coded.begin() + 4, coded.begin() + 9);
    alone.insert(alone.end(), 8, 0xFF);
    alone.insert(alone.end(), coded.begin() + 9, coded.end());
    EXPECT_TRUE(throughTool(root, "xz --format=lzma -dc", alone) == plain);
}

TEST_F(CodecTools, LzmaReadsStandAloneDataWithAndWithoutAnEndMarker) {
    const Bytes plain = patternBytes(70000, 9);
    // xz writes a known size and no end marker when it knows the size, an end marker
    // when it reads from a pipe.
    for (const char* command : {"xz --format=lzma -c", "xz --format=lzma -c <"}) {
        SCOPED_TRACE(command);
        const Bytes alone = throughTool(root, command, plain);
        ASSERT_GT(alone.size(), 13u);
        Bytes entry{0x05, 0x08, 0x05, 0x00};
        entry.insert(entry.end(), alone.begin(), alone.begin() + 5);
        entry.insert(entry.end(), alone.begin() + 13, alone.end());
        expectDecodesTo(ZipMethod::lzma, entry, plain);
    }
}

TEST_F(CodecTools, XzEntryIsACompleteStreamWithACrc64Check) {
    const Bytes plain = patternBytes(100000, 4);
    const Bytes coded = encode(ZipMethod::xz, 6, plain);
    ASSERT_GT(coded.size(), 12u);
    // Stream header: magic, then flags 00 04 (CRC-64).
    EXPECT_EQ(Bytes(coded.begin(), coded.begin() + 8), (Bytes{0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04}));
    throughTool(root, "xz -t", coded);
    EXPECT_TRUE(throughTool(root, "xz -dc", coded) == plain);

    // And what xz writes reads here.
    expectDecodesTo(ZipMethod::xz, throughTool(root, "xz -3 -c", plain), plain);
}

TEST_F(CodecTools, ZstdFramesReadBothWaysAndSeveralFramesMakeOneEntry) {
    const Bytes plain = patternBytes(200000, 5);
    EXPECT_TRUE(throughTool(root, "zstd -q -dc", encode(ZipMethod::zstd, 3, plain)) == plain);

    // Two frames from the tool, one after the other: the end of the first is not the end.
    Bytes two = throughTool(root, "zstd -q -c", Bytes(plain.begin(), plain.begin() + 100000));
    const Bytes second = throughTool(root, "zstd -q -c", Bytes(plain.begin() + 100000, plain.end()));
    two.insert(two.end(), second.begin(), second.end());
    for (const std::int32_t readSize : {1 << 20, 1000}) {
        expectDecodesTo(ZipMethod::zstd, two, plain, readSize);
    }
}

TEST_F(CodecTools, Bzip2BlockSizeFollowsTheLevelAndTheToolReadsIt) {
    const Bytes plain = patternBytes(50000, 6);
    for (const auto& [level, mark] : std::vector<std::pair<std::int64_t, char>>{{-1, '6'}, {1, '1'}, {9, '9'}}) {
        SCOPED_TRACE(level);
        const Bytes coded = encode(ZipMethod::bzip2, level, plain);
        ASSERT_GT(coded.size(), 4u);
        EXPECT_EQ(Bytes(coded.begin(), coded.begin() + 4), (Bytes{'B', 'Z', 'h', static_cast<std::uint8_t>(mark)}));
        EXPECT_TRUE(throughTool(root, "bzip2 -dc", coded) == plain);
    }
}

TEST(CodecStreams, InputLimitKeepsReadsInsideTheEntry) {
    const Bytes plain = patternBytes(20000, 2);
    for (const MethodLevels& codec : codecMatrix()) {
        SCOPED_TRACE(codec.name);
        Bytes coded = encode(codec.method, codec.levels.front(), plain);
        const std::int64_t codedSize = static_cast<std::int64_t>(coded.size());
        coded.insert(coded.end(), 5000, 0xAB); // the next record
        StreamHandle source(readingStream(coded));
        StreamHandle stream(createCodec(codec.method));
        ZipStream::attachBase(stream.get(), source.get());
        ZipStream::setProperty(stream.get(), ZipStreamProperty::bytesInLimit, codedSize);
        ASSERT_EQ(ZipStream::open(stream.get(), nullptr, ZipOpenMode::read), 0);
        Bytes out(30000);
        std::int32_t total = 0;
        for (std::int32_t got = 1; got > 0; total += got) {
            got = ZipStream::read(stream.get(), out.data() + total, 30000 - total);
            ASSERT_GE(got, 0);
        }
        EXPECT_EQ(total, 20000);
        EXPECT_LE(ZipStream::tell(source.get()), codedSize);

        // A limit below the data: the base is never read past it.
        StreamHandle shortSource(readingStream(coded));
        StreamHandle shortStream(createCodec(codec.method));
        ZipStream::attachBase(shortStream.get(), shortSource.get());
        ZipStream::setProperty(shortStream.get(), ZipStreamProperty::bytesInLimit, 100);
        if (ZipStream::open(shortStream.get(), nullptr, ZipOpenMode::read) == 0) {
            ZipStream::read(shortStream.get(), out.data(), 30000);
        }
        EXPECT_LE(ZipStream::tell(shortSource.get()), 100);
    }
}

TEST(CodecStreams, OutputLimitIsNeverPassedAndMoreDataIsAnError) {
    const Bytes plain = patternBytes(50000, 8);
    for (const std::uint16_t method : {ZipMethod::lzma, ZipMethod::xz, ZipMethod::zstd}) {
        SCOPED_TRACE(method);
        const Bytes coded = encode(method, 1, plain);
        expectDecodesTo(method, coded, plain, 7);

        const Decoded cut = decodeAll(method, coded, 30000, 7);
        EXPECT_LE(cut.bytes.size(), 30000u);
        EXPECT_TRUE(std::equal(cut.bytes.begin(), cut.bytes.end(), plain.begin()));
        EXPECT_NE(cut.finalResult, 0);
    }
}

TEST(CodecStreams, DamagedDataEndsWithAnErrorNeverAHang) {
    const Bytes plain = patternBytes(150000, 11);
    for (const MethodLevels& codec : codecMatrix()) {
        SCOPED_TRACE(codec.name);
        const Bytes coded = encode(codec.method, codec.levels.front(), plain);
        const std::int64_t fullSize = static_cast<std::int64_t>(coded.size());
        // Cut short (the base ends before the entry's recorded size), at a few places.
        for (const std::size_t keep : {std::size_t{1}, std::size_t{7}, coded.size() / 2, coded.size() - 1}) {
            SCOPED_TRACE("kept " + std::to_string(keep));
            const Bytes truncated(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(keep));
            const Decoded decoded = decode(codec.method, truncated, fullSize, 150000);
            EXPECT_LT(decoded.finalResult, 0);
        }
        // One byte flipped: an error or different bytes, never a crash or a spin.
        for (const std::size_t at : {std::size_t{10}, coded.size() / 3, coded.size() - 3}) {
            SCOPED_TRACE("flipped " + std::to_string(at));
            Bytes flipped = coded;
            flipped[at] ^= 0x55;
            const Decoded decoded = decode(codec.method, flipped, fullSize, 150000);
            EXPECT_TRUE(decoded.finalResult < 0 || decoded.bytes != plain);
        }
    }
}

TEST(CodecStreams, DataEndingBeforeTheDeclaredSizesIsAnError) {
    const Bytes plain = patternBytes(40000, 15);
    for (const MethodLevels& codec : codecMatrix()) {
        SCOPED_TRACE(codec.name);
        Bytes coded = encode(codec.method, codec.levels.front(), plain);
        // Declared larger than the coded data: stored bytes would go unread.
        Bytes padded = coded;
        padded.insert(padded.end(), 16, 0);
        EXPECT_LT(decodeAll(codec.method, padded, 40000).finalResult, 0);
        if (hasOutputLimit(codec.method)) {
            // Declared larger than the plain data.
            const Decoded decoded = decodeAll(codec.method, coded, 40001);
            EXPECT_LT(decoded.finalResult, 0);
        }
    }
}

TEST(CodecStreams, AShortWriteToTheBaseReachesTheCaller) {
    const Bytes plain = patternBytes(3000, 12);
    for (const MethodLevels& codec : codecMatrix()) {
        SCOPED_TRACE(codec.name);
        // The base takes 8 bytes and no more.
        Bytes room(8);
        StreamHandle target(ZipMemoryStream::create());
        ZipMemoryStream::setBuffer(target.get(), room.data(), 8);
        ASSERT_EQ(ZipStream::open(target.get(), nullptr, ZipOpenMode::write), 0);
        StreamHandle stream(createCodec(codec.method));
        ZipStream::attachBase(stream.get(), target.get());
        ZipStream::setProperty(stream.get(), ZipStreamProperty::compressionLevel, codec.levels.front());
        ASSERT_EQ(ZipStream::open(stream.get(), nullptr, ZipOpenMode::write), 0);
        const std::int32_t written = ZipStream::write(stream.get(), plain.data(), 3000);
        const std::int32_t closed = ZipStream::close(stream.get());
        EXPECT_TRUE(written < 0 || closed < 0) << written << " " << closed;
        EXPECT_NE(closed, 0);
    }
}

TEST(PpmdStream, HeaderRecordsOrderMemoryAndRestoreMethod) {
    struct Case {
        std::int64_t level;
        std::uint8_t low, high;
    };
    for (const Case& c : {Case{9, 0xF8, 0x17}, Case{5, 0xF4, 0x00}, Case{2, 0x11, 0x00}, Case{16, 0xFF, 0x17},
                          Case{-1, 0xF8, 0x17}}) {
        SCOPED_TRACE(c.level);
        const Bytes coded = encode(ZipMethod::ppmd, c.level, bytesOf("header"));
        ASSERT_GE(coded.size(), 6u);
        EXPECT_EQ(coded[0], c.low);
        EXPECT_EQ(coded[1], c.high);
    }
    for (const std::int64_t level : {1, 17}) {
        StreamHandle target(writingStream());
        StreamHandle stream(ZipPpmdStream::create());
        ZipStream::attachBase(stream.get(), target.get());
        ZipStream::setProperty(stream.get(), ZipStreamProperty::compressionLevel, level);
        EXPECT_EQ(ZipStream::open(stream.get(), nullptr, ZipOpenMode::write), ZipError::openFailed);
    }
}

TEST(PpmdStream, HeadersTheCoderCannotServeAreRefused) {
    Bytes coded = encode(ZipMethod::ppmd, 6, patternBytes(1000, 13));
    // Order field 0 (order 1); restore method 2; restore method 15.
    for (const auto& [low, high] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
             {static_cast<std::uint8_t>(coded[0] & 0xF0), coded[1]},
             {coded[0], static_cast<std::uint8_t>((coded[1] & 0x0F) | 0x20)},
             {coded[0], static_cast<std::uint8_t>(coded[1] | 0xF0)}}) {
        Bytes damaged = coded;
        damaged[0] = low;
        damaged[1] = high;
        EXPECT_EQ(decodeAll(ZipMethod::ppmd, damaged, -1).finalResult, ZipError::streamFailure);
    }
    EXPECT_EQ(decodeAll(ZipMethod::ppmd, Bytes{0x15}, -1).finalResult, ZipError::streamFailure);
}

TEST(ZstdStream, WorkerThreadsReachTheEncoderOnceItExists) {
    StreamHandle target(writingStream());
    StreamHandle stream(ZipZstdStream::create());
    ZipStream::attachBase(stream.get(), target.get());
    EXPECT_EQ(ZipStream::setProperty(stream.get(), ZipStreamProperty::workerThreads, 2), ZipError::badArgument);
    ASSERT_EQ(ZipStream::open(stream.get(), nullptr, ZipOpenMode::write), 0);
    const std::int32_t set = ZipStream::setProperty(stream.get(), ZipStreamProperty::workerThreads, 2);
    EXPECT_TRUE(set == 0 || set == ZipError::badArgument);
    const Bytes plain = patternBytes(3 << 20, 14);
    EXPECT_EQ(ZipStream::write(stream.get(), plain.data(), static_cast<std::int32_t>(plain.size())),
              static_cast<std::int32_t>(plain.size()));
    EXPECT_EQ(ZipStream::close(stream.get()), 0);
    expectDecodesTo(ZipMethod::zstd, contentsOf(target.get()), plain);
}

} // namespace

namespace {

// The dictionary a method 14 entry claims: bytes 1-4 of the properties after the
// 4-byte ZIP header.
void setLzmaDictionary(Bytes& coded, std::uint32_t dictionary) {
    for (int i = 0; i < 4; ++i) {
        coded[5 + i] = static_cast<std::uint8_t>(dictionary >> (8 * i));
    }
}

// The dictionary of the LZMA2 filter in the first block header of an xz stream, as its
// one-byte code (40 = 4 GiB - 1), with the header's CRC-32 made right again.
void setXzDictionaryCode(Bytes& coded, std::uint8_t code) {
    const std::size_t start = 12; // after the stream header
    const std::size_t size = (static_cast<std::size_t>(coded[start]) + 1) * 4;
    bool found = false;
    for (std::size_t i = start + 2; i + 2 < start + size - 4; ++i) {
        if (coded[i] == 0x21 && coded[i + 1] == 0x01) {
            coded[i + 2] = code;
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found);
    const std::uint32_t crc =
        ::crc32(0, coded.data() + start, static_cast<uInt>(size - 4));
    for (int i = 0; i < 4; ++i) {
        coded[start + size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
}

} // namespace

// A header may claim a dictionary of gigabytes over a few bytes of data: a method 14
// entry of known size still decodes (with a dictionary no larger than itself), and an
// xz entry whose claim passes what any writer uses is an error, never a reservation of
// gigabytes.
TEST(CodecStreams, ClaimedDictionariesDoNotDecideTheMemoryTaken) {
    const Bytes plain = patternBytes(30000, 21);

    Bytes lzma = encode(ZipMethod::lzma, 9, plain);
    setLzmaDictionary(lzma, 0xFFFFFFF0u);
    expectDecodesTo(ZipMethod::lzma, lzma, plain);

    Bytes xz = encode(ZipMethod::xz, 1, plain);
    setXzDictionaryCode(xz, 40);
    const Decoded decoded = decodeAll(ZipMethod::xz, xz, static_cast<std::int64_t>(plain.size()));
    EXPECT_LT(decoded.finalResult, 0);
    EXPECT_TRUE(decoded.bytes.empty());
}

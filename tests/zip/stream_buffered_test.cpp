/*
 * Checks a buffered stream against a bare file stream. A helper replays a list of reads, writes
 * and seeks on a stream and records, for each step, its result, the position after it and any
 * bytes read. The first test runs each sequence on two identical files, one opened bare and one
 * behind the buffered stream, then compares the outcomes step by step and the files after close.
 * The second test stacks the buffered stream over a counting pass-through over a memory stream, to
 * show that small writes stay gathered until close.
 */
#include "zip/stream_buffered.h"

#include "zip/stream_file.h"
#include "zip_test_support.h"

#include "tests/support/pack_test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zip;
using namespace zip_test;

class ZipBufferedStreamFiles : public pack_test::ScratchDirTest {};

namespace {

// One step of a sequence: a read of n bytes, a write of n bytes, or a seek.
struct Step {
    // For reads and writes, value is a byte count; for seeks, it is the offset.
    enum Kind { read, write, seek } kind;
    std::int64_t value;
    // Only seeks use origin, and it defaults to an absolute seek.
    std::int32_t origin = zipSeekSet;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// Every sequence starts from a file of this size, so seeks near the end can be written against it.
constexpr std::int64_t fileSize = 100000;

// What a step answered: the count or result, and the bytes a read gave.
struct Outcome {
    // Holds the byte count for reads and writes, or the return code of a seek.
    std::int64_t result;
    std::int64_t position;
    // Stays empty unless the step is a read.
    Bytes bytes;
    bool operator==(const Outcome&) const = default;
};

// Write payloads come from ++round, so the same seed gives both streams identical data; the first
// write uses seed + 1.
std::vector<Outcome> runSequence(ZipStream* stream, const Sequence& sequence, std::uint32_t seed) {
    std::vector<Outcome> outcomes;
    std::uint32_t round = seed;
    for (const Step& step : sequence.steps) {
        Outcome outcome{};
        switch (step.kind) {
        case Step::read: {
            outcome.bytes.resize(static_cast<std::size_t>(step.value));
            outcome.result = ZipStream::read(stream, outcome.bytes.data(), static_cast<std::int32_t>(step.value));
            // The buffer is trimmed to what the read returned, and a zero or negative result
            // leaves it empty, so failed reads compare as equal empty outcomes.
            outcome.bytes.resize(outcome.result > 0 ? static_cast<std::size_t>(outcome.result) : 0);
            break;
        }
        case Step::write: {
            const Bytes data = patternBytes(static_cast<std::size_t>(step.value), ++round);
            outcome.result = ZipStream::write(stream, data.data(), static_cast<std::int32_t>(data.size()));
            break;
        }
        case Step::seek: outcome.result = ZipStream::seek(stream, step.value, step.origin); break;
        }
        // Position is recorded after every step, refused seeks included, so a failed seek must
        // also leave both streams at the same place.
        outcome.position = ZipStream::tell(stream);
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

} // namespace

// Every sequence runs once on a bare file stream and once through a buffered stream
// on an identical file: each step answers alike, and the files end alike.
TEST_F(ZipBufferedStreamFiles, AgreesWithTheUnbufferedStreamOverSeekReadWriteSequences) {
    using S = Step;
    // Sizes are given in whole buffers so reads and writes cross refill and flush boundaries, for
    // example 3 * block spans several refills.
    const std::int64_t block = ZipBufferedStream::bufferSize;
    const Sequence sequences[] = {
        {"reads across refills", {{S::read, 10}, {S::read, block}, {S::read, 3 * block}, {S::read, 500}}},
        {"seek back inside the read buffer", {{S::read, 1000}, {S::seek, 10}, {S::read, 20}, {S::seek, 995}, {S::read, 10}}},
        {"seek ahead inside the read buffer", {{S::read, 100}, {S::seek, 5000}, {S::read, 10}, {S::seek, 50, zipSeekCurrent}, {S::read, 4}}},
        {"seek outside the read buffer", {{S::read, 100}, {S::seek, 90000}, {S::read, 100}, {S::seek, -95000, zipSeekCurrent}, {S::read, 7}}},
        {"write after a partial read", {{S::read, 100}, {S::write, 5}, {S::read, 10}, {S::seek, 95}, {S::read, 20}}},
        {"rewrite inside the write buffer", {{S::write, 1000}, {S::seek, 200}, {S::write, 50}, {S::seek, 0}, {S::read, 1200}}},
        {"relative seek inside the write buffer", {{S::write, 300}, {S::seek, -100, zipSeekCurrent}, {S::write, 10}, {S::read, 10}}},
        {"writes larger than the buffer", {{S::seek, 777}, {S::write, 2 * block + 17}, {S::read, 100}, {S::seek, 700}, {S::read, 200}}},
        {"seek to the end with writes pending", {{S::write, 100}, {S::seek, -10, zipSeekEnd}, {S::read, 20}, {S::write, 30}, {S::seek, 0, zipSeekEnd}, {S::write, 5}}},
        {"write past the end grows the file", {{S::seek, fileSize - 3}, {S::write, 40}, {S::seek, fileSize - 10}, {S::read, 100}}},
        {"read at the end gives nothing", {{S::seek, 0, zipSeekEnd}, {S::read, 10}, {S::seek, -5, zipSeekCurrent}, {S::read, 10}}},
        {"negative absolute seek is refused", {{S::read, 10}, {S::seek, -1}, {S::read, 5}}},
        {"alternating small reads and writes", {{S::read, 1}, {S::write, 1}, {S::read, 2}, {S::write, 2}, {S::seek, 0}, {S::read, 10}}},
    };
    // Both files are rewritten from this content for each sequence, so writes from one sequence
    // never carry into the next.
    const Bytes initial = patternBytes(static_cast<std::size_t>(fileSize), 9);
    std::uint32_t seed = 100;
    for (const Sequence& sequence : sequences) {
        const std::string plainPath = pathIn("plain.bin");
        const std::string bufferedPath = pathIn("buffered.bin");
        writeFile(plainPath, initial);
        writeFile(bufferedPath, initial);
        // Opening with append leaves the position at the end of the file, as the file-stream tests
        // show, hence the seeks to 0 after each open.
        const std::int32_t mode = ZipOpenMode::read | ZipOpenMode::write | ZipOpenMode::append;

        StreamHandle plain(ZipFileStream::create());
        ASSERT_EQ(ZipStream::open(plain.get(), plainPath.c_str(), mode), 0);
        ZipStream::seek(plain.get(), 0, zipSeekSet);
        StreamHandle file(ZipFileStream::create());
        StreamHandle buffered(ZipBufferedStream::create());
        // The base is attached before open, so the open with the path reaches the file stream
        // through the buffer.
        ZipStream::attachBase(buffered.get(), file.get());
        ASSERT_EQ(ZipStream::open(buffered.get(), bufferedPath.c_str(), mode), 0);
        ZipStream::seek(buffered.get(), 0, zipSeekSet);

        const auto expected = runSequence(plain.get(), sequence, seed);
        const auto actual = runSequence(buffered.get(), sequence, seed);
        // Each sequence gets its own seed, while the two runs of one sequence share it.
        seed += 50;
        ASSERT_EQ(expected.size(), actual.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(actual[i].result, expected[i].result) << sequence.name << " step " << i;
            EXPECT_EQ(actual[i].position, expected[i].position) << sequence.name << " step " << i;
            EXPECT_TRUE(actual[i].bytes == expected[i].bytes) << sequence.name << " step " << i;
        }
        EXPECT_EQ(ZipStream::close(plain.get()), 0);
        // Closing flushes whatever the buffered stream still holds, so the files can only be
        // compared after both closes.
        EXPECT_EQ(ZipStream::close(buffered.get()), 0);
        EXPECT_TRUE(readFile(plainPath) == readFile(bufferedPath)) << sequence.name;
    }
}

namespace {

// A pass-through stream over a memory stream that records the size of every write.
std::vector<std::int32_t> baseWrites;

// The lambdas capture nothing so they can serve as plain function entries; that is why the write
// log lives in a namespace-scope vector. Every entry shown forwards to the attached base.
const ZipStreamOps countingOps = {
    [](ZipStream* s, const char* path, std::int32_t mode) { return ZipStream::open(s->base, path, mode); },
    [](ZipStream* s) { return ZipStream::isOpen(s->base); },
    [](ZipStream* s, void* buffer, std::int32_t size) { return ZipStream::read(s->base, buffer, size); },
    [](ZipStream* s, const void* bytes, std::int32_t size) {
        // The size is logged before forwarding, so even a failed base write is counted.
        baseWrites.push_back(size);
        return ZipStream::write(s->base, bytes, size);
    },
    [](ZipStream* s) { return ZipStream::tell(s->base); },
    [](ZipStream* s, std::int64_t offset, std::int32_t origin) { return ZipStream::seek(s->base, offset, origin); },
    [](ZipStream* s) { return ZipStream::close(s->base); },
    [](ZipStream* s) { return ZipStream::error(s->base); },
    nullptr,
    [](ZipStream** handle) { zipDestroyStreamRecord<ZipStream>(handle); },
    nullptr,
    nullptr,
    {},
};

} // namespace

TEST(ZipBufferedStream, SmallWritesReachTheBaseAsOneWriteAtClose) {
    StreamHandle memory(ZipMemoryStream::create());
    StreamHandle counting(zipCreateStreamRecord<ZipStream>(&countingOps));
    ZipStream::attachBase(counting.get(), memory.get());
    StreamHandle buffered(ZipBufferedStream::create());
    ZipStream::attachBase(buffered.get(), counting.get());
    // A null path with create | write opens the memory stream at the bottom of the stack.
    ASSERT_EQ(ZipStream::open(buffered.get(), nullptr, ZipOpenMode::create | ZipOpenMode::write), 0);
    // The log is cleared after open, so only writes from the loop and from close are counted.
    baseWrites.clear();
    const Bytes piece = patternBytes(1000, 1);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(ZipStream::write(buffered.get(), piece.data(), 1000), 1000);
    }
    // This holds only while bufferSize is at least 10000 bytes, since no write may reach the base
    // before close.
    EXPECT_TRUE(baseWrites.empty());
    EXPECT_EQ(ZipStream::tell(buffered.get()), 10000);
    EXPECT_EQ(ZipStream::close(buffered.get()), 0);
    // Close flushes all ten gathered pieces as one base write of 10000 bytes.
    EXPECT_EQ(baseWrites, std::vector<std::int32_t>{10000});
}

// A model-based round trip of the ZIP engine. Each seed draws a plan: a first batch of entries
// written through ZipWriter::openFile (names, sizes from 0 to a few hundred KB of text-like,
// random or mixed bytes, every method the engine has at a range of levels, directories, raw copies
// from another archive through copyFromReader), with writer options (comment, data descriptor,
// compressed central directory, a disk size that splits the archive), and then, for some plans, a
// second batch (now and then a third) appended through openFile with append, through the
// overwrite callback answering "append", or through openFileInMemory. Some plans of one-file
// archives put other data (1 to 5,000 bytes) in front of the archive after one of their batches,
// as a self-extractor stub would be; in some the last append runs in a child process whose files
// may grow by only a little (a file-size limit with its signal ignored), so that its writes fail
// part way as on a full disk; in others the last append is killed (a file-size limit some bytes
// past the file's old end, with its signal at its default, ends the child at the write that
// passes it).
//
// The model: a call that answers 0 did what it was asked; a call that answers a failure is allowed
// (an entry refused, for instance for its level) but must not leave damage that a later call then
// calls a success. So after a refused entry, a close that answers 0 must leave an archive holding
// exactly the entries that were accepted; a refused append, and an append to a one-file archive
// whose close fails, must leave every file of the archive as it was; when any other close fails,
// nothing more is claimed about that output. A killed append cannot be put back: after it, the
// reader that rebuilds a damaged directory (the default) finds every entry the archive held
// before it and reads exactly its bytes; what else it lists is not claimed. A kill past the
// file's old end leaves no byte of the old directory or end record. After every plan whose
// closes answered 0 (but for
// such a failed append), the engine's reader (from the file, and from memory when not split) and
// the ZIP pack (when not split) list exactly the expected names, in order for the engine, and read
// exactly the expected bytes, and the last file ends with the end record and its comment. Every
// eighth plan (every plan of a longer run) is also given to Python's zipfile, `unzip -t` and
// `7zz t`, each only when it knows every method in the archive (7zz has no zstd; unzip reads
// stored, deflate and bzip2; Python 3.11 those and lzma) and, but for 7zz, the archive is not
// split; an archive with data in front is not given to 7zz, and unzip may only warn about that
// data.
//
// CI runs a fixed list of seeds (1 to 40). Environment variables for longer runs and for
// reproducing one failure:
//   HFN_MODEL_SEEDS=2000   run seeds 1 to 2000 (and give every such plan to the tools)
//   HFN_MODEL_SEED=17      run seed 17 alone and print its plan even when it passes
//   HFN_MODEL_KEEP=<dir>   copy the files of every failing plan into <dir>/seed<N>/

#include "archive_support.h"
#include "layer_test_support.h"
#include "zip/reader.h"
#include "zip/writer.h"

#include "packfile/formats/zip.h"
#include "packfile/pack_file.h"

#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zip;
using namespace zip_test;

namespace {

// ---- Drawing ---------------------------------------------------------------------------

// splitmix64: the same seed gives the same plan on every platform and library.
class Draw {
public:
    // The seed is mixed first: neighbouring seeds would otherwise draw the same numbers one
    // step apart.
    explicit Draw(std::uint64_t seed) : state_(mix(seed ^ 0x5A17C0DEull)) {}
    std::uint64_t next() { return mix(state_ += 0x9E3779B97F4A7C15ull); }
    // A whole number from lowest to highest, both included.
    std::int64_t between(std::int64_t lowest, std::int64_t highest) {
        return lowest + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(highest - lowest + 1));
    }
    bool percent(int chance) { return between(0, 99) < chance; }
    template <class T> T pick(const std::vector<T>& choices) {
        return choices[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(choices.size()) - 1))];
    }

private:
    static std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    std::uint64_t state_;
};

struct MethodLevels {
    std::uint16_t method;
    const char* name;
    std::int16_t lowest;
    std::int16_t highest;
    // Levels the engine is expected to refuse for this method; drawn now and then, since a
    // refused entry must leave nothing behind.
    std::vector<std::int16_t> refused;
};

const std::vector<MethodLevels>& methods() {
    static const std::vector<MethodLevels> table = {
        {ZipMethod::stored, "stored", 0, 9, {}},
        {ZipMethod::deflate, "deflate", 1, 9, {10}},
        {ZipMethod::bzip2, "bzip2", 1, 9, {10}},
        {ZipMethod::lzma, "lzma", 1, 9, {10}},
        {ZipMethod::zstd, "zstd", 1, 19, {}},
        {ZipMethod::xz, "xz", 1, 9, {10}},
        {ZipMethod::ppmd, "ppmd", 2, 16, {1, 17}},
    };
    return table;
}

std::string methodName(std::uint16_t method) {
    for (const MethodLevels& m : methods()) {
        if (m.method == method) {
            return m.name;
        }
    }
    return "method " + std::to_string(method);
}

// ---- Plans -----------------------------------------------------------------------------

enum class Content { text, random, mixed };

struct EntryPlan {
    std::string name;
    bool directory = false;
    std::uint16_t method = ZipMethod::stored;
    std::int16_t level = 0;
    std::uint16_t zip64Mode = zip64Automatic;
    Content content = Content::text;
    Bytes data;
    // A raw copy of the donor archive's entry of the same name, made with the writer at
    // writerLevel: the copy keeps the donor's method whatever the writer's level.
    bool rawCopy = false;
    std::int16_t writerLevel = 0;
    std::int32_t result = 1; // what the add answered; 1 until it is called
};

enum class Opening { openFile, appendFlag, overwriteCallback, inMemory };

struct BatchPlan {
    Opening opening = Opening::openFile;
    std::int64_t diskSize = 0;
    bool dataDescriptor = true;
    bool zippedDirectory = false;
    // Local headers without names (flag bit 13), as addFile writes them under a zipped directory.
    bool hideLocalNames = false;
    std::uint16_t directoryMethod = ZipMethod::deflate; // the writer's method when the directory is zipped
    std::int16_t directoryLevel = 6;
    std::optional<std::string> comment;
    std::vector<EntryPlan> entries;
    std::int32_t openResult = 1;
    std::int32_t closeResult = 1;
};

struct Plan {
    std::uint64_t seed = 0;
    bool donorZippedDirectory = false;
    bool donorDataDescriptor = true;
    bool donorInMemory = false; // the donor's reader holds the whole file in memory
    std::vector<EntryPlan> donorEntries;
    std::vector<BatchPlan> batches;
    bool toolSample = false;
    // Bytes of other data put in front of the archive after batch dataInFrontAfter (1 for
    // the first); none when 0.
    std::size_t dataInFront = 0;
    std::size_t dataInFrontAfter = 0;
    // When not negative, the last batch (an append) runs where the files may grow by this
    // many bytes beyond the archive's size before it.
    std::int64_t roomToGrow = -1;
    // When not negative, the last batch (an append) is killed at its first write that takes
    // the file this many bytes past the archive's size before it (when it gets that far).
    std::int64_t killPastTheEnd = -1;
};

std::string openingName(Opening opening) {
    switch (opening) {
    case Opening::openFile:
        return "openFile";
    case Opening::appendFlag:
        return "openFile with append";
    case Opening::overwriteCallback:
        return "openFile, overwrite callback answers append";
    case Opening::inMemory:
        return "openFileInMemory";
    }
    return "?";
}

std::string contentName(Content content) {
    switch (content) {
    case Content::text:
        return "text";
    case Content::random:
        return "random";
    case Content::mixed:
        return "mixed";
    }
    return "?";
}

Bytes makeData(Content content, std::size_t size, std::uint32_t seed) {
    switch (content) {
    case Content::text:
        return textLike(size, seed);
    case Content::random:
        return patternBytes(size, seed);
    case Content::mixed: {
        Bytes data = textLike(size / 2, seed);
        const Bytes tail = patternBytes(size - size / 2, seed + 1);
        data.insert(data.end(), tail.begin(), tail.end());
        return data;
    }
    }
    return {};
}

// Mostly small entries, some of tens of KB, a few of a few hundred KB. Tiny disks get tiny entries
// so that a plan never makes thousands of disk files, and PPMd entries stay below 40 KB: its coder
// is slow in the sanitizer build, and more bytes show nothing new.
std::size_t drawSize(Draw& draw, std::uint16_t method, std::int64_t diskSize) {
    const std::int64_t roll = draw.between(0, 99);
    std::int64_t size = 0;
    if (roll < 15) {
        size = 0;
    } else if (roll < 60) {
        size = draw.between(1, 3000);
    } else if (roll < 95) {
        size = draw.between(3000, 25000);
    } else {
        size = draw.between(60000, 320000);
    }
    if (method == ZipMethod::ppmd) {
        size = std::min<std::int64_t>(size, 40000);
    }
    if (diskSize > 0 && diskSize < 4096) {
        size = std::min<std::int64_t>(size, diskSize * 8);
    }
    return static_cast<std::size_t>(size);
}

EntryPlan drawEntry(Draw& draw, const std::string& name, std::int64_t diskSize, std::uint32_t dataSeed) {
    EntryPlan entry;
    entry.name = name;
    if (draw.percent(12)) {
        entry.name += "/";
        entry.directory = true;
        entry.level = static_cast<std::int16_t>(draw.between(0, 9));
        entry.method = draw.pick(methods()).method;
        return entry;
    }
    const MethodLevels& method =
        methods()[static_cast<std::size_t>(draw.between(0, static_cast<std::int64_t>(methods().size()) - 1))];
    entry.method = method.method;
    if (!method.refused.empty() && draw.percent(8)) {
        entry.level = draw.pick(method.refused);
    } else if (draw.percent(6)) {
        entry.level = 0; // stored whatever the method
    } else {
        entry.level = static_cast<std::int16_t>(draw.between(method.lowest, method.highest));
    }
    entry.zip64Mode = draw.percent(10) ? zip64Always : zip64Automatic;
    entry.content = draw.pick(std::vector<Content>{Content::text, Content::random, Content::mixed});
    entry.data = makeData(entry.content, drawSize(draw, entry.method, diskSize), dataSeed);
    return entry;
}

BatchPlan drawBatch(Draw& draw, Plan& plan, int batchIndex, Opening opening, std::int64_t diskSize,
                    std::set<std::string>& donorsLeft) {
    BatchPlan batch;
    batch.opening = opening;
    batch.diskSize = diskSize;
    batch.dataDescriptor = draw.percent(60);
    batch.zippedDirectory = draw.percent(20);
    batch.hideLocalNames = batch.zippedDirectory && draw.percent(50);
    if (batch.zippedDirectory) {
        const MethodLevels& method = draw.pick(methods());
        batch.directoryMethod = method.method;
        batch.directoryLevel =
            draw.percent(10)
                ? 0
                : static_cast<std::int16_t>(draw.between(method.lowest == 0 ? 1 : method.lowest, method.highest));
    }
    if (draw.percent(40)) {
        batch.comment = "comment of batch " + std::to_string(batchIndex) + " of seed " + std::to_string(plan.seed) +
                        std::string(static_cast<std::size_t>(draw.between(0, 40)), '.');
    }
    // An append without entries that only changes the comment or the directory's form is the
    // one most likely to make the archive shorter.
    const std::int64_t count = batchIndex > 1 && draw.percent(20) ? 0 : draw.between(0, 6);
    for (std::int64_t i = 0; i < count; ++i) {
        if (!donorsLeft.empty() && draw.percent(20)) {
            auto it = donorsLeft.begin();
            std::advance(it, draw.between(0, static_cast<std::int64_t>(donorsLeft.size()) - 1));
            const EntryPlan* donor = nullptr;
            for (const EntryPlan& d : plan.donorEntries) {
                if (d.name == *it) {
                    donor = &d;
                }
            }
            EntryPlan copy = *donor;
            copy.rawCopy = true;
            copy.writerLevel = static_cast<std::int16_t>(draw.pick(std::vector<int>{0, 0, 1, 6, 9}));
            copy.result = 1;
            donorsLeft.erase(it);
            batch.entries.push_back(std::move(copy));
            continue;
        }
        const std::string name = "b" + std::to_string(batchIndex) + "/" + (draw.percent(30) ? "sub/" : "") + "e" +
                                 std::to_string(i) + (draw.percent(50) ? ".txt" : ".bin");
        batch.entries.push_back(
            drawEntry(draw, name, diskSize,
                      static_cast<std::uint32_t>(plan.seed * 100 + static_cast<std::uint64_t>(batchIndex * 10 + i))));
    }
    return batch;
}

// Data in front and failing writes, for one-file archives. They are drawn from a stream of
// their own, so that every seed keeps the batches it drew before they came.
void drawHardships(Plan& plan) {
    Draw draw(plan.seed ^ 0xF00DFACEull);
    if (plan.batches.front().diskSize != 0) {
        return;
    }
    if (draw.percent(25)) {
        plan.dataInFront = static_cast<std::size_t>(draw.between(1, 5000));
        plan.dataInFrontAfter =
            static_cast<std::size_t>(draw.between(1, static_cast<std::int64_t>(plan.batches.size())));
    }
    if (plan.batches.size() > 1 && draw.percent(25)) {
        std::int64_t bytes = 0;
        for (const EntryPlan& entry : plan.batches.back().entries) {
            bytes += static_cast<std::int64_t>(entry.data.size());
        }
        plan.roomToGrow = draw.between(0, std::max<std::int64_t>(bytes / 2, 200));
    }
    // Kills come from a stream of their own too, and only where no file-size limit is drawn.
    Draw killDraw(plan.seed ^ 0xDEADC0DEull);
    if (plan.batches.size() > 1 && plan.roomToGrow < 0 && killDraw.percent(40)) {
        std::int64_t bytes = 0;
        for (const EntryPlan& entry : plan.batches.back().entries) {
            bytes += static_cast<std::int64_t>(entry.data.size());
        }
        plan.killPastTheEnd = killDraw.between(1, std::max<std::int64_t>(bytes, 200));
    }
}

// The zipped directory is coded in the writer's method at the writer's level, which a caller
// may have left at a level for entries of another method. Half the zipped batches close at a
// level drawn over some method's whole range, refused levels included, from a stream of its
// own, so that every seed keeps the plan it drew before.
void drawDirectoryLevels(Plan& plan) {
    Draw draw(plan.seed ^ 0xCDCDC0DEull);
    for (BatchPlan& batch : plan.batches) {
        if (!batch.zippedDirectory || !draw.percent(50)) {
            continue;
        }
        const MethodLevels& levels = draw.pick(methods());
        batch.directoryLevel = !levels.refused.empty() && draw.percent(15)
                                   ? draw.pick(levels.refused)
                                   : static_cast<std::int16_t>(draw.between(levels.lowest, levels.highest));
    }
}

Plan drawPlan(std::uint64_t seed) {
    Draw draw(seed);
    Plan plan;
    plan.seed = seed;
    plan.toolSample = seed % 8 == 0;
    // The donor holds entries that raw copies take over; its own settings vary too.
    plan.donorZippedDirectory = draw.percent(15);
    plan.donorDataDescriptor = draw.percent(60);
    plan.donorInMemory = draw.percent(30);
    const std::int64_t donorCount = draw.percent(50) ? draw.between(1, 4) : 0;
    std::set<std::string> donorsLeft;
    for (std::int64_t i = 0; i < donorCount; ++i) {
        EntryPlan entry = drawEntry(draw, "donor/d" + std::to_string(i), 0,
                                    static_cast<std::uint32_t>(seed * 100 + 90 + static_cast<std::uint64_t>(i)));
        if (entry.data.size() > 60000) {
            entry.data.resize(60000);
        }
        plan.donorEntries.push_back(entry);
    }
    const std::int64_t diskSize =
        draw.percent(75) ? 0 : draw.pick(std::vector<std::int64_t>{2, 10, 64, 300, 1000, 4096, 20000, 65536, 100000});
    for (const EntryPlan& donor : plan.donorEntries) {
        donorsLeft.insert(donor.name);
    }
    plan.batches.push_back(drawBatch(draw, plan, 1, Opening::openFile, diskSize, donorsLeft));
    // Appends: one batch in most plans that append, now and then a second one.
    const int appends = draw.percent(45) ? 0 : draw.percent(80) ? 1 : 2;
    for (int batch = 2; batch < 2 + appends; ++batch) {
        const Opening opening =
            draw.pick(std::vector<Opening>{Opening::appendFlag, Opening::appendFlag, Opening::overwriteCallback,
                                           Opening::inMemory, Opening::inMemory});
        plan.batches.push_back(drawBatch(draw, plan, batch, opening, diskSize, donorsLeft));
    }
    drawHardships(plan);
    drawDirectoryLevels(plan);
    return plan;
}

std::string resultText(std::int32_t result) { return result == 1 ? "not called" : std::to_string(result); }

std::string describe(const Plan& plan) {
    std::ostringstream out;
    out << "plan of seed " << plan.seed << (plan.toolSample ? " (checked with the tools too)" : "") << "\n";
    if (!plan.donorEntries.empty()) {
        out << "  donor archive: data descriptor " << (plan.donorDataDescriptor ? "on" : "off") << ", zipped directory "
            << (plan.donorZippedDirectory ? "on (local names hidden)" : "off") << ", read "
            << (plan.donorInMemory ? "in memory" : "from the file") << "\n";
        for (const EntryPlan& e : plan.donorEntries) {
            out << "    " << e.name << ": " << methodName(e.method) << " level " << e.level << ", "
                << contentName(e.content) << " " << e.data.size() << " bytes"
                << (e.zip64Mode == zip64Always ? ", zip64 always" : "") << " -> " << resultText(e.result) << "\n";
        }
    }
    if (plan.dataInFront > 0) {
        out << "  " << plan.dataInFront << " bytes of other data put in front after batch " << plan.dataInFrontAfter
            << "\n";
    }
    if (plan.roomToGrow >= 0) {
        out << "  the last batch may grow the files by " << plan.roomToGrow << " bytes\n";
    }
    if (plan.killPastTheEnd >= 0) {
        out << "  the last batch is killed at " << plan.killPastTheEnd << " bytes past the file's old end\n";
    }
    int index = 1;
    for (const BatchPlan& b : plan.batches) {
        out << "  batch " << index++ << ": " << openingName(b.opening) << ", disk size " << b.diskSize << " -> "
            << resultText(b.openResult) << "; data descriptor " << (b.dataDescriptor ? "on" : "off")
            << ", zipped directory ";
        if (b.zippedDirectory) {
            out << "on (" << methodName(b.directoryMethod) << " level " << b.directoryLevel
                << (b.hideLocalNames ? ", local names hidden" : "") << ")";
        } else {
            out << "off";
        }
        out << ", comment " << (b.comment ? "\"" + *b.comment + "\"" : std::string("none")) << "\n";
        for (const EntryPlan& e : b.entries) {
            out << "    ";
            if (e.rawCopy) {
                out << "raw copy of " << e.name << " (" << methodName(e.method) << " level " << e.level
                    << " in the donor; writer at level " << e.writerLevel << ")";
            } else if (e.directory) {
                out << "directory " << e.name << " (" << methodName(e.method) << " level " << e.level << ")";
            } else {
                out << e.name << ": " << methodName(e.method) << " level " << e.level << ", " << contentName(e.content)
                    << " " << e.data.size() << " bytes" << (e.zip64Mode == zip64Always ? ", zip64 always" : "");
            }
            out << " -> " << resultText(e.result) << "\n";
        }
        out << "    close -> " << resultText(b.closeResult) << "\n";
    }
    return out.str();
}

// ---- Running a plan --------------------------------------------------------------------

ZipFileInfo recordOf(const EntryPlan& entry, bool hideLocalName) {
    ZipFileInfo info{};
    info.versionMadeBy = hostUnix << 8 | 30;
    info.externalAttributes = (entry.directory ? 040755u : 0100644u) << 16;
    info.flags = hideLocalName ? flagUtf8 | flagMaskedLocal : flagUtf8;
    info.method = entry.method;
    info.dosDate = 0x5A210000;
    info.name = entry.name.c_str();
    info.zip64Mode = entry.zip64Mode;
    return info;
}

std::int32_t addPlanned(ZipWriter* writer, const EntryPlan& entry, bool hideLocalName) {
    ZipWriter::setCompressionMethod(writer, entry.method);
    ZipWriter::setCompressionLevel(writer, entry.level);
    const ZipFileInfo info = recordOf(entry, hideLocalName);
    return ZipWriter::addBuffer(writer, entry.data.empty() ? nullptr : entry.data.data(),
                                static_cast<std::int32_t>(entry.data.size()), &info);
}

std::int32_t copyRaw(ZipWriter* writer, ZipReader* donor, const EntryPlan& entry) {
    const std::int32_t found = ZipReader::findEntry(donor, entry.name.c_str(), false);
    if (found != ZipError::ok) {
        return found;
    }
    ZipWriter::setCompressionLevel(writer, entry.writerLevel);
    return ZipWriter::copyFromReader(writer, donor);
}

// Writes the donor archive; false when its close fails. Each donor entry keeps what its add
// answered.
bool writeDonor(Plan& plan, const std::string& path) {
    WriterHandle writer;
    if (ZipWriter::openFile(writer.get(), path.c_str(), 0, false) != ZipError::ok) {
        return false;
    }
    ZipArchive* archive = nullptr;
    ZipWriter::archive(writer.get(), &archive);
    ZipArchive::setDataDescriptor(archive, plan.donorDataDescriptor);
    ZipWriter::setCompressCentralDirectory(writer.get(), plan.donorZippedDirectory);
    for (EntryPlan& entry : plan.donorEntries) {
        entry.result = addPlanned(writer.get(), entry, plan.donorZippedDirectory);
    }
    ZipWriter::setCompressionMethod(writer.get(), ZipMethod::deflate);
    ZipWriter::setCompressionLevel(writer.get(), 6);
    return ZipWriter::close(writer.get()) == ZipError::ok;
}

void runBatch(BatchPlan& batch, const std::string& path, ZipReader* donor) {
    WriterHandle writer;
    std::int32_t appendAnswer = 1;
    switch (batch.opening) {
    case Opening::openFile:
        batch.openResult = ZipWriter::openFile(writer.get(), path.c_str(), batch.diskSize, false);
        break;
    case Opening::appendFlag:
        batch.openResult = ZipWriter::openFile(writer.get(), path.c_str(), batch.diskSize, true);
        break;
    case Opening::overwriteCallback:
        ZipWriter::setOverwriteCallback(writer.get(), &appendAnswer, [](ZipWriter*, void* answer, const char*) {
            return *static_cast<std::int32_t*>(answer);
        });
        batch.openResult = ZipWriter::openFile(writer.get(), path.c_str(), batch.diskSize, false);
        break;
    case Opening::inMemory:
        batch.openResult = ZipWriter::openFileInMemory(writer.get(), path.c_str());
        break;
    }
    if (batch.openResult != ZipError::ok) {
        return;
    }
    ZipArchive* archive = nullptr;
    ZipWriter::archive(writer.get(), &archive);
    ZipArchive::setDataDescriptor(archive, batch.dataDescriptor);
    ZipWriter::setCompressCentralDirectory(writer.get(), batch.zippedDirectory);
    ZipWriter::setComment(writer.get(), batch.comment ? batch.comment->c_str() : nullptr);
    for (EntryPlan& entry : batch.entries) {
        entry.result =
            entry.rawCopy ? copyRaw(writer.get(), donor, entry) : addPlanned(writer.get(), entry, batch.hideLocalNames);
    }
    ZipWriter::setCompressionMethod(writer.get(), batch.directoryMethod);
    ZipWriter::setCompressionLevel(writer.get(), batch.directoryLevel);
    batch.closeResult = ZipWriter::close(writer.get());
}

enum class ChildEnd { answered, killed, lost };

// Plans whose last append was killed, for the summary of a run.
int killedAppends = 0;

// Runs the batch in a child process whose files may grow to limit bytes. With the signal
// that ends a process at the limit ignored, its writes fail part way, as on a full disk;
// with the signal at its default, the write that passes the limit ends the child as a kill
// would, the file cut exactly at the limit. The child's answers come back through a pipe:
// answered when they all came, killed when the limit's signal ended the child first, lost
// otherwise.
ChildEnd runBatchInChild(BatchPlan& batch, const std::string& path, ZipReader* donor, std::int64_t limit,
                         bool killAtLimit) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return ChildEnd::lost;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::signal(SIGXFSZ, killAtLimit ? SIG_DFL : SIG_IGN);
        rlimit limited{};
        ::getrlimit(RLIMIT_FSIZE, &limited);
        limited.rlim_cur = static_cast<rlim_t>(limit);
        ::setrlimit(RLIMIT_FSIZE, &limited);
        runBatch(batch, path, donor);
        std::vector<std::int32_t> answers = {batch.openResult, batch.closeResult};
        for (const EntryPlan& entry : batch.entries) {
            answers.push_back(entry.result);
        }
        const auto size = static_cast<ssize_t>(answers.size() * sizeof(std::int32_t));
        ::_exit(::write(channel[1], answers.data(), static_cast<std::size_t>(size)) == size ? 0 : 1);
    }
    ::close(channel[1]);
    std::vector<std::int32_t> answers(2 + batch.entries.size());
    const auto wanted = static_cast<ssize_t>(answers.size() * sizeof(std::int32_t));
    ssize_t got = 0;
    while (child > 0 && got < wanted) {
        const ssize_t part = ::read(channel[0], reinterpret_cast<char*>(answers.data()) + got,
                                    static_cast<std::size_t>(wanted - got));
        if (part <= 0) {
            break;
        }
        got += part;
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return ChildEnd::lost;
    }
    if (killAtLimit && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) {
        return ChildEnd::killed;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != wanted) {
        return ChildEnd::lost;
    }
    batch.openResult = answers[0];
    batch.closeResult = answers[1];
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        batch.entries[i].result = answers[2 + i];
    }
    return ChildEnd::answered;
}

// Other data in front of the archive, as a self-extractor stub would be: the archive's
// offsets still count from its own start.
void putDataInFront(const std::string& path, std::size_t size, std::uint64_t seed) {
    Bytes bytes = patternBytes(size, static_cast<std::uint32_t>(seed * 7 + 3));
    const Bytes archive = readFile(path);
    bytes.insert(bytes.end(), archive.begin(), archive.end());
    writeFile(path, bytes);
}

// ---- What the archive should hold ------------------------------------------------------

struct Expected {
    std::vector<std::string> names; // in directory order
    std::map<std::string, Bytes> files;
    std::set<std::string> directories;
    std::optional<std::string> comment;
    bool zippedDirectory = false;
    bool split = false;
    std::map<std::string, std::uint16_t> fileMethods;
    // Some local header hides its name (flag bit 13): a raw copy keeps the bit of its source.
    bool hiddenLocalNames = false;
    std::set<std::uint16_t> methods; // of the entries' data as stored, and of a zipped directory
    // 7zz reports "data after the end of the payload" for an xz entry that holds an empty xz
    // stream, even one byte for byte as Python's lzma module writes it.
    bool emptyXzEntry = false;
    bool dataInFront = false;
};

void addAccepted(Expected& expected, const BatchPlan& batch, bool donorHidesLocalNames) {
    for (const EntryPlan& entry : batch.entries) {
        if (entry.result != ZipError::ok) {
            continue;
        }
        expected.names.push_back(entry.name);
        // A raw copy gets a local header of the writer's making: it hides its name only
        // under a directory that batch zips.
        const bool hidden = entry.rawCopy ? donorHidesLocalNames && batch.zippedDirectory : batch.hideLocalNames;
        expected.hiddenLocalNames = expected.hiddenLocalNames || hidden;
        if (entry.directory) {
            expected.directories.insert(entry.name);
            continue;
        }
        expected.files[entry.name] = entry.data;
        expected.emptyXzEntry =
            expected.emptyXzEntry || (entry.method == ZipMethod::xz && entry.level != 0 && entry.data.empty());
        // Level 0 stores; a raw copy keeps the method its donor entry was written with.
        const std::uint16_t method = entry.level == 0 ? std::uint16_t{ZipMethod::stored} : entry.method;
        expected.fileMethods[entry.name] = method;
        expected.methods.insert(method);
    }
    if (batch.comment) {
        expected.comment = batch.comment;
    }
    // Local headers that hide their names, this batch's or earlier ones', keep the
    // directory zipped: only it tells their names.
    expected.zippedDirectory = batch.zippedDirectory || expected.hiddenLocalNames;
    if (expected.zippedDirectory) {
        const bool stored = batch.directoryLevel == 0;
        expected.methods.insert(stored ? std::uint16_t{ZipMethod::stored} : batch.directoryMethod);
        // The zipped directory of an archive without entries is empty too.
        expected.emptyXzEntry =
            expected.emptyXzEntry || (!stored && batch.directoryMethod == ZipMethod::xz && expected.names.empty());
    }
    expected.split = expected.split || batch.diskSize > 0;
}

// Every file of the archive: the path itself and its numbered disks.
std::map<std::string, Bytes> archiveFiles(const fs::path& directory) {
    std::map<std::string, Bytes> files;
    for (const auto& item : fs::directory_iterator(directory)) {
        const std::string name = item.path().filename().string();
        if (name.rfind("a.", 0) == 0) {
            files[name] = readFile(item.path());
        }
    }
    return files;
}

// ---- Checks ----------------------------------------------------------------------------

using Failures = std::vector<std::string>;

std::string sha256Hex(const Bytes& bytes) {
    CryptoPP::SHA256 hash;
    std::uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.CalculateDigest(digest, bytes.data(), bytes.size());
    std::string hex;
    for (std::uint8_t c : digest) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    return hex;
}

std::string listText(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return "[" + text + "]";
}

// Reads the current entry whole; never more than one byte beyond what is expected.
std::int32_t readWhole(ZipReader* reader, std::size_t expectedSize, Bytes* out) {
    const std::int32_t opened = ZipReader::openEntry(reader);
    if (opened != ZipError::ok) {
        return opened;
    }
    Bytes buffer(65536);
    for (;;) {
        const std::int32_t got =
            ZipReader::readEntryData(reader, buffer.data(), static_cast<std::int32_t>(buffer.size()));
        if (got < 0) {
            ZipReader::closeEntry(reader);
            return got;
        }
        if (got == 0) {
            break;
        }
        out->insert(out->end(), buffer.begin(), buffer.begin() + got);
        if (out->size() > expectedSize) {
            ZipReader::closeEntry(reader);
            return ZipError::ok;
        }
    }
    return ZipReader::closeEntry(reader);
}

// The reader's current entry, read whole, against the bytes written under its name.
void checkEntryReadsAsWritten(ZipReader* reader, const std::string& name, const Bytes& written,
                              const std::string& how, Failures& failures) {
    Bytes data;
    const std::int32_t read = readWhole(reader, written.size(), &data);
    if (read != ZipError::ok) {
        failures.push_back(how + ": reading " + name + " answered " + std::to_string(read));
    } else if (data != written) {
        failures.push_back(how + ": " + name + " reads " + std::to_string(data.size()) +
                           " bytes that differ from the " + std::to_string(written.size()) + " written");
    }
}

void checkWithEngine(const Expected& expected, const std::string& path, bool inMemory, Failures& failures) {
    const std::string how = inMemory ? "engine reader (openFileInMemory)" : "engine reader (openFile)";
    ReaderHandle reader;
    ZipReader::setRecover(reader.get(), false); // what we wrote must read without a rebuild
    const std::int32_t opened = inMemory ? ZipReader::openFileInMemory(reader.get(), path.c_str())
                                         : ZipReader::openFile(reader.get(), path.c_str());
    if (opened != ZipError::ok) {
        failures.push_back(how + ": open answered " + std::to_string(opened));
        return;
    }
    std::uint8_t zipped = 0;
    ZipReader::isDirectoryZipped(reader.get(), &zipped);
    if ((zipped != 0) != expected.zippedDirectory) {
        failures.push_back(how + ": zipped directory " + std::to_string(zipped) + ", expected " +
                           std::to_string(expected.zippedDirectory));
    }
    const char* comment = nullptr;
    const std::int32_t commented = ZipReader::comment(reader.get(), &comment);
    const std::optional<std::string> actualComment =
        commented == ZipError::ok && comment != nullptr ? std::optional<std::string>(comment) : std::nullopt;
    if (actualComment != expected.comment) {
        failures.push_back(how + ": comment \"" + actualComment.value_or("(none)") + "\", expected \"" +
                           expected.comment.value_or("(none)") + "\"");
    }
    std::vector<std::string> names;
    std::int32_t walk = ZipReader::moveToFirstEntry(reader.get());
    while (walk == ZipError::ok && names.size() <= expected.names.size() + 5) {
        ZipFileInfo* info = nullptr;
        ZipReader::entryInfo(reader.get(), &info);
        const std::string name = info->name != nullptr ? info->name : "";
        names.push_back(name);
        const auto file = expected.files.find(name);
        if (file != expected.files.end()) {
            if (info->method != expected.fileMethods.at(name)) {
                failures.push_back(how + ": " + name + " is recorded as " + methodName(info->method) + ", written as " +
                                   methodName(expected.fileMethods.at(name)));
            }
            checkEntryReadsAsWritten(reader.get(), name, file->second, how, failures);
        } else if (expected.directories.count(name) != 0 && ZipReader::isEntryDirectory(reader.get()) != ZipError::ok) {
            failures.push_back(how + ": " + name + " is not a directory");
        }
        walk = ZipReader::moveToNextEntry(reader.get());
    }
    if (walk != ZipError::endOfList) {
        failures.push_back(how + ": the walk ended with " + std::to_string(walk));
    }
    if (names != expected.names) {
        failures.push_back(how + ": lists " + listText(names) + ", expected " + listText(expected.names));
    }
}

void checkWithPack(const Expected& expected, const std::string& path, Failures& failures) {
    std::unique_ptr<packfile::PackFile> pack = packfile::ZIP::open(path);
    if (pack == nullptr) {
        failures.push_back("ZIP pack: open failed");
        return;
    }
    std::vector<std::string> listed;
    pack->forEachEntry([&](const std::string& entryPath, const packfile::Entry&) { listed.push_back(entryPath); },
                       false);
    std::vector<std::string> fileNames;
    for (const auto& [name, data] : expected.files) {
        fileNames.push_back(name);
        const auto read = pack->readEntry(name);
        if (!read) {
            failures.push_back("ZIP pack: " + name + " does not read");
        } else if (fromBytes(*read) != data) {
            failures.push_back("ZIP pack: " + name + " reads " + std::to_string(read->size()) +
                               " bytes that differ from the " + std::to_string(data.size()) + " written");
        }
    }
    std::sort(listed.begin(), listed.end());
    if (listed != fileNames) {
        failures.push_back("ZIP pack: lists " + listText(listed) + ", expected " + listText(fileNames));
    }
    const std::vector<std::string> bad = pack->verifyEntryChecksums();
    if (!bad.empty()) {
        failures.push_back("ZIP pack: checksums fail for " + listText(bad));
    }
}

bool knowsAll(const std::set<std::uint16_t>& methods, const std::set<std::uint16_t>& known) {
    return std::all_of(methods.begin(), methods.end(), [&](std::uint16_t m) { return known.count(m) != 0; });
}

// Python's reader: testzip, the comment as hex, then "name<TAB>sha256" per file entry.
const char* pythonListing = R"(python3 -c '
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: sys.exit("bad entry " + bad)
    print("#comment\t" + z.comment.hex())
    for i in z.infolist():
        if not i.is_dir(): print(i.filename + "\t" + hashlib.sha256(z.read(i)).hexdigest())
')";

// unzip answers 1 for a warning; the one about data in front of the archive is expected
// when there is such data, and nothing else may be said.
bool onlyWarnsOfDataInFront(const ToolRun& unzip) {
    std::istringstream lines(unzip.output);
    std::string line;
    bool warned = false;
    while (std::getline(lines, line)) {
        if (line.find("extra bytes at beginning or within zipfile") != std::string::npos) {
            warned = true;
        } else if (!line.empty() && line != "  (attempting to process anyway)") {
            return false;
        }
    }
    return warned;
}

void checkWithTools(const Expected& expected, const std::string& path, Failures& failures) {
    // Local headers whose names and sizes are masked are for readers that take the central
    // directory alone; unzip, Python and 7zz compare the local headers with it and refuse them.
    if (expected.hiddenLocalNames) {
        return;
    }
    const std::string quoted = "'" + path + "'";
    // A zipped directory shows the tools one entry, "__cdcd__": they can only test that entry's
    // data. A split set is for 7zz alone.
    const bool plain = !expected.zippedDirectory;
    // unzip answers 1 ("zipfile is empty") for an archive without entries.
    if (!expected.split && !expected.names.empty() &&
        knowsAll(expected.methods, {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2})) {
        const ToolRun unzip = runTool("unzip -tqq " + quoted);
        const bool warnedOnly = expected.dataInFront && unzip.status == 1 << 8 && onlyWarnsOfDataInFront(unzip);
        if (unzip.status != 0 && !warnedOnly) {
            failures.push_back("unzip -t: " + unzip.output);
        }
    }
    if (!expected.split && plain &&
        knowsAll(expected.methods, {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::lzma})) {
        const ToolRun python = runTool(std::string(pythonListing) + " " + quoted);
        std::map<std::string, std::string> listed;
        std::string comment;
        std::istringstream lines(python.output);
        std::string line;
        while (std::getline(lines, line)) {
            const auto tab = line.find('\t');
            if (tab == std::string::npos) {
                continue;
            }
            if (line.compare(0, tab, "#comment") == 0) {
                comment = line.substr(tab + 1);
            } else {
                listed[line.substr(0, tab)] = line.substr(tab + 1);
            }
        }
        std::map<std::string, std::string> digests;
        for (const auto& [name, data] : expected.files) {
            digests[name] = sha256Hex(data);
        }
        std::string commentHex;
        for (unsigned char c : expected.comment.value_or("")) {
            commentHex += "0123456789abcdef"[c >> 4];
            commentHex += "0123456789abcdef"[c & 15];
        }
        if (python.status != 0 || listed != digests || comment != commentHex) {
            failures.push_back("Python zipfile: status " + std::to_string(python.status) + ", listing differs:\n" +
                               python.output);
        }
    }
    // 7zz does not open an archive behind other data whose offsets count from its own start.
    if (toolInstalled("7zz") && !expected.emptyXzEntry && !expected.dataInFront &&
        knowsAll(expected.methods, {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::lzma,
                                    ZipMethod::xz, ZipMethod::ppmd})) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 " + quoted);
        if (sevenZip.status != 0) {
            failures.push_back("7zz t: " + sevenZip.output);
        }
    }
}

// The last file ends with the end record and the comment: stale bytes after them, or an older
// end record still ending the file, would be found by some readers and not by others.
void checkEnd(const Expected& expected, const std::string& path, Failures& failures) {
    const Bytes bytes = readFile(path);
    const std::size_t commentLength = expected.comment.value_or("").size();
    const std::size_t tail = 22 + commentLength;
    if (bytes.size() < tail || u32At(bytes, bytes.size() - tail) != endRecordSignature ||
        u16At(bytes, bytes.size() - 2 - commentLength) != commentLength) {
        failures.push_back("the file does not end with an end record and a comment of " +
                           std::to_string(commentLength) + " bytes (" + std::to_string(bytes.size()) + " bytes)");
    }
}

void checkArchive(const Expected& expected, const std::string& path, bool withTools, Failures& failures) {
    checkEnd(expected, path, failures);
    checkWithEngine(expected, path, false, failures);
    if (!expected.split) {
        checkWithEngine(expected, path, true, failures);
        // The pack reads the directory as it is stored; undoing a zipped one is the reader's.
        if (!expected.zippedDirectory) {
            checkWithPack(expected, path, failures);
        }
    }
    if (withTools) {
        checkWithTools(expected, path, failures);
    }
}

// After a killed append: the recovering reader (the reader's default) finds every entry the
// archive held before it and reads exactly its bytes. An archive that held none may be left
// with nothing to recover, and may then be refused.
void checkOldEntriesAfterKill(const Expected& expected, const std::string& path, Failures& failures) {
    const std::string how = "recovering reader after the kill";
    ReaderHandle reader;
    const std::int32_t opened = ZipReader::openFile(reader.get(), path.c_str());
    if (opened != ZipError::ok) {
        if (!expected.names.empty()) {
            failures.push_back(how + ": open answered " + std::to_string(opened));
        }
        return;
    }
    for (const std::string& name : expected.names) {
        if (const std::int32_t found = ZipReader::findEntry(reader.get(), name.c_str(), false);
            found != ZipError::ok) {
            failures.push_back(how + ": " + name + " is not found (" + std::to_string(found) + ")");
            continue;
        }
        const auto file = expected.files.find(name);
        if (file == expected.files.end()) {
            continue;
        }
        checkEntryReadsAsWritten(reader.get(), name, file->second, how, failures);
    }
}

std::string filesText(const std::map<std::string, Bytes>& files) {
    std::string text;
    for (const auto& [name, bytes] : files) {
        text += (text.empty() ? "" : ", ") + name + " (" + std::to_string(bytes.size()) + " bytes)";
    }
    return text;
}

// Runs the plan in its own directory; what failed, each line naming the check.
Failures runPlan(Plan& plan, const fs::path& directory, bool allToTools) {
    Failures failures;
    fs::create_directories(directory);
    const std::string path = (directory / "a.zip").string();
    const std::string donorPath = (directory / "donor.zip").string();

    // The donor is only a source: raw copies are made of the entries it accepted, and none when
    // it could not be written or opened. Its own round trip is what the batches check.
    ReaderHandle donor;
    if (!plan.donorEntries.empty()) {
        const bool usable = writeDonor(plan, donorPath) &&
                            (plan.donorInMemory ? ZipReader::openFileInMemory(donor.get(), donorPath.c_str())
                                                : ZipReader::openFile(donor.get(), donorPath.c_str())) == ZipError::ok;
        std::set<std::string> accepted;
        for (const EntryPlan& entry : plan.donorEntries) {
            if (usable && entry.result == ZipError::ok) {
                accepted.insert(entry.name);
            }
        }
        for (BatchPlan& batch : plan.batches) {
            std::erase_if(batch.entries, [&](const EntryPlan& e) { return e.rawCopy && accepted.count(e.name) == 0; });
        }
    }

    Expected expected;
    bool opened = false;
    for (std::size_t index = 0; index < plan.batches.size(); ++index) {
        BatchPlan& batch = plan.batches[index];
        const std::map<std::string, Bytes> before = archiveFiles(directory);
        const bool last = index + 1 == plan.batches.size();
        if (last && plan.roomToGrow >= 0) {
            const auto size = static_cast<std::int64_t>(fs::file_size(path));
            if (runBatchInChild(batch, path, donor.get(), size + plan.roomToGrow, false) != ChildEnd::answered) {
                failures.push_back("the batch run under a file-size limit gave no answers");
                return failures;
            }
        } else if (last && plan.killPastTheEnd >= 0) {
            const auto size = static_cast<std::int64_t>(fs::file_size(path));
            const ChildEnd end = runBatchInChild(batch, path, donor.get(), size + plan.killPastTheEnd, true);
            if (end == ChildEnd::lost) {
                failures.push_back("the batch run to be killed neither answered nor was killed at the limit");
                return failures;
            }
            if (end == ChildEnd::killed) {
                ++killedAppends;
                checkOldEntriesAfterKill(expected, path, failures);
                return failures;
            }
            // It never grew the file that far: it answered as any batch does.
        } else {
            runBatch(batch, path, donor.get());
        }
        if (batch.openResult != ZipError::ok) {
            // A refused append leaves every file of the archive as it was; there is nothing more
            // to claim about this plan beyond what the earlier batches wrote. (A refused first
            // open has no archive to keep.)
            const std::map<std::string, Bytes> after = archiveFiles(directory);
            if (opened && after != before) {
                failures.push_back("refused open (" + std::to_string(batch.openResult) +
                                   ") changed the files: before " + filesText(before) + "; after " + filesText(after));
            }
            break;
        }
        // Where no write can fail, the close of an archive opened whole answers 0 whatever the
        // writer's settings: an answer of failure over whole files would have a caller who
        // retries add its entries twice.
        const bool writesMayFail = last && (plan.roomToGrow >= 0 || plan.killPastTheEnd >= 0);
        if (batch.closeResult != ZipError::ok && !writesMayFail) {
            failures.push_back("close answered " + std::to_string(batch.closeResult) + " with no write failing");
        }
        if (batch.closeResult != ZipError::ok) {
            // A new archive, or a split set, may be damaged, and the close said so. An append
            // to a one-file archive that does not close whole leaves it as it was, every old
            // entry readable.
            if (!opened || batch.diskSize > 0) {
                return failures;
            }
            const std::map<std::string, Bytes> after = archiveFiles(directory);
            if (after != before) {
                failures.push_back("failed append (close " + std::to_string(batch.closeResult) +
                                   ") changed the files: before " + filesText(before) + "; after " + filesText(after));
            }
            break;
        }
        addAccepted(expected, batch, plan.donorZippedDirectory);
        opened = true;
        if (plan.dataInFront > 0 && index + 1 == plan.dataInFrontAfter) {
            putDataInFront(path, plan.dataInFront, plan.seed);
            expected.dataInFront = true;
        }
    }
    if (opened) {
        checkArchive(expected, path, plan.toolSample || allToTools, failures);
    }
    return failures;
}

std::int64_t environmentNumber(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoll(text) : 0;
}

class ZipModel : public ScratchTest {};

} // namespace

TEST_F(ZipModel, PlansOfEveryMethodAndOptionReadBackAsWritten) {
    std::vector<std::uint64_t> seeds;
    const std::int64_t only = environmentNumber("HFN_MODEL_SEED");
    const std::int64_t many = environmentNumber("HFN_MODEL_SEEDS");
    if (only > 0) {
        seeds.push_back(static_cast<std::uint64_t>(only));
    } else {
        for (std::int64_t seed = 1; seed <= (many > 0 ? many : 40); ++seed) {
            seeds.push_back(static_cast<std::uint64_t>(seed));
        }
    }
    const char* keep = std::getenv("HFN_MODEL_KEEP");
    int failed = 0;
    for (std::uint64_t seed : seeds) {
        Plan plan = drawPlan(seed);
        const fs::path directory = root / ("seed" + std::to_string(seed));
        const Failures failures = runPlan(plan, directory, many > 0 && only == 0);
        if (!failures.empty()) {
            ++failed;
            std::string text;
            for (const std::string& failure : failures) {
                text += "  - " + failure + "\n";
            }
            ADD_FAILURE() << describe(plan) << "failed checks:\n" << text;
            if (keep != nullptr) {
                const fs::path kept = fs::path(keep) / ("seed" + std::to_string(seed));
                fs::remove_all(kept);
                fs::create_directories(kept.parent_path());
                fs::copy(directory, kept, fs::copy_options::recursive);
            }
        } else if (only > 0) {
            std::cout << describe(plan);
        }
        fs::remove_all(directory);
    }
    if (seeds.size() > 1) {
        std::cout << failed << " of " << seeds.size() << " plans failed; " << killedAppends
                  << " killed their last append\n";
    }
}

// Reads that must not pass for success, and reads that must: entries cut short or running past
// their size, for every method and every way the reader saves them; archives behind leading
// data whose entries must read the same whatever was read before, from the local header that
// carries their own name where two places hold one; and directories found behind stubs.

#include "zip/reader.h"

#include "archive_support.h"
#include "layer_test_support.h"
#include "zip/writer.h"

#include "tests/support/pack_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace zip;
using namespace zip_test;

namespace {

constexpr std::size_t shortEntrySize = 200000;

struct MethodCase {
    const char* name;
    std::uint16_t method;
};

const MethodCase everyMethod[] = {
    {"stored", ZipMethod::stored}, {"deflate", ZipMethod::deflate}, {"bzip2", ZipMethod::bzip2},
    {"lzma", ZipMethod::lzma},     {"zstd", ZipMethod::zstd},       {"xz", ZipMethod::xz},
    {"ppmd", ZipMethod::ppmd},
};

// Text with a random tail, so that every coder has real work to do on either half.
Bytes shortEntryData() {
    Bytes data = textLike(shortEntrySize / 2, 7);
    const Bytes tail = patternBytes(shortEntrySize - data.size(), 8);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// One entry "cut.bin" by the method, sizes in its local header (no data descriptor), so that a
// directory rebuilt from the local headers still knows the entry's full size.
Bytes oneEntryArchive(std::uint16_t method, const Bytes& data) {
    ZipWriter* writer = ZipWriter::create();
    StreamHandle memory(writingStream());
    EXPECT_EQ(ZipWriter::open(writer, memory.get(), false), 0);
    ZipArchive* archive = nullptr;
    ZipWriter::archive(writer, &archive);
    ZipArchive::setDataDescriptor(archive, false);
    ZipWriter::setCompressionMethod(writer, method);
    ZipWriter::setCompressionLevel(writer, method == ZipMethod::stored ? 0 : 5);
    ZipFileInfo info = fileRecord("cut.bin");
    info.method = method;
    EXPECT_EQ(ZipWriter::addBuffer(writer, data.data(), static_cast<std::int32_t>(data.size()), &info), 0);
    EXPECT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    return contentsOf(memory.get());
}

// The ways an entry's data and its record disagree: the data comes up short, or gives
// more than the record says (with a CRC-32 that matches all it gives).
enum class Cut {
    directorySize, // the directory declares fewer stored bytes than the data needs
    fileEnd,       // the archive file ends inside the entry's data (its directory is rebuilt)
    plainSize,     // the directory declares fewer plain bytes than the data gives
};

Bytes cutArchive(const Bytes& whole, Cut cut) {
    Bytes bytes = whole;
    const std::size_t central = centralHeaderAt(bytes);
    const std::uint32_t stored = u32At(bytes, central + 20);
    if (cut == Cut::directorySize) {
        putU32(bytes, central + 20, stored / 2);
        putU32(bytes, 18, stored / 2);
    } else if (cut == Cut::plainSize) {
        const std::uint32_t plain = u32At(bytes, central + 24);
        putU32(bytes, central + 24, plain / 2);
        putU32(bytes, 22, plain / 2);
    } else {
        const std::size_t dataStart = 30 + u16At(bytes, 26) + u16At(bytes, 28);
        bytes.resize(dataStart + stored / 2);
    }
    return bytes;
}

const char* nameOf(Cut cut) {
    return cut == Cut::directorySize ? "stored size cut" : cut == Cut::fileEnd ? "file cut" : "plain size cut";
}

// The first entry of the archive read through ZipReader::readEntryData in reads of
// `readSize`: the bytes handed out (each checked against the entry's own), the answer
// that ended the reads, and the close's.
struct EntryReads {
    std::size_t handedOut = 0;
    std::int32_t end = 0;
    std::int32_t closed = 0;
};

EntryReads readFirstEntry(const Bytes& archive, const Bytes& data, std::int32_t readSize) {
    EntryReads reads;
    ReaderHandle reader;
    if (ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false) != 0 ||
        ZipReader::moveToFirstEntry(reader.get()) != 0 || ZipReader::openEntry(reader.get()) != 0) {
        ADD_FAILURE() << "the first entry does not open";
        return reads;
    }
    Bytes buffer(static_cast<std::size_t>(readSize));
    while ((reads.end = ZipReader::readEntryData(reader.get(), buffer.data(), readSize)) > 0) {
        const auto got = static_cast<std::size_t>(reads.end);
        if (reads.handedOut + got > data.size() ||
            !std::equal(buffer.begin(), buffer.begin() + reads.end,
                        data.begin() + static_cast<std::ptrdiff_t>(reads.handedOut))) {
            ADD_FAILURE() << "bytes other than the entry's handed out after " << reads.handedOut;
            break;
        }
        reads.handedOut += got;
    }
    reads.closed = ZipReader::closeEntry(reader.get());
    return reads;
}

enum class Save { toBuffer, toFile, all };

const char* nameOf(Save save) {
    return save == Save::toBuffer ? "saveEntryToBuffer" : save == Save::toFile ? "saveEntryToFile" : "saveAllEntries";
}

class ShortEntries : public pack_test::ScratchDirTest {
protected:
    std::int32_t saveFrom(const std::string& archivePath, Cut cut, Save save) {
        ReaderHandle reader;
        // A cut file is opened from memory, where its directory is rebuilt from the local header.
        const std::int32_t opened = cut == Cut::fileEnd
                                        ? ZipReader::openFileInMemory(reader.get(), archivePath.c_str())
                                        : ZipReader::openFile(reader.get(), archivePath.c_str());
        if (opened != 0) {
            return opened;
        }
        if (save == Save::all) {
            return ZipReader::saveAllEntries(reader.get(), pathIn("all").c_str());
        }
        if (const std::int32_t moved = ZipReader::moveToFirstEntry(reader.get()); moved != 0) {
            return moved;
        }
        if (save == Save::toFile) {
            return ZipReader::saveEntryToFile(reader.get(), pathIn("one.bin").c_str());
        }
        Bytes buffer(static_cast<std::size_t>(std::max(ZipReader::entryBufferLength(reader.get()), 0)));
        return ZipReader::saveEntryToBuffer(reader.get(), buffer.data(), static_cast<std::int32_t>(buffer.size()));
    }
};

} // namespace

TEST_F(ShortEntries, AreADataErrorForEveryMethodAndEverySave) {
    const Bytes data = shortEntryData();
    for (const MethodCase& method : everyMethod) {
        const Bytes whole = oneEntryArchive(method.method, data);
        for (const Cut cut : {Cut::directorySize, Cut::fileEnd, Cut::plainSize}) {
            const std::string path = pathIn(std::string(method.name) + ".zip");
            writeFile(path, cutArchive(whole, cut));
            for (const Save save : {Save::toBuffer, Save::toFile, Save::all}) {
                SCOPED_TRACE(std::string(method.name) + ", " + nameOf(cut) + ", " + nameOf(save));
                EXPECT_EQ(saveFrom(path, cut, save), ZipError::dataError);
                EXPECT_FALSE(fs::exists(root / "one.bin"));
                EXPECT_FALSE(fs::exists(root / "all" / "cut.bin"));
            }
        }
        // The same archive uncut saves whole: the cut, not the method, makes the error.
        const std::string path = pathIn("whole.zip");
        writeFile(path, whole);
        EXPECT_EQ(saveFrom(path, Cut::directorySize, Save::toFile), 0) << method.name;
        EXPECT_EQ(readFile(root / "one.bin"), data) << method.name;
        fs::remove(root / "one.bin");
    }
}

// A caller that reads an entry to its end and trusts every read must never be handed a
// byte past the entry's recorded size: the read that would pass it fails instead. Read
// sizes that end exactly on the recorded size, and a read that takes the entry at once.
TEST_F(ShortEntries, AReadNeverHandsOutBytesPastTheRecordedSize) {
    const Bytes data = shortEntryData();
    for (const MethodCase& method : everyMethod) {
        const Bytes whole = oneEntryArchive(method.method, data);
        const std::size_t central = centralHeaderAt(whole);
        for (const std::uint32_t shortBy : {1u, static_cast<std::uint32_t>(shortEntrySize / 2)}) {
            Bytes bytes = whole;
            const auto recorded = static_cast<std::uint32_t>(shortEntrySize - shortBy);
            putU32(bytes, central + 24, recorded);
            putU32(bytes, 22, recorded);
            for (const std::int32_t readSize : {1000, 65535}) {
                SCOPED_TRACE(std::string(method.name) + ", recorded " + std::to_string(shortBy) +
                             " byte(s) short, reads of " + std::to_string(readSize));
                const EntryReads reads = readFirstEntry(bytes, data, readSize);
                EXPECT_EQ(reads.end, ZipError::dataError);
                EXPECT_LE(reads.handedOut, recorded);
            }
        }
    }
}

// ---- Data in front of the archive ------------------------------------------------------

namespace {

struct Named {
    std::string name;
    Bytes data;
};

class LeadingDataFiles : public pack_test::ScratchDirTest {};

Bytes archiveBytes(const std::vector<Named>& entries) {
    std::vector<PlannedEntry> planned;
    for (const Named& entry : entries) {
        planned.push_back({.name = entry.name, .data = entry.data});
    }
    StreamHandle memory(writingStream());
    writeArchive(memory.get(), planned);
    return contentsOf(memory.get());
}

// Where the central header of the named entry starts (in any archive of the bytes).
std::size_t centralHeaderOf(const Bytes& archive, const std::string& name) {
    const Bytes signature = {0x50, 0x4b, 0x01, 0x02};
    for (auto at = archive.begin(); (at = std::search(at, archive.end(), signature.begin(), signature.end())) !=
                                    archive.end();
         ++at) {
        const auto offset = static_cast<std::size_t>(at - archive.begin());
        const std::size_t nameLength = u16At(archive, offset + 28);
        if (offset + 46 + nameLength <= archive.size() &&
            std::string(at + 46, at + 46 + static_cast<std::ptrdiff_t>(nameLength)) == name) {
            return offset;
        }
    }
    ADD_FAILURE() << name << " has no central header";
    return 0;
}

struct EntryRead {
    std::int32_t result = 0; // the first failure: opening, reading or closing
    Bytes data;
};

// Reads the named entries in the given order through one open archive.
std::vector<EntryRead> readInOrder(const Bytes& archiveBytes, const std::vector<std::string>& order) {
    std::vector<EntryRead> reads;
    StreamHandle in(readingStream(archiveBytes));
    ZipArchive* archive = ZipArchive::create();
    EXPECT_EQ(ZipArchive::open(archive, in.get(), ZipOpenMode::read), 0);
    for (const std::string& name : order) {
        EntryRead read;
        read.result = ZipArchive::findEntry(archive, name.c_str(), false);
        if (read.result == 0) {
            read.data = readCurrentEntry(archive, &read.result);
            if (read.result == -2000) { // readCurrentEntry's mark for a refused open: ask for its code
                read.result = ZipArchive::openEntryForReading(archive, false, nullptr);
            }
        }
        reads.push_back(read);
    }
    ZipArchive::close(archive);
    ZipArchive::destroy(&archive);
    return reads;
}

} // namespace

TEST(LeadingData, EachEntryReadsFromTheHeaderThatCarriesItsNameWhateverWasReadBefore) {
    const Bytes first = textLike(3000, 1);
    const Bytes second = patternBytes(2000, 2);
    // The data in front is itself an archive, so that a header offset taken without the
    // shift finds a real local header, of another entry.
    const Bytes stub = archiveBytes({{"stub.txt", textLike(500, 3)}});
    const Bytes inner = archiveBytes({{"first.txt", first}, {"second.bin", second}});
    Bytes plain = stub;
    plain.insert(plain.end(), inner.begin(), inner.end());
    const std::size_t secondCentral = centralHeaderOf(plain, "second.bin");
    const std::uint32_t secondOffset = u32At(plain, secondCentral + 42);

    // One entry whose offset a tool already counted from the start of the file: only its
    // recorded offset finds it, while the others still need the shift.
    Bytes oneAbsolute = plain;
    putU32(oneAbsolute, secondCentral + 42, static_cast<std::uint32_t>(secondOffset + stub.size()));
    // An offset that leads to another entry's header, with the shift and without it. No
    // header there names the entry, so the first that reads is taken, as tools do: the
    // entry's own data check refuses what it hands out.
    Bytes toOtherHeader = plain;
    putU32(toOtherHeader, secondCentral + 42, 0);
    // The same without data in front.
    Bytes innerToOther = inner;
    putU32(innerToOther, centralHeaderOf(innerToOther, "second.bin") + 42, 0);

    const struct {
        const char* what;
        const Bytes& archive;
        std::int32_t firstResult;
        std::int32_t secondResult;
    } cases[] = {
        {"data in front", plain, 0, 0},
        {"one offset counted from the file's start", oneAbsolute, 0, 0},
        {"an offset at another entry's header", toOtherHeader, 0, ZipError::dataError},
        {"an offset at another entry's header, nothing in front", innerToOther, 0, ZipError::dataError},
    };
    const std::vector<std::vector<std::string>> orders = {
        {"first.txt", "second.bin"}, {"second.bin", "first.txt"}, {"second.bin", "second.bin", "first.txt"}};
    for (const auto& c : cases) {
        for (const auto& order : orders) {
            std::string readOrder;
            for (const std::string& name : order) {
                readOrder += " " + name;
            }
            SCOPED_TRACE(std::string(c.what) + ", read order:" + readOrder);
            const std::vector<EntryRead> reads = readInOrder(c.archive, order);
            ASSERT_EQ(reads.size(), order.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                const bool isFirst = order[i] == "first.txt";
                EXPECT_EQ(reads[i].result, isFirst ? c.firstResult : c.secondResult) << order[i];
                if (reads[i].result == 0) {
                    EXPECT_EQ(reads[i].data, isFirst ? first : second) << order[i];
                }
            }
        }
    }
}

namespace {

// Every entry as ZipReader::openFile lists and saves it: name -> size and CRC-32 of its
// bytes, or the save's error. The open's result under the empty name when it fails.
std::string sizeAndCrc(const Bytes& data) {
    return std::to_string(data.size()) + " bytes, CRC-32 " + std::to_string(crc32Update(0, data.data(), data.size()));
}

std::map<std::string, std::string> readerEntries(const std::string& path, bool recover = true) {
    std::map<std::string, std::string> out;
    ReaderHandle reader;
    ZipReader::setRecover(reader.get(), recover);
    if (const std::int32_t opened = ZipReader::openFile(reader.get(), path.c_str()); opened != 0) {
        out[""] = "open " + std::to_string(opened);
        return out;
    }
    for (const auto& [name, saved] : saveEachEntry(reader.get())) {
        out[name] = saved.result == 0 ? sizeAndCrc(saved.data) : "error " + std::to_string(saved.result);
    }
    return out;
}

// What readerEntries lists for entries that read whole.
std::map<std::string, std::string> entriesReadWhole(const std::vector<Named>& entries) {
    std::map<std::string, std::string> expected;
    for (const Named& entry : entries) {
        expected[entry.name] = sizeAndCrc(entry.data);
    }
    return expected;
}

std::uint32_t recordedDirectoryOffset(const Bytes& archive) { return u32At(archive, archive.size() - 22 + 16); }

// The length of a stub that puts the recorded directory offset on the last central header
// inside the archive's own data (none: 0).
std::size_t stubOntoOwnCentralHeader(const Bytes& archive) {
    const Bytes signature = {0x50, 0x4b, 0x01, 0x02};
    const auto directory = archive.begin() + recordedDirectoryOffset(archive);
    const auto found = std::find_end(archive.begin(), directory, signature.begin(), signature.end());
    return found == directory ? 0 : static_cast<std::size_t>(directory - found);
}

// Entries kept stored, the directory zipped and stored too, right before the outer one.
Bytes storedZippedDirectoryArchive() {
    ZipWriter* writer = ZipWriter::create();
    StreamHandle memory(writingStream());
    EXPECT_EQ(ZipWriter::open(writer, memory.get(), false), 0);
    ZipWriter::setCompressCentralDirectory(writer, true);
    ZipWriter::setCompressionMethod(writer, ZipMethod::stored);
    ZipWriter::setCompressionLevel(writer, 0);
    const Bytes big = textLike(79671, 4);
    for (const char* name : {"big.txt", "dir/", "last.bin"}) {
        ZipFileInfo info = fileRecord(name);
        info.method = ZipMethod::stored;
        info.flags |= flagMaskedLocal;
        const Bytes data = name[0] == 'd' ? Bytes{} : name[0] == 'b' ? big : patternBytes(300, 5);
        EXPECT_EQ(ZipWriter::addBuffer(writer, data.data(), static_cast<std::int32_t>(data.size()), &info), 0);
    }
    EXPECT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    return contentsOf(memory.get());
}

} // namespace

// A central header at the recorded directory offset proves nothing when data lies in front:
// behind a stub as long as the last central records inside the archive's own data, that
// offset lands on one of them. The archive behind such a stub lists and reads as it does
// alone.
TEST_F(LeadingDataFiles, AStubOntoTheArchivesOwnCentralHeadersIsStillSeen) {
    const std::string plainPath = pathIn("plain.zip");
    // Python's archive whose last entry is another archive, stored.
    const ToolRun python = runTool(R"(python3 -c '
import io, sys, zipfile
inner = io.BytesIO()
with zipfile.ZipFile(inner, "w") as z:
    z.writestr("inner.txt", "inside " * 40)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("big.txt", "".join("hollowfen %d\n" % i for i in range(7000)))
    z.writestr(zipfile.ZipInfo("dir/"), "")
    z.writestr("inner.zip", inner.getvalue(), compress_type=zipfile.ZIP_STORED)
' ')" + plainPath + "'");
    ASSERT_EQ(python.status, 0) << python.output;
    const struct {
        const char* what;
        Bytes archive;
        std::vector<std::string> names;
    } cases[] = {
        {"a stored archive as the last entry", readFile(plainPath), {"big.txt", "dir/", "inner.zip"}},
        {"a stored zipped directory", storedZippedDirectoryArchive(), {"big.txt", "dir/", "last.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(plainPath, c.archive);
        const std::map<std::string, std::string> alone = readerEntries(plainPath);
        std::vector<std::string> names;
        for (const auto& [name, data] : alone) {
            names.push_back(name);
            EXPECT_EQ(data.rfind("error", 0), std::string::npos) << name;
        }
        EXPECT_EQ(names, c.names);
        const std::size_t stubLength = stubOntoOwnCentralHeader(c.archive);
        ASSERT_GT(stubLength, 0u);
        Bytes stubbed(stubLength, ' ');
        stubbed.insert(stubbed.end(), c.archive.begin(), c.archive.end());
        writeFile(pathIn("stubbed.zip"), stubbed);
        EXPECT_EQ(readerEntries(pathIn("stubbed.zip")), alone) << stubLength << " bytes in front";
    }
}

// An archive with no entries has no central header to look for: behind data in front, its
// empty directory is where its end records begin, and the walk finds the end of the list
// there rather than reading the data in front as a directory.
TEST_F(LeadingDataFiles, AnEmptyArchiveBehindDataListsNothing) {
    const Bytes emptyArchive = archiveBytes({});
    for (const std::size_t stubLength : {1u, 46u, 1000u}) {
        SCOPED_TRACE(std::to_string(stubLength) + " bytes in front");
        Bytes stubbed(stubLength, 'x');
        stubbed.insert(stubbed.end(), emptyArchive.begin(), emptyArchive.end());
        writeFile(pathIn("stubbed.zip"), stubbed);
        ReaderHandle reader;
        ASSERT_EQ(ZipReader::openFile(reader.get(), pathIn("stubbed.zip").c_str()), 0);
        EXPECT_EQ(ZipReader::moveToFirstEntry(reader.get()), -100);
    }
}

// A writer that does not know its input's size ahead adds zip64 end records even when
// every value fits the end record, which then does not point to them. Behind data in
// front, the directory is sought right before those records, not before the end record:
// a plain open lists and reads every entry, as it does without the data in front.
TEST_F(LeadingDataFiles, UnannouncedZip64EndRecordsBehindDataStillLeadToTheDirectory) {
    const std::vector<Named> entries = {{"first.txt", textLike(3000, 1)}, {"second.bin", patternBytes(2000, 2)}};
    Bytes archive = archiveBytes(entries);
    // The zip64 end record and its locator go where the end record was, which they
    // push back; the end record keeps its values.
    const std::size_t endAt = archive.size() - 22;
    Bytes records(56 + 20, 0);
    putU32(records, 0, 0x06064b50);
    putU64(records, 4, 44);
    putU16(records, 12, 45);
    putU16(records, 14, 45);
    putU64(records, 24, entries.size());
    putU64(records, 32, entries.size());
    putU64(records, 40, u32At(archive, endAt + 12));
    putU64(records, 48, u32At(archive, endAt + 16));
    putU32(records, 56, 0x07064b50);
    putU64(records, 60, endAt);
    putU32(records, 72, 1);
    archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(endAt), records.begin(), records.end());
    const std::map<std::string, std::string> expected = entriesReadWhole(entries);
    for (const std::size_t stubLength : {1u, 4000u}) {
        SCOPED_TRACE(std::to_string(stubLength) + " bytes in front");
        Bytes stubbed(stubLength, 'x');
        stubbed.insert(stubbed.end(), archive.begin(), archive.end());
        writeFile(pathIn("stubbed.zip"), stubbed);
        EXPECT_EQ(readerEntries(pathIn("stubbed.zip"), false), expected);
    }
}

// ---- A directory rebuilt from the local headers -------------------------------------------

namespace {

// An archive as the writer makes it with its default settings: the first entry streamed
// without a known size (its local header keeps room for any size, and its descriptor is
// 24 bytes), the others added with their sizes (16-byte descriptors).
Bytes streamedThenWholeArchive(std::uint16_t method, const std::vector<Named>& entries, bool streamFirst = true) {
    WriterHandle writer;
    StreamHandle memory(writingStream());
    EXPECT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
    ZipWriter::setCompressionMethod(writer.get(), method);
    ZipWriter::setCompressionLevel(writer.get(), method == ZipMethod::stored ? 0 : 6);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ZipFileInfo info = fileRecord(entries[i].name.c_str());
        info.method = method;
        info.uncompressedSize = i == 0 && streamFirst ? 0 : static_cast<std::int64_t>(entries[i].data.size());
        EXPECT_EQ(ZipWriter::addBuffer(writer.get(), entries[i].data.data(),
                                       static_cast<std::int32_t>(entries[i].data.size()), &info),
                  0)
            << entries[i].name;
    }
    EXPECT_EQ(ZipWriter::close(writer.get()), 0);
    return contentsOf(memory.get());
}

// Gives the named entry's data descriptor 64-bit sizes and its local header none, as a
// writer does that streams every entry, leaves no room for a zip64 field in the local
// header and sizes the descriptor by what the entry turned out to hold. Every record
// behind it moves 8 bytes on.
void widenDescriptor(Bytes& archive, const std::string& name) {
    const std::size_t central = centralHeaderOf(archive, name);
    const std::size_t local = u32At(archive, central + 42);
    const std::size_t descriptor = local + 30 + u16At(archive, local + 26) + u16At(archive, local + 28) +
                                   u32At(archive, central + 20);
    ASSERT_EQ(u32At(archive, descriptor), 0x08074b50u) << name;
    for (const std::size_t field : {14u, 18u, 22u}) { // CRC-32, compressed and plain size
        putU32(archive, local + field, 0);
    }
    const Bytes highHalf(4, 0);
    const auto at = [&](std::size_t offset) { return archive.begin() + static_cast<std::ptrdiff_t>(offset); };
    archive.insert(at(descriptor + 16), highHalf.begin(), highHalf.end());
    archive.insert(at(descriptor + 12), highHalf.begin(), highHalf.end());
}

class RebuiltDirectory : public pack_test::ScratchDirTest {};

} // namespace

// A lost directory (a cut copy, a full disk, a killed append) is rebuilt from the local
// headers, and each data descriptor is read in the size its own entry was written with:
// an entry with sizes in its local header does not make the later entries' 16-byte
// descriptors read as 24-byte ones. Nor is a 24-byte descriptor read as a 16-byte one
// behind a local header without a zip64 field (a writer that sizes only an entry's
// descriptor by what it turned out to hold): below 4 GiB that reading fits the data too,
// with a plain size of 0 (the high half), and the entry would read as empty. The reading
// that ends where the next record, or the cut file, begins is the descriptor; with a
// streamed zip64 entry before it or none.
TEST_F(RebuiltDirectory, ReadsEachDescriptorInItsOwnEntrysSize) {
    const std::vector<Named> entries = {{"streamed.txt", textLike(20000, 1)},
                                        {"second.bin", patternBytes(3000, 2)},
                                        {"third.txt", textLike(7000, 3)},
                                        {"empty.bin", {}}};
    enum class Loss { directoryCutOff, cutInsideDirectory };
    const struct {
        const char* what;
        std::uint16_t method;
        Loss loss;
        bool streamFirst;
        const char* widened; // the entry given a 24-byte descriptor, if any
    } cases[] = {
        {"deflated, directory cut off", ZipMethod::deflate, Loss::directoryCutOff, true, nullptr},
        {"deflated, cut inside the directory", ZipMethod::deflate, Loss::cutInsideDirectory, true, nullptr},
        {"stored, directory cut off", ZipMethod::stored, Loss::directoryCutOff, true, nullptr},
        {"stored, cut inside the directory", ZipMethod::stored, Loss::cutInsideDirectory, true, nullptr},
        {"deflated, 24 bytes behind the zip64 entry", ZipMethod::deflate, Loss::directoryCutOff, true, "second.bin"},
        {"deflated, 24 bytes, last before the empty entry", ZipMethod::deflate, Loss::directoryCutOff, true,
         "third.txt"},
        {"deflated, 24 bytes, no zip64 entry", ZipMethod::deflate, Loss::directoryCutOff, false, "second.bin"},
        {"deflated, 24 bytes in the last entry, no zip64 entry", ZipMethod::deflate, Loss::directoryCutOff, false,
         "empty.bin"},
        {"stored, 24 bytes behind the zip64 entry", ZipMethod::stored, Loss::directoryCutOff, true, "second.bin"},
        {"stored, 24 bytes, no zip64 entry", ZipMethod::stored, Loss::directoryCutOff, false, "third.txt"},
    };
    const std::map<std::string, std::string> expected = entriesReadWhole(entries);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes archive = streamedThenWholeArchive(c.method, entries, c.streamFirst);
        std::size_t directory = recordedDirectoryOffset(archive);
        if (c.widened != nullptr) {
            widenDescriptor(archive, c.widened);
            ASSERT_FALSE(HasFatalFailure());
            directory += 8;
        }
        archive.resize(c.loss == Loss::directoryCutOff ? directory : directory + 60);
        const std::string path = pathIn("lost-directory.zip");
        writeFile(path, archive);
        EXPECT_EQ(readerEntries(path), expected);
    }
}

// An entry streamed with its sizes only in its data descriptor, the file cut inside its
// data: the rebuild cannot learn the plain size, and records 0. There is no recorded size
// to stop the reads at; they hand out the bytes that still decode, each the entry's own,
// and the close reports the entry short (the read that meets the cut answers the error
// instead of its bytes). Saving it still fails with nothing saved.
TEST_F(RebuiltDirectory, HandsOutWhatStillDecodesOfAnEntryWhoseSizeWasLost) {
    const Bytes data = textLike(60000, 1);
    const Bytes whole = streamedThenWholeArchive(ZipMethod::deflate, {{"streamed.txt", data}});
    const std::size_t local = u32At(whole, centralHeaderAt(whole) + 42);
    const std::size_t dataStart = local + 30 + u16At(whole, local + 26) + u16At(whole, local + 28);
    const std::size_t stored = u32At(whole, centralHeaderAt(whole) + 20);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(dataStart + stored / 2));
    for (const std::int32_t readSize : {1000, 4096}) {
        SCOPED_TRACE("reads of " + std::to_string(readSize));
        const EntryReads reads = readFirstEntry(cut, data, readSize);
        EXPECT_GE(reads.handedOut, data.size() / 4);
        EXPECT_NE(reads.closed, 0);
    }
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), cut.data(), static_cast<std::int32_t>(cut.size()), false), 0);
    ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
    EXPECT_EQ(ZipReader::saveEntryToBuffer(reader.get(), nullptr, 0), ZipError::dataError);
}

// A zipped directory found among the rebuilt entries whose entries lie nowhere the rebuild
// found a local header, with no shift nor with one that data in front would make (here it
// is another archive's, behind this one's entries and data in front), does not replace
// the rebuilt directory, where the entries found still read: the one whose local header
// keeps its name under that name.
TEST_F(RebuiltDirectory, KeepsItsOwnListingWhenTheZippedDirectoryFindsNoEntry) {
    const Bytes named = textLike(1200, 6);
    // The entries, and then the zipped directory's entry, of an archive whose local headers
    // hide their names but for the last; its directory cut off.
    const auto hiddenNamesArchive = [&](std::size_t firstSize, Bytes& zippedDirectoryEntry) {
        WriterHandle writer;
        StreamHandle memory(writingStream());
        EXPECT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
        ZipWriter::setCompressCentralDirectory(writer.get(), true);
        for (const char* name : {"first.bin", "hidden.bin", "open/named.txt"}) {
            ZipFileInfo info = fileRecord(name);
            const bool hidden = name[0] != 'o';
            info.flags |= hidden ? flagMaskedLocal : 0;
            const Bytes data = hidden ? patternBytes(name[0] == 'f' ? firstSize : 2000, 1) : named;
            EXPECT_EQ(ZipWriter::addBuffer(writer.get(), data.data(), static_cast<std::int32_t>(data.size()), &info),
                      0);
        }
        EXPECT_EQ(ZipWriter::close(writer.get()), 0);
        Bytes entries = contentsOf(memory.get());
        entries.resize(recordedDirectoryOffset(entries));
        const Bytes localSignature = {0x50, 0x4b, 0x03, 0x04};
        const auto last = std::find_end(entries.begin(), entries.end(), localSignature.begin(), localSignature.end());
        zippedDirectoryEntry.assign(last, entries.end());
        entries.erase(last, entries.end());
        return entries;
    };
    Bytes ownZippedDirectory, otherZippedDirectory;
    const Bytes entries = hiddenNamesArchive(3000, ownZippedDirectory);
    hiddenNamesArchive(500, otherZippedDirectory);
    Bytes archive(100, ' ');
    archive.insert(archive.end(), entries.begin(), entries.end());
    archive.insert(archive.end(), otherZippedDirectory.begin(), otherZippedDirectory.end());
    const std::string path = pathIn("another-zipped-directory.zip");
    writeFile(path, archive);
    const std::map<std::string, std::string> listed = readerEntries(path);
    ASSERT_EQ(listed.count("open/named.txt"), 1u);
    EXPECT_EQ(listed.at("open/named.txt"), sizeAndCrc(named));
}

// An append killed three bytes into its local header leaves "PK\x03" over the old
// directory's first central header, so that no whole record follows the last entry's
// data descriptor: the rebuild finds that descriptor where its compressed size fits the
// data in front of it. Some writers give the sizes in the local header as well; the
// descriptor then follows right behind that many bytes, and its CRC-32 is the one to check.
TEST_F(RebuiltDirectory, FindsTheLastDescriptorWhenAKilledAppendLeftPartOfASignatureBehindIt) {
    const std::vector<Named> entries = {{"streamed.txt", textLike(20000, 1)},
                                        {"second.bin", patternBytes(3000, 2)},
                                        {"last.txt", textLike(7000, 3)}};
    const struct {
        const char* what;
        std::uint16_t method;
        bool sizesInLocalHeader;
    } cases[] = {
        {"deflated, sizes in the descriptor only", ZipMethod::deflate, false},
        {"stored, sizes in the descriptor only", ZipMethod::stored, false},
        {"deflated, sizes in the local header too", ZipMethod::deflate, true},
        {"stored, sizes in the local header too", ZipMethod::stored, true},
    };
    const std::map<std::string, std::string> expected = entriesReadWhole(entries);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes archive = streamedThenWholeArchive(c.method, entries);
        if (c.sizesInLocalHeader) {
            const std::size_t central = centralHeaderOf(archive, "last.txt");
            const std::size_t local = u32At(archive, central + 42);
            putU32(archive, local + 18, u32At(archive, central + 20));
            putU32(archive, local + 22, u32At(archive, central + 24));
        }
        const std::size_t directory = recordedDirectoryOffset(archive);
        ASSERT_EQ(u32At(archive, directory), 0x02014b50u);
        archive[directory + 2] = 0x03;
        const std::string path = pathIn("killed-append.zip");
        writeFile(path, archive);
        EXPECT_EQ(readerEntries(path), expected);
    }
}

// Appends, split sets and the write-out of gathered bytes: every way of changing an
// archive that exists must leave one that the engine and Python read whole (old
// entries and new, byte for byte, ending where its new end record ends), or refuse
// and leave every file as it was. A failed write-out is never answered with 0.

#include "archive_support.h"
#include "layer_test_support.h"
#include "zip/reader.h"
#include "zip/stream_buffered.h"
#include "zip/stream_file.h"
#include "zip/stream_split.h"
#include "zip/writer.h"

#include "tests/support/pack_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zip;
using namespace zip_test;

namespace {

using EntryMap = std::map<std::string, Bytes>;

// Every entry through the reader layer, which follows split sets across their disks.
EntryMap engineContents(const std::string& path, std::int32_t* result) {
    EntryMap out;
    ReaderHandle reader;
    *result = ZipReader::openFile(reader.get(), path.c_str());
    if (*result != 0) {
        return out;
    }
    std::int32_t walk = ZipReader::moveToFirstEntry(reader.get());
    for (; walk == 0; walk = ZipReader::moveToNextEntry(reader.get())) {
        ZipFileInfo* info = nullptr;
        ZipReader::entryInfo(reader.get(), &info);
        Bytes data(static_cast<std::size_t>(ZipReader::entryBufferLength(reader.get())));
        const std::int32_t saved =
            ZipReader::saveEntryToBuffer(reader.get(), data.data(), static_cast<std::int32_t>(data.size()));
        if (saved != 0) {
            *result = saved;
            return out;
        }
        out[info->name] = data;
    }
    *result = walk == ZipError::endOfList ? 0 : walk;
    return out;
}

// "" when both hold the same entries with the same bytes, else the names that differ
// (the entries themselves would flood the log).
template <class Map>
std::string differences(const Map& expected, const Map& actual) {
    std::string out;
    for (const auto& [name, value] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            out += " missing:" + name;
        } else if (found->second != value) {
            out += " differs:" + name;
        }
    }
    for (const auto& item : actual) {
        if (expected.count(item.first) == 0) {
            out += " unexpected:" + item.first;
        }
    }
    return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

// The file ends with an end record whose comment runs exactly to its last byte.
bool endsWithItsEndRecord(const Bytes& file) {
    for (std::size_t at = file.size() >= 22 ? file.size() - 22 : 0; at + 22 <= file.size(); --at) {
        if (u32At(file, at) == endRecordSignature) {
            return at + 22 + u16At(file, at + 20) == file.size();
        }
        if (at == 0) {
            break;
        }
    }
    return false;
}

std::map<std::string, Bytes> snapshot(const fs::path& directory) {
    std::map<std::string, Bytes> files;
    for (const auto& item : fs::directory_iterator(directory)) {
        if (!item.is_directory()) {
            files[item.path().filename().string()] = readFile(item.path());
        }
    }
    return files;
}

// Files may grow to the given size (5,000 bytes unless told) while it lives; a write
// beyond fails (EFBIG) instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t size = 5000) {
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        limited.rlim_cur = size;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// ---- Fixtures -------------------------------------------------------------------------

struct Fixture {
    std::string path;
    const fs::path* root = nullptr;
    EntryMap entries; // what the archive holds after the change
};

std::int32_t addBytes(ZipWriter* writer, const std::string& name, const Bytes& data, EntryMap& entries) {
    const ZipFileInfo info = fileRecord(name.c_str());
    entries[name] = data;
    return ZipWriter::addBuffer(writer, data.data(), static_cast<std::int32_t>(data.size()), &info);
}

// Two entries of different kinds, through the writer's own file chain.
void writeTwo(Fixture& f, std::int64_t diskSize = 0, const char* comment = nullptr) {
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::openFile(writer.get(), f.path.c_str(), diskSize, false), 0);
    ZipWriter::setComment(writer.get(), comment);
    ASSERT_EQ(addBytes(writer.get(), "text.txt", textLike(9000, 1), f.entries), 0);
    ASSERT_EQ(addBytes(writer.get(), "random.bin", patternBytes(3000, 2), f.entries), 0);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
}

std::int32_t appendOne(ZipWriter* writer, Fixture& f, const char* comment = nullptr) {
    ZipWriter::setComment(writer, comment);
    std::int32_t result = addBytes(writer, "added.bin", patternBytes(5000, 9), f.entries);
    const std::int32_t closed = ZipWriter::close(writer);
    return result != 0 ? result : closed;
}

std::int32_t appendThroughOpenFile(Fixture& f, std::int64_t diskSize = 0, const char* comment = nullptr) {
    WriterHandle writer;
    const std::int32_t opened = ZipWriter::openFile(writer.get(), f.path.c_str(), diskSize, true);
    return opened != 0 ? opened : appendOne(writer.get(), f, comment);
}

// Opens the archive through the overwrite callback, which answers "append".
std::int32_t openThroughOverwriteCallback(ZipWriter* writer, const Fixture& f, std::int64_t diskSize = 0) {
    ZipWriter::setOverwriteCallback(writer, nullptr, [](ZipWriter*, void*, const char*) { return 1; });
    return ZipWriter::openFile(writer, f.path.c_str(), diskSize, false);
}

std::int32_t appendInMemory(Fixture& f) {
    WriterHandle writer;
    const std::int32_t opened = ZipWriter::openFileInMemory(writer.get(), f.path.c_str());
    return opened != 0 ? opened : appendOne(writer.get(), f);
}

// Stored, without data descriptors, so that an entry's size puts the next header
// exactly where a row wants it on disks of 1,000 bytes.
std::int32_t addStored(ZipWriter* writer, const std::string& name, std::size_t size, EntryMap& entries) {
    ZipArchive* archive = nullptr;
    ZipWriter::archive(writer, &archive);
    ZipArchive::setDataDescriptor(archive, false);
    ZipFileInfo info = fileRecord(name.c_str());
    info.method = ZipMethod::stored;
    const Bytes data = patternBytes(size, static_cast<std::uint32_t>(size));
    entries[name] = data;
    return ZipWriter::addBuffer(writer, data.data(), static_cast<std::int32_t>(data.size()), &info);
}

// One stored entry per session on disks of 1,000 bytes: the second session appends.
std::int32_t storeOnSmallDisks(Fixture& f, const char* name, std::size_t size, bool append) {
    WriterHandle writer;
    const std::int32_t opened = ZipWriter::openFile(writer.get(), f.path.c_str(), 1000, append);
    if (opened != 0) {
        return opened;
    }
    const std::int32_t added = addStored(writer.get(), name, size, f.entries);
    const std::int32_t closed = ZipWriter::close(writer.get());
    return added != 0 ? added : closed;
}

// Two entries under a zipped directory whose local headers keep their names, so that
// the tools read them once an append writes the directory plain.
void writeTwoZipped(Fixture& f) {
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::openFile(writer.get(), f.path.c_str(), 0, false), 0);
    ZipWriter::setCompressCentralDirectory(writer.get(), true);
    ASSERT_EQ(addBytes(writer.get(), "text.txt", textLike(9000, 1), f.entries), 0);
    ASSERT_EQ(addBytes(writer.get(), "random.bin", patternBytes(3000, 2), f.entries), 0);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
}

// An append of more than the file may grow by: the writes fail part way, as on a full
// disk. The limit lasts for the change only.
std::int32_t appendPastAFileSizeLimit(Fixture& f, bool throughCallback, bool zipAgain = false) {
    const FileSizeLimit limit(static_cast<rlim_t>(fs::file_size(f.path)) + 1000);
    WriterHandle writer;
    const std::int32_t opened = throughCallback ? openThroughOverwriteCallback(writer.get(), f)
                                                : ZipWriter::openFile(writer.get(), f.path.c_str(), 0, true);
    if (opened != 0) {
        return opened;
    }
    ZipWriter::setCompressCentralDirectory(writer.get(), zipAgain);
    EntryMap lost;
    std::int32_t result = addBytes(writer.get(), "too-big.bin", patternBytes(60000, 9), lost);
    const std::int32_t closed = ZipWriter::close(writer.get());
    return result != 0 ? result : closed;
}

// The archive lies elsewhere; the path is a symbolic link to it.
void writeTwoBehindALink(Fixture& f) {
    fs::create_directories(*f.root / "store");
    Fixture real;
    real.path = (*f.root / "store" / "real.zip").string();
    writeTwo(real);
    f.entries = real.entries;
    fs::create_symlink("store/real.zip", f.path);
}

// Only the comment changes: the archive becomes shorter.
std::int32_t shortenComment(ZipWriter* writer) {
    ZipWriter::setComment(writer, "short");
    return ZipWriter::close(writer);
}

const std::string longComment(3000, 'c');
const std::string otherToolText = "written by another tool, stored as it is";

// The archive begins with its first entry (or its end record) and holds no byte of the
// zipped directory it had; 7zz finds nothing wrong even when it has no entries.
void holdsNoOldZippedDirectory(const Fixture& f) {
    const Bytes archive = readFile(f.path);
    const std::string name = "__cdcd__";
    EXPECT_TRUE(u32At(archive, 0) == localHeaderSignature || u32At(archive, 0) == endRecordSignature);
    EXPECT_EQ(std::search(archive.begin(), archive.end(), name.begin(), name.end()), archive.end());
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + f.path + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }
}

void writeEmptyZipped(Fixture& f) {
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::openFile(writer.get(), f.path.c_str(), 0, false), 0);
    ZipWriter::setCompressCentralDirectory(writer.get(), true);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
}

// Two entries behind a stored zipped directory that comes first in the file, as no
// writer puts it but a file may hold it: the directory's own entry lies in front of the
// entries it names, which an append must not write over.
void writeTwoBehindTheirZippedDirectory(Fixture& f) {
    Fixture plain = f;
    writeTwo(plain);
    const Bytes archive = readFile(f.path);
    f.entries = plain.entries;
    const std::size_t directoryAt = u32At(archive, archive.size() - 6);
    const Bytes entries(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(directoryAt));
    Bytes directory(archive.begin() + static_cast<std::ptrdiff_t>(directoryAt), archive.end() - 22);
    const std::string name = "__cdcd__";
    const std::size_t entryBytes = 30 + name.size() + directory.size();
    for (std::size_t at = 0; at + 46 <= directory.size();
         at += 46 + u16At(directory, at + 28) + u16At(directory, at + 30) + u16At(directory, at + 32)) {
        putU32(directory, at + 42, u32At(directory, at + 42) + static_cast<std::uint32_t>(entryBytes));
    }
    const std::uint32_t crc = crc32Update(0, directory.data(), directory.size());
    Bytes out(30);
    putU32(out, 0, localHeaderSignature);
    putU16(out, 4, 10);
    putU32(out, 14, crc);
    putU32(out, 18, static_cast<std::uint32_t>(directory.size()));
    putU32(out, 22, static_cast<std::uint32_t>(directory.size()));
    putU16(out, 26, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), directory.begin(), directory.end());
    out.insert(out.end(), entries.begin(), entries.end());
    const std::size_t central = out.size();
    out.resize(central + 46);
    putU32(out, central, centralHeaderSignature);
    putU16(out, central + 6, 10);
    putU32(out, central + 16, crc);
    putU32(out, central + 20, static_cast<std::uint32_t>(directory.size()));
    putU32(out, central + 24, static_cast<std::uint32_t>(directory.size()));
    putU16(out, central + 28, static_cast<std::uint16_t>(name.size()));
    putU16(out, central + 30, 12);
    out.insert(out.end(), name.begin(), name.end());
    const std::size_t field = out.size();
    out.resize(field + 12);
    putU16(out, field, extraZippedDirectory);
    putU16(out, field + 2, 8);
    putU64(out, field + 4, 2);
    const std::size_t end = out.size();
    out.resize(end + 22);
    putU32(out, end, endRecordSignature);
    putU16(out, end + 8, 1);
    putU16(out, end + 10, 1);
    putU32(out, end + 12, static_cast<std::uint32_t>(end - central));
    putU32(out, end + 16, static_cast<std::uint32_t>(central));
    writeFile(f.path, out);
}

// An archive of stored empty entries built byte by byte (the engine would take seconds
// to write so many), with its offsets counting from its own start and data in front.
Bytes manyEntriesBehindAStub(std::size_t count, std::size_t stubSize) {
    Bytes out = patternBytes(stubSize, 77);
    Bytes directory;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "e" + std::to_string(i);
        const std::size_t offset = out.size() - stubSize;
        auto common = [&](Bytes& to) {
            const std::size_t at = to.size();
            to.resize(at + 26);
            putU16(to, at, 10);             // version needed
            putU32(to, at + 6, 0x5A210000); // time and date
            putU16(to, at + 22, static_cast<std::uint16_t>(name.size()));
        };
        const std::size_t local = out.size();
        out.resize(local + 4);
        putU32(out, local, localHeaderSignature);
        common(out);
        out.insert(out.end(), name.begin(), name.end());
        const std::size_t central = directory.size();
        directory.resize(central + 6);
        putU32(directory, central, centralHeaderSignature);
        putU16(directory, central + 4, hostUnix << 8 | 30);
        common(directory);
        directory.resize(directory.size() + 14); // comment length, disk, attributes, offset
        putU32(directory, directory.size() - 8, 0100644u << 16);
        putU32(directory, directory.size() - 4, static_cast<std::uint32_t>(offset));
        directory.insert(directory.end(), name.begin(), name.end());
    }
    const std::size_t directoryOffset = out.size() - stubSize;
    out.insert(out.end(), directory.begin(), directory.end());
    const std::size_t end = out.size();
    out.resize(end + 22);
    putU32(out, end, endRecordSignature);
    putU16(out, end + 8, static_cast<std::uint16_t>(count));
    putU16(out, end + 10, static_cast<std::uint16_t>(count));
    putU32(out, end + 12, static_cast<std::uint32_t>(directory.size()));
    putU32(out, end + 16, static_cast<std::uint32_t>(directoryOffset));
    return out;
}

// The same archive with zip64 end records in front of its end record, as a writer
// makes them for an archive of 65,535 entries or more; offsets count from the
// archive's start, so with data in front none of them is where it says.
Bytes withZip64EndRecords(const Bytes& archive, std::size_t stubSize) {
    const std::size_t end = archive.size() - 22;
    const std::uint16_t count = u16At(archive, end + 10);
    const std::uint32_t size = u32At(archive, end + 12);
    const std::uint32_t offset = u32At(archive, end + 16);
    Bytes out(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t record = out.size();
    out.resize(record + 56 + 20);
    putU32(out, record, zip64EndRecordSignature);
    putU64(out, record + 4, 44);
    putU16(out, record + 12, 45);
    putU16(out, record + 14, 45);
    putU64(out, record + 24, count);
    putU64(out, record + 32, count);
    putU64(out, record + 40, size);
    putU64(out, record + 48, offset);
    putU32(out, record + 56, zip64LocatorSignature);
    putU64(out, record + 64, record - stubSize);
    putU32(out, record + 72, 1);
    const std::size_t newEnd = out.size();
    out.insert(out.end(), archive.begin() + static_cast<std::ptrdiff_t>(end), archive.end());
    putU16(out, newEnd + 8, 0xFFFF);
    putU16(out, newEnd + 10, 0xFFFF);
    putU32(out, newEnd + 16, 0xFFFFFFFF);
    return out;
}

// ---- The table --------------------------------------------------------------------------

struct ChangeCase {
    const char* name;
    std::function<void(Fixture&)> prepare;
    // The change; its result is what the call that finished it answered.
    std::function<std::int32_t(Fixture&)> change;
    std::int32_t expected;
    // Who reads the result besides the engine: Python takes long over 65,535 entries
    // and reads no split sets, which 7zz tests; unzip and 7zz also test every CRC, but
    // do not follow zip64 end records behind data in front.
    enum Readers { engineOnly, python, pythonAndTools, splitSet } readers;
    // What else must hold afterwards, beyond what the archive holds.
    std::function<void(const Fixture&)> alsoCheck = nullptr;
};

const ChangeCase changeCases[] = {
    {"openFile with append keeps the entries it found",
     [](Fixture& f) { writeTwo(f); },
     [](Fixture& f) { return appendThroughOpenFile(f); },
     0, ChangeCase::pythonAndTools},
    {"the overwrite callback's append keeps the entries it found",
     [](Fixture& f) { writeTwo(f); },
     [](Fixture& f) {
         WriterHandle writer;
         const std::int32_t opened = openThroughOverwriteCallback(writer.get(), f);
         return opened != 0 ? opened : appendOne(writer.get(), f);
     },
     0, ChangeCase::pythonAndTools},
    {"an append to a rebuilt directory writes behind the recovered entries",
     [](Fixture& f) {
         writeTwo(f);
         Bytes bytes = readFile(f.path);
         bytes.resize(u32At(bytes, bytes.size() - 6) + 10); // the directory cut short
         writeFile(f.path, bytes);
     },
     [](Fixture& f) {
         StreamHandle file(ZipFileStream::create());
         ZipStream::open(file.get(), f.path.c_str(), ZipOpenMode::read | ZipOpenMode::write | ZipOpenMode::append);
         ZipArchive* archive = ZipArchive::create();
         ZipArchive::setRecoverFlag(archive, true);
         std::int32_t result = ZipArchive::open(archive, file.get(), ZipOpenMode::write | ZipOpenMode::append);
         if (result == 0) {
             const Bytes data = textLike(4000, 5);
             f.entries["recovered-then-added.txt"] = data;
             result = addEntry(archive, {"recovered-then-added.txt", data, 6});
             const std::int32_t closed = ZipArchive::close(archive);
             result = result != 0 ? result : closed;
         }
         ZipArchive::destroy(&archive);
         const std::int32_t closed = ZipStream::close(file.get());
         return result != 0 ? result : closed;
     },
     0, ChangeCase::pythonAndTools},
    {"a zip64 archive with data in front opens",
     [](Fixture& f) {
         writeFile(f.path, withZip64EndRecords(manyEntriesBehindAStub(3, 500), 500));
         for (const char* name : {"e0", "e1", "e2"}) {
             f.entries[name] = {};
         }
     },
     [](Fixture&) { return 0; },
     0, ChangeCase::python},
    {"an append behind data in front that passes 65,535 entries reads back",
     [](Fixture& f) {
         writeFile(f.path, manyEntriesBehindAStub(65534, 300));
         for (std::size_t i = 0; i < 65534; ++i) {
             f.entries["e" + std::to_string(i)] = {};
         }
     },
     [](Fixture& f) { return appendThroughOpenFile(f); },
     0, ChangeCase::engineOnly}, // Python: the row above
    {"an append in memory to a split set is refused",
     [](Fixture& f) { writeTwo(f, 65536); },
     [](Fixture& f) {
         WriterHandle writer;
         return ZipWriter::openFileInMemory(writer.get(), f.path.c_str());
     },
     ZipError::unsupported, ChangeCase::splitSet},
    {"an append to a split set with a shorter comment cuts its last disk",
     [](Fixture& f) { writeTwo(f, 65536, longComment.c_str()); },
     [](Fixture& f) { return appendThroughOpenFile(f, 65536, "short"); },
     0, ChangeCase::splitSet},
    {"an append to a split set without a disk size is refused",
     [](Fixture& f) { writeTwo(f, 65536); },
     [](Fixture& f) {
         WriterHandle writer;
         return ZipWriter::openFile(writer.get(), f.path.c_str(), 0, true);
     },
     ZipError::unsupported, ChangeCase::splitSet},
    {"an append to a split set whose last disk holds entries is refused",
     [](Fixture& f) {
         if (!toolInstalled("zip")) {
             GTEST_SKIP() << "zip is not installed";
         }
         fs::create_directories(*f.root / "src");
         f.entries["a.bin"] = patternBytes(150000, 5);
         f.entries["b.txt"] = textLike(40000, 6);
         for (const auto& [name, data] : f.entries) {
             writeFile(*f.root / "src" / name, data);
         }
         const ToolRun made =
             runTool("cd '" + (*f.root / "src").string() + "' && zip -q -s 64k '" + f.path + "' a.bin b.txt");
         ASSERT_EQ(made.status, 0) << made.output;
         fs::remove_all(*f.root / "src");
     },
     [](Fixture& f) {
         WriterHandle writer;
         return ZipWriter::openFile(writer.get(), f.path.c_str(), 65536, true);
     },
     ZipError::unsupported, ChangeCase::splitSet},
    // The first entry leaves its last numbered disk nearly full (943 of 1,000 bytes
    // used), or full to its last byte: the appended entry's header must start on the
    // next disk as it would in one session, and the append must not run on creating
    // disks.
    {"an append to a split set starts a header that does not fit on the last disk on the next",
     [](Fixture& f) { ASSERT_EQ(storeOnSmallDisks(f, "first.bin", 9880, false), 0); },
     [](Fixture& f) { return storeOnSmallDisks(f, "second.bin", 8000, true); },
     0, ChangeCase::splitSet},
    {"an append to a split set whose last numbered disk is full goes on on the next",
     [](Fixture& f) { ASSERT_EQ(storeOnSmallDisks(f, "first.bin", 9896, false), 0); },
     [](Fixture& f) { return storeOnSmallDisks(f, "second.bin", 8000, true); },
     0, ChangeCase::splitSet},
    // The append reads the zipped directory's entry across disk ends; the disks it
    // reads are reopened for writing, at their ends, and reading ran on to create new
    // ones without end.
    {"an append to a split set reads a zipped directory that spans disks",
     [](Fixture& f) {
         WriterHandle writer;
         ASSERT_EQ(ZipWriter::openFile(writer.get(), f.path.c_str(), 300, false), 0);
         ZipWriter::setCompressCentralDirectory(writer.get(), true);
         for (int i = 0; i < 6; ++i) {
             const std::string name = "entry number " + std::to_string(i) + " with a long name.bin";
             ASSERT_EQ(addBytes(writer.get(), name, patternBytes(700 + 50 * i, i), f.entries), 0);
         }
         ZipWriter::setCompressionLevel(writer.get(), 0); // the directory stored: longer than a disk
         ASSERT_EQ(ZipWriter::close(writer.get()), 0);
     },
     [](Fixture& f) {
         WriterHandle writer;
         const std::int32_t opened = ZipWriter::openFile(writer.get(), f.path.c_str(), 300, true);
         return opened != 0 ? opened : appendOne(writer.get(), f);
     },
     0, ChangeCase::splitSet},
    // Writes that fail part way (a full disk, a quota, a file-size limit) must not
    // take the old directory with them: the file is put back byte for byte.
    {"a failed append through openFile leaves the archive as it was",
     [](Fixture& f) { writeTwo(f); },
     [](Fixture& f) { return appendPastAFileSizeLimit(f, false); },
     ZipError::closeFailed, ChangeCase::pythonAndTools},
    {"a failed append through the overwrite callback leaves the archive as it was",
     [](Fixture& f) { writeTwo(f, 0, longComment.c_str()); },
     [](Fixture& f) { return appendPastAFileSizeLimit(f, true); },
     ZipError::closeFailed, ChangeCase::pythonAndTools},
    {"a failed append to a zipped directory leaves the archive as it was",
     [](Fixture& f) { writeTwoZipped(f); },
     [](Fixture& f) { return appendPastAFileSizeLimit(f, false, true); },
     ZipError::closeFailed, ChangeCase::engineOnly}, // the tools see "__cdcd__" alone
    // The old zipped directory's entry is written over: stale "__cdcd__" bytes before
    // the first entry are what unzip and 7zz reject.
    {"an append that unzips the directory of an empty archive leaves no stale bytes",
     [](Fixture& f) { writeEmptyZipped(f); },
     [](Fixture& f) {
         WriterHandle writer;
         const std::int32_t opened = ZipWriter::openFile(writer.get(), f.path.c_str(), 0, true);
         return opened != 0 ? opened : shortenComment(writer.get());
     },
     0, ChangeCase::python, holdsNoOldZippedDirectory},
    {"an append of an entry that unzips the directory of an empty archive leaves no stale bytes",
     [](Fixture& f) { writeEmptyZipped(f); },
     [](Fixture& f) { return appendThroughOpenFile(f); },
     0, ChangeCase::pythonAndTools, holdsNoOldZippedDirectory},
    {"an append in memory that unzips the directory leaves no stale bytes",
     [](Fixture& f) { writeTwoZipped(f); },
     [](Fixture& f) { return appendInMemory(f); },
     0, ChangeCase::pythonAndTools, holdsNoOldZippedDirectory},
    {"an append keeps the entries behind an old zipped directory's entry",
     [](Fixture& f) { writeTwoBehindTheirZippedDirectory(f); },
     [](Fixture& f) { return appendThroughOpenFile(f); },
     0, ChangeCase::python},
    // Another tool appended an entry behind the zipped directory's entry; the engine
    // does not list it, but its bytes must not be written over.
    {"an append keeps the bytes another tool added behind a zipped directory",
     [](Fixture& f) {
         writeTwoZipped(f);
         if (!toolInstalled("zip")) {
             GTEST_SKIP() << "zip is not installed";
         }
         writeFile(*f.root / "other.txt", Bytes(otherToolText.begin(), otherToolText.end()));
         const ToolRun added = runTool("cd '" + f.root->string() + "' && zip -q0 '" + f.path + "' other.txt");
         ASSERT_EQ(added.status, 0) << added.output;
         fs::remove(*f.root / "other.txt");
     },
     [](Fixture& f) { return appendThroughOpenFile(f); },
     0, ChangeCase::engineOnly, // the tools see "__cdcd__" and the other tool's entry
     [](const Fixture& f) {
         const Bytes archive = readFile(f.path);
         EXPECT_NE(std::search(archive.begin(), archive.end(), otherToolText.begin(), otherToolText.end()),
                   archive.end());
     }},
    // A disk size would record the new entries on disk 0, the first numbered disk, and
    // patch their headers in new disk files.
    {"an append with a disk size to a one-file archive is refused",
     [](Fixture& f) { writeTwo(f); },
     [](Fixture& f) { return appendThroughOpenFile(f, 65536); },
     ZipError::unsupported, ChangeCase::pythonAndTools},
    {"an append with a disk size to a one-file zipped directory is refused",
     [](Fixture& f) { writeTwoZipped(f); },
     [](Fixture& f) {
         WriterHandle writer;
         const std::int32_t opened = openThroughOverwriteCallback(writer.get(), f, 1000);
         if (opened != 0) {
             return opened;
         }
         ZipArchive* archive = nullptr;
         ZipWriter::archive(writer.get(), &archive);
         ZipArchive::setDataDescriptor(archive, false); // headers patched after the data
         return appendOne(writer.get(), f);
     },
     ZipError::unsupported, ChangeCase::engineOnly},
    // The link stays, and the file it names holds the new archive; the staging file
    // was made beside that file and is gone.
    {"an append in memory through a symbolic link replaces the file it names",
     [](Fixture& f) { writeTwoBehindALink(f); },
     [](Fixture& f) { return appendInMemory(f); },
     0, ChangeCase::pythonAndTools,
     [](const Fixture& f) {
         EXPECT_TRUE(fs::is_symlink(f.path));
         std::vector<std::string> stored;
         for (const auto& item : fs::directory_iterator(*f.root / "store")) {
             stored.push_back(item.path().filename().string());
         }
         EXPECT_EQ(stored, std::vector<std::string>{"real.zip"});
     }},
    {"an append in memory with a shorter comment leaves no stale bytes",
     [](Fixture& f) { writeTwo(f, 0, longComment.c_str()); },
     [](Fixture& f) {
         WriterHandle writer;
         const std::int32_t opened = ZipWriter::openFileInMemory(writer.get(), f.path.c_str());
         return opened != 0 ? opened : shortenComment(writer.get());
     },
     0, ChangeCase::pythonAndTools},
    {"an append through openFile with a shorter comment leaves no stale bytes",
     [](Fixture& f) { writeTwo(f, 0, longComment.c_str()); },
     [](Fixture& f) {
         WriterHandle writer;
         const std::int32_t opened = ZipWriter::openFile(writer.get(), f.path.c_str(), 0, true);
         return opened != 0 ? opened : shortenComment(writer.get());
     },
     0, ChangeCase::pythonAndTools},
};

std::string testName(const char* text) {
    std::string name;
    for (const char* p = text; *p != 0; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += *p;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// Failures name the row rather than dump its bytes.
void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class ArchiveChange : public pack_test::ScratchDirTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ArchiveChange, LeavesAWholeArchiveOrRefusesAndLeavesItAlone) {
    const ChangeCase& c = GetParam();
    Fixture f;
    f.path = pathIn("archive.zip");
    f.root = &root;
    c.prepare(f);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const auto before = snapshot(root);
    const EntryMap entriesBefore = f.entries;
    ASSERT_EQ(c.change(f), c.expected);
    if (c.expected != 0) {
        EXPECT_EQ(snapshot(root), before) << "a refused change touched the files";
        f.entries = entriesBefore;
    }
    std::int32_t read = -1;
    EXPECT_EQ(differences(f.entries, engineContents(f.path, &read)), "");
    EXPECT_EQ(read, 0);
    EXPECT_TRUE(endsWithItsEndRecord(readFile(f.path)));
    if (c.readers == ChangeCase::python || c.readers == ChangeCase::pythonAndTools) {
        int status = -1;
        EXPECT_EQ(differences(hexEntries(f.entries), pythonEntries(f.path, &status)), "");
        EXPECT_EQ(status, 0);
    }
    if (c.readers == ChangeCase::pythonAndTools) {
        const ToolRun unzip = runTool("unzip -tqq '" + f.path + "'");
        EXPECT_EQ(unzip.status, 0) << unzip.output;
    }
    if ((c.readers == ChangeCase::pythonAndTools || c.readers == ChangeCase::splitSet) && toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + f.path + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }
    if (c.alsoCheck) {
        c.alsoCheck(f);
    }
}

INSTANTIATE_TEST_SUITE_P(AppendFaults, ArchiveChange, ::testing::ValuesIn(changeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return testName(info.param.name); });

// ---- Split disk sizes -----------------------------------------------------------------

class SplitDiskSize : public pack_test::ScratchDirTest {};

// A disk too small for a local header made sets that no reader could follow, while
// every call answered 0. Sizes that cannot hold any header are refused before anything
// is written; on disks that can, an entry whose header would not fit on one is refused
// before a byte of it is written, and the set stays readable.
TEST_F(SplitDiskSize, TooSmallForALocalHeaderIsRefused) {
    const std::string path = pathIn("archive.zip");
    for (const std::int64_t size : {std::int64_t{1}, std::int64_t{2}, std::int64_t{10}, std::int64_t{64},
                                    ZipArchive::smallestDiskSize - 1, std::int64_t{-1}}) {
        WriterHandle writer;
        EXPECT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), size, false), ZipError::badArgument) << size;
        EXPECT_EQ(ZipWriter::isOpen(writer.get()), ZipError::badArgument) << size;
        EXPECT_TRUE(fs::is_empty(root)) << size;
    }

    WriterHandle writer;
    ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 200, false), 0);
    EntryMap entries;
    ASSERT_EQ(addBytes(writer.get(), "fits.bin", patternBytes(1000, 1), entries), 0);
    const std::string longName(300, 'n');
    EntryMap refused;
    EXPECT_EQ(addBytes(writer.get(), longName, patternBytes(10, 2), refused), ZipError::badArgument);
    ASSERT_EQ(addBytes(writer.get(), "after.bin", patternBytes(500, 3), entries), 0);
    ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    std::int32_t read = -1;
    EXPECT_EQ(differences(entries, engineContents(path, &read)), "");
    EXPECT_EQ(read, 0);
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + path + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }
}

// ---- Failed write-out -----------------------------------------------------------------

struct WriteOutCase {
    const char* name;
    // The answers of every call the sequence made.
    std::function<std::vector<std::int32_t>(const fs::path& root)> run;
};

std::int32_t wroteAll(std::int32_t written, std::int32_t wanted) { return written == wanted ? 0 : -1; }

const WriteOutCase writeOutCases[] = {
    {"a file stream opened again before its close",
     [](const fs::path& root) {
         StreamHandle file(ZipFileStream::create());
         const Bytes data = patternBytes(6000, 1);
         const std::int32_t mode = ZipOpenMode::write | ZipOpenMode::create;
         std::vector<std::int32_t> answers;
         answers.push_back(ZipStream::open(file.get(), (root / "first.bin").c_str(), mode));
         answers.push_back(wroteAll(ZipStream::write(file.get(), data.data(), 6000), 6000));
         answers.push_back(ZipStream::open(file.get(), (root / "second.bin").c_str(), mode));
         answers.push_back(ZipStream::close(file.get()));
         return answers;
     }},
    {"a split stream moving on to its next disk",
     [](const fs::path& root) {
         StreamHandle file(ZipFileStream::create());
         StreamHandle buffered(ZipBufferedStream::create());
         StreamHandle split(ZipSplitStream::create());
         ZipStream::attachBase(buffered.get(), file.get());
         ZipStream::attachBase(split.get(), buffered.get());
         ZipStream::setProperty(split.get(), ZipStreamProperty::diskSize, 65536);
         const Bytes data = patternBytes(70000, 2);
         std::vector<std::int32_t> answers;
         answers.push_back(ZipStream::open(split.get(), (root / "set.zip").c_str(),
                                           ZipOpenMode::write | ZipOpenMode::create));
         answers.push_back(wroteAll(ZipStream::write(split.get(), data.data(), 70000), 70000));
         answers.push_back(ZipStream::close(split.get()));
         return answers;
     }},
    {"a split archive through the writer",
     [](const fs::path& root) {
         WriterHandle writer;
         const Bytes data = patternBytes(30000, 3);
         const ZipFileInfo info = fileRecord("data.bin");
         std::vector<std::int32_t> answers;
         answers.push_back(ZipWriter::openFile(writer.get(), (root / "set.zip").c_str(), 65536, false));
         answers.push_back(ZipWriter::addBuffer(writer.get(), data.data(), 30000, &info));
         answers.push_back(ZipWriter::close(writer.get()));
         return answers;
     }},
};

void PrintTo(const WriteOutCase& c, std::ostream* out) { *out << c.name; }

class WriteOut : public pack_test::ScratchDirTest, public ::testing::WithParamInterface<WriteOutCase> {};

TEST_P(WriteOut, AFailureIsAnsweredByTheCallThatMetItOrTheNextOpenOrClose) {
    std::vector<std::int32_t> answers;
    {
        const FileSizeLimit limit;
        answers = GetParam().run(root);
    }
    EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [](std::int32_t a) { return a != 0; }))
        << "every call answered 0";
}

INSTANTIATE_TEST_SUITE_P(AppendFaults, WriteOut, ::testing::ValuesIn(writeOutCases),
                         [](const ::testing::TestParamInfo<WriteOutCase>& info) { return testName(info.param.name); });

// ---- Killed append --------------------------------------------------------------------

// An append that is killed cannot be put back: what it wrote over the old directory
// stays, and nothing ends the file with a directory. The reader then rebuilds the
// directory from the local headers, and every old entry reads. The child process ends
// without closing anything, as a killed one would.
class KilledAppend : public pack_test::ScratchDirTest {};

TEST_F(KilledAppend, LeavesAnArchiveTheReaderRebuilds) {
    struct Case {
        const char* name;
        bool oneEntryClosed; // killed after a whole new entry, or in the middle of the first
    };
    const Case cases[] = {{"killed in the middle of an entry", false}, {"killed after an entry", true}};
    for (const Case& c : cases) {
        Fixture f;
        f.path = pathIn(std::string("killed-") + (c.oneEntryClosed ? "after" : "within") + ".zip");
        f.root = &root;
        writeTwo(f);
        const EntryMap old = f.entries;
        const pid_t child = ::fork();
        if (child == 0) {
            auto* writer = ZipWriter::create();
            ZipWriter::openFile(writer, f.path.c_str(), 0, true);
            const ZipFileInfo info = fileRecord("big.bin");
            const Bytes big = patternBytes(200000, 7);
            if (c.oneEntryClosed) {
                ZipWriter::addBuffer(writer, big.data(), static_cast<std::int32_t>(big.size()), &info);
            } else {
                ZipWriter::openEntry(writer, &info);
                ZipWriter::writeEntryData(writer, big.data(), static_cast<std::int32_t>(big.size()));
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
        ASSERT_TRUE(WIFEXITED(status)) << c.name;

        ReaderHandle reader;
        ASSERT_EQ(ZipReader::openFile(reader.get(), f.path.c_str()), 0) << c.name;
        for (const auto& [name, data] : old) {
            ASSERT_EQ(ZipReader::findEntry(reader.get(), name.c_str(), false), 0) << c.name << ": " << name;
            Bytes read(data.size());
            EXPECT_EQ(ZipReader::saveEntryToBuffer(reader.get(), read.data(), static_cast<std::int32_t>(read.size())), 0)
                << c.name << ": " << name;
            EXPECT_TRUE(read == data) << c.name << ": " << name;
        }
    }
}

// The old directory of an archive of many entries, killed while the append has written
// less than it: the old end record is still the file's last, and points at the new
// entry's local header. That is no empty archive: the reader rebuilds every old entry,
// an append that does not recover refuses and leaves the file alone, and one that
// recovers adds behind the recovered entries.
TEST_F(KilledAppend, InsideTheOldDirectoryLeavesEveryOldEntry) {
    const std::string original = pathIn("many.zip");
    EntryMap old;
    {
        WriterHandle writer;
        ASSERT_EQ(ZipWriter::openFile(writer.get(), original.c_str(), 0, false), 0);
        for (int i = 0; i < 2000; ++i) {
            const std::string name = "entries/" + std::to_string(i) + ".txt";
            ASSERT_EQ(addBytes(writer.get(), name, textLike(static_cast<std::size_t>(20 + i % 50), i), old), 0);
        }
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    }
    const Bytes archive = readFile(original);
    const std::size_t directoryAt = u32At(archive, archive.size() - 6);
    const std::size_t directorySize = u32At(archive, archive.size() - 10);
    ASSERT_GT(directorySize, 100000u);
    // Bytes of the append that reach the file, all of them inside the old directory:
    // three, which leave "PK\x03" over the first central header, so that the last old
    // entry's data descriptor is followed by no whole record; then from just past the
    // new entry's local header on.
    for (const std::size_t written : {std::size_t{3}, std::size_t{45}, std::size_t{5000}, directorySize / 2,
                                      directorySize - 1}) {
        SCOPED_TRACE("killed after " + std::to_string(written) + " bytes");
        const std::string path = pathIn("killed-" + std::to_string(written) + ".zip");
        writeFile(path, archive);
        const pid_t child = ::fork();
        if (child == 0) {
            // SIGXFSZ at its default ends the child at the first write past the limit.
            const rlimit limit{static_cast<rlim_t>(directoryAt + written), static_cast<rlim_t>(directoryAt + written)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            WriterHandle writer;
            ZipWriter::openFile(writer.get(), path.c_str(), 0, true);
            const Bytes big = patternBytes(directorySize + 50000, 7);
            const ZipFileInfo info = fileRecord("big.bin");
            ZipWriter::addBuffer(writer.get(), big.data(), static_cast<std::int32_t>(big.size()), &info);
            ZipWriter::close(writer.get());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        const Bytes killed = readFile(path);
        ASSERT_EQ(killed.size(), archive.size());
        ASSERT_FALSE(killed == archive);

        EntryMap expected = old;
        const auto everyOldEntryReads = [&](const char* after) {
            SCOPED_TRACE(after);
            ReaderHandle reader;
            ASSERT_EQ(ZipReader::openFile(reader.get(), path.c_str()), 0);
            EntryMap read;
            for (const auto& [name, data] : expected) {
                ASSERT_EQ(ZipReader::findEntry(reader.get(), name.c_str(), false), 0) << name;
                Bytes bytes(data.size());
                const auto length = static_cast<std::int32_t>(bytes.size());
                ASSERT_EQ(ZipReader::saveEntryToBuffer(reader.get(), bytes.data(), length), 0) << name;
                read[name] = bytes;
            }
            EXPECT_EQ(differences(expected, read), "");
        };
        everyOldEntryReads("the kill");

        WriterHandle plain;
        const std::int32_t plainAppend = ZipWriter::openFile(plain.get(), path.c_str(), 0, true);
        ZipWriter::close(plain.get());
        EXPECT_NE(plainAppend, 0);
        EXPECT_TRUE(readFile(path) == killed);

        StreamHandle file(ZipFileStream::create());
        const std::int32_t fileMode = ZipOpenMode::read | ZipOpenMode::write | ZipOpenMode::append;
        ASSERT_EQ(ZipStream::open(file.get(), path.c_str(), fileMode), 0);
        ZipArchive* recovering = ZipArchive::create();
        ZipArchive::setRecoverFlag(recovering, true);
        ASSERT_EQ(ZipArchive::open(recovering, file.get(), ZipOpenMode::write | ZipOpenMode::append), 0);
        const Bytes again = textLike(4000, 5);
        EXPECT_EQ(addEntry(recovering, {"again.txt", again, 6}), 0);
        EXPECT_EQ(ZipArchive::close(recovering), 0);
        ZipArchive::destroy(&recovering);
        ZipStream::close(file.get());
        expected["again.txt"] = again;
        everyOldEntryReads("an append that recovers");
    }
}

} // namespace

namespace {

// Runs an append of one large entry in a child whose files may grow to `limit` bytes,
// with SIGXFSZ at its default: the write that passes the limit ends the child, as a
// kill would, with the file cut exactly there. True when the child did end that way.
bool appendKilledAtFileSize(const std::string& path, rlim_t limit) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit limited{};
        ::getrlimit(RLIMIT_FSIZE, &limited);
        limited.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        auto* writer = ZipWriter::create();
        ZipWriter::openFile(writer, path.c_str(), 0, true);
        ZipWriter::setCompressCentralDirectory(writer, true);
        ZipFileInfo info = fileRecord("big.bin");
        info.flags |= flagMaskedLocal;
        const Bytes big = patternBytes(300000, 7);
        ZipWriter::addBuffer(writer, big.data(), static_cast<std::int32_t>(big.size()), &info);
        ZipWriter::close(writer);
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

} // namespace

// Local headers that hide their names leave the zipped directory ("__cdcd__") as the only
// record of the names and sizes of those entries. An append killed part way must not have
// written over it: the recovering reader finds it behind the entries and reads every old
// entry, wherever past the old end the append was killed, and as well when the file's
// directory was cut off instead. After an append that did close, the file holds the
// zipped directory of each session; the last names them all. Behind data in front (a
// stub) the zipped directory's offsets count from the archive's start while the rebuild
// finds the headers further on: every entry reads all the same.
TEST_F(KilledAppend, OverHiddenLocalNamesLeavesTheOldZippedDirectoryToTheReader) {
    // Writes one session of entries whose local headers hide their names, but for those in
    // "open/".
    const auto writeSession = [](const std::string& path, bool append, const EntryMap& session, EntryMap& entries) {
        WriterHandle writer;
        ASSERT_EQ(ZipWriter::openFile(writer.get(), path.c_str(), 0, append), 0);
        ZipWriter::setCompressCentralDirectory(writer.get(), true);
        for (const auto& [name, data] : session) {
            ZipFileInfo info = fileRecord(name.c_str());
            if (name.rfind("open/", 0) != 0) {
                info.flags |= flagMaskedLocal;
            }
            entries[name] = data;
            ASSERT_EQ(
                ZipWriter::addBuffer(writer.get(), data.data(), static_cast<std::int32_t>(data.size()), &info), 0);
        }
        ASSERT_EQ(ZipWriter::close(writer.get()), 0);
    };
    const EntryMap first = {{"one.txt", textLike(9000, 1)},
                            {"dir/two.bin", patternBytes(3000, 2)},
                            {"three.txt", textLike(500, 3)},
                            {"open/six.txt", textLike(1200, 6)}};
    const EntryMap second = {{"four.bin", patternBytes(2000, 4)}, {"five.txt", textLike(7000, 5)}};
    for (const int sessions : {1, 2}) {
        Fixture f;
        f.path = pathIn("hidden" + std::to_string(sessions) + ".zip");
        f.root = &root;
        writeSession(f.path, false, first, f.entries);
        if (sessions == 2) {
            writeSession(f.path, true, second, f.entries);
        }
        if (HasFatalFailure()) {
            return;
        }
        const Bytes written = readFile(f.path);
        const std::size_t directoryAt = u32At(written, written.size() - 6);
        const rlim_t killedPastTheEnd[] = {0, 1, 30, 700, 20000, 100000}; // 0: the directory cut off instead
        for (const std::size_t stubLength : {std::size_t{0}, std::size_t{100}}) {
            Bytes original(stubLength, ' ');
            original.insert(original.end(), written.begin(), written.end());
            for (const rlim_t pastTheEnd : killedPastTheEnd) {
                SCOPED_TRACE(std::to_string(sessions) + " session(s), " + std::to_string(stubLength) +
                             " bytes in front, " +
                             (pastTheEnd == 0 ? std::string("directory cut off")
                                              : "killed " + std::to_string(pastTheEnd) + " bytes past the old end"));
                if (pastTheEnd == 0) {
                    const auto directory = original.begin() + static_cast<std::ptrdiff_t>(stubLength + directoryAt);
                    writeFile(f.path, Bytes(original.begin(), directory));
                } else {
                    writeFile(f.path, original);
                    ASSERT_TRUE(appendKilledAtFileSize(f.path, static_cast<rlim_t>(original.size()) + pastTheEnd));
                    ASSERT_EQ(fs::file_size(f.path), original.size() + pastTheEnd);
                }
                ReaderHandle reader;
                ASSERT_EQ(ZipReader::openFile(reader.get(), f.path.c_str()), 0);
                for (const auto& [name, data] : f.entries) {
                    ASSERT_EQ(ZipReader::findEntry(reader.get(), name.c_str(), false), 0) << name;
                    Bytes read(data.size());
                    const auto length = static_cast<std::int32_t>(read.size());
                    EXPECT_EQ(ZipReader::saveEntryToBuffer(reader.get(), read.data(), length), 0) << name;
                    EXPECT_TRUE(read == data) << name;
                }
            }
        }
    }
}

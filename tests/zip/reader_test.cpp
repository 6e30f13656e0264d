/*
 * Exercises ZipReader against archives that ZipWriter builds in memory, along with a few ZipWriter
 * paths: addPath with wildcards, raw copies, and refusal of passwords and AES. Most tests turn a
 * list of Item values into archive bytes with archiveOf. They then open those bytes with
 * openBuffer, openFile or openFileInMemory, and walk the entries with walkNames or pull the
 * current entry with entryBytes. Tests that touch the disk use the ZipReaderFiles fixture and
 * snapshot directories with treeOf, or with describe when kinds, link targets, contents and times
 * matter. Finding, reading and saving act on the reader's current entry, so each such check
 * follows a moveToFirstEntry, moveToNextEntry or findEntry that returned 0.
 */
#include "zip/reader.h"

#include "archive_support.h"
#include "layer_test_support.h"
#include "zip/writer.h"

#include "tests/support/pack_test_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace zip;
using namespace zip_test;

// Adds nothing to the scratch-directory base; tests that create files use it for root and pathIn,
// and the treeOf checks assume everything they write lies below root.
class ZipReaderFiles : public pack_test::ScratchDirTest {};

namespace {

// One entry to write: its name, its contents, an optional link target and whether it is a
// directory; recordOf turns it into the record the writer takes.
struct Item {
    Item(std::string name_, Bytes data_ = {}, std::string link_ = {}, bool directory_ = false)
        : name(std::move(name_)), data(std::move(data_)), link(std::move(link_)), directory(directory_) {}
    std::string name;
    Bytes data;
    std::string link; // a symbolic-link entry when not empty
    // Only consulted when link is empty, because recordOf checks the link first.
    bool directory;
};

// The returned record points into item's name and link strings, so item must outlive every use of
// the record.
ZipFileInfo recordOf(const Item& item) {
    ZipFileInfo info{};
    // The host goes in the high byte and a version in the low byte; the mode set below is a Unix
    // mode, matching that host.
    info.versionMadeBy = hostUnix << 8 | 30;
    // A link wins over the directory flag, so an Item with both set is written as a link; {"src/",
    // {}, "", true} takes 040755 and a plain file takes 0100644.
    const std::uint32_t mode = !item.link.empty() ? 0120777u : item.directory ? 040755u : 0100644u;
    // The Unix mode sits in the upper 16 bits of the external attributes, e.g. 0100644 << 16 for a
    // regular file.
    info.externalAttributes = mode << 16;
    info.method = ZipMethod::deflate;
    // A fixed DOS date-time, so the archive bytes do not depend on when the test runs.
    info.dosDate = 0x5A210000;
    info.name = item.name.c_str();
    // A null linkName means the entry carries no link; an empty string is never passed.
    info.linkName = item.link.empty() ? nullptr : item.link.c_str();
    return info;
}

// Writes every item through addBuffer into a memory stream and returns the bytes only after close
// and destroy, so the archive is complete. With zipDirectory the central directory is compressed
// and each local header is masked as well. EXPECT_* is used instead of ASSERT_* because gtest's
// fatal assertions only compile in functions returning void.
Bytes archiveOf(const std::vector<Item>& items, bool zipDirectory = false) {
    ZipWriter* writer = ZipWriter::create();
    StreamHandle memory(writingStream());
    EXPECT_EQ(ZipWriter::open(writer, memory.get(), false), 0);
    ZipWriter::setCompressCentralDirectory(writer, zipDirectory);
    for (const Item& item : items) {
        ZipFileInfo info = recordOf(item);
        // Set after recordOf, which leaves flags zero.
        if (zipDirectory) {
            info.flags |= flagMaskedLocal; // names hidden from local headers too
        }
        // The data size is narrowed to int32 for the writer; the item name is streamed into any
        // failure message.
        EXPECT_EQ(ZipWriter::addBuffer(writer, item.data.data(), static_cast<std::int32_t>(item.data.size()), &info), 0)
            << item.name;
    }
    EXPECT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    return contentsOf(memory.get());
}

// Returns the names the reader stops on, in order, from the first entry until a move returns
// anything but 0 (end of list or an error). With a pattern set only matching entries are visited,
// and an archive with none gives an empty vector.
std::vector<std::string> walkNames(ZipReader* reader) {
    std::vector<std::string> names;
    for (std::int32_t walk = ZipReader::moveToFirstEntry(reader); walk == 0;
         walk = ZipReader::moveToNextEntry(reader)) {
        ZipFileInfo* info = nullptr;
        // The result code is not checked because a move that returned 0 left a current entry; the
        // name is copied into a std::string so the vector never holds the reader's pointer.
        ZipReader::entryInfo(reader, &info);
        names.emplace_back(info->name);
    }
    return names;
}

Bytes entryBytes(ZipReader* reader) {
    // A negative (failing) length is clamped to an empty buffer; otherwise the buffer is exactly
    // the size the entry reports, which SaveToBufferNeedsTheExactSize shows is required.
    Bytes data(static_cast<std::size_t>(std::max(ZipReader::entryBufferLength(reader), 0)));
    EXPECT_EQ(ZipReader::saveEntryToBuffer(reader, data.data(), static_cast<std::int32_t>(data.size())), 0);
    return data;
}

// Every path below a directory, links not followed.
std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> out;
    // recursive_directory_iterator does not follow directory links by default, so a link toward
    // another directory appears as one name and nothing behind it is listed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Paths are kept relative to root, e.g. root/dest/x becomes "dest/x".
        out.insert(it->path().lexically_relative(root).string());
    }
    return out;
}

} // namespace

// Case-insensitive and case-sensitive patterns select different entries from the same reader, a
// null pattern restores the full walk, and findEntry with its flag true matches "B.BIN" to
// "b.bin".
TEST(ZipReader, PatternWalkYieldsOnlyMatchingEntries) {
    const Bytes archive = archiveOf({{"a.TXT", bytesOf("a")}, {"b.bin", bytesOf("b")}, {"c.txt", bytesOf("c")}});
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    // With the last argument true, "*.txt" also takes "a.TXT"; with false at the next call only
    // "c.txt" matches.
    ZipReader::setPattern(reader.get(), "*.txt", true);
    EXPECT_EQ(walkNames(reader.get()), (std::vector<std::string>{"a.TXT", "c.txt"}));
    ZipReader::setPattern(reader.get(), "*.txt", false);
    EXPECT_EQ(walkNames(reader.get()), std::vector<std::string>{"c.txt"});
    // A null pattern removes the filter, so all three entries are walked again.
    ZipReader::setPattern(reader.get(), nullptr, false);
    EXPECT_EQ(walkNames(reader.get()).size(), 3u);
    // findEntry makes the entry it finds current, so entryBytes reads "b" right after it.
    EXPECT_EQ(ZipReader::findEntry(reader.get(), "B.BIN", true), 0);
    EXPECT_EQ(entryBytes(reader.get()), bytesOf("b"));
}

// A name that ends where the pattern still asks for more is not walked.
TEST(ZipReader, PatternWalkMatchesWholeNames) {
    // Each name probes an edge: "abc" is a prefix of the pattern "abc*d", "data" stops before
    // ".bin", and "src/" is a directory entry that only "*" takes.
    const Bytes archive = archiveOf({{"abc", bytesOf("1")},
                                     {"abcxd", bytesOf("2")},
                                     {"data", bytesOf("3")},
                                     {"data1.bin", bytesOf("4")},
                                     {"src/", {}, "", true},
                                     {"src/a.c", bytesOf("5")}});
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    // Expected walks list names in the order they were written, since walkNames reports them in
    // the order the reader moves through them.
    const struct {
        const char* pattern;
        std::vector<std::string> walked;
    } cases[] = {
        {"abc*d", {"abcxd"}},
        {"data*.bin", {"data1.bin"}},
        {"src/*.c", {"src/a.c"}},
        {"?bc", {"abc"}},
        {"*", {"abc", "abcxd", "data", "data1.bin", "src/", "src/a.c"}},
    };
    // The same reader is reused; each setPattern replaces the previous pattern before the walk
    // restarts from the first entry.
    for (const auto& c : cases) {
        ZipReader::setPattern(reader.get(), c.pattern, false);
        EXPECT_EQ(walkNames(reader.get()), c.walked) << c.pattern;
    }
}

// The same one-entry archive opened from a buffer, from a file and from a file loaded into memory
// must give the same data and the same end of list; a missing and an empty file then fail with
// distinct codes.
TEST_F(ZipReaderFiles, OpensFromBufferCopyFileAndMemoryAlike) {
    const Bytes data = textLike(100000, 3);
    const Bytes archive = archiveOf({{"x.txt", data}});
    writeFile(pathIn("x.zip"), archive);
    // A fresh reader for each way, since ReaderHandle is declared inside the loop.
    for (int way = 0; way < 3; ++way) {
        ReaderHandle reader;
        std::int32_t opened = -1;
        if (way == 0) {
            // Only this call passes true as the last openBuffer argument; every other openBuffer
            // call in this file passes false.
            opened =
                ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), true);
        } else if (way == 1) {
            opened = ZipReader::openFile(reader.get(), pathIn("x.zip").c_str());
        } else {
            opened = ZipReader::openFileInMemory(reader.get(), pathIn("x.zip").c_str());
        }
        ASSERT_EQ(opened, 0) << way;
        ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
        EXPECT_EQ(entryBytes(reader.get()), data) << way;
        // The archive has one entry, so the next move ends the list.
        EXPECT_EQ(ZipReader::moveToNextEntry(reader.get()), ZipError::endOfList);
        ZipFileInfo* info = nullptr;
        // Once the walk has ended there is no current entry, and entryInfo reports notFound.
        EXPECT_EQ(ZipReader::entryInfo(reader.get(), &info), ZipError::notFound);
    }
    ReaderHandle reader;
    // One reader takes both failing opens below.
    EXPECT_EQ(ZipReader::openFileInMemory(reader.get(), pathIn("missing.zip").c_str()), ZipError::openFailed);
    writeFile(pathIn("empty.zip"), {});
    // A zero-byte file is answered with outOfMemory by openFileInMemory, not with a format error.
    EXPECT_EQ(ZipReader::openFileInMemory(reader.get(), pathIn("empty.zip").c_str()), ZipError::outOfMemory);
    // A reader whose last open failed refuses walking with badArgument.
    EXPECT_EQ(ZipReader::moveToFirstEntry(reader.get()), ZipError::badArgument);
}

// A 1000-byte entry: a 999-byte buffer gives bufferError, and only the matching size saves the
// data.
TEST(ZipReader, SaveToBufferNeedsTheExactSize) {
    const Bytes data = patternBytes(1000, 4);
    const Bytes archive = archiveOf({{"d.bin", data}});
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
    Bytes buffer(999);
    EXPECT_EQ(ZipReader::saveEntryToBuffer(reader.get(), buffer.data(), 999), ZipError::bufferError);
    buffer.resize(1000);
    EXPECT_EQ(ZipReader::saveEntryToBuffer(reader.get(), buffer.data(), 1000), 0);
    EXPECT_EQ(buffer, data);
}

// The overwrite callback decides on each save: a return of 1 keeps the existing file while the
// save still reports 0, and a return of 0 lets the new contents replace it.
TEST_F(ZipReaderFiles, SaveToFileKeepsOrReplacesAnExistingFileAsTheCallbackSays) {
    const Bytes archive = archiveOf({{"f.txt", bytesOf("new contents")}});
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
    const std::string target = pathIn("f.txt");
    writeFile(target, bytesOf("old"));
    std::int32_t answer = 1;
    // The lambda captures nothing, so it converts to a plain function pointer; the answer reaches
    // it through userData, which is why changing answer between saves changes the outcome.
    ZipReader::setOverwriteCallback(reader.get(), &answer, [](ZipReader*, void* userData, ZipFileInfo*, const char*) {
        return *static_cast<std::int32_t*>(userData);
    });
    EXPECT_EQ(ZipReader::saveEntryToFile(reader.get(), target.c_str()), 0);
    EXPECT_EQ(readFile(target), bytesOf("old"));
    answer = 0;
    EXPECT_EQ(ZipReader::saveEntryToFile(reader.get(), target.c_str()), 0);
    EXPECT_EQ(readFile(target), bytesOf("new contents"));
    EXPECT_EQ(treeOf(root), std::set<std::string>{"f.txt"}); // no temporary left behind
}

// The entry's data is damaged: the save fails and the file that was there stays whole.
TEST_F(ZipReaderFiles, FailedSaveLeavesNoTornFile) {
    const Bytes data = patternBytes(50000, 5);
    // Kept as a variable because its name length sets the offset below.
    Item item{"broken.bin", data};
    Bytes archive = archiveOf({item});
    // Flip a byte in the middle of the compressed data.
    archive[30 + item.name.size() + 20000] ^= 0xFF;
    const std::string target = pathIn("broken.bin");
    writeFile(target, bytesOf("precious"));
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
    // Any negative code counts as the failure; the exact code is not fixed.
    EXPECT_LT(ZipReader::saveEntryToFile(reader.get(), target.c_str()), 0);
    EXPECT_EQ(readFile(target), bytesOf("precious"));
    EXPECT_EQ(treeOf(root), std::set<std::string>{"broken.bin"});
}

// With a zipped central directory a plain reader sees one wrapper entry, yet ZipReader undoes it
// on open and shows the three real entries, their data and their count.
TEST_F(ZipReaderFiles, ZippedCentralDirectoryIsUndoneOnOpen) {
    const std::vector<Item> items = {
        {"one.txt", textLike(3000, 1)}, {"dir/", {}, "", true}, {"dir/two.bin", patternBytes(5000, 2)}};
    const Bytes archive = archiveOf(items, true);
    // Seen as stored, the archive holds the single entry "__cdcd__" and masked local names.
    StreamHandle in(readingStream(archive));
    // readArchive walks the bytes without undoing anything, so it sees only the wrapper entry.
    const ReadResult plain = readArchive(in.get());
    EXPECT_EQ(plain.names, std::vector<std::string>{"__cdcd__"});
    // Each real name is searched for in the raw bytes; masked local headers and the compressed
    // directory must leave none readable.
    for (const Item& item : items) {
        EXPECT_EQ(std::search(archive.begin(), archive.end(), item.name.begin(), item.name.end()), archive.end())
            << item.name << " appears in the archive";
    }
    writeFile(pathIn("z.zip"), archive);
    ReaderHandle reader;
    ZipReader::setPattern(reader.get(), "*.bin", false); // a pattern set before the open does not hide it
    ASSERT_EQ(ZipReader::openFile(reader.get(), pathIn("z.zip").c_str()), 0);
    // Cleared so the walk below lists every entry.
    ZipReader::setPattern(reader.get(), nullptr, false);
    std::uint8_t zipped = 0;
    // The result code is not checked; zipped starts at 0, so reading 1 is what shows the directory
    // was zipped.
    ZipReader::isDirectoryZipped(reader.get(), &zipped);
    EXPECT_EQ(zipped, 1);
    EXPECT_EQ(walkNames(reader.get()), (std::vector<std::string>{"one.txt", "dir/", "dir/two.bin"}));
    ASSERT_EQ(ZipReader::findEntry(reader.get(), "dir/two.bin", false), 0);
    EXPECT_EQ(entryBytes(reader.get()), items[2].data);
    std::int64_t count = 0;
    ZipArchive* archiveHandle = nullptr;
    // archive exposes the ZipArchive under the reader; its count of 3 is the real entries, not the
    // single wrapper.
    ZipReader::archive(reader.get(), &archiveHandle);
    ZipArchive::entryCount(archiveHandle, &count);
    EXPECT_EQ(count, 3);
}

TEST(ZipReader, KeyedExtraFieldIsReadWithinItsBounds) {
    // Two keyed fields: kind 7 holding "abc", and kind 9 whose inner length claims more
    // than the field holds.
    const std::uint8_t extra[] = {0x51, 0x1A, 7, 0, 7, 0, 3, 0, 'a', 'b', 'c', 0x51, 0x1A, 6, 0, 9, 0, 50, 0, 'x', 'y'};
    Item item{"k.txt", bytesOf("k")};
    ZipFileInfo info = recordOf(item);
    info.extra = extra;
    info.extraLength = sizeof extra;
    // Written without archiveOf, since Item has no room for extra bytes.
    ZipWriter* writer = ZipWriter::create();
    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(writer, memory.get(), false), 0);
    // Length 1 is the size of "k".
    ASSERT_EQ(ZipWriter::addBuffer(writer, item.data.data(), 1, &info), 0);
    ASSERT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    const Bytes archive = contentsOf(memory.get());

    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
    std::uint16_t kind = 0;
    std::uint16_t length = 0;
    // Reports the first field's kind and inner length, 7 and 3.
    ASSERT_EQ(ZipReader::firstKeyedField(reader.get(), &kind, &length), 0);
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(length, 3);
    char value[256] = {};
    // value is zero-filled beforehand, so the three bytes copied read as "abc".
    EXPECT_EQ(ZipReader::keyedFieldValue(reader.get(), 7, value, sizeof value), 0);
    EXPECT_STREQ(value, "abc");
    // A 2-byte buffer cannot take 3 bytes, and the answer is notFound rather than a separate size
    // error.
    EXPECT_EQ(ZipReader::keyedFieldValue(reader.get(), 7, value, 2), ZipError::notFound); // does not fit
    // Kind 9 claims more than its field holds, so it is reported absent instead of being read past
    // the field.
    EXPECT_EQ(ZipReader::keyedFieldValue(reader.get(), 9, value, sizeof value), ZipError::notFound);
    // Kind 8 does not appear at all.
    EXPECT_EQ(ZipReader::keyedFieldValue(reader.get(), 8, value, sizeof value), ZipError::notFound);
}

// Whatever the names and links of an archive, saving it writes nothing outside the
// chosen directory; what would lead out is refused and counted, the rest is saved.
TEST_F(ZipReaderFiles, SavingAllNeverWritesOutsideTheDirectory) {
    const fs::path destination = root / "dest";
    const fs::path outside = root / "outside";
    fs::create_directories(destination);
    fs::create_directories(outside);
    fs::create_directory_symlink("../outside", destination / "pre"); // a link already on disk
    // A file link inside the destination that points at a file outside.
    fs::create_symlink("../outside/planted.txt", destination / "planted.txt");

    // Pairs an entry with the path, below destination, where it must land.
    struct Case {
        Item item;
        const char* savedAs; // null: refused
    };
    // Five are refused: the links "evil" and "absolute" leading out, "pre/file.txt" through the
    // link already on disk, the bare name "..", and "hop", whose target climbs out through "sub".
    // Leading "..", "/" and backslash components are dropped instead, so "../x" lands at "x" and
    // "..\\..\\x3" at "x3". Entries below a refused link, such as "evil/through.txt", are saved as
    // plain paths, while "inner/ok.txt" follows the kept link into "sub".
    const std::vector<Case> cases = {
        {{"../x", bytesOf("1")}, "x"},
        {{"/abs", bytesOf("2")}, "abs"},
        {{"a/../../x2", bytesOf("3")}, "x2"},
        {{"..\\..\\x3", bytesOf("4")}, "x3"},
        {{"evil", {}, "../outside"}, nullptr},
        {{"evil/through.txt", bytesOf("5")}, "evil/through.txt"},
        {{"absolute", {}, "/tmp"}, nullptr},
        {{"pre/file.txt", bytesOf("6")}, nullptr},
        {{"planted.txt", bytesOf("replaces the link")}, "planted.txt"},
        {{"./", {}, "", true}, "."},
        {{"..", bytesOf("9")}, nullptr},
        {{"inner", {}, "sub"}, "inner"},
        {{"sub/", {}, "", true}, "sub"},
        {{"inner/ok.txt", bytesOf("7")}, "sub/ok.txt"},
        {{"hop", {}, "sub/../.."}, nullptr},
        {{"hop/escape.txt", bytesOf("8")}, "hop/escape.txt"},
    };
    std::vector<Item> items;
    for (const Case& c : cases) {
        items.push_back(c.item);
    }
    const Bytes archive = archiveOf(items);
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    // The walk saves everything it does not refuse, but a run with refusals returns notFound.
    EXPECT_EQ(ZipReader::saveAllEntries(reader.get(), destination.c_str()), ZipError::notFound);
    // refusedEntries is read straight from the reader; 5 matches the five null savedAs cases.
    EXPECT_EQ(reader.get()->refusedEntries, 5);

    EXPECT_TRUE(fs::is_empty(outside));
    // "../x" written without stripping would be root/x, which treeOf lists as "x"; a count of 0
    // shows it stayed inside (its saved copy is "dest/x").
    EXPECT_EQ(treeOf(root).count("x"), 0u);
    for (const Case& c : cases) {
        // Only regular files are compared by contents; links and directories are checked below.
        if (c.savedAs == nullptr || !c.item.link.empty() || c.item.directory) {
            continue;
        }
        EXPECT_EQ(readFile(destination / c.savedAs), c.item.data) << c.item.name;
    }
    // "evil" may exist as the directory made for "evil/through.txt", but never as a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "evil")) && fs::is_symlink(destination / "evil"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "absolute")));
    // A link whose target stays inside is kept as written.
    EXPECT_EQ(fs::read_symlink(destination / "inner"), "sub");
    // The entry replaced the planted link with a regular file instead of writing through it.
    EXPECT_FALSE(fs::is_symlink(destination / "planted.txt"));
}

namespace {

// Sets both access and modification time to seconds; AT_SYMLINK_NOFOLLOW stamps a link itself
// rather than its target, and ASSERT_EQ is usable because the function returns void.
void setTime(const fs::path& path, std::time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// lstat reports a link itself, not its target; a failed call leaves the zero-initialized struct,
// so the result is 0.
std::time_t modificationOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mtime;
}

// Files with contents and times, links with targets, and directories, below a root.
struct TreeEntry {
    // "link", "directory" or "file"; value holds the link target or the file contents, and time is
    // set only for files, so links and directories compare with 0.
    std::string kind;
    std::string value;
    std::time_t time = 0;
    // Member-wise comparison of kind, value and time.
    bool operator==(const TreeEntry&) const = default;
};

// Maps each relative path from treeOf to its kind, its contents or link target, and its time.
std::map<std::string, TreeEntry> describe(const fs::path& root) {
    std::map<std::string, TreeEntry> out;
    for (const std::string& name : treeOf(root)) {
        const fs::path path = root / name;
        // Checked before is_directory, which follows links, so a link to a directory is recorded
        // as a link.
        if (fs::is_symlink(path)) {
            // A link to a directory is stored with a slash after its target, which
            // names the same directory.
            std::string target = fs::read_symlink(path).string();
            // Keeping size above 1 leaves a target of "/" intact; "sub/" becomes "sub".
            if (target.size() > 1 && target.back() == '/') {
                target.pop_back();
            }
            out[name] = {"link", target};
        } else if (fs::is_directory(path)) {
            out[name] = {"directory", ""};
        } else {
            const Bytes data = readFile(path);
            out[name] = {"file", std::string(data.begin(), data.end()), modificationOf(path)};
        }
    }
    return out;
}

} // namespace

// A tree with files, an empty file, an empty directory, nested directories and links is added
// through addPath, checked by unzip and, where installed, 7zz, then saved with saveAllEntries;
// every name must come back with the same kind, contents or link target, and time.
TEST_F(ZipReaderFiles, TreeAddedWithAddPathIsSavedBackTheSame) {
    const fs::path source = root / "source";
    fs::create_directories(source / "sub" / "deeper");
    fs::create_directories(source / "empty_dir");
    writeFile(source / "a.txt", textLike(3000, 1));
    writeFile(source / "empty.txt", {});
    writeFile(source / "sub" / "b.bin", patternBytes(70000, 2));
    writeFile(source / "sub" / "deeper" / "c.txt", textLike(10, 3));
    fs::create_symlink("sub/b.bin", source / "link_to_b");
    fs::create_directory_symlink("sub", source / "link_to_sub");
    // DOS date-times keep even seconds; every file gets one.
    std::time_t stamp = 1700000000;
    for (const char* name : {"a.txt", "empty.txt", "sub/b.bin", "sub/deeper/c.txt"}) {
        // stamp grows by 86402 before each use, giving 1700086402, 1700172804, 1700259206 and
        // 1700345608: distinct and all even.
        setTime(source / name, stamp += 3600 * 24 + 2);
    }

    const std::string archivePath = pathIn("tree.zip");
    ZipWriter* writer = ZipWriter::create();
    // Set before openFile so links are stored as links, which describe expects back as links.
    ZipWriter::setStoreLinks(writer, true);
    ASSERT_EQ(ZipWriter::openFile(writer, archivePath.c_str(), 0, false), 0);
    ASSERT_EQ(ZipWriter::addPath(writer, source.c_str(), nullptr, false, true), 0);
    ASSERT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);

    // unzip -t tests every entry and -qq silences it; status 0 means it found nothing wrong.
    const ToolRun unzip = runTool("unzip -tqq '" + archivePath + "'");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    // 7zz is optional; its check runs only where it is installed.
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + archivePath + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }

    const fs::path saved = root / "saved";
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openFile(reader.get(), archivePath.c_str()), 0);
    ASSERT_EQ(ZipReader::saveAllEntries(reader.get(), saved.c_str()), 0);
    const auto expected = describe(source);
    const auto actual = describe(saved);
    // The counts are compared first, so an extra saved name is caught as well.
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [name, entry] : expected) {
        // ASSERT so a missing name stops before actual.at could throw.
        ASSERT_EQ(actual.count(name), 1u) << name;
        EXPECT_EQ(actual.at(name).kind, entry.kind) << name;
        EXPECT_EQ(actual.at(name).value, entry.value) << name;
        EXPECT_EQ(actual.at(name).time, entry.time) << name;
    }
}

// "*.txt" takes "a.TXT" regardless of case, but not "b.bin", the directory "sub.txt.d" or the
// "c.txt" inside it.
TEST_F(ZipReaderFiles, WildcardPathAddsOnlyTheMatchingNames) {
    const fs::path source = root / "source";
    fs::create_directories(source / "sub.txt.d");
    writeFile(source / "a.TXT", bytesOf("a"));
    writeFile(source / "b.bin", bytesOf("b"));
    writeFile(source / "sub.txt.d" / "c.txt", bytesOf("c"));
    ZipWriter* writer = ZipWriter::create();
    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(writer, memory.get(), false), 0);
    const std::string pattern = (source / "*.txt").string();
    // The wildcard sits in the last path component; addPath expands it against the files in
    // source.
    ASSERT_EQ(ZipWriter::addPath(writer, pattern.c_str(), nullptr, false, false), 0);
    ASSERT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    const Bytes archive = contentsOf(memory.get());
    StreamHandle in(readingStream(archive));
    EXPECT_EQ(readArchive(in.get()).names, std::vector<std::string>{"a.TXT"});
}

// The pattern (a last component with a star) takes whole names: a file whose name stops
// short of the pattern stays out.
TEST_F(ZipReaderFiles, WildcardPathMatchesWholeNames) {
    const fs::path source = root / "source";
    fs::create_directories(source);
    for (const char* name : {"data", "data.bin", "data1.bin", "data1.bin.old", "other.bin"}) {
        writeFile(source / name, bytesOf(name));
    }
    // Expected lists are compared as ordered vectors, so they also fix the order addPath adds
    // matches in. "data*.bin" leaves out "data" and "data1.bin.old", "data?.bin*" needs one
    // character where "data.bin" has none, and "data*" leaves out only "other.bin".
    const struct {
        const char* pattern;
        std::vector<std::string> added;
    } cases[] = {
        {"data*.bin", {"data.bin", "data1.bin"}},
        {"data?.bin*", {"data1.bin", "data1.bin.old"}},
        {"data*", {"data", "data.bin", "data1.bin", "data1.bin.old"}},
    };
    for (const auto& c : cases) {
        // A fresh writer and memory stream for each case, so each archive holds only that
        // pattern's matches.
        ZipWriter* writer = ZipWriter::create();
        StreamHandle memory(writingStream());
        ASSERT_EQ(ZipWriter::open(writer, memory.get(), false), 0);
        const std::string pattern = (source / c.pattern).string();
        EXPECT_EQ(ZipWriter::addPath(writer, pattern.c_str(), nullptr, false, false), 0) << c.pattern;
        ASSERT_EQ(ZipWriter::close(writer), 0);
        ZipWriter::destroy(&writer);
        const Bytes archive = contentsOf(memory.get());
        StreamHandle in(readingStream(archive));
        EXPECT_EQ(readArchive(in.get()).names, c.added) << c.pattern;
    }
}

namespace {

// The first entry's stored bytes, not decoded.
Bytes rawDataOfFirstEntry(const Bytes& archive) {
    // Opens the first entry with true as the second openEntryForReading argument and collects
    // readEntryData chunks of up to 4096 bytes until a call returns 0 or less. Any failing step
    // leaves the result empty, and close and destroy run either way.
    ZipArchive* handle = ZipArchive::create();
    StreamHandle in(readingStream(archive));
    Bytes out;
    if (ZipArchive::open(handle, in.get(), ZipOpenMode::read) == 0 && ZipArchive::moveToFirstEntry(handle) == 0 &&
        ZipArchive::openEntryForReading(handle, true, nullptr) == 0) {
        std::uint8_t buffer[4096];
        for (std::int32_t got; (got = ZipArchive::readEntryData(handle, buffer, sizeof buffer)) > 0;) {
            out.insert(out.end(), buffer, buffer + got);
        }
    }
    ZipArchive::close(handle);
    ZipArchive::destroy(&handle);
    return out;
}

} // namespace

// Entries copied raw from a reader keep their bytes, method and checks.
TEST(ZipReader, WriterCopiesEntriesFromAReaderWithoutRecoding) {
    // A compressed file, a directory and an empty file.
    const std::vector<Item> items = {{"text.txt", textLike(20000, 1)}, {"dir/", {}, "", true}, {"empty", {}}};
    const Bytes source = archiveOf(items);
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), source.data(), static_cast<std::int32_t>(source.size()), false), 0);
    ZipWriter* writer = ZipWriter::create();
    ZipWriter::setCompressionLevel(writer, 1); // a recode would change the bytes
    StreamHandle memory(writingStream());
    ASSERT_EQ(ZipWriter::open(writer, memory.get(), false), 0);
    for (std::int32_t walk = ZipReader::moveToFirstEntry(reader.get()); walk == 0;
         walk = ZipReader::moveToNextEntry(reader.get())) {
        // Copies the reader's current entry at each step of the walk.
        ASSERT_EQ(ZipWriter::copyFromReader(writer, reader.get()), 0);
    }
    // Starts at 1, so reading 0 shows isRaw reports 0 once the copies are done.
    std::uint8_t raw = 1;
    ZipWriter::isRaw(writer, &raw);
    EXPECT_EQ(raw, 0);
    ASSERT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);

    const Bytes copy = contentsOf(memory.get());
    StreamHandle in(readingStream(copy));
    const ReadResult read = readArchive(in.get());
    ASSERT_EQ(read.openResult, 0);
    EXPECT_EQ(read.names, (std::vector<std::string>{"text.txt", "dir/", "empty"}));
    EXPECT_EQ(read.contents.at("text.txt"), items[0].data);
    EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0, 0, 0}));
    // Equal stored bytes for the first entry show it was not decompressed and compressed again at
    // level 1.
    EXPECT_EQ(rawDataOfFirstEntry(copy), rawDataOfFirstEntry(source));
}

// Names without the UTF-8 flag are taken in the reader's code page when one is set.
TEST_F(ZipReaderFiles, SavedNamesFollowTheReaderEncoding) {
    // Byte 0x81 is outside ASCII, so how the name reads depends on the code page.
    const Bytes archive = archiveOf({{"gr\x81n.txt", bytesOf("green")}});
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
    ZipFileInfo* info = nullptr;
    ZipReader::entryInfo(reader.get(), &info);
    // The writer left flagUtf8 clear, so the reader's code page applies to this name.
    ASSERT_EQ(info->flags & flagUtf8, 0);
    // Set after the record was read; the save below uses it.
    ZipReader::setEncoding(reader.get(), 437);
    ASSERT_EQ(ZipReader::saveAllEntries(reader.get(), pathIn("out").c_str()), 0);
    // The file appears under the UTF-8 spelling of the name.
    EXPECT_EQ(readFile(root / "out" / "gr\xC3\xBCn.txt"), bytesOf("green"));
}

// Encryption is not supported: a password on either side is refused, not ignored.
TEST(ZipReader, PasswordsAreRefusedOnBothSides) {
    const Bytes archive = archiveOf({{"p.txt", bytesOf("p")}});
    ReaderHandle reader;
    ASSERT_EQ(ZipReader::openBuffer(reader.get(), archive.data(), static_cast<std::int32_t>(archive.size()), false), 0);
    ASSERT_EQ(ZipReader::moveToFirstEntry(reader.get()), 0);
    ZipReader::setPassword(reader.get(), "secret");
    // The entry is not encrypted, yet a set password alone makes openEntry refuse it.
    EXPECT_EQ(ZipReader::openEntry(reader.get()), ZipError::unsupported);

    StreamHandle memory(writingStream()); // outlives the writer, which closes onto it
    WriterHandle writer;
    ASSERT_EQ(ZipWriter::open(writer.get(), memory.get(), false), 0);
    ZipWriter::setPassword(writer.get(), "secret");
    const ZipFileInfo info = fileRecord("q.txt");
    // With a writer password, even a plain record is refused.
    EXPECT_EQ(ZipWriter::addBuffer(writer.get(), archive.data(), 1, &info), ZipError::unsupported);
    ZipWriter::setPassword(writer.get(), nullptr);
    // AES switched on without a password is not refused by itself.
    ZipWriter::setAes(writer.get(), true);
    EXPECT_EQ(ZipWriter::addBuffer(writer.get(), archive.data(), 1, &info), 0); // a record of its own decides
    ZipFileInfo aes = fileRecord("r.txt");
    aes.aesVersion = 1;
    // A record carrying its own AES version is refused.
    EXPECT_EQ(ZipWriter::addBuffer(writer.get(), archive.data(), 1, &aes), ZipError::unsupported);
}

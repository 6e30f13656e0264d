/*
 * Exercises the PackFile base class through TestPack, a small text format defined here, and
 * TestReadOnlyPack, whose reads never touch the disk. Opening inserts baked entries, while
 * addEntry keeps new data as unbaked entries in a second map. Lookups, walks, renames and removals
 * work over both maps. Bake writes every entry to a StagedFile and commits it, then updates
 * offsets, moves unbaked entries into the baked map and relocates the pack. The last tests cover
 * StagedFile, targetOfStagingName, isSameFile and fitsIn32Bits, each fixture test working in its
 * own temporary directory.
 */
#include "packfile/pack_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/staged_file.h"
#include "packfile/bake_support.h"
#include "tests/support/ended_process_tag.h"
#include "tests/support/other_pid_namespace.h"

namespace fs = std::filesystem;
using packfile::BakeOptions;
using packfile::Entry;
using packfile::EntryOptions;
using packfile::PackFile;

namespace {

// Copies every byte of the text, embedded NULs included, since the size comes from the
// string_view.
std::vector<std::byte> bytesOf(std::string_view text) {
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

std::string textOf(const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads the whole file in binary; a file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent directories first and truncates any existing file, so writing "" leaves
// an empty file.
void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A tiny pack format used only here. The file is a list of records
// "<path>\n<length>\n<bytes>", each entry's data starting at its offset.
// Its bake follows the common frame: collect, read everything first, write a
// staged file beside the target, rename it into place, commit, relocate.
struct TestPackOptions {
    // When false, normalising lowercases keys; see NormalizeEntryPath.
    bool caseSensitive = false;
    bool readOnly = false;
    bool dropDirSuffix = false;  // truncatedFileStem drops "_dir", as VPK does
};

class TestPack : public PackFile {
public:
    using Options = TestPackOptions;

    // Writes an empty file first, so open finds it and returns a pack with no entries.
    static std::unique_ptr<TestPack> create(const std::string& path, Options options = {}) {
        writeFile(path, "");
        return open(path, nullptr, options);
    }

    // Returns null only when the file is missing. Each record is a name line and a length line.
    // The data offset is the stream position after the length line, and the data is then skipped:
    // for "old.txt\n3\nOLD" the offset is 10. A length past the end is still recorded, and the
    // next getline then finds nothing, ending the loop. A length line that is not a number makes
    // std::stoull throw.
    static std::unique_ptr<TestPack> open(const std::string& path, const packfile::EntryVisitor& visitor = nullptr,
                                          Options options = {}) {
        if (!fs::exists(path)) {
            return nullptr;
        }
        std::unique_ptr<TestPack> pack(new TestPack(path, options));
        std::ifstream in(pack->fullFilePath, std::ios::binary);
        std::string name;
        while (std::getline(in, name)) {
            std::string lengthText;
            std::getline(in, lengthText);
            Entry entry = makeBlankEntry();
            entry.length = std::stoull(lengthText);
            entry.offset = static_cast<std::uint64_t>(in.tellg());
            in.seekg(static_cast<std::streamoff>(entry.length), std::ios::cur);
            // The base normalises the name and settles repeated keys. The visitor is called for
            // every record, repeats included, as OpenKeepsFirstOfRepeatedPathButReportsBoth shows.
            pack->insertOpenedEntry(name, entry, visitor);
        }
        return pack;
    }

    std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override {
        // Searches unbaked entries too; their data comes from the buffer or file they hold, not
        // from the pack.
        const Entry* entry = findEntry(path, true);
        if (entry == nullptr) {
            return std::nullopt;
        }
        if (entry->unbaked) {
            return readUnbakedEntryData(*entry);
        }
        std::ifstream in(fullFilePath, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(entry->offset));
        // Reads the current pack file on each call, so after a bake it reads the new file. A short
        // read, such as a length past the end, gives nullopt rather than partial data.
        std::vector<std::byte> data(entry->length);
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!in) {
            return std::nullopt;
        }
        return data;
    }

    using PackFile::bake;
    // Every entry's data is read into memory before the staging file is opened, so a bake onto the
    // pack's own file still reads the old bytes. Entries change only after commit succeeds, so a
    // failed bake leaves the path, the unbaked entries and the old file as they were.
    bool bake(const std::string& outputDir, BakeOptions, const packfile::EntryVisitor& visitor) override {
        const std::string dir = resolveBakeDirectory(outputDir);
        const std::string outPath = dir + "/" + fileName();
        auto entries = collectEntriesForBake();
        std::vector<std::vector<std::byte>> contents;
        for (auto& [path, entry] : entries) {
            // An unreadable entry is written as empty rather than stopping the bake.
            contents.push_back(readEntry(path).value_or(std::vector<std::byte>{}));
        }
        packfile::StagedFile staged(outPath);
        std::error_code ignored;
        // If the directory cannot be made, opening the staging stream fails and the check after
        // close returns false.
        fs::create_directories(dir, ignored);
        std::ofstream out(staged.stagingPath(), std::ios::binary | std::ios::trunc);
        std::vector<std::uint64_t> offsets;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string head = entries[i].first + "\n" + std::to_string(contents[i].size()) + "\n";
            out.write(head.data(), static_cast<std::streamsize>(head.size()));
            // The data offset is the stream position after the record head, the same position open
            // computes.
            offsets.push_back(static_cast<std::uint64_t>(out.tellp()));
            out.write(reinterpret_cast<const char*>(contents[i].data()),
                      static_cast<std::streamsize>(contents[i].size()));
        }
        out.close();
        // An uncommitted staging file is removed by the StagedFile itself when it goes out of
        // scope, as StagedFileReplacesTargetOnlyOnCommit shows.
        if (!out || !staged.commit()) {
            return false;
        }
        // The visitor runs before commitUnbakedEntries, so new entries still report unbaked as
        // true, as BakeIntoOtherDirectoryCommitsAndRelocates expects.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].second->offset = offsets[i];
            entries[i].second->length = contents[i].size();
            if (visitor) {
                visitor(entries[i].first, *entries[i].second);
            }
        }
        // Moves unbaked entries into the baked map; a baked entry already under the same key is
        // kept (CommitKeepsBakedEntryOfRepeatedPath).
        commitUnbakedEntries();
        // Points the pack at the file just written, e.g. out/p.pak.
        relocateAfterBake(dir);
        return true;
    }

    bool isCaseSensitive() const override { return options.caseSensitive; }
    bool isReadOnly() const override { return options.readOnly; }
    // With dropDirSuffix, "pak01_dir" gives "pak01"; other stems come back unchanged.
    std::string truncatedFileStem() const override {
        std::string stem = fileStem();
        if (options.dropDirSuffix && stem.ends_with("_dir")) {
            stem.resize(stem.size() - 4);
        }
        return stem;
    }

    // Test access to the protected parts of the base.
    using PackFile::bakedEntryMap;
    using PackFile::commitUnbakedEntries;
    using PackFile::insertOpenedEntry;
    using PackFile::resolveBakeDirectory;
    using PackFile::unbakedEntryMap;
    using PackFile::verifyEntryChecksumsUsingCRC32;

    // Counts calls to addEntryInternal, so tests can show that dropped duplicates, refused names
    // and over-long keys never reach the format.
    int addInternalCalls = 0;

protected:
    // Touches no file, so the path tests can build packs for paths that do not exist.
    TestPack(const std::string& path, Options options) : PackFile(path), options(options) {}

    // The format's part of adding: records the length and CRC-32 of the bytes.
    void addEntryInternal(Entry& entry, const std::string&, std::vector<std::byte>& data, EntryOptions) override {
        ++addInternalCalls;
        entry.length = data.size();
        entry.crc32 = crc32Of(data);
    }

private:
    Options options;
};

// A read-only pack whose reads return length bytes of 'r' without opening any file, so entries
// inserted by hand can be read back.
class TestReadOnlyPack : public packfile::PackFileReadOnly {
public:
    explicit TestReadOnlyPack(const std::string& path) : PackFileReadOnly(path) {}
    std::optional<std::vector<std::byte>> readEntry(const std::string& path) const override {
        const auto entry = lookupEntry(path, true);
        if (!entry) {
            return std::nullopt;
        }
        return std::vector<std::byte>(entry->length, std::byte{'r'});
    }
    using PackFile::insertOpenedEntry;
};

// A fresh directory per test, so that tests can run in parallel.
class PackFileTest : public ::testing::Test {
protected:
    // Names the directory after the process id, suite and test, so parallel runs never share one.
    // Any remains of an earlier run under the same name are cleared first.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("hfn_packfile_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    std::string at(const std::string& relative) const { return (root / relative).string(); }

    fs::path root;
};

// Paths in walk order: baked entries, then unbaked ones, each in key order.
std::vector<std::string> visitAll(const PackFile& pack, bool includeUnbaked = true) {
    std::vector<std::string> visited;
    pack.forEachEntry([&](const std::string& path, const Entry&) { visited.push_back(path); }, includeUnbaked);
    return visited;
}

} // namespace

// ---- Entry model ----

TEST(EntryModel, DefaultsAndCopies) {
    // A blank entry equals a value-initialised Entry: no flags, no length, not unbaked, and
    // unbakedData holding an empty path string at index 0.
    const Entry blank = PackFile::makeBlankEntry();
    EXPECT_EQ(blank, Entry{});
    EXPECT_EQ(blank.flags, 0u);
    EXPECT_EQ(blank.length, 0u);
    EXPECT_TRUE(blank.extraData.empty());
    EXPECT_FALSE(blank.unbaked);
    EXPECT_FALSE(blank.unbakedDataIsBuffer);
    ASSERT_EQ(blank.unbakedData.index(), 0u);
    EXPECT_TRUE(std::get<std::string>(blank.unbakedData).empty());

    EXPECT_EQ(EntryOptions{}, (EntryOptions{0, 5, 0, false}));
    EXPECT_EQ(BakeOptions{}, (BakeOptions{-1, 5, true, false}));

    // Index 1 of unbakedData holds a byte buffer and index 0 a file path; copies keep whichever is
    // set.
    Entry withBytes = blank;
    withBytes.unbakedDataIsBuffer = true;
    withBytes.unbakedData = bytesOf("abc");
    const Entry bytesCopy = withBytes;
    ASSERT_EQ(bytesCopy.unbakedData.index(), 1u);
    EXPECT_EQ(std::get<1>(bytesCopy.unbakedData), bytesOf("abc"));

    Entry withPath = blank;
    withPath.unbakedData = std::string("dir/file.bin");
    const Entry pathCopy = withPath;
    ASSERT_EQ(pathCopy.unbakedData.index(), 0u);
    EXPECT_EQ(std::get<0>(pathCopy.unbakedData), "dir/file.bin");

    using packfile::EntryAttribute;
    EXPECT_EQ(static_cast<std::uint32_t>(EntryAttribute::ArchiveIndex | EntryAttribute::Length |
                                         EntryAttribute::Crc32 | EntryAttribute::PreloadData),
              23u);
}

// ---- Normalisation, lookups, walks ----

TEST_F(PackFileTest, NormalizeEntryPath) {
    struct Case {
        const char* path;
        const char* insensitive;
        const char* sensitive;
    };
    // Normalising turns backslashes into slashes and strips separator runs at both ends,
    // lowercasing only for a case-insensitive pack. Runs and "." inside the path stay, so
    // "a//B/./c" keeps both.
    const Case cases[] = {
        {"/Materials\\Models\\A.VTF/", "materials/models/a.vtf", "Materials/Models/A.VTF"},
        {"//a", "a", "a"},
        {"\\\\A\\b//", "a/b", "A/b"},
        {"///", "", ""},
        {"", "", ""},
        {"a//B/./c", "a//b/./c", "a//B/./c"},
    };
    auto insensitive = TestPack::create(at("i.pak"));
    auto sensitive = TestPack::create(at("s.pak"), {.caseSensitive = true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(insensitive->normalizeEntryPath(c.path), c.insensitive);
        EXPECT_EQ(sensitive->normalizeEntryPath(c.path), c.sensitive);
        // A key normalised once is a key every lookup normalises to again.
        EXPECT_EQ(insensitive->normalizeEntryPath(c.insensitive), c.insensitive);
        EXPECT_EQ(sensitive->normalizeEntryPath(c.sensitive), c.sensitive);
        // Every spelling reaches the entry stored under its key, and only that one (lookups
        // skip normalising a path that is already a key).
        if (*c.insensitive != '\0') {
            // Empty keys cannot be added, so only non-empty cases test lookups.
            ASSERT_TRUE(insensitive->addEntry(c.insensitive, bytesOf("i"), {}));
            ASSERT_TRUE(sensitive->addEntry(c.sensitive, bytesOf("s"), {}));
            EXPECT_TRUE(insensitive->containsEntry(c.path));
            EXPECT_TRUE(sensitive->containsEntry(c.path));
            EXPECT_TRUE(insensitive->containsEntry(c.sensitive));
            // A case-sensitive pack finds the lowercased spelling only when it equals the stored
            // key, as with "//a".
            EXPECT_EQ(sensitive->containsEntry(c.insensitive), std::string(c.insensitive) == c.sensitive);
            // Removing the keys leaves both packs empty for the next case.
            insensitive->removeEntry(c.insensitive);
            sensitive->removeEntry(c.sensitive);
        }
    }
}

// Stored names with runs of separators at either end: listed under a key that lookups,
// reads, checksum checks and extraction all reach.
TEST_F(PackFileTest, StoredNamesWithSeparatorRunsAtTheEndsAreReachable) {
    // Three 1-byte records whose names have separator runs at the start, the end or both, the last
    // with a backslash inside.
    writeFile(at("p.pak"), "//a.txt\n1\nA" "b.txt\\\\\n1\nB" "\\\\/c\\d.txt//\n1\nC");
    auto pack = TestPack::open(at("p.pak"));
    ASSERT_NE(pack, nullptr);
    std::vector<std::string> listed;
    pack->forEachEntry([&](const std::string& path, const Entry&) { listed.push_back(path); });
    EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "b.txt", "c/d.txt"}));
    for (const std::string& path : listed) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(pack->containsEntry(path));
        EXPECT_TRUE(pack->lookupEntry(path).has_value());
        EXPECT_TRUE(pack->readEntry(path).has_value());
    }
    EXPECT_TRUE(pack->verifyEntryChecksums().empty());
    // Extraction writes under the normalised key, so "c/d.txt" lands in out/c.
    EXPECT_TRUE(pack->extractAll(at("out"), false));
    EXPECT_EQ(readFile(at("out/c/d.txt")), "C");
}

TEST_F(PackFileTest, LookupPrefersBakedAndHonoursIncludeUnbaked) {
    auto pack = TestPack::create(at("p.pak"));
    Entry baked = PackFile::makeBlankEntry();
    baked.length = 7;
    // Inserted as "Both.txt" but stored under "both.txt", since this pack ignores case.
    pack->insertOpenedEntry("Both.txt", baked, nullptr);
    // Same key in the unbaked map; lookups return the baked entry, length 7 rather than 1.
    ASSERT_TRUE(pack->addEntry("both.txt", bytesOf("x")));
    ASSERT_TRUE(pack->addEntry("New\\Only.txt", bytesOf("yy")));

    EXPECT_FALSE(pack->lookupEntry("new/only.txt", false));
    ASSERT_TRUE(pack->lookupEntry("NEW/ONLY.TXT", true));
    EXPECT_EQ(pack->lookupEntry("new/only.txt", true)->length, 2u);
    EXPECT_TRUE(pack->lookupEntry("new/only.txt", true)->unbaked);
    EXPECT_EQ(pack->lookupEntry("both.txt", true)->length, 7u);
    EXPECT_FALSE(pack->containsEntry("absent", true));
    EXPECT_EQ(pack->entryCount(false), 1u);
    // Counts the baked entry and both unbaked ones, 3, even though two share a key.
    EXPECT_EQ(pack->entryCount(true), 3u);
}

TEST_F(PackFileTest, WalksVisitBakedThenUnbakedAndRespectDirectories) {
    auto pack = TestPack::create(at("p.pak"));
    for (const char* path : {"materials/models/a.vtf", "materials/a.vmt", "materialsx/a.vmt", "z.txt"}) {
        pack->insertOpenedEntry(path, PackFile::makeBlankEntry(), nullptr);
    }
    ASSERT_TRUE(pack->addEntry("a.txt", bytesOf("1")));
    ASSERT_TRUE(pack->addEntry("z.txt", bytesOf("2")));

    // Baked entries come first in key order, then unbaked ones, so "z.txt" is visited twice, once
    // per map.
    EXPECT_EQ(visitAll(*pack), (std::vector<std::string>{"materials/a.vmt", "materials/models/a.vtf",
                                                          "materialsx/a.vmt", "z.txt", "a.txt", "z.txt"}));
    EXPECT_EQ(visitAll(*pack, false).size(), 4u);

    struct Case {
        const char* dir;
        bool recursive;
        std::vector<std::string> expected;
    };
    // A non-recursive walk takes only direct children. A directory matches only up to a separator,
    // so "materialsx" stays out. An empty directory name visits nothing here.
    const Case cases[] = {
        {"materials", false, {"materials/a.vmt"}},
        {"Materials/", true, {"materials/a.vmt", "materials/models/a.vtf"}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        std::vector<std::string> visited;
        pack->forEachEntry(c.dir, [&](const std::string& path, const Entry&) { visited.push_back(path); },
                           c.recursive, true);
        EXPECT_EQ(visited, c.expected);
    }

    // The mutable walk changes entries in place; recursion reaches models, and the separator rule
    // leaves materialsx at flags 0.
    pack->forEachEntryMutable("materials", [](const std::string&, Entry& entry) { entry.flags = 9; }, true, true);
    EXPECT_EQ(pack->lookupEntry("materials/models/a.vtf")->flags, 9u);
    EXPECT_EQ(pack->lookupEntry("materialsx/a.vmt")->flags, 0u);

    // An empty visitor is still called and throws std::bad_function_call.
    EXPECT_THROW(pack->forEachEntry(packfile::EntryVisitor{}, true), std::bad_function_call);
}

TEST_F(PackFileTest, ReadingTextAndUnbakedData) {
    auto pack = TestPack::create(at("p.pak"));
    const std::byte withNul[] = {std::byte{'a'}, std::byte{'b'}, std::byte{0}, std::byte{'c'}};
    ASSERT_TRUE(pack->addEntry("t.txt", std::span<const std::byte>(withNul)));
    // Text stops at the first NUL, so "ab\0c" reads as "ab".
    EXPECT_EQ(pack->readEntryAsText("t.txt"), "ab");
    EXPECT_FALSE(pack->readEntryAsText("absent.txt"));

    writeFile(at("disk/gone.bin"), "soon gone");
    // From disk only the path is kept and the data is read at each read. Once the file is removed,
    // a read gives an empty buffer, not a failure.
    ASSERT_TRUE(pack->addEntry("gone.bin", at("disk/gone.bin")));
    EXPECT_EQ(textOf(*pack->readEntry("gone.bin")), "soon gone");
    fs::remove(at("disk/gone.bin"));
    const auto gone = pack->readEntry("gone.bin");
    ASSERT_TRUE(gone.has_value());
    EXPECT_TRUE(gone->empty());

    // An entry not marked unbaked has no unbaked data to read.
    EXPECT_FALSE(PackFile::readUnbakedEntryData(PackFile::makeBlankEntry()));
    Entry broken = PackFile::makeBlankEntry();
    broken.unbaked = true;
    broken.unbakedDataIsBuffer = true;
    // The entry is marked as a buffer while its variant holds a path: asking for the buffer throws
    // std::bad_variant_access.
    EXPECT_THROW((void)PackFile::readUnbakedEntryData(broken), std::bad_variant_access);
}

TEST_F(PackFileTest, Crc32VerificationListsMismatchesAndUnreadable) {
    // Four records run together, each with 3 bytes of data; "gone" claims 50 bytes, past the end,
    // so it cannot be read.
    writeFile(at("p.pak"), "good\n3\nabcbad\n3\nabcnone\n3\nabcgone\n50\nabc");
    auto pack = TestPack::open(at("p.pak"));
    ASSERT_TRUE(pack);
    pack->bakedEntryMap.at("good").crc32 = crc32Of(bytesOf("abc"));
    pack->bakedEntryMap.at("bad").crc32 = crc32Of(bytesOf("abd"));
    pack->bakedEntryMap.at("gone").crc32 = 1;
    ASSERT_TRUE(pack->addEntry("unbaked", bytesOf("abc")));
    pack->unbakedEntryMap.at("unbaked").crc32 = 5;
    // Reported are "bad", whose stored CRC is that of "abd", and the unreadable "gone". "good"
    // matches, and the unbaked entry's wrong CRC of 5 is not reported.
    EXPECT_EQ(pack->verifyEntryChecksumsUsingCRC32(), (std::vector<std::string>{"bad", "gone"}));
}

TEST_F(PackFileTest, PathAccessors) {
    struct Case {
        const char* path;
        bool dropDirSuffix;
        const char* fullPath;
        const char* fileName;
        const char* fileStem;
        const char* truncatedFileName;
        const char* truncatedFilePath;
    };
    // Backslashes become slashes and a trailing slash is dropped. With dropDirSuffix the truncated
    // name loses "_dir", and a bare file name gets "./" before its truncated path.
    const Case cases[] = {
        {"C:\\games\\pak01_dir.vpk", true, "C:/games/pak01_dir.vpk", "pak01_dir.vpk", "pak01_dir", "pak01.vpk",
         "C:/games/pak01"},
        {"pak01_dir.vpk", true, "pak01_dir.vpk", "pak01_dir.vpk", "pak01_dir", "pak01.vpk", "./pak01"},
        {"x/level.hog/", false, "x/level.hog", "level.hog", "level", "level.hog", "x/level"},
        {"/pak.apk", false, "/pak.apk", "pak.apk", "pak", "pak.apk", "/pak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Constructed without touching the disk: the accessors only read the path.
        struct Probe : TestPack {
            Probe(const char* path, bool drop) : TestPack(path, {.dropDirSuffix = drop}) {}
        } pack(c.path, c.dropDirSuffix);
        EXPECT_EQ(pack.filePath(), c.fullPath);
        EXPECT_EQ(pack.fileName(), c.fileName);
        EXPECT_EQ(pack.fileStem(), c.fileStem);
        EXPECT_EQ(pack.truncatedFileName(), c.truncatedFileName);
        EXPECT_EQ(pack.truncatedFilePath(), c.truncatedFilePath);
        // A writable pack converts to its truncated file name alone; the read-only one below adds
        // " (Read-Only)".
        EXPECT_EQ(static_cast<std::string>(pack), c.truncatedFileName);
    }
    TestReadOnlyPack hog("x/level.hog");
    EXPECT_EQ(static_cast<std::string>(hog), "level.hog (Read-Only)");
}

TEST_F(PackFileTest, OpenKeepsFirstOfRepeatedPathButReportsBoth) {
    // Two records whose names both normalise to "a.txt", with lengths 1 and 2.
    writeFile(at("p.pak"), "A.txt\n1\nxa.txt\n2\nyy");
    std::vector<std::pair<std::string, std::uint64_t>> reported;
    auto pack = TestPack::open(at("p.pak"), [&](const std::string& path, const Entry& entry) {
        reported.emplace_back(path, entry.length);
    });
    ASSERT_TRUE(pack);
    // Both records reach the visitor, but only the first is kept, so a read gives "x".
    EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::uint64_t>>{{"a.txt", 1}, {"a.txt", 2}}));
    EXPECT_EQ(pack->entryCount(), 1u);
    EXPECT_EQ(textOf(*pack->readEntry("a.txt")), "x");
}

// ---- Adding ----

TEST_F(PackFileTest, AddNormalisesAndKeepsFirstData) {
    auto pack = TestPack::create(at("p.pak"));
    EXPECT_TRUE(pack->addEntry("Materials\\Foo.VMT", bytesOf("first")));
    // The second add normalises to the same key and reports success. Its data is dropped and the
    // format is not called again.
    EXPECT_TRUE(pack->addEntry("materials/foo.vmt", bytesOf("second")));
    EXPECT_EQ(pack->addInternalCalls, 1) << "a dropped duplicate must not be placed by the format";
    ASSERT_EQ(pack->unbakedEntries().size(), 1u);
    EXPECT_EQ(pack->unbakedEntries().begin()->first, "materials/foo.vmt");
    EXPECT_EQ(textOf(*pack->readEntry("MATERIALS/FOO.VMT")), "first");
    const Entry entry = *pack->lookupEntry("materials/foo.vmt");
    EXPECT_TRUE(entry.unbaked);
    EXPECT_TRUE(entry.unbakedDataIsBuffer);
    EXPECT_EQ(entry.length, 5u);
}

TEST_F(PackFileTest, AddFromDisk) {
    auto pack = TestPack::create(at("p.pak"));
    writeFile(at("in/empty.bin"), "");
    writeFile(at("in/data.bin"), "12345");
    // A missing file is refused; an empty one is accepted with length 0.
    EXPECT_FALSE(pack->addEntry("missing.bin", at("in/missing.bin")));
    EXPECT_TRUE(pack->addEntry("empty.bin", at("in/empty.bin")));
    EXPECT_EQ(pack->lookupEntry("empty.bin")->length, 0u);
    EXPECT_TRUE(pack->addEntry("data.bin", at("in/data.bin")));
    const Entry entry = *pack->lookupEntry("data.bin");
    EXPECT_FALSE(entry.unbakedDataIsBuffer);
    // Only the disk path is stored, at variant index 0, not the bytes.
    EXPECT_EQ(std::get<std::string>(entry.unbakedData), at("in/data.bin"));
    EXPECT_EQ(entry.length, 5u);
    EXPECT_EQ(textOf(*pack->readEntry("data.bin")), "12345");
}

// Names that normalise to nothing or hold a NUL cannot be written so that they read back
// as the same key: add refuses them.
TEST_F(PackFileTest, AddRefusesNamesThatCannotRoundTrip) {
    auto pack = TestPack::create(at("p.pak"));
    writeFile(at("in/f.bin"), "f");
    // Empty names and names made only of separators normalise to nothing, and the NUL would cut
    // the name short. Both overloads refuse all of them before the format sees them.
    for (const std::string& path : {std::string(""), std::string("/"), std::string("//\\\\"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(pack->addEntry(path, bytesOf("x")));
        EXPECT_FALSE(pack->addEntry(path, at("in/f.bin")));
    }
    EXPECT_EQ(pack->entryCount(), 0u);
    EXPECT_EQ(pack->addInternalCalls, 0);
}

TEST_F(PackFileTest, AddOfTooLongKeyThrowsBeforeTheFormatPlacesIt) {
    auto pack = TestPack::create(at("p.pak"));
    // 65534 characters is the longest key accepted. At 65535 std::length_error is thrown with this
    // message, before addEntryInternal runs.
    EXPECT_TRUE(pack->addEntry(std::string(65534, 'k'), bytesOf("x")));
    try {
        pack->addEntry(std::string(65535, 'k'), bytesOf("x"));
        FAIL() << "expected std::length_error";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "Key is too long.");
    }
    EXPECT_EQ(pack->addInternalCalls, 1);
    EXPECT_EQ(pack->entryCount(), 1u);
}

TEST_F(PackFileTest, ReadOnlyPackRefusesEditsButRenames) {
    writeFile(at("in/f.bin"), "f");
    fs::create_directories(at("tree"));
    TestReadOnlyPack pack(at("r.hog"));
    Entry entry = PackFile::makeBlankEntry();
    entry.length = 2;
    pack.insertOpenedEntry("a/b.txt", entry, nullptr);

    // Every add overload, addDirectory (-1), removeEntry, removeDirectory (0) and bake are
    // refused. Yet renameEntry works, and the renamed entry still reads its 2 bytes.
    EXPECT_FALSE(pack.addEntry("x", bytesOf("x")));
    EXPECT_FALSE(pack.addEntry("x", std::span<const std::byte>()));
    EXPECT_FALSE(pack.addEntry("x", at("in/f.bin")));
    EXPECT_EQ(pack.addDirectory("", at("tree")), -1);
    EXPECT_FALSE(pack.removeEntry("a/b.txt"));
    EXPECT_EQ(pack.removeDirectory(""), 0u);
    EXPECT_FALSE(pack.bake());
    EXPECT_TRUE(pack.renameEntry("a/b.txt", "c.txt"));
    EXPECT_EQ(pack.readEntry("c.txt")->size(), 2u);
    EXPECT_TRUE(pack.isReadOnly());
}

TEST_F(PackFileTest, AddDirectory) {
    writeFile(at("tree/a.txt"), "a");
    writeFile(at("tree/sub/B.txt"), "bb");
    fs::create_directories(at("tree/emptydir"));
    writeFile(at("file.txt"), "f");

    struct Case {
        std::string base;
        std::string dir;
        std::vector<std::string> keys;
    };
    // The base is normalised and prefixed to each file's path relative to dir, and the whole key
    // is lowercased. A trailing slash on dir changes nothing, and the empty subdirectory adds no
    // key.
    const std::vector<Case> cases{
        {"Base", at("tree"), {"base/a.txt", "base/sub/b.txt"}},
        {"Base", at("tree") + "/", {"base/a.txt", "base/sub/b.txt"}},
        {"", at("tree"), {"a.txt", "sub/b.txt"}},
        {"/x\\y/", at("tree"), {"x/y/a.txt", "x/y/sub/b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " " + c.dir);
        auto pack = TestPack::create(at("p.pak"));
        std::vector<std::string> asked;
        // Returns the number of files added; the callback is asked for the options of each key.
        EXPECT_EQ(pack->addDirectory(c.base, c.dir,
                                     [&](const std::string& key) {
                                         asked.push_back(key);
                                         return EntryOptions{};
                                     }),
                  2);
        // Sorted because directory iteration order is not fixed; after sorting, keys[1] is the
        // sub/b.txt key holding "bb".
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, c.keys);
        EXPECT_EQ(visitAll(*pack), c.keys);
        EXPECT_EQ(textOf(*pack->readEntry(c.keys[1])), "bb");
    }
    auto pack = TestPack::create(at("p.pak"));
    // A plain file or a missing path is not a directory, so both give -1.
    EXPECT_EQ(pack->addDirectory("", at("file.txt")), -1);
    EXPECT_EQ(pack->addDirectory("", at("missing")), -1);
    EXPECT_EQ(pack->addDirectory("", at("tree"), EntryOptions{}), 2);
}

// ---- Renaming and removing ----

TEST_F(PackFileTest, RenameEntry) {
    auto pack = TestPack::create(at("p.pak"));
    pack->insertOpenedEntry("baked.txt", PackFile::makeBlankEntry(), nullptr);
    ASSERT_TRUE(pack->addEntry("new.txt", bytesOf("new")));
    ASSERT_TRUE(pack->addEntry("other.txt", bytesOf("other")));

    // Both names are normalised, and the unbaked entry moves with its data.
    EXPECT_TRUE(pack->renameEntry("NEW.txt", "Moved\\New.TXT"));
    EXPECT_EQ(textOf(*pack->readEntry("moved/new.txt")), "new");
    EXPECT_FALSE(pack->containsEntry("new.txt"));
    // A baked entry stays baked under its new key.
    EXPECT_TRUE(pack->renameEntry("baked.txt", "dir/baked.txt"));
    EXPECT_TRUE(pack->containsEntry("dir/baked.txt", false));
    EXPECT_FALSE(pack->renameEntry("absent.txt", "x.txt"));
    // Renaming to another spelling of its own key succeeds and keeps the data.
    EXPECT_TRUE(pack->renameEntry("other.txt", "OTHER.TXT"));
    EXPECT_EQ(textOf(*pack->readEntry("other.txt")), "other");
}

// A rename that cannot complete leaves both the source and the target as they were.
TEST_F(PackFileTest, RenameEntryRefusalLosesNothing) {
    // Each case starts from the same three entries. The target clashes in the same map or in the
    // other one, is too long for a key, or normalises to nothing.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"a.txt", "b.txt"},            // target in the same (unbaked) map
        {"a.txt", "baked.txt"},        // target in the other map
        {"baked.txt", "b.txt"},        // baked source, unbaked target
        {"a.txt", std::string(65535, 'k')},
        {"a.txt", ""},
        {"a.txt", "//"},
    };
    for (const auto& [from, to] : refused) {
        SCOPED_TRACE(from + " -> " + to.substr(0, 20));
        auto pack = TestPack::create(at("p.pak"));
        Entry baked = PackFile::makeBlankEntry();
        baked.length = 42;
        pack->insertOpenedEntry("baked.txt", baked, nullptr);
        ASSERT_TRUE(pack->addEntry("a.txt", bytesOf("aaa")));
        ASSERT_TRUE(pack->addEntry("b.txt", bytesOf("bbbb")));
        EXPECT_FALSE(pack->renameEntry(from, to));
        EXPECT_EQ(textOf(*pack->readEntry("a.txt")), "aaa");
        EXPECT_EQ(textOf(*pack->readEntry("b.txt")), "bbbb");
        EXPECT_EQ(pack->lookupEntry("baked.txt")->length, 42u);
        // The count is still 3: the source was not removed before the refusal.
        EXPECT_EQ(pack->entryCount(), 3u);
    }
}

TEST_F(PackFileTest, RenameDirectory) {
    auto pack = TestPack::create(at("p.pak"));
    pack->insertOpenedEntry("models/survivors/a.mdl", PackFile::makeBlankEntry(), nullptr);
    ASSERT_TRUE(pack->addEntry("models/survivors/sub/b.mdl", bytesOf("b")));
    ASSERT_TRUE(pack->addEntry("models/survivorsx/c.mdl", bytesOf("c")));

    // Only keys under "models/survivors/" move, since "models/survivorsx" is a different
    // directory; the baked a.mdl stays baked.
    EXPECT_TRUE(pack->renameDirectory("Models\\Survivors", "models/x/"));
    EXPECT_EQ(visitAll(*pack), (std::vector<std::string>{"models/x/a.mdl", "models/survivorsx/c.mdl",
                                                         "models/x/sub/b.mdl"}));
    EXPECT_TRUE(pack->containsEntry("models/x/a.mdl", false));
    EXPECT_EQ(textOf(*pack->readEntry("models/x/sub/b.mdl")), "b");

    // An empty source, or one holding no entries, is refused.
    EXPECT_FALSE(pack->renameDirectory("", "y"));
    EXPECT_FALSE(pack->renameDirectory("nothing", "y"));

    // Moving to the root gives keys that can be found again.
    EXPECT_TRUE(pack->renameDirectory("models/x", ""));
    EXPECT_EQ(textOf(*pack->readEntry("sub/b.mdl")), "b");
    EXPECT_TRUE(pack->containsEntry("a.mdl", false));
}

TEST_F(PackFileTest, RenameDirectoryIntoItsOwnSubdirectoryKeepsEveryEntry) {
    auto pack = TestPack::create(at("p.pak"));
    ASSERT_TRUE(pack->addEntry("a/x", bytesOf("ax")));
    ASSERT_TRUE(pack->addEntry("a/b/x", bytesOf("abx")));
    ASSERT_TRUE(pack->addEntry("a/b/b/x", bytesOf("abbx")));
    // Traced: a/x becomes a/b/x, a/b/x becomes a/b/b/x and a/b/b/x becomes a/b/b/b/x. New keys
    // coincide with old keys of the same directory, yet nothing is lost and no clash is reported.
    EXPECT_TRUE(pack->renameDirectory("a", "a/b"));
    EXPECT_EQ(pack->entryCount(), 3u);
    EXPECT_EQ(textOf(*pack->readEntry("a/b/x")), "ax");
    EXPECT_EQ(textOf(*pack->readEntry("a/b/b/x")), "abx");
    EXPECT_EQ(textOf(*pack->readEntry("a/b/b/b/x")), "abbx");

    // And back up again.
    EXPECT_TRUE(pack->renameDirectory("a/b", "a"));
    EXPECT_EQ(textOf(*pack->readEntry("a/x")), "ax");
    EXPECT_EQ(textOf(*pack->readEntry("a/b/b/x")), "abbx");
}

TEST_F(PackFileTest, RenameDirectoryRefusalLosesNothing) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
    };
    // Target "e" already holds e/1.txt and "f" holds the baked f/2.txt. A 65534-character target
    // plus "/1.txt" passes the key limit.
    const std::vector<Case> refused{
        {"clash in same map", "d", "e"},
        {"clash with baked entry", "d", "f"},
        {"target too long", "d", std::string(65534, 'k')},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto pack = TestPack::create(at("p.pak"));
        pack->insertOpenedEntry("f/2.txt", PackFile::makeBlankEntry(), nullptr);
        ASSERT_TRUE(pack->addEntry("d/1.txt", bytesOf("d1")));
        ASSERT_TRUE(pack->addEntry("d/2.txt", bytesOf("d2")));
        ASSERT_TRUE(pack->addEntry("e/1.txt", bytesOf("e1")));
        EXPECT_FALSE(pack->renameDirectory(c.from, c.to));
        // Nothing moved, not even d/1.txt, which would not clash under "f": the rename is all or
        // nothing.
        EXPECT_EQ(visitAll(*pack), (std::vector<std::string>{"f/2.txt", "d/1.txt", "d/2.txt", "e/1.txt"}));
        EXPECT_EQ(textOf(*pack->readEntry("d/2.txt")), "d2");
        EXPECT_EQ(textOf(*pack->readEntry("e/1.txt")), "e1");
    }
}

TEST_F(PackFileTest, RemoveEntryAndDirectory) {
    auto fill = [&] {
        auto pack = TestPack::create(at("p.pak"));
        pack->insertOpenedEntry("a/b", PackFile::makeBlankEntry(), nullptr);
        pack->insertOpenedEntry("both", PackFile::makeBlankEntry(), nullptr);
        EXPECT_TRUE(pack->addEntry("a/c/d", bytesOf("1")));
        EXPECT_TRUE(pack->addEntry("ab", bytesOf("2")));
        EXPECT_TRUE(pack->addEntry("both", bytesOf("3")));
        return pack;
    };
    // An empty name, or one made only of separators, covers every entry: 2 baked plus 3 unbaked.
    for (const char* everything : {"", "/", "//"}) {
        auto pack = fill();
        EXPECT_EQ(pack->removeDirectory(everything), 5u) << everything;
        EXPECT_EQ(pack->entryCount(), 0u);
    }
    auto pack = fill();
    // "A" normalises to "a" and removes a/b and a/c/d, but not "ab", which lies outside the
    // directory.
    EXPECT_EQ(pack->removeDirectory("A"), 2u);
    EXPECT_EQ(visitAll(*pack), (std::vector<std::string>{"both", "ab", "both"}));

    // With the key in both maps, removeEntry takes the baked entry first. The unbaked one goes on
    // the second call, and a third call finds nothing.
    EXPECT_TRUE(pack->removeEntry("both"));
    EXPECT_FALSE(pack->containsEntry("both", false));
    EXPECT_TRUE(pack->containsEntry("both", true));
    EXPECT_TRUE(pack->removeEntry("BOTH"));
    EXPECT_FALSE(pack->removeEntry("both"));
    EXPECT_EQ(visitAll(*pack), std::vector<std::string>{"ab"});
}

// ---- Bake frame ----

TEST_F(PackFileTest, ResolveBakeDirectory) {
    struct Case {
        const char* packPath;
        const char* outputDir;
        const char* expected;
    };
    // An empty output directory means the pack's own directory: "." for a bare file name and ""
    // for a file at the root. A given directory has backslashes and a trailing slash normalised,
    // while "./d" is kept as written.
    const Case cases[] = {
        {"C:/games/pak01_dir.vpk", "out\\sub/", "out/sub"},
        {"C:/games/pak01_dir.vpk", "", "C:/games"},
        {"pak01_dir.vpk", "", "."},
        {"/pak.apk", "", ""},
        {"d/x.pak", "./d", "./d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.packPath) + " " + c.outputDir);
        struct Probe : TestPack {
            explicit Probe(const char* path) : TestPack(path, {}) {}
        } pack(c.packPath);
        EXPECT_EQ(pack.resolveBakeDirectory(c.outputDir), c.expected);
    }
}

TEST_F(PackFileTest, BakeIntoOtherDirectoryCommitsAndRelocates) {
    writeFile(at("src/p.pak"), "old.txt\n3\nOLD");
    auto pack = TestPack::open(at("src/p.pak"));
    ASSERT_TRUE(pack);
    writeFile(at("in/disk.bin"), "from disk");
    ASSERT_TRUE(pack->addEntry("new.txt", bytesOf("NEW")));
    ASSERT_TRUE(pack->addEntry("disk.bin", at("in/disk.bin")));
    // Count including unbaked entries before baking, to compare with the baked count afterwards.
    const std::size_t total = pack->entryCount(true);

    std::vector<std::pair<std::string, bool>> reported;
    ASSERT_TRUE(pack->bake(at("out"), BakeOptions{}, [&](const std::string& path, const Entry& entry) {
        reported.emplace_back(path, entry.unbaked);
    }));
    // Baked entries come first, then unbaked ones in key order; the new ones still report unbaked
    // at this point.
    EXPECT_EQ(reported, (std::vector<std::pair<std::string, bool>>{
                            {"old.txt", false}, {"disk.bin", true}, {"new.txt", true}}));
    // The pack now points at the output copy, while the source file keeps its old contents.
    EXPECT_EQ(pack->filePath(), at("out") + "/p.pak");
    EXPECT_EQ(pack->entryCount(false), total);
    EXPECT_TRUE(pack->unbakedEntries().empty());
    pack->forEachEntry([](const std::string&, const Entry& entry) {
        EXPECT_FALSE(entry.unbaked);
        EXPECT_FALSE(entry.unbakedDataIsBuffer);
        // Committing leaves no unbaked state: the flags are off and the data is reset to an empty
        // path.
        EXPECT_EQ(entry.unbakedData, (std::variant<std::string, std::vector<std::byte>>(std::string())));
    });
    EXPECT_EQ(textOf(*pack->readEntry("disk.bin")), "from disk");
    EXPECT_EQ(readFile(at("src/p.pak")), "old.txt\n3\nOLD");

    auto reopened = TestPack::open(at("out/p.pak"));
    ASSERT_TRUE(reopened);
    for (const char* path : {"old.txt", "new.txt", "disk.bin"}) {
        EXPECT_EQ(reopened->readEntry(path), pack->readEntry(path)) << path;
    }
    // No staging file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(at("out")), fs::directory_iterator()), 1);
}

TEST_F(PackFileTest, BakeOntoOwnFileReadsOldDataFirst) {
    writeFile(at("d/p.pak"), "keep.txt\n4\nKEEP");
    // Four spellings of the pack's own directory, the empty one meaning its own. Each bake must
    // write over p.pak after reading keep.txt from it.
    for (const std::string& outputDir : {std::string(), at("d"), at("d") + "/../d", "./" + fs::relative(at("d")).string()}) {
        SCOPED_TRACE(outputDir);
        auto pack = TestPack::open(at("d/p.pak"));
        ASSERT_TRUE(pack);
        ASSERT_TRUE(pack->addEntry("more.txt", bytesOf("MORE")));
        ASSERT_TRUE(outputDir.empty() ? pack->bake() : pack->bake(outputDir));
        EXPECT_EQ(textOf(*pack->readEntry("keep.txt")), "KEEP");
        auto reopened = TestPack::open(at("d/p.pak"));
        ASSERT_TRUE(reopened);
        EXPECT_EQ(textOf(*reopened->readEntry("keep.txt")), "KEEP");
        EXPECT_EQ(textOf(*reopened->readEntry("more.txt")), "MORE");
        // Back to the one-entry pack for the next spelling.
        writeFile(at("d/p.pak"), "keep.txt\n4\nKEEP");
    }
}

TEST_F(PackFileTest, FailedBakeKeepsOldFileAndUnbakedEntries) {
    writeFile(at("d/p.pak"), "keep.txt\n4\nKEEP");
    // A file where bake expects a directory makes the staging file impossible to create.
    writeFile(at("blocker"), "a file where the output directory should be");
    auto pack = TestPack::open(at("d/p.pak"));
    ASSERT_TRUE(pack);
    ASSERT_TRUE(pack->addEntry("more.txt", bytesOf("MORE")));
    // The failed bake leaves the path, the unbaked entry, the pack file and the blocker unchanged.
    EXPECT_FALSE(pack->bake(at("blocker")));
    EXPECT_EQ(pack->filePath(), at("d/p.pak"));
    EXPECT_EQ(pack->unbakedEntries().size(), 1u);
    EXPECT_EQ(textOf(*pack->readEntry("more.txt")), "MORE");
    EXPECT_EQ(readFile(at("d/p.pak")), "keep.txt\n4\nKEEP");
    EXPECT_EQ(readFile(at("blocker")), "a file where the output directory should be");
}

TEST_F(PackFileTest, CommitKeepsBakedEntryOfRepeatedPath) {
    auto pack = TestPack::create(at("p.pak"));
    Entry baked = PackFile::makeBlankEntry();
    baked.length = 1;
    pack->insertOpenedEntry("same.txt", baked, nullptr);
    ASSERT_TRUE(pack->addEntry("same.txt", bytesOf("unbaked")));
    ASSERT_TRUE(pack->addEntry("other.txt", bytesOf("o")));
    // The baked "same.txt" (length 1) wins over the unbaked one and "other.txt" becomes baked, so
    // 2 entries remain.
    pack->commitUnbakedEntries();
    EXPECT_EQ(pack->entryCount(true), 2u);
    EXPECT_EQ(pack->lookupEntry("same.txt")->length, 1u);
    EXPECT_FALSE(pack->lookupEntry("other.txt")->unbaked);
}

// ---- Bake helpers ----

TEST_F(PackFileTest, StagedFileReplacesTargetOnlyOnCommit) {
    writeFile(at("t.bin"), "old");
    std::string staging;
    {
        // Staged beside the target; leaving scope without commit removes the staging file and
        // keeps the target.
        packfile::StagedFile staged(at("t.bin"));
        staging = staged.stagingPath();
        EXPECT_EQ(fs::path(staging).parent_path(), fs::path(at("t.bin")).parent_path());
        writeFile(staging, "new but abandoned");
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(readFile(at("t.bin")), "old");

    {
        packfile::StagedFile staged(at("t.bin"));
        EXPECT_NE(staged.stagingPath(), staging) << "every bake stages under its own name";
        writeFile(staged.stagingPath(), "new");
        EXPECT_TRUE(staged.commit());
    }
    EXPECT_EQ(readFile(at("t.bin")), "new");

    // A target that cannot be replaced (a non-empty directory) stays.
    writeFile(at("dir/inner.txt"), "x");
    // The target is a non-empty directory, which a rename cannot replace. Commit fails, the
    // directory stays and the staging file is removed.
    packfile::StagedFile staged(at("dir"));
    writeFile(staged.stagingPath(), "file");
    EXPECT_FALSE(staged.commit());
    EXPECT_TRUE(fs::is_directory(at("dir")));
    EXPECT_FALSE(fs::exists(staged.stagingPath()));

    // A second name of the target kept aside (the old file while a new one is tried): the
    // target's own bytes under the staging name, gone with the object, the target left as it is.
    {
        packfile::StagedFile aside(at("t.bin"));
        ASSERT_TRUE(aside.becomeSecondNameOf(at("t.bin")));
        EXPECT_TRUE(fs::equivalent(aside.stagingPath(), at("t.bin")));
        staging = aside.stagingPath();
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(readFile(at("t.bin")), "new");

    // The staging file (made empty by the StagedFile) is gone, removed behind the writer's back:
    // commit fails and the target stays.
    packfile::StagedFile vanished(at("t.bin"));
    fs::remove(vanished.stagingPath());
    EXPECT_FALSE(vanished.commit());
    EXPECT_EQ(readFile(at("t.bin")), "new");
}

// The CRC a swap journal records for a staged file is that of the bytes the file holds, however
// they were written: in order, over earlier bytes, past a gap, or around the writer.
TEST_F(PackFileTest, StagedFileChecksumIsThatOfTheBytesItHolds) {
    const auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const std::byte*>(text.data()), text.size());
    };
    struct Case {
        const char* name;
        std::function<void(packfile::StagedFile&)> write;
        std::string holds;
    };
    // Each case writes in its own way, and the checksum must equal the CRC-64 of the bytes the
    // file ends up holding. That includes the two zero bytes a gap leaves and bytes written with
    // pwrite outside writeAt.
    const Case cases[] = {
        {"nothing", [](packfile::StagedFile&) {}, ""},
        {"in order", [&](packfile::StagedFile& f) { ASSERT_TRUE(f.writeAt(0, bytes("abc")) && f.writeAt(3, bytes("def"))); },
         "abcdef"},
        {"over earlier bytes",
         [&](packfile::StagedFile& f) { ASSERT_TRUE(f.writeAt(0, bytes("abcdef")) && f.writeAt(1, bytes("XY"))); },
         "aXYdef"},
        {"past a gap", [&](packfile::StagedFile& f) { ASSERT_TRUE(f.writeAt(0, bytes("ab")) && f.writeAt(4, bytes("ef"))); },
         std::string("ab\0\0ef", 6)},
        {"through its descriptor",
         [&](packfile::StagedFile& f) {
             ASSERT_TRUE(f.writeAt(0, bytes("abc")));
             ASSERT_EQ(::pwrite(f.stagingDescriptor(), "de", 2, 3), 2);
         },
         "abcde"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        packfile::StagedFile staged(at("t.bin"));
        staged.checksumWhileWriting();
        c.write(staged);
        // An ASSERT inside the lambda only returns from the lambda, so a fatal failure there is
        // checked here.
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(readFile(staged.stagingPath()), c.holds);
        EXPECT_EQ(staged.contentChecksum(), crc64Update(0, bytes(c.holds)));
    }
}

// A bake killed while staging cannot remove its file; the next StagedFile of the same target
// does, and leaves alone what a bake still running has staged and every other name.
TEST_F(PackFileTest, StagedFileRemovesWhatAKilledBakeLeft) {
    writeFile(at("t.bin"), "old");
    // A child process makes a staging file and ends with _exit, so no destructor removes it.
    const auto stageInAProcessThatDies = [&](const std::string& target) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            packfile::StagedFile staged(target);
            std::ofstream(staged.stagingPath()) << "left behind";
            _exit(0);  // no destructor runs, as under SIGKILL
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
    };
    // Five names before clean-up: t.bin, the running staging file, the dead t.bin staging file,
    // the dead other.bin staging file and t.bin.backup.tmp.
    packfile::StagedFile running(at("t.bin"));
    writeFile(running.stagingPath(), "still being written");
    stageInAProcessThatDies(at("t.bin"));
    stageInAProcessThatDies(at("other.bin"));
    writeFile(at("t.bin.backup.tmp"), "not a staging file");
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(root)) found.insert(entry.path().filename().string());
        return found;
    };
    const std::set<std::string> before = names();
    ASSERT_EQ(before.size(), 5u);

    // Constructing a StagedFile for t.bin removes only the dead t.bin staging file.
    packfile::StagedFile next(at("t.bin"));
    std::set<std::string> after = names();
    std::set<std::string> removed;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(removed, removed.end()));
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_TRUE(removed.begin()->starts_with("t.bin.")) << *removed.begin();
    EXPECT_TRUE(after.count(fs::path(running.stagingPath()).filename().string()));
    EXPECT_TRUE(after.count("t.bin.backup.tmp"));
    EXPECT_EQ(readFile(at("t.bin")), "old");
}

// A bake in another PID namespace (a container sharing the folder) runs under a process id that
// is not, or is another process, here: its staging file stays all the same.
TEST_F(PackFileTest, StagedFileLeavesTheStagingFileOfABakeInAnotherPidNamespace) {
    writeFile(at("t.bin"), "old");
    // The staging file is made and held open in another PID namespace; the test is skipped when
    // none can be made.
    test_support::OtherPidNamespace other([&](const test_support::OtherPidNamespace::Hold& hold) {
        packfile::StagedFile staged(at("t.bin"));
        writeFile(staged.stagingPath(), "still being written");
        hold(staged.stagingPath());
    });
    if (!other.running()) {
        GTEST_SKIP() << other.whyNot();
    }
    // Constructing here must not take the other bake's file for a leftover of an ended run.
    packfile::StagedFile here(at("t.bin"));
    EXPECT_EQ(readFile(other.report()), "still being written");
}

// Only the names a StagedFile makes are staging files: a clean-up removes exactly those of runs
// that have ended, and a journal names nothing else.
TEST_F(PackFileTest, OnlyNamesAsStagedFileMakesThemAreStagingFiles) {
    // The tag of a process that has ended, so names carrying it count as leftovers.
    const std::string ended = test_support::tagOfAnEndedProcess();
    ASSERT_FALSE(ended.empty());
    const std::string uuid = "0f8e2c1a-4b5d-4e6f-8a9b-0c1d2e3f4a5b";
    struct Case {
        std::string name;
        bool isStaging;
    };
    // Accepted names are the target, the ended tag, "-", a counter without leading zeros, a dashed
    // UUID and ".tmp". Rejected are other tags, a zero before the tag, a counter of "00" or none,
    // a short or undashed UUID, an extra character, ".tmp.old" or ".TMP", and a non-UUID middle.
    const Case cases[] = {
        {"t.bin." + ended + "-0." + uuid + ".tmp", true},
        {"t.bin." + ended + "-17." + uuid + ".tmp", true},
        {"t.bin.1-2-3-0." + uuid + ".tmp", false},
        {"t.bin.2024-05-01-0." + uuid + ".tmp", false},
        {"t.bin.0" + ended + "-0." + uuid + ".tmp", false},
        {"t.bin." + ended + "-00." + uuid + ".tmp", false},
        {"t.bin." + ended + "-." + uuid + ".tmp", false},
        {"t.bin." + ended + "-0.0123.tmp", false},
        {"t.bin." + ended + "-0.0f8e2c1a4b5d4e6f8a9b0c1d2e3f4a5b.tmp", false},
        {"t.bin." + ended + "-0." + uuid + "0.tmp", false},
        {"t.bin." + ended + "-0." + uuid + ".tmp.old", false},
        {"t.bin." + ended + "-0." + uuid + ".TMP", false},
        {"t.bin." + ended + "-0.backup.tmp", false},
    };
    writeFile(at("t.bin"), "old");
    for (const Case& c : cases) {
        writeFile(at(c.name), "a file of that name");
        const auto target = packfile::targetOfStagingName(c.name);
        EXPECT_EQ(target.has_value(), c.isStaging) << c.name;
        if (target) {
            EXPECT_EQ(*target, "t.bin") << c.name;
        }
    }
    // A new StagedFile removes exactly the accepted names and leaves the rest and the target.
    packfile::StagedFile next(at("t.bin"));
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(at(c.name)), !c.isStaging) << c.name;
    }
    EXPECT_EQ(readFile(at("t.bin")), "old");
}

TEST_F(PackFileTest, IsSameFileSeesThroughSpellings) {
    writeFile(at("d/a.vpk"), "a");
    writeFile(at("d/b.vpk"), "b");
    const std::string relativeRoot = fs::relative(root).string();
    // Spellings with "..", "." or a relative path reach the same file.
    EXPECT_TRUE(packfile::isSameFile(at("d/a.vpk"), at("d/../d/./a.vpk")));
    EXPECT_TRUE(packfile::isSameFile(at("d/a.vpk"), "./" + relativeRoot + "/d/a.vpk"));
    EXPECT_FALSE(packfile::isSameFile(at("d/a.vpk"), at("d/b.vpk")));
    // A missing file is never the same file, not even as itself.
    EXPECT_FALSE(packfile::isSameFile(at("d/a.vpk"), at("d/missing.vpk")));
    EXPECT_FALSE(packfile::isSameFile(at("d/missing.vpk"), at("d/missing.vpk")));
    // 0xFFFFFFFF is the largest value that fits; 2^32 does not.
    EXPECT_TRUE(packfile::fitsIn32Bits(0xFFFFFFFFull));
    EXPECT_FALSE(packfile::fitsIn32Bits(0x100000000ull));
}

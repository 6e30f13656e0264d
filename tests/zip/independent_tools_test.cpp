// Archives written here are checked by the installed archive tools, and archives the
// tools write are read here; contents are compared by SHA-256.

#include "archive_support.h"
#include "layer_test_support.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <sstream>

using namespace zip;
using namespace zip_test;
using pack_test::runTool;
using pack_test::ToolRun;
using pack_test::tabSeparatedListing;
using pack_test::toolInstalled;

using IndependentTools = ScratchTest;

namespace {

// Hashes the bytes and writes the digest as lowercase hex, two digits per byte, high nibble first,
// so the result compares equal to the `hexdigest()` strings that Python prints.
std::string sha256Of(const Bytes& bytes) {
    CryptoPP::SHA256 hash;
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    hash.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()), bytes.data(), bytes.size());
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : digest) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Python's reader: testzip, then "name<TAB>sha256" per file entry.
const char* pythonListing = R"(python3 -c '
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: sys.exit("bad entry " + bad)
    for i in z.infolist():
        if not i.is_dir(): print(i.filename + "\t" + hashlib.sha256(z.read(i)).hexdigest())
')";

// Directories are left out, as the Python listing skips `is_dir()` entries, so both maps hold only
// file names mapped to SHA-256 hex.
std::map<std::string, std::string> expectedDigests(const std::vector<PlannedEntry>& entries) {
    std::map<std::string, std::string> out;
    for (const PlannedEntry& e : entries) {
        if (!e.directory) {
            out[e.name] = sha256Of(e.data);
        }
    }
    return out;
}

// Every installed tool accepts the archive with its CRCs, and Python reads the same
// contents.
void checkWithTools(const std::string& path, const std::vector<PlannedEntry>& entries) {
    // `-tqq` tests every entry's CRC quietly; a non-zero status is reported with the tool's
    // output.
    const ToolRun unzip = runTool("unzip -tqq '" + path + "'");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    // The path follows the script and reaches it as `sys.argv[1]`. This is an assert because the
    // listing compared next means nothing if Python could not read the archive.
    const ToolRun python = runTool(std::string(pythonListing) + " '" + path + "'");
    ASSERT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(tabSeparatedListing(python.output), expectedDigests(entries));
    // 7zz and bsdtar are optional here and are only run when installed. bsdtar extracts every
    // entry to standard output and discards it, so only its exit status counts.
    if (toolInstalled("7zz")) {
        const ToolRun sevenZip = runTool("7zz t -bso0 -bsp0 '" + path + "'");
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    }
    if (toolInstalled("bsdtar")) {
        const ToolRun bsdtar = runTool("bsdtar -xOf '" + path + "' > /dev/null");
        EXPECT_EQ(bsdtar.status, 0) << bsdtar.output;
    }
}

// Each level in 0, 1, 6 and 9 gets text, random bytes and an empty file. The text sizes differ by
// the level, for example 200000 at level 0 and 200009 at level 9, so no two payloads are alike.
// Two directories and two entries forced into zip64 follow: one deflated at level 6 and one stored
// at level 0.
std::vector<PlannedEntry> mixedEntries() {
    std::vector<PlannedEntry> entries;
    for (std::int16_t level : {0, 1, 6, 9}) {
        const std::string tag = std::to_string(level);
        entries.push_back({"level" + tag + "/text.txt", textLike(200000 + static_cast<std::size_t>(level), level), level});
        entries.push_back({"level" + tag + "/random.bin", patternBytes(40000, static_cast<std::uint32_t>(level)), level});
        entries.push_back({"level" + tag + "/empty.txt", {}, level});
    }
    entries.push_back({"folder/", {}, 6, true});
    entries.push_back({"folder/inner", {}, 6, true});
    entries.push_back({"always64.txt", textLike(3000, 7), 6, false, zip64Always});
    entries.push_back({"always64-stored.txt", textLike(3000, 8), 0, false, zip64Always});
    return entries;
}

} // namespace

// Every variant writes the same entries to its own file. `SCOPED_TRACE` names that file in any
// failure from `checkWithTools`.
TEST_F(IndependentTools, ReadWhatThisEngineWrites) {
    const std::vector<PlannedEntry> entries = mixedEntries();
    const struct {
        const char* file;
        WriteOptions options;
    } variants[] = {
        {"descriptors.zip", {.dataDescriptors = true}},
        {"patched.zip", {.dataDescriptors = false}},
        {"commented.zip", {.dataDescriptors = true, .comment = "An archive comment\nof two lines"}},
        {"announced.zip", {.dataDescriptors = false, .announceSize = true}},
    };
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.file);
        const std::string path = pathIn(variant.file);
        writeArchiveFile(path, entries, variant.options);
        checkWithTools(path, entries);
    }
    // An archive without entries is not given to unzip, which answers 1 for an empty zipfile;
    // Python and bsdtar must accept it.
    const std::string empty = pathIn("empty.zip");
    writeArchiveFile(empty, {});
    EXPECT_EQ(runTool(std::string(pythonListing) + " '" + empty + "'").status, 0);
    EXPECT_EQ(runTool("bsdtar -tf '" + empty + "'").status, 0);
}

// 65540 entries is more than the 16-bit entry count of the classic end record can hold, so the
// tools must read the zip64 end records. Only every thousandth entry has data, 66 entries of 100
// bytes, which keeps the archive small. Even indices are stored and odd ones deflated at level 6.
TEST_F(IndependentTools, ReadTheZip64EndRecordsOfManyEntries) {
    std::vector<PlannedEntry> entries;
    for (int i = 0; i < 65540; ++i) {
        entries.push_back({"e/" + std::to_string(i), i % 1000 == 0 ? textLike(100, static_cast<std::uint32_t>(i)) : Bytes{},
                           static_cast<std::int16_t>(i % 2 == 0 ? 0 : 6)});
    }
    const std::string path = pathIn("many.zip");
    writeArchiveFile(path, entries);
    checkWithTools(path, entries);
}

// Builds a source tree, has the installed tools archive it in several ways, and reads each result
// with this engine, comparing each file's bytes by SHA-256.
TEST_F(IndependentTools, ReadHereWhatTheToolsWrite) {
    if (!toolInstalled("zip") || !toolInstalled("7zz")) {
        GTEST_SKIP() << "zip or 7zz is not installed";
    }
    const fs::path source = root / "src";
    fs::create_directories(source / "sub" / "deeper");
    const std::map<std::string, Bytes> files = {
        {"a.txt", textLike(150000, 1)},
        {"b.bin", patternBytes(60000, 2)},
        {"empty.txt", {}},
        {"sub/deeper/c.txt", textLike(999, 3)},
    };
    for (const auto& [name, data] : files) {
        writeFile(source / name, data);
    }
    const std::string src = source.string();
    const auto archive = [&](const char* name) { return pathIn(name); };
    // Order matters: `prefixed.zip` reuses the `plain.zip` that the `sfx.zip` command makes.
    // `sfx.zip` puts 4096 random bytes in front and then runs `zip -A` to adjust its offsets.
    // `prefixed.zip` puts 1000 bytes in front with offsets still counted from the archive's own
    // start.
    const struct {
        const char* name;
        std::string command;
    } makers[] = {
        {"stored.zip", "cd '" + src + "' && zip -q -0 -r '" + archive("stored.zip") + "' ."},
        {"best.zip", "cd '" + src + "' && zip -q -9 -r '" + archive("best.zip") + "' ."},
        {"commented.zip", "cd '" + src + "' && zip -q -r '" + archive("commented.zip") +
                              "' . && echo 'a comment' | zip -q -z '" + archive("commented.zip") + "'"},
        {"sfx.zip", "cd '" + src + "' && zip -q -r '" + archive("plain.zip") + "' . && head -c 4096 /dev/urandom > '" +
                        archive("sfx.zip") + "' && cat '" + archive("plain.zip") + "' >> '" + archive("sfx.zip") +
                        "' && zip -q -A '" + archive("sfx.zip") + "'"},
        {"prefixed.zip", "cd '" + src + "' && head -c 1000 /dev/urandom > '" + archive("prefixed.zip") +
                             "' && cat '" + archive("plain.zip") + "' >> '" + archive("prefixed.zip") + "'"},
        {"7z-deflate.zip", "cd '" + src + "' && 7zz a -tzip -bso0 -bsp0 '" + archive("7z-deflate.zip") + "' ."},
        {"7z-stored.zip", "cd '" + src + "' && 7zz a -tzip -mx=0 -bso0 -bsp0 '" + archive("7z-stored.zip") + "' ."},
        {"python64.zip", std::string("cd '") + src + "' && python3 -c '\nimport os, zipfile\n"
                             "with zipfile.ZipFile(\"" + archive("python64.zip") + "\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                             "    for root, dirs, names in os.walk(\".\"):\n"
                             "        for n in names:\n"
                             "            p = os.path.join(root, n)[2:]\n"
                             "            with z.open(p, \"w\", force_zip64=True) as out, open(p, \"rb\") as f: out.write(f.read())\n'"},
    };
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.name);
        const ToolRun made = runTool(maker.command);
        ASSERT_EQ(made.status, 0) << made.output;
        // A successful open and a walk that ends with `endOfList` are both required before any
        // content is compared.
        const ReadResult read = readArchiveFile(archive(maker.name));
        ASSERT_EQ(read.openResult, 0);
        EXPECT_EQ(read.walkEnd, ZipError::endOfList);
        for (const auto& [name, data] : files) {
            std::string key = name;
            // Some tools record names under a leading "./" because they archived "." itself, so
            // either form of the name is accepted. Entries beyond the expected files are not
            // checked.
            if (read.contents.count(key) == 0 && read.contents.count("./" + key) != 0) {
                key = "./" + key;
            }
            ASSERT_EQ(read.contents.count(key), 1u) << name;
            EXPECT_EQ(sha256Of(read.contents.at(key)), sha256Of(data)) << name;
        }
        // Each entry's close must answer 0, so every CRC the engine checked matched.
        for (std::int32_t closed : read.closeResults) {
            EXPECT_EQ(closed, 0);
        }
    }

    // Streamed from standard input: sizes and CRC-32 only in a data descriptor.
    const std::string streamed = archive("streamed.zip");
    // zip names an entry read from standard input "-". It is the only entry, so exactly one close
    // result is expected.
    ASSERT_EQ(runTool("cat '" + src + "/a.txt' | zip -q '" + streamed + "' -").status, 0);
    ReadResult read = readArchiveFile(streamed);
    ASSERT_EQ(read.openResult, 0);
    ASSERT_EQ(read.contents.count("-"), 1u);
    EXPECT_EQ(read.contents.at("-"), files.at("a.txt"));
    EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0}));

    // The comment reads back as written.
    StreamHandle file(ZipFileStream::create());
    // The stream is opened first and the archive is opened on it. The archive is closed and then
    // destroyed through its address, while `StreamHandle` owns the stream.
    ASSERT_EQ(ZipStream::open(file.get(), archive("commented.zip").c_str(), ZipOpenMode::read), 0);
    ZipArchive* handle = ZipArchive::create();
    ASSERT_EQ(ZipArchive::open(handle, file.get(), ZipOpenMode::read), 0);
    const char* comment = nullptr;
    ASSERT_EQ(ZipArchive::comment(handle, &comment), 0);
    EXPECT_STREQ(comment, "a comment");
    ZipArchive::close(handle);
    ZipArchive::destroy(&handle);
}

// Past 65535 entries Python's zipfile writes zip64 end records, so this reads a count that only
// they hold. The last entry's content confirms the walk reached the end.
TEST_F(IndependentTools, ReadSeventyThousandEntriesFromPython) {
    const std::string path = pathIn("many.zip");
    const ToolRun made = runTool("python3 -c '\nimport zipfile\nwith zipfile.ZipFile(\"" + path +
                         "\", \"w\") as z:\n    for i in range(70000): z.writestr(\"f/%d\" % i, \"entry %d\" % i)\n'");
    ASSERT_EQ(made.status, 0) << made.output;
    const ReadResult read = readArchiveFile(path);
    ASSERT_EQ(read.openResult, 0);
    ASSERT_EQ(read.names.size(), 70000u);
    EXPECT_EQ(read.contents.at("f/69999"), bytesOf("entry 69999"));
    for (std::int32_t closed : read.closeResults) {
        ASSERT_EQ(closed, 0);
    }
}

// The seek moves 5 << 30 = 5368709120 bytes into the file before anything is written. That is
// beyond the 4294967296 a 32-bit field can hold, so every offset needs its zip64 field.
TEST_F(IndependentTools, OffsetsPastFourGibibytesUseZip64Fields) {
    // The archive starts 5 GiB into a sparse file, so that every header offset and the
    // directory lie past 4 GiB without writing gigabytes.
    const std::string path = pathIn("far.zip");
    const std::vector<PlannedEntry> entries = {{"far/a.txt", textLike(5000, 1), 6}, {"far/b.bin", patternBytes(700, 2), 0}};
    {
        // The block closes the stream before the archive is read back. Two entries give the two
        // close results that are expected.
        StreamHandle file(ZipFileStream::create());
        ASSERT_EQ(ZipStream::open(file.get(), path.c_str(), ZipOpenMode::write | ZipOpenMode::create), 0);
        ASSERT_EQ(ZipStream::seek(file.get(), 5LL << 30, zipSeekSet), 0);
        writeArchive(file.get(), entries);
        ASSERT_EQ(ZipStream::close(file.get()), 0);
    }
    const ReadResult read = readArchiveFile(path);
    ASSERT_EQ(read.openResult, 0);
    EXPECT_EQ(read.contents.at("far/a.txt"), entries[0].data);
    EXPECT_EQ(read.contents.at("far/b.bin"), entries[1].data);
    EXPECT_EQ(read.closeResults, (std::vector<std::int32_t>{0, 0}));
    const ToolRun python = runTool(std::string(pythonListing) + " '" + path + "'");
    ASSERT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(tabSeparatedListing(python.output), expectedDigests(entries));
    const ToolRun unzip = runTool("unzip -tqq '" + path + "'");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
}

// Python's entries read here as Python reads them, or, where Python refuses a damaged
// directory, as a rebuild finds them: a first central header whose signature changed is
// no empty archive (a plain open refuses it); a stub in front that holds a central header
// planted so that its walk also reaches the end records does not hide the directory
// that the stub moved.
TEST_F(IndependentTools, PythonsEntriesBehindADamagedOrForgedDirectory) {
    // Python's `%` and `*` bind left to right, so each entry is its line repeated 40 + i times.
    // That gives 40, 41 and 42 lines, which the loop below rebuilds.
    const std::string written = pathIn("three.zip");
    const ToolRun made = runTool("python3 -c '\nimport zipfile\nwith zipfile.ZipFile(\"" + written +
                                 "\", \"w\", zipfile.ZIP_DEFLATED) as z:\n    for i in range(3):\n"
                                 "        z.writestr(\"entry%d.txt\" % i, \"line of entry %d\\n\" % i * (40 + i))\n'");
    ASSERT_EQ(made.status, 0) << made.output;
    std::map<std::string, SavedEntry> expected;
    for (int i = 0; i < 3; ++i) {
        std::string text;
        for (int line = 0; line < 40 + i; ++line) {
            text += "line of entry " + std::to_string(i) + "\n";
        }
        // A save result of 0 with the bytes is what `saveEachEntry` yields for an entry that reads
        // whole.
        expected["entry" + std::to_string(i) + ".txt"] = {0, bytesOf(text)};
    }
    const Bytes archive = readFile(written);
    // Python writes no archive comment, so the 22-byte end record ends the file. Its field at
    // record offset 16, the directory's start, therefore lies 6 bytes before the end.
    const std::size_t directoryAt = u32At(archive, archive.size() - 6);
    // The first central header is 46 fixed bytes plus the name, extra and comment lengths stored
    // at header offsets 28, 30 and 32. For example, 46 + 10 + 0 + 0 = 56 for "entry0.txt" with no
    // extra field or comment.
    const std::size_t firstHeader = 46 + u16At(archive, directoryAt + 28) + u16At(archive, directoryAt + 30) +
                                    u16At(archive, directoryAt + 32);

    Bytes damaged = archive;
    // Only the signature's last byte changes. A plain open must then refuse the archive rather
    // than read it as empty.
    damaged[directoryAt + 3] = 0x03; // PK 1 3

    // The planted header sits at the recorded offset, inside the stub; its comment runs
    // over the rest of the stub and the real first header, so that the walk goes on
    // through the real second and third headers to the end records.
    const std::string forgedName = "forged.txt";
    // The forged header sits at `directoryAt` within the stub. The stub is that offset plus the 46
    // fixed bytes, the name and 64 spare bytes. With the 10-byte name, the stub is `directoryAt +
    // 120`.
    const std::size_t stub = directoryAt + 46 + forgedName.size() + 64;
    Bytes forged(stub, 0);
    putU32(forged, directoryAt, 0x02014b50);
    putU16(forged, directoryAt + 4, 20);
    putU16(forged, directoryAt + 6, 20);
    putU32(forged, directoryAt + 20, 5);
    putU32(forged, directoryAt + 24, 5);
    putU16(forged, directoryAt + 28, static_cast<std::uint16_t>(forgedName.size()));
    // The comment length runs from the end of the name to `stub + directoryAt + firstHeader`,
    // which is the real second header. For example, the header's 56 bytes plus `directoryAt + 64 +
    // firstHeader` end exactly there.
    putU16(forged, directoryAt + 32, static_cast<std::uint16_t>(stub + firstHeader - 46 - forgedName.size()));
    std::copy(forgedName.begin(), forgedName.end(), forged.begin() + static_cast<std::ptrdiff_t>(directoryAt + 46));
    forged.insert(forged.end(), archive.begin(), archive.end());

    const struct {
        const char* what;
        const Bytes& bytes;
        bool plainOpenReads; // else it refuses
    } cases[] = {
        {"a changed signature byte in the first central header", damaged, false},
        {"a stub in front that holds a forged central header", forged, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = pathIn("changed.zip");
        writeFile(path, c.bytes);
        // Each case is opened both with and without the rebuild. The damaged archive must be
        // refused by a plain open, while the forged one must read the three Python entries either
        // way.
        for (const bool recover : {true, false}) {
            ReaderHandle reader;
            ZipReader::setRecover(reader.get(), recover);
            const std::int32_t opened = ZipReader::openFile(reader.get(), path.c_str());
            if (recover || c.plainOpenReads) {
                ASSERT_EQ(opened, 0) << recover;
                EXPECT_TRUE(zip_test::saveEachEntry(reader.get()) == expected) << recover;
            } else {
                EXPECT_NE(opened, 0);
            }
        }
        // Python is only asked about the forged archive, which it reads. It must list the same
        // three digests, and `forged.txt` must not appear among them.
        if (c.plainOpenReads) {
            const ToolRun python = runTool(std::string(pythonListing) + " '" + path + "'");
            ASSERT_EQ(python.status, 0) << python.output;
            std::map<std::string, std::string> digests;
            for (const auto& [name, entry] : expected) {
                digests[name] = sha256Of(entry.data);
            }
            EXPECT_EQ(tabSeparatedListing(python.output), digests);
        }
    }
}

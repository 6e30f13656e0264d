// ZIP packs against the installed archive tools, both ways: archives that zip, Python's zipfile
// and 7zz write with every method they offer open through the registry and read whole; each
// re-baked archive is tested by unzip and 7zz and gives back the same files.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "packfile/formats/zip.h"
#include "packfile/pack_file.h"
#include "tests/packfile/zip_test_support.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using namespace zip_pack_test;
using packfile::PackFile;
using packfile::ZIP;

namespace {

// Single quotes make the shell take each scratch path as one word, whatever spaces it holds.
std::string quoted(const fs::path& path) {
    std::string text = "'";
    text += path.string();
    text += "'";
    return text;
}

// The files every tool packs: a directory entry "Dir/" with one file in it, an empty file, and
// data that compresses.
Contents sourceFiles() {
    Bytes text;
    for (int line = 0; line < 400; ++line) {
        const Bytes piece = bytesOf("line " + std::to_string(line % 37) + " of a text that repeats itself\n");
        text.insert(text.end(), piece.begin(), piece.end());
    }
    // The map holds files only, keyed by their path inside the archive. The empty file covers
    // zero-length entries, and data.bin is 40000 bytes from patternBytes.
    return {{"Dir/File.TXT", text}, {"empty.txt", {}}, {"data.bin", patternBytes(40000, 9)}};
}

// name labels the SCOPED_TRACE. method is the ZIP method number expected for Dir/File.TXT once the
// archive is opened.
struct ToolArchive {
    const char* name;
    // Makes the archive (file name "made.zip") from the files in the current directory.
    std::string command;
    std::uint16_t method;
};

// Each command runs inside the source directory, so the archive stores relative paths. zip and 7zz
// get "Dir" named in the list, and the Python script calls z.mkdir, so every tool writes the
// directory entry.
std::vector<ToolArchive> toolArchives() {
    const std::string files = "Dir Dir/File.TXT empty.txt data.bin";
    const auto python = [](const char* method) {
        // The whole script sits in single quotes for the shell, so its Python strings use escaped
        // double quotes. The method is the zipfile constant passed as the compression argument.
        return std::string("python3 -c 'import zipfile; z = zipfile.ZipFile(\"made.zip\", \"w\", zipfile.") + method +
               "); z.mkdir(\"Dir\"); [z.write(n) for n in (\"Dir/File.TXT\", \"empty.txt\", \"data.bin\")]; "
               "z.close()'";
    };
    const auto sevenZip = [&](const char* method) {
        // "a" adds to the archive, -bd turns off the progress indicator, -tzip picks the ZIP type
        // and -mm= the method; the listing is discarded.
        return "7zz a -bd -tzip -mm=" + std::string(method) + " made.zip " + files + " > /dev/null";
    };
    // -q keeps zip quiet and -Z chooses the method. zip offers store, deflate and bzip2 here, and
    // no LZMA.
    const auto zip = [&](const char* method) { return "zip -q -Z " + std::string(method) + " made.zip " + files; };
    // The numbers are the ZIP method numbers: 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 98 PPMd.
    return {
        {"zip stored", zip("store"), 0},
        {"zip deflate", zip("deflate"), 8},
        {"zip bzip2", zip("bzip2"), 12},
        {"zipfile stored", python("ZIP_STORED"), 0},
        {"zipfile deflate", python("ZIP_DEFLATED"), 8},
        {"zipfile bzip2", python("ZIP_BZIP2"), 12},
        {"zipfile lzma", python("ZIP_LZMA"), 14},
        {"7zz stored", sevenZip("Copy"), 0},
        {"7zz deflate", sevenZip("Deflate"), 8},
        {"7zz bzip2", sevenZip("BZip2"), 12},
        {"7zz lzma", sevenZip("LZMA"), 14},
        {"7zz ppmd", sevenZip("PPMd"), 98},
    };
}

// The files a tool extracts from an archive, by path below the extraction directory.
Contents extracted(const std::string& command, const fs::path& into) {
    // The directory is emptied first so that files from an earlier tool do not count. Only regular
    // files are collected, keyed with forward slashes to match names such as "Dir/File.TXT". The
    // status is an EXPECT, so a failed extraction still returns what appeared for the comparison.
    fs::remove_all(into);
    fs::create_directories(into);
    const ToolRun result = runTool(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    Contents files;
    for (const auto& item : fs::recursive_directory_iterator(into)) {
        if (item.is_regular_file()) {
            files[fs::relative(item.path(), into).generic_string()] = readFile(item.path());
        }
    }
    return files;
}

class ZipToolsTest : public ScratchDirTest {};

TEST_F(ZipToolsTest, ArchivesOfEveryToolAndMethodReadAndRebakeForTheTools) {
    const Contents files = sourceFiles();
    for (const auto& [path, data] : files) {
        writeFile(root / "source" / path, data);
    }
    for (const ToolArchive& tool : toolArchives()) {
        SCOPED_TRACE(tool.name);
        // work is made fresh for each tool, so bakes and extractions from the previous tool cannot
        // be mistaken for this one's.
        const fs::path work = root / "work";
        fs::remove_all(work);
        fs::create_directories(work);
        const fs::path made = root / "source" / "made.zip";
        // This clears a made.zip left by an iteration that stopped before the rename. zip and 7zz
        // "a" add to an existing archive instead of starting a new one.
        fs::remove(made);
        const ToolRun madeRun = runTool("cd " + quoted(root / "source") + " && " + tool.command);
        ASSERT_EQ(madeRun.status, 0) << madeRun.output;
        fs::rename(made, work / "made.pk3");

        auto pack = PackFile::open((work / "made.pk3").string());
        // The archive is opened under its .pk3 name, and the registry must hand back the ZIP
        // format for it.
        ASSERT_NE(dynamic_cast<ZIP*>(pack.get()), nullptr);
        EXPECT_EQ(contentsOf(*pack), files);
        EXPECT_EQ(dynamic_cast<ZIP&>(*pack).entryCompressionType("Dir/File.TXT"), tool.method);
        // An empty result means no entry's stored CRC disagreed with its data.
        EXPECT_TRUE(pack->verifyEntryChecksums().empty());

        // Each entry keeps its method: 7zz reads them all, unzip the methods it knows.
        ASSERT_TRUE(pack->bake((work / "own").string()));
        const fs::path own = work / "own" / "made.pk3";
        const ToolRun sevenTest = runTool("7zz t " + quoted(own));
        EXPECT_EQ(sevenTest.status, 0) << sevenTest.output;
        EXPECT_EQ(extracted("7zz x -bd -o" + quoted(work / "x7") + " " + quoted(own) + " > /dev/null", work / "x7"),
                  files);
        if (tool.method == 0 || tool.method == 8 || tool.method == 12) {
            const ToolRun unzipTest = runTool("unzip -t " + quoted(own));
            EXPECT_EQ(unzipTest.status, 0) << unzipTest.output;
        }

        // Deflated again: unzip tests and extracts it whatever the tool's method was.
        ASSERT_TRUE(pack->bake((work / "deflated").string(), {.compressionType = 8, .compressionStrength = 6}));
        const fs::path deflated = work / "deflated" / "made.pk3";
        const ToolRun unzipTest = runTool("unzip -t " + quoted(deflated));
        EXPECT_EQ(unzipTest.status, 0) << unzipTest.output;
        const ToolRun sevenDeflated = runTool("7zz t " + quoted(deflated));
        EXPECT_EQ(sevenDeflated.status, 0) << sevenDeflated.output;
        EXPECT_EQ(extracted("unzip -q " + quoted(deflated) + " -d " + quoted(work / "xu"), work / "xu"), files);
        // The deflated bake is also opened again by the library and must give back the same files.
        auto reopened = PackFile::open(deflated.string());
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(contentsOf(*reopened), files);
    }
}

TEST_F(ZipToolsTest, PythonReadsWhatABakeWrote) {
    // This builds a new pack from nothing. Five entries are added: the three source files,
    // deflated at strength 9, and one entry added without options.
    auto pack = ZIP::create(pathIn("new.zip"));
    ASSERT_NE(pack, nullptr);
    const Contents files = sourceFiles();
    for (const auto& [path, data] : files) {
        ASSERT_TRUE(pack->addEntry(path, data, {.compressionType = 8, .compressionStrength = 9}));
    }
    ASSERT_TRUE(pack->addEntry("stored/by/default.txt", bytesOf("stored")));
    ASSERT_TRUE(pack->bake());
    // testzip returns None when every CRC matches, so "or 0" exits with status 0. A bad entry's
    // name passed to sys.exit is printed, and the exit status is 1.
    const ToolRun result = runTool("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                               "sys.exit(z.testzip() or 0); ' " +
                               quoted(root / "new.zip"));
    EXPECT_EQ(result.status, 0) << result.output;
    Contents expected = files;
    expected["stored/by/default.txt"] = bytesOf("stored");
    // "python3 -m zipfile -e" extracts the archive into the given directory, and the result is
    // compared with every added file.
    EXPECT_EQ(extracted("python3 -m zipfile -e " + quoted(root / "new.zip") + " " + quoted(root / "x"), root / "x"),
              expected);
}

} // namespace

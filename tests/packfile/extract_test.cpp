/*
 * Tests how a PackFile writes its entries to disk: first the path helpers for sanitising names,
 * checking containment, splitting and joining, then extractAll, extractEntry and extractDirectory
 * on GMA packs built in memory. gmaWith serialises arbitrary records, so tests can plant hostile
 * names; the ExtractTest fixture writes that image under a per-test temporary root, opens it with
 * GMA::open and removes the root afterwards. Most cases check both the returned bool and, through
 * filesOnDisk, exactly which files appeared below the root, so a refused entry must leave nothing
 * behind while the other entries are still written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundations/file_io.h"
#include "packfile/formats/gma.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"

namespace fs = std::filesystem;
using packfile::PackFile;

namespace {

using pack_test::Bytes;
using pack_test::bytesOf;

// Reads a whole file back as text so the contents can be compared with a string literal.
std::string textOf(const fs::path& path) {
    const Bytes bytes = loadFileBytes(path);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A GMA file holding the given (stored path, data) records: a small pack of any
// entry names, including names no well-behaved tool would write.
Bytes gmaWith(const std::vector<std::pair<std::string, std::string>>& records) {
    // Layout written: magic, a one-byte value, two 8-byte zeros, four empty NUL-terminated strings
    // and a 4-byte value; then per record a 4-byte index counting from 1, the path, an 8-byte size
    // and a 4-byte zero; a 4-byte zero ending the table; the record data concatenated in order;
    // and a final 4-byte zero.
    Bytes out = bytesOf("GMAD");
    // Appends the low width bytes of v, least significant first; le(0x0102, 2) pushes 0x02 then
    // 0x01.
    auto le = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
        }
    };
    // Appends the bytes of t and a terminating NUL, so an empty string writes a single zero byte.
    auto text = [&](std::string_view t) {
        const Bytes b = bytesOf(t);
        out.insert(out.end(), b.begin(), b.end());
        out.push_back(std::byte{0});
    };
    le(3, 1);
    le(0, 8);
    le(0, 8);
    for (int i = 0; i < 4; ++i) {
        text("");
    }
    le(1, 4);
    std::uint32_t index = 1;
    for (const auto& [path, data] : records) {
        le(index++, 4);
        text(path);
        le(data.size(), 8);
        le(0, 4);
    }
    le(0, 4);
    for (const auto& record : records) {
        const Bytes b = bytesOf(record.second);
        out.insert(out.end(), b.begin(), b.end());
    }
    le(0, 4);
    return out;
}

class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep concurrent runs and different tests from sharing a
        // directory.
        root = fs::temp_directory_path() / ("extract_test_" + std::to_string(::getpid()) + "_" + info->name());
        // Clears anything left by an earlier run that stopped before TearDown.
        fs::remove_all(root);
        fs::create_directories(root / "t");
        out = root / "t" / "out";
    }
    void TearDown() override { fs::remove_all(root); }

    std::unique_ptr<PackFile> pack(const std::vector<std::pair<std::string, std::string>>& records,
                                   const std::string& name = "pak01.gma") {
        // The pack sits directly under root, outside "t", so extraction into out never lands
        // beside it, and filesOnDisk skips it by its extension.
        const fs::path path = root / name;
        const Bytes bytes = gmaWith(records);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto opened = packfile::GMA::open(path.string());
        EXPECT_NE(opened, nullptr);
        return opened;
    }

    // Every regular file below root other than the pack files, relative to root.
    std::vector<std::string> filesOnDisk() const {
        std::vector<std::string> files;
        // Other files under root, such as VPK files and the "outside" directories, are still
        // listed.
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            // Only the .gma extension is filtered out.
            if (item.is_regular_file() && item.path().extension() != ".gma") {
                files.push_back(item.path().lexically_relative(root).string());
            }
        }
        // Sorted so the vector can be compared with a literal list independent of directory walk
        // order.
        std::sort(files.begin(), files.end());
        return files;
    }

    fs::path root;
    fs::path out;
};

TEST(ExtractHelpers, SanitizesNamesThatWindowsRefuses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"maps/a?b.bsp", "maps/a_b.bsp"},
        {"x<y>z:\"|?*.txt", "x_y_z_____.txt"},
        {"sound/aux.wav", "sound/___.wav"},
        {"a/b/con.txt", "a/b/___.txt"},
        {"Nul", "___"},
        {"prn.tar.gz", "___.tar.gz"},  // the part before the first dot decides
        {"NUL..", "NUL__"},
        {"NUL.tar.gz", "___.tar.gz"},
        {"com1.x.y", "___1.x.y"},
        {"COM\xC2\xB9.txt", "___\xC2\xB9.txt"},
        {"lpt\xC2\xB3", "___\xC2\xB3"},
        {"conin$", "___in$"},
        {"CONOUT$.log", "___OUT$.log"},
        {"name. .", "name___"},
        {"aux ", "aux_"},
        {"lpt9", "___9"},
        {"LPT1.log", "___1.log"},
        {"com1.txt", "___1.txt"},
        {"com0.txt", "com0.txt"},
        {"comx.txt", "comx.txt"},
        {"com10.txt", "com10.txt"},
        {"readme.", "readme_"},
        {"CON.", "CON_"},
        {"con/aux/file.txt", "con/aux/file.txt"},  // directory names stay
        {".hidden", ".hidden"},
        {"plain/path.vmt", "plain/path.vmt"},
    };
    // Each case is checked through the returning overload, the in-place overload, and for
    // idempotence on its own output.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(packfile::sanitizeEntryPathForDisk(input), expected) << input;
        std::string inPlace = input;
        packfile::sanitizeEntryPathForDisk(inPlace);
        EXPECT_EQ(inPlace, expected) << input;
        EXPECT_EQ(packfile::sanitizeEntryPathForDisk(expected), expected) << "repairing again changes nothing";
    }
}

TEST(ExtractHelpers, ContainmentIsDecidedOnNormalPaths) {
    struct Case {
        const char* dir;
        const char* relative;
        bool outside;
    };
    // Containment is judged after lexical normalisation: "a/../b.txt" stays in, while "../out2/x"
    // is out even though "out2" begins with "out", which rules out a plain string-prefix check.
    const std::vector<Case> cases = {
        {"/t/out", "a/b.txt", false},
        {"/t/out/", "a/b.txt", false},
        {"/t/out", "", false},
        {"/t/out", "a/../b.txt", false},
        {"/t/out", "../x.txt", true},
        {"/t/out", "../../x", true},
        {"/t/out", "a/../../x", true},
        {"/t/out", "../outside/x.txt", true},
        {"/t/out", "../out2/x", true},
        {"/t/out", "/abs", true},
        {"/t/out", "/t/out/inside", false},
        {"", "a.txt", false},
        {"", "../a.txt", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packfile::isPathOutsideDirectory(c.dir, c.relative), c.outside) << c.dir << " + " << c.relative;
    }
}

TEST(ExtractHelpers, SplitsAndJoinsOnSlashes) {
    using Parts = std::vector<std::string>;
    // Empty segments between slashes are kept, a trailing slash adds no final empty part, and an
    // empty path has no parts.
    EXPECT_EQ(packfile::splitPath("a//b"), (Parts{"a", "", "b"}));
    EXPECT_EQ(packfile::splitPath("a/"), (Parts{"a"}));
    EXPECT_EQ(packfile::splitPath(""), Parts{});
    EXPECT_EQ(packfile::joinPath({"a", "b", "c"}), "a/b/c");
    EXPECT_EQ(packfile::joinPath({}), "");
}

TEST_F(ExtractTest, ExtractsEveryEntryWithItsBytes) {
    auto p = pack({{"materials/a.vmt", "vmt text"}, {"sound/sub/b.wav", "RIFF...."}, {"empty.txt", ""}});
    // An entry added after opening and not yet baked must be extracted as well.
    ASSERT_TRUE(p->addEntry("added/new.bin", bytesOf("unbaked data")));
    // An existing file is overwritten.
    fs::create_directories(out / "pak01" / "materials");
    // The stale file is longer than the new data, so a write that didn't truncate would leave its
    // tail behind.
    std::ofstream(out / "pak01" / "materials" / "a.vmt") << "stale and longer than the entry";

    // With true the entries go under a directory named from the pack's stem, here "pak01".
    ASSERT_TRUE(p->extractAll(out.string(), true));
    EXPECT_EQ(textOf(out / "pak01" / "materials" / "a.vmt"), "vmt text");
    EXPECT_EQ(textOf(out / "pak01" / "sound" / "sub" / "b.wav"), "RIFF....");
    EXPECT_EQ(textOf(out / "pak01" / "added" / "new.bin"), "unbaked data");
    EXPECT_TRUE(fs::is_regular_file(out / "pak01" / "empty.txt"));
    EXPECT_EQ(fs::file_size(out / "pak01" / "empty.txt"), 0u);

    // With false the entries go straight into the output directory.
    ASSERT_TRUE(p->extractAll((root / "flat").string(), false));
    EXPECT_EQ(textOf(root / "flat" / "materials" / "a.vmt"), "vmt text");
    // An empty output directory is refused.
    EXPECT_FALSE(p->extractAll("", false));
}

TEST_F(ExtractTest, SingleEntryNeedsAReadableEntryAndATarget) {
    auto p = pack({{"a.txt", "abc"}, {"zero", ""}});
    // A missing entry fails without creating the target file.
    EXPECT_FALSE(p->extractEntry("absent.txt", (out / "absent.txt").string()));
    EXPECT_FALSE(fs::exists(out / "absent.txt"));
    EXPECT_FALSE(p->extractEntry("a.txt", ""));
    // Missing parent directories of the target are created, and a zero-length entry still yields
    // an empty file.
    ASSERT_TRUE(p->extractEntry("zero", (out / "deep" / "er" / "zero").string()));
    EXPECT_EQ(fs::file_size(out / "deep" / "er" / "zero"), 0u);
    // The target path is used as given.
    ASSERT_TRUE(p->extractEntry("a.txt", (root / "elsewhere.txt").string()));
    EXPECT_EQ(textOf(root / "elsewhere.txt"), "abc");
}

TEST_F(ExtractTest, TraversalKeysAreRefusedAndTheRestIsWritten) {
    // Every key that would normalise to a path outside out, or to out itself, is expected to be
    // refused.
    auto p = pack({
        {"../../x.txt", "escape 1"},
        {"a/../../x2.txt", "escape 2"},
        {"../out2/x.txt", "escape 3"},
        {"//abs_x.txt", "inside"},  // leading separators all go: written inside
        {"..", "escape 5"},
        {"", "no name: would replace the output directory"},
        {"a/..", "names the output directory"},
        {"good/file.txt", "kept"},
        {"a/../fine.txt", "fine"},
    });
    // One refused entry makes the call return false, yet the acceptable entries are still written.
    EXPECT_FALSE(p->extractAll(out.string(), false));
    EXPECT_FALSE(fs::exists("/abs_x.txt"));
    EXPECT_EQ(filesOnDisk(), (std::vector<std::string>{"t/out/abs_x.txt", "t/out/fine.txt", "t/out/good/file.txt"}));

    // The same refusals hold for the filtered and the directory forms.
    const auto all = [](const std::string&, const packfile::Entry&) { return true; };
    EXPECT_FALSE(p->extractAll((root / "t" / "sel").string(), all, false));
    // Under directory "a" every matching key climbs out once "a" is stripped ("a/../fine.txt"
    // becomes "../fine.txt"), so nothing appears under "t/dir".
    EXPECT_FALSE(p->extractDirectory("a", (root / "t" / "dir").string()));
    EXPECT_EQ(filesOnDisk(), (std::vector<std::string>{"t/out/abs_x.txt", "t/out/fine.txt", "t/out/good/file.txt",
                                                        "t/sel/abs_x.txt", "t/sel/fine.txt", "t/sel/good/file.txt"}));
}

TEST_F(ExtractTest, SymbolicLinksInsideTheOutputCannotLeadOut) {
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    fs::create_directories(out / "inner");
    std::ofstream(outside / "victim.txt") << "precious";
    // linkdir, victim.txt and dangling.txt lead outside out; innerlink points at a directory
    // inside out.
    fs::create_directory_symlink(outside, out / "linkdir");
    fs::create_symlink(outside / "victim.txt", out / "victim.txt");
    fs::create_symlink(outside / "not_yet.txt", out / "dangling.txt");
    fs::create_directory_symlink(out / "inner", out / "innerlink");

    auto p = pack({
        {"linkdir/x.txt", "through a directory link"},
        {"victim.txt", "overwrite through a file link"},
        {"dangling.txt", "create through a dangling link"},
        {"innerlink/ok.txt", "a link that stays inside"},
    });
    // The three links that lead outside are refused, so the call returns false while the inner
    // link is followed.
    EXPECT_FALSE(p->extractAll(out.string(), false));
    EXPECT_FALSE(fs::exists(outside / "x.txt"));
    EXPECT_FALSE(fs::exists(outside / "not_yet.txt"));
    EXPECT_EQ(textOf(outside / "victim.txt"), "precious");
    EXPECT_EQ(textOf(out / "inner" / "ok.txt"), "a link that stays inside");
}

// The pack-name directory comes from the pack's file name; a stem of dots would name the
// output directory or its parent.
TEST_F(ExtractTest, PackNamesOfDotsStayInsideTheOutputDirectory) {
    struct Case {
        std::string packFile;
        std::string directory;
    };
    // The stem of "...gma" is "..", which the expected "__" shows written with underscores; for
    // the VPK directory files the expected names drop the "_dir" part.
    const Case cases[] = {
        {"...gma", "__"},
        {"..gma", "_"},
        {".._dir.vpk", "__"},
        {"._dir.vpk", "_"},
        {"con.gma", "___"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packFile);
        // Clearing "t" each round means filesOnDisk shows only this case's output.
        fs::remove_all(root / "t");
        fs::create_directories(out);
        std::unique_ptr<PackFile> p;
        if (c.packFile.ends_with(".vpk")) {
            // A VPK has no builder here, so one is created, given an entry and baked so the entry
            // can be read back.
            p = packfile::VPK::create((root / c.packFile).string(), 1);
            ASSERT_NE(p, nullptr);
            packfile::EntryOptions inDirectory;
            inDirectory.saveToDirectory = true;
            ASSERT_TRUE(p->addEntry("a/x.txt", bytesOf("x"), inDirectory));
            ASSERT_TRUE(p->bake());
        } else {
            p = pack({{"a/x.txt", "x"}}, c.packFile);
            ASSERT_NE(p, nullptr);
        }
        EXPECT_TRUE(p->extractAll(out.string(), true));
        std::vector<std::string> written = filesOnDisk();
        // VPK files are written beside the pack under root, not in "t", so only paths under "t/"
        // are compared.
        std::erase_if(written, [](const std::string& file) { return !file.starts_with("t/"); });
        EXPECT_EQ(written, (std::vector<std::string>{"t/out/" + c.directory + "/a/x.txt"}));
    }
}

// A link already standing where the pack-name directory goes is checked like any other
// component below the chosen directory.
TEST_F(ExtractTest, ALinkAtThePackNameDirectoryCannotLeadOut) {
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    fs::create_directories(out);
    // The pack-name directory out/pak01 already exists as a link to a directory outside out.
    fs::create_directory_symlink(outside, out / "pak01");
    auto p = pack({{"a.txt", "a"}, {"sub/b.txt", "b"}});
    EXPECT_FALSE(p->extractAll(out.string(), true));
    EXPECT_TRUE(fs::is_empty(outside));
}

// Extraction replaces what stands at a target instead of writing into it: a file hard-linked
// with one elsewhere, or a link inside the output directory, keeps the other file as it was.
TEST_F(ExtractTest, ExistingLinksAtATargetAreReplacedNotWrittenThrough) {
    fs::create_directories(out / "pak01");
    std::ofstream(root / "elsewhere.txt") << "precious";
    // a.txt shares its file with elsewhere.txt, so writing into it in place would change
    // elsewhere.txt too.
    fs::create_hard_link(root / "elsewhere.txt", out / "pak01" / "a.txt");
    std::ofstream(out / "pak01" / "inside.txt") << "also precious";
    fs::create_symlink(out / "pak01" / "inside.txt", out / "pak01" / "b.txt");
    auto p = pack({{"a.txt", "new a"}, {"b.txt", "new b"}});

    ASSERT_TRUE(p->extractAll(out.string(), true));
    EXPECT_EQ(textOf(root / "elsewhere.txt"), "precious");
    EXPECT_EQ(textOf(out / "pak01" / "inside.txt"), "also precious");
    EXPECT_EQ(textOf(out / "pak01" / "a.txt"), "new a");
    EXPECT_EQ(textOf(out / "pak01" / "b.txt"), "new b");
    EXPECT_FALSE(fs::is_symlink(out / "pak01" / "b.txt"));
    // A link count back at 1 shows the target name now refers to a new file instead of the shared
    // one.
    EXPECT_EQ(fs::hard_link_count(root / "elsewhere.txt"), 1u);

    // The single-entry form too.
    fs::create_hard_link(root / "elsewhere.txt", root / "second_link.txt");
    ASSERT_TRUE(p->extractEntry("a.txt", (root / "second_link.txt").string()));
    EXPECT_EQ(textOf(root / "elsewhere.txt"), "precious");
    EXPECT_EQ(textOf(root / "second_link.txt"), "new a");
    // No temporary file is left beside any target.
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        EXPECT_NE(item.path().extension(), ".tmp") << item.path();
    }
}

TEST_F(ExtractTest, NamesThatSanitiseAlikeDoNotOverwriteEachOther) {
    // "a?b.txt" sanitises to "a_b.txt" and "dir/con.txt" to "dir/___.txt", so each pair competes
    // for one file on disk.
    auto p = pack({{"a?b.txt", "question"}, {"a_b.txt", "underscore"}, {"dir/con.txt", "device"}, {"dir/___.txt", "plain"}});
    // The later entry of each pair is refused rather than overwriting, so the call returns false.
    EXPECT_FALSE(p->extractAll(out.string(), false));
    // Walk order is byte order: '?' sorts before '_' and "___" before "con".
    EXPECT_EQ(textOf(out / "a_b.txt"), "question");
    EXPECT_EQ(textOf(out / "dir" / "___.txt"), "plain");
}

TEST_F(ExtractTest, FilteredExtractionStripsSharedDirectories) {
    auto p = pack({{"models/survivors/a/x.mdl", "x"},
                   {"models/survivors/b/y.mdl", "y"},
                   {"a.txt", "a"},
                   {"b/c.txt", "c"},
                   {"x/y/z.txt", "z"}});
    // Builds a filter that accepts exactly the listed entry paths.
    auto select = [](std::vector<std::string> wanted) {
        return [wanted](const std::string& path, const packfile::Entry&) {
            return std::find(wanted.begin(), wanted.end(), path) != wanted.end();
        };
    };
    // Directories shared by every selected entry are stripped: here "models/survivors", leaving
    // "a/x.mdl" and "b/y.mdl".
    ASSERT_TRUE(p->extractAll((root / "s1").string(), select({"models/survivors/a/x.mdl", "models/survivors/b/y.mdl"})));
    EXPECT_EQ(textOf(root / "s1" / "a" / "x.mdl"), "x");
    EXPECT_EQ(textOf(root / "s1" / "b" / "y.mdl"), "y");

    // These entries share no leading directory, so their paths are kept whole.
    ASSERT_TRUE(p->extractAll((root / "s2").string(), select({"a.txt", "b/c.txt"})));
    EXPECT_EQ(textOf(root / "s2" / "a.txt"), "a");
    EXPECT_EQ(textOf(root / "s2" / "b" / "c.txt"), "c");

    // With a single entry, all of its directories count as shared, so only the file name remains.
    ASSERT_TRUE(p->extractAll((root / "s3").string(), select({"x/y/z.txt"})));
    EXPECT_EQ(textOf(root / "s3" / "z.txt"), "z");

    // A false third argument turns the stripping off.
    ASSERT_TRUE(p->extractAll((root / "s4").string(), select({"x/y/z.txt"}), false));
    EXPECT_EQ(textOf(root / "s4" / "x" / "y" / "z.txt"), "z");

    // Selecting nothing returns false and creates no output directory; an empty EntryFilter does
    // the same.
    EXPECT_FALSE(p->extractAll((root / "none").string(), select({})));
    EXPECT_FALSE(fs::exists(root / "none"));
    EXPECT_FALSE(p->extractAll((root / "none").string(), packfile::EntryFilter{}));
    EXPECT_FALSE(p->extractAll("", select({"a.txt"})));
}

TEST_F(ExtractTest, DirectoryExtractionWritesPathsRelativeToTheDirectory) {
    auto p = pack({{"materials/models/a/b.vtf", "vtf"}, {"materials/models/c.vmt", "vmt"},
                   {"materials/modelsx/no.vtf", "no"}, {"other.txt", "other"}});
    // Backslashes and letter case in the directory name still match "materials/models", but only
    // on a whole component, so "modelsx" stays out.
    ASSERT_TRUE(p->extractDirectory("Materials\\Models", out.string()));
    EXPECT_EQ(textOf(out / "a" / "b.vtf"), "vtf");
    EXPECT_EQ(textOf(out / "c.vmt"), "vmt");
    EXPECT_FALSE(fs::exists(out / "no.vtf"));
    EXPECT_FALSE(fs::exists(out / "other.txt"));

    // An empty directory name selects every entry and keeps each full path.
    ASSERT_TRUE(p->extractDirectory("", (root / "everything").string()));
    EXPECT_EQ(textOf(root / "everything" / "other.txt"), "other");
    EXPECT_EQ(textOf(root / "everything" / "materials" / "modelsx" / "no.vtf"), "no");
}

}  // namespace

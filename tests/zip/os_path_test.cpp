#include "zip/os.h"
#include "zip/path.h"
#include "zip_test_support.h"
#include "tests/support/file_attributes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>

using namespace zip;
using namespace zip_test;

using OsLayer = ScratchTest;
using PathHelpers = ScratchTest;

namespace {

std::string resolved(const char* path) {
    char out[256];
    EXPECT_EQ(pathResolve(path, out, sizeof out), 0) << path;
    return out;
}

template <class Edit>
std::string edited(const char* text, Edit edit) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s", text);
    edit(buffer);
    return buffer;
}

} // namespace

TEST_F(PathHelpers, ResolveDropsDotsAndDoubledSlashes) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"a/b/../c", "a/c"}, {"a//b", "a/b"},     {"./a/./b", "a/b"},       {"../x.txt", "x.txt"},
        {"a/b/..", "a/"},    {"/a/b/../c", "/a/c"}, {"a/.b", "a/.b"},       {"a\\b\\..\\c", "a\\c"},
        {"../../x", "x"},    {"/../x", "/x"},     {"a/../../b", "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved(c.path), c.expected) << c.path;
    }
    char small[4];
    ASSERT_EQ(pathResolve("abcdef", small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(pathResolve("", small, sizeof small), ZipError::internal);
    EXPECT_EQ(pathResolve("a", small, 0), ZipError::badArgument);
}

TEST_F(PathHelpers, WildcardsTreatBothSlashesAlike) {
    EXPECT_EQ(pathMatchesWildcard("file.TXT", "*.txt", true), 0);
    EXPECT_EQ(pathMatchesWildcard("file.TXT", "*.txt", false), ZipError::notFound);
    EXPECT_EQ(pathMatchesWildcard("a/b", "a\\b", false), 0);
    EXPECT_EQ(pathMatchesWildcard("dir/sub/file.c", "dir/*/*.c", false), 0);
    EXPECT_EQ(pathMatchesWildcard("abc", "abcd", false), ZipError::notFound);
    EXPECT_EQ(pathMatchesWildcard("abc", "abc*", false), 0);
    // Bytes above 0x7F fold without tripping the character classes.
    EXPECT_EQ(pathMatchesWildcard("\xC3\x89t\xC3\xA9", "\xC3\x89T*", true), 0);
}

// The whole name against the whole pattern: a name that ends where the pattern still asks
// for characters does not match, whatever stars stand between.
TEST_F(PathHelpers, WildcardsAreGlobs) {
    const struct {
        const char* name;
        const char* pattern;
        bool ignoreCase;
        bool matches;
    } cases[] = {
        {"abc", "abc*d", false, false},
        {"abcd", "abc*d", false, true},
        {"abcxyzd", "abc*d", false, true},
        {"abcdxd", "abc*d", false, true},
        {"abcdx", "abc*d", false, false},
        {"data", "data*.bin", false, false},
        {"data.bin", "data*.bin", false, true},
        {"data1.bin", "data*.bin", false, true},
        {"data1.bin.old", "data*.bin", false, false},
        {"src/", "src/*.c", false, false},
        {"src/a.c", "src/*.c", false, true},
        {"src\\a.c", "src/*.c", false, true},
        {"a.c", "?.c", false, true},
        {"ab.c", "?.c", false, false},
        {".c", "?.c", false, false},
        {"abc", "a?c", false, true},
        {"ac", "a?c", false, false},
        {"File.TXT", "f?LE.*", true, true},
        {"File.TXT", "f?LE.*", false, false},
        {"aaa", "a*a*a", false, true},
        {"aa", "a*a*a", false, false},
        {"mississippi", "*sip*", false, true},
        {"mississippi", "*sip*x", false, false},
        {"", "", false, true},
        {"", "*", false, true},
        {"", "**", false, true},
        {"", "?", false, false},
        {"a", "", false, false},
        {"anything/at/all", "*", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathMatchesWildcard(c.name, c.pattern, c.ignoreCase), c.matches ? 0 : ZipError::notFound)
            << c.name << " against " << c.pattern << (c.ignoreCase ? " ignoring case" : "");
    }
}

// Stars that could each take any run: one pass, not one try per way to share out the name.
TEST_F(PathHelpers, WildcardsWithManyStarsTakeOnePass) {
    const std::string longName(4000, 'a');
    EXPECT_EQ(pathMatchesWildcard(longName.c_str(), "*a*a*a*a*a*a*a*a*a*a*b", false), ZipError::notFound);
    EXPECT_EQ(pathMatchesWildcard(longName.c_str(), "*a*a*a*a*a*a*a*a*a*a*a", false), 0);
}

TEST_F(PathHelpers, EditingRoutines) {
    EXPECT_EQ(edited("dir/sub/file", [](char* t) { pathRemoveFileName(t); }), "dir/sub");
    EXPECT_EQ(edited("file", [](char* t) { pathRemoveFileName(t); }), "");
    EXPECT_EQ(edited("dir/archive.tar.gz", [](char* t) { pathRemoveExtension(t); }), "dir/archive.tar");
    EXPECT_EQ(edited("dir.d/README", [](char* t) { pathRemoveExtension(t); }), "dir.d/README");
    EXPECT_EQ(edited("README", [](char* t) { pathRemoveExtension(t); }), "README");
    EXPECT_EQ(edited("a/b//\\", [](char* t) { pathRemoveTrailingSlashes(t); }), "a/b");
    EXPECT_EQ(edited("a\\b/c", [](char* t) { pathConvertSlashes(t, '/'); }), "a/b/c");
    EXPECT_EQ(edited("data", [](char* t) { pathCombine(t, "x.zip", 256); }), "data/x.zip");
    EXPECT_EQ(edited("data/", [](char* t) { pathCombine(t, "x.zip", 256); }), "data/x.zip");
    EXPECT_EQ(edited("", [](char* t) { pathCombine(t, "x.zip", 256); }), "x.zip");
    EXPECT_EQ(edited("", [](char* t) { pathCombine(t, "x.zip", 3); }), "x.");

    char tight[4] = "abc";
    EXPECT_EQ(pathAppendSlash(tight, 4, '/'), ZipError::bufferError);
    const char* name = nullptr;
    EXPECT_EQ(pathFindFileName("a/b\\c.txt", &name), 0);
    EXPECT_STREQ(name, "c.txt");
    EXPECT_EQ(pathFindFileName("plain", &name), ZipError::notFound);
    EXPECT_EQ(pathHasTrailingSlash(""), 0);
    EXPECT_EQ(pathHasTrailingSlash("a\\"), 0);
    EXPECT_EQ(pathHasTrailingSlash("a"), ZipError::notFound);
}

TEST_F(PathHelpers, MakeDirectoriesCreatesEveryMissingLevel) {
    fs::create_directory(root / "a");
    const std::string target = pathIn("a/b/c/");
    EXPECT_EQ(pathMakeDirectories(target.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_EQ(pathMakeDirectories(target.c_str()), 0); // present already
    writeFile(root / "file", bytesOf("x"));
    EXPECT_EQ(pathMakeDirectories(pathIn("file/sub").c_str()), ZipError::internal);
}

TEST_F(PathHelpers, LinksMustStayInsideTheRoot) {
    const fs::path inside = root / "root";
    fs::create_directories(inside / "inner");
    fs::create_directory_symlink("inner", inside / "good");
    fs::create_directory_symlink("../../elsewhere", inside / "inner" / "bad");
    fs::create_directory_symlink(root, inside / "absolute");
    const std::string insideText = inside.string() + "/";
    EXPECT_EQ(pathLinksStayInside((inside / "good/file").c_str(), insideText.c_str()), 0);
    EXPECT_EQ(pathLinksStayInside((inside / "inner/bad/file").c_str(), insideText.c_str()), ZipError::notFound);
    EXPECT_EQ(pathLinksStayInside((inside / "absolute/x").c_str(), insideText.c_str()), ZipError::notFound);
    EXPECT_EQ(pathLinksStayInside("", insideText.c_str()), ZipError::badArgument);
}

// A link that leads to another link is followed to its end: every link of the chain, and
// every link its targets pass through, must stay inside.
TEST_F(PathHelpers, LinkChainsAreFollowedToTheirEnd) {
    const fs::path inside = root / "root";
    fs::create_directories(inside / "inner");
    const struct {
        const char* link;
        const char* target;
    } links[] = {
        {"a", "b"},          {"b", "../outside"},      // a chain that leaves at its second link
        {"c", "d"},          {"d", "inner"},           // one that stays
        {"loop1", "loop2"},  {"loop2", "loop1"},       // one without an end
        {"e", "f/sub"},      {"f", "../elsewhere"},    // a target that passes through a link
        {"g", "h"},          {"h", "/"},               // an absolute target further on
        {"inner/up", "../c"},                          // a chain that starts deeper
    };
    for (const auto& link : links) {
        fs::create_directory_symlink(link.target, inside / link.link);
    }
    const struct {
        const char* path;
        std::int32_t expected;
    } cases[] = {
        {"a/file", ZipError::notFound},   {"c/file", 0},
        {"loop1/file", ZipError::notFound}, {"e/file", ZipError::notFound},
        {"g/file", ZipError::notFound},   {"inner/up/file", 0},
        {"c", 0},                         {"a", ZipError::notFound},
    };
    const std::string insideText = inside.string();
    for (const auto& c : cases) {
        EXPECT_EQ(pathLinksStayInside((inside / c.path).c_str(), insideText.c_str()), c.expected) << c.path;
    }
}

TEST_F(OsLayer, AttributesTimesAndLinksOnDisk) {
    const std::string file = pathIn("f.txt");
    writeFile(file, bytesOf("hello"));
    std::uint32_t attributes = 0;
    ASSERT_EQ(osGetFileAttributes(file.c_str(), &attributes), 0);
    EXPECT_EQ(attributes, attributeNormal);
    ASSERT_EQ(osSetFileAttributes(file.c_str(), attributeReadOnly), 0);
    ASSERT_EQ(osGetFileAttributes(file.c_str(), &attributes), 0);
    EXPECT_EQ(attributes, attributeReadOnly);
    ASSERT_EQ(osSetFileAttributes(file.c_str(), attributeNormal), 0);
    ASSERT_EQ(osGetFileAttributes(root.c_str(), &attributes), 0);
    EXPECT_EQ(attributes, attributeDirectory);

    ASSERT_EQ(osSetFileTimes(file.c_str(), 946684800, 0, 0), 0);
    std::int64_t modification = 0, access = 0;
    ASSERT_EQ(osGetFileTimes(file.c_str(), &modification, &access, nullptr), 0);
    EXPECT_EQ(modification, 946684800);
    EXPECT_NE(access, 0); // a time of 0 leaves that time as it was
    EXPECT_EQ(osGetFileSize(file.c_str()), 5);
    EXPECT_EQ(osGetFileSize(pathIn("none").c_str()), 0);

    const std::string link = pathIn("link");
    ASSERT_EQ(osMakeSymlink(link.c_str(), "f.txt"), 0);
    EXPECT_EQ(osMakeSymlink(link.c_str(), "f.txt"), ZipError::symlinkFailed);
    EXPECT_EQ(osIsSymlink(link.c_str()), 0);
    EXPECT_EQ(osIsSymlink(file.c_str()), ZipError::notFound);
    char target[64] = "unchanged";
    ASSERT_EQ(osReadSymlink(link.c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "f.txt");
    std::strcpy(target, "unchanged");
    ASSERT_EQ(osReadSymlink(file.c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "unchanged");
    EXPECT_EQ(osReadSymlink(pathIn("none").c_str(), target, sizeof target), ZipError::openFailed);

    const std::string moved = pathIn("g.txt");
    EXPECT_EQ(osRenameFile(file.c_str(), moved.c_str()), 0);
    EXPECT_EQ(osPathExists(file.c_str()), ZipError::notFound);
    EXPECT_EQ(osDeleteFile(moved.c_str()), 0);
    EXPECT_EQ(osDeleteFile(moved.c_str()), ZipError::notFound);
    const std::string sub = pathIn("sub");
    EXPECT_EQ(osMakeDirectory(sub.c_str()), 0);
    EXPECT_EQ(osMakeDirectory(sub.c_str()), 0);
    EXPECT_EQ(osIsDirectory(sub.c_str()), 0);
    EXPECT_EQ(osDeleteFile(sub.c_str()), 0);
}

TEST_F(OsLayer, ListsDirectoriesAndMakesUniqueTemporaryFiles) {
    writeFile(root / "one", bytesOf("1"));
    writeFile(root / "two", bytesOf("2"));
    OsDirectoryListing* listing = osOpenDirectory(root.c_str());
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> names;
    while (const char* name = osReadDirectory(listing)) {
        names.emplace_back(name);
    }
    EXPECT_EQ(osCloseDirectory(listing), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "one", "two"}));
    EXPECT_EQ(osOpenDirectory(pathIn("none").c_str()), nullptr);

    char first[256], second[256];
    ASSERT_EQ(osMakeTempFileName(first, sizeof first, "zt"), 0);
    ASSERT_EQ(osMakeTempFileName(second, sizeof second, "zt"), 0);
    EXPECT_STRNE(first, second);
    EXPECT_TRUE(fs::exists(first)); // created, so that nobody else takes the name
    fs::remove(first);
    fs::remove(second);
    char tiny[4];
    EXPECT_EQ(osMakeTempFileName(tiny, sizeof tiny, "zt"), ZipError::internal);
    EXPECT_EQ(osMakeTempFileName(nullptr, 10, "zt"), ZipError::badArgument);
}

TEST_F(OsLayer, TextConversionsClockAndChecksums) {
    char16_t* wide = osToWide("a\xC3\xA9\xF0\x9F\x98\x80", codePageUtf8);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}));
    char* back = osWideToUtf8(wide);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, "a\xC3\xA9\xF0\x9F\x98\x80");
    osFreeWide(&wide);
    osFreeUtf8(&back);
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(osToWide("\xC0\xAF", codePageUtf8), nullptr); // overlong form

    char* fromDos = osToUtf8("caf\x82", 437); // e-acute in code page 437
    ASSERT_NE(fromDos, nullptr);
    EXPECT_STREQ(fromDos, "caf\xC3\xA9");
    osFreeUtf8(&fromDos);

    EXPECT_EQ(fileTimeToUnixTime(unixTimeToFileTime(946684800)), 946684800);
    EXPECT_EQ(unixTimeToFileTime(0), 116444736000000000ull);
    const std::int64_t now = osTimeMilliseconds();
    EXPECT_GT(now, 946684800000LL);

    const Bytes data = patternBytes(100000, 9);
    const std::uint32_t whole = crc32Update(0, data.data(), data.size());
    EXPECT_EQ(whole, static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size()))));
    EXPECT_EQ(crc32Update(crc32Update(0, data.data(), 999), data.data() + 999, data.size() - 999), whole);

    writeFile(root / "crc", data);
    std::uint32_t fromFile = 1;
    EXPECT_EQ(fileCrc32(pathIn("crc").c_str(), &fromFile), 0);
    EXPECT_EQ(fromFile, whole);
    EXPECT_EQ(fileCrc32(pathIn("none").c_str(), &fromFile), ZipError::openFailed);
}

// A file written whole where no file stands (nothing there, or a link, which is replaced, not
// written through) is made the runner's alone while written and gets the mode a plain new file
// gets (0666 less the umask) only before its rename: under the usual umask, a private one and none.
TEST_F(OsLayer, AFileWrittenWhereNoneStoodGetsTheDefaultMode) {
    const mode_t umaskBefore = ::umask(022);
    for (const mode_t mask : {022, 077, 0}) {
        for (const bool link : {false, true}) {
            SCOPED_TRACE(std::string(link ? "a link" : "nothing") + " there, umask " + std::to_string(mask));
            ::umask(mask);
            const std::string path = pathIn("written.zip");
            const std::string linked = pathIn("linked");
            writeFile(linked, bytesOf("linked"));
            ::chmod(linked.c_str(), 0600);
            if (link) {
                fs::create_symlink(linked, path);
            }
            ASSERT_EQ(osReplaceFile(path.c_str(), "new", 3), 0);
            EXPECT_EQ(readFile(path), bytesOf("new"));
            EXPECT_EQ(readFile(linked), bytesOf("linked"));
            EXPECT_EQ(test_support::attributesOf(path), test_support::runnersWith(0666 & ~mask));
            fs::remove(path);
            fs::remove(linked);
        }
    }
    ::umask(umaskBefore);
}

// A file replaced whole keeps its permissions and, where the runner may set them, its owner and
// group; a set-id bit only where the replacement keeps the owner or group it is about, as a copy
// that does not keep the owner drops them. Run as root, the file is another user's too: root keeps
// its owner and group and every bit. A user without root (a child process as that user) replaces
// another user's file (its owner and group are lost, and the set-id bits with them), one of their
// own in another group of theirs (both kept), and one of their own in a group not theirs (the
// group and its set-group-ID bit lost).
TEST_F(OsLayer, AReplacedFileKeepsItsModeButNotAnotherOwnersSetIdBits) {
    using test_support::FileAttributes;
    constexpr uid_t user = test_support::otherUser + 1;  // their group has the same number
    constexpr gid_t theirOtherGroup = test_support::otherGroup + 2;
    const FileAttributes anotherUsers{0, test_support::otherUser, test_support::otherGroup};
    struct Case {
        std::string name;
        FileAttributes given;  // the file replaced
        FileAttributes kept;   // the replacement
        bool byUser = false;   // replaced by user (groups: their own and theirOtherGroup), not the runner
    };
    std::vector<Case> cases;
    for (const mode_t mode : {04755, 02750, 06710, 01777, 0640, 0600}) {
        const auto with = [mode](FileAttributes attributes, mode_t dropped = 0) {
            attributes.mode = mode & ~dropped;
            return attributes;
        };
        cases.push_back({"the runner's own", test_support::runnersWith(mode), test_support::runnersWith(mode)});
        if (!test_support::runsAsRoot()) {
            continue;
        }
        cases.push_back({"another user's, by root", with(anotherUsers), with(anotherUsers)});
        cases.push_back(
            {"another user's, by a user", with(anotherUsers), with({0, user, user}, S_ISUID | S_ISGID), true});
        cases.push_back({"a user's own in another group of theirs", with({0, user, theirOtherGroup}),
                         with({0, user, theirOtherGroup}), true});
        cases.push_back({"a user's own in a group not theirs", with({0, user, test_support::otherGroup}),
                         with({0, user, user}, S_ISGID), true});
    }
    if (test_support::runsAsRoot()) {
        fs::permissions(root, fs::perms::all);  // a user may replace the files in it
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ", " + testing::PrintToString(c.given));
        const std::string path = pathIn("replaced.zip");
        writeFile(path, bytesOf("old"));
        test_support::giveAttributes(path, c.given);
        const auto replace = [&] { return osReplaceFile(path.c_str(), "new", 3) == 0; };
        ASSERT_TRUE(c.byUser ? test_support::runAsUser(user, user, {user, theirOtherGroup}, replace) : replace());
        EXPECT_EQ(readFile(path), bytesOf("new"));
        EXPECT_EQ(test_support::attributesOf(path), c.kept);
        fs::remove(path);
    }
}

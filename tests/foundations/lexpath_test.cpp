/*
 * Checks the lexical path routines two ways: through the lexpath_ wrappers, which use the rules
 * this build is compiled for, and through the lexpath_detail functions, which take a windowsRules
 * flag so that both Windows and POSIX behaviour run on any host. Most tests walk a table of cases
 * and tag each failure with the path and the rule set, so the failing row can be found. The later
 * tests capture standard error to check the exact error lines the routines print. They clear errno
 * first, because a nonzero errno adds its own text to those lines.
 */
#include "foundations/lexpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundations/lexpath_detail.h"

namespace {

using namespace lexpath_detail;

// Readable names for the windowsRules argument of the detail functions: false selects POSIX rules
// and true selects Windows rules.
constexpr bool posix = false;
constexpr bool windows = true;

// Text appended to failure messages, so each table row shows which rule set it ran under.
std::string rules(bool windowsRules) {
    return windowsRules ? " (windows rules)" : " (posix rules)";
}

// The standard library's text for an errc, which the printed error lines embed; comparing against
// it keeps the expectations independent of the platform's wording.
std::string errorMessage(std::errc code) {
    return std::make_error_code(code).message();
}

// The wrappers must follow POSIX rules in this build: a backslash is an ordinary character, so
// "C:\\dir\\f.txt" is one whole file name and no device name is reserved, while the detail
// functions still give the Windows answers when asked.
TEST(Lexpath, ThisBuildUsesPosixRules) {
    // Fails the build itself, not just this test, if the wrappers are compiled for Windows rules.
    static_assert(!lexpath_is_windows());
    EXPECT_EQ(lexpath_file_name("C:\\dir\\f.txt"), "C:\\dir\\f.txt");
    EXPECT_EQ(lexpath_suffix("dir/archive.tar.gz"), ".gz");
    // Under POSIX only forward slashes are separators, so the doubled slash collapses and the
    // trailing one goes, but the backslash stays.
    EXPECT_EQ(lexpath_tidy_path("a\\b//c/"), "a\\b/c");
    EXPECT_FALSE(lexpath_is_reserved("con.txt"));
    EXPECT_TRUE(lexpath_is_safe_name("con.txt"));
    EXPECT_EQ(lexpath_devnull(), "/dev/null");
    EXPECT_EQ(lexpath_pathsep(), ':');
    EXPECT_EQ(devnull(windows), "nul");
    EXPECT_EQ(pathsep(windows), ';');
}

// One row: a path, the rule set, and the expected file name, suffix and stem.
struct NameCase {
    std::string path;
    bool windowsRules;
    std::string fileName;
    std::string suffix;
    std::string stem;
};

TEST(Lexpath, FileNameSuffixAndStem) {
    // The suffix starts at the last dot of the file name unless that dot is its first character:
    // ".hidden" has none, "file." has suffix "." and stem "file", and ".." gives "." with stem
    // "..". A path ending in a separator has an empty name. Under POSIX "C:\\x.y\\file" is a
    // single name, so its last dot gives suffix ".y\\file" and stem "C:\\x".
    const NameCase cases[] = {
        {"dir/archive.tar.gz", posix, "archive.tar.gz", ".gz", "archive.tar"},
        {".hidden", posix, ".hidden", "", ".hidden"},
        {"file.", posix, "file.", ".", "file"},
        {"a.b/c", posix, "c", "", "c"},
        {"a/b/", posix, "", "", ""},
        {"plain", posix, "plain", "", "plain"},
        {"a.b.c", posix, "a.b.c", ".c", "a.b"},
        {"..", posix, "..", ".", ".."},
        {".", posix, ".", "", "."},
        {"/", posix, "", "", ""},
        {"", posix, "", "", ""},
        {"C:\\x.y\\file", posix, "C:\\x.y\\file", ".y\\file", "C:\\x"},
        {"C:\\x.y\\file", windows, "file", "", "file"},
        {"C:\\dir\\f.txt", windows, "f.txt", ".txt", "f"},
        {"a\\b/c.d\\", windows, "", "", ""},
        {"dir\\..", windows, "..", ".", ".."},
    };
    for (const auto& c : cases) {
        // Tags every failure in this iteration with the row's path and rules.
        SCOPED_TRACE(c.path + rules(c.windowsRules));
        EXPECT_EQ(file_name(c.path, c.windowsRules), c.fileName);
        EXPECT_EQ(suffix(c.path, c.windowsRules), c.suffix);
        EXPECT_EQ(stem(c.path, c.windowsRules), c.stem);
    }
}

// A row that maps one input path, under one rule set, to one expected path string.
struct PathCase {
    std::string path;
    bool windowsRules;
    std::string expected;
};

TEST(Lexpath, TidyPath) {
    // Tidying collapses runs of separators and drops a trailing one, but it keeps a lone root and
    // leaves "." components in place. Under Windows rules backslashes become forward slashes and a
    // bare drive gains a root, so "C:" gives "C:/". Only a letter before ':' is a drive, so "1:"
    // and "/:" change only in their slashes.
    const PathCase cases[] = {
        {"a//b///", posix, "a/b"},
        {"/", posix, "/"},
        {"///", posix, "/"},
        {"", posix, ""},
        {".//a/./", posix, "./a/."},
        {"a\\b\\", posix, "a\\b\\"},
        {"a\\\\b\\", windows, "a/b"},
        {"C:\\", windows, "C:/"},
        {"C:", windows, "C:/"},
        {"C:\\\\dir\\\\", windows, "C:/dir"},
        {"\\\\server\\share", windows, "/server/share"},
        {"", windows, ""},
        {"//:", windows, "/:"},  // a drive is a letter and ':'
        {"1:", windows, "1:"},
        {"z:\\\\", windows, "z:/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tidy_path(c.path, c.windowsRules), c.expected) << c.path << rules(c.windowsRules);
        // Feeding each expected result back in checks that tidying is idempotent: a second pass
        // must change nothing.
        EXPECT_EQ(tidy_path(c.expected, c.windowsRules), c.expected) << "tidying again changes nothing";
    }
}

TEST(Lexpath, Normal) {
    // ".." and "." are resolved by text alone. A ".." at the root is dropped ("/.." gives "/"), a
    // leading ".." in a relative path is kept ("a/../../b" gives "../b"), and an empty result
    // becomes ".". Under POSIX "a\\.." is one component, so it stays as it is.
    const PathCase cases[] = {
        {"/a/./b/../c", posix, "/a/c"},
        {"a/..", posix, "."},
        {"/..", posix, "/"},
        {"/../a", posix, "/a"},
        {"../a", posix, "../a"},
        {"a/../../b", posix, "../b"},
        {"../../x/..", posix, "../.."},
        {"/a/b/", posix, "/a/b"},
        {"//a//b", posix, "/a/b"},
        {"", posix, "."},
        {"./", posix, "."},
        {"a\\..", posix, "a\\.."},
        {"C:\\a\\..\\b", windows, "C:/b"},
        {"\\a\\.\\b", windows, "/a/b"},
        {"a\\b/..\\c", windows, "a/c"},
        {"\\..\\..", windows, "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normal(c.path, c.windowsRules), c.expected) << c.path << rules(c.windowsRules);
    }
    // normal_components gives the normal form's components without separators. split_components
    // drops empty components, so the root of "/a//b/" leaves no entry, while a Windows drive stays
    // as its own component.
    EXPECT_EQ(normal_components("a/../../b/./c", posix), (std::vector<std::string>{"..", "b", "c"}));
    EXPECT_EQ(split_components("/a//b/", posix), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_components("C:\\a", windows), (std::vector<std::string>{"C:", "a"}));
    EXPECT_TRUE(split_components("", posix).empty());
}

TEST(Lexpath, ParentPath) {
    // The parent drops the last component of the tidied path. A single relative name or an empty
    // path has parent ".", a root is its own parent, and under Windows rules a drive without a
    // root gains one, so "C:file" gives "C:/".
    const PathCase cases[] = {
        {"a/b/c", posix, "a/b"},
        {"/a", posix, "/"},
        {"a", posix, "."},
        {"", posix, "."},
        {"a/b/", posix, "a/b"},
        {"/", posix, "/"},
        {"//x", posix, "/"},
        {"a\\b", posix, "."},
        {"C:/a", posix, "C:"},
        {"C:\\dir\\f.txt", windows, "C:/dir"},
        {"C:file", windows, "C:/"},
        {"C:\\f", windows, "C:/"},
        {"\\f", windows, "/"},
        {"a\\b", windows, "a"},
        {std::string("a/b\0/c/d", 8), posix, "a"},  // read as a C string
    };
    // The last row holds a NUL after "a/b"; only the text before it is read, so the expected
    // parent is "a".
    for (const auto& c : cases) {
        EXPECT_EQ(parent_path(c.path, c.windowsRules), c.expected) << c.path << rules(c.windowsRules);
    }
}

// The directory part, counted with its trailing slash, must fit in directoryBufferSize bytes
// together with a terminator. Here fits has a directory of directoryBufferSize - 1 characters and
// fits exactly; tooLong has directoryBufferSize characters and overflows, so its parent comes back
// empty.
TEST(Lexpath, ParentPathFailsWhenTheDirectoryOverflowsItsBuffer) {
    const std::string fits = std::string(directoryBufferSize - 2, 'd') + "/f";
    const std::string tooLong = std::string(directoryBufferSize - 1, 'd') + "/f";
    EXPECT_EQ(lexpath_parent_path(fits), std::string(directoryBufferSize - 2, 'd'));
    EXPECT_EQ(lexpath_parent_path(tooLong), "");
    // A suffix change must not turn such a path into a rooted one.
    EXPECT_EQ(lexpath_with_suffix(tooLong + ".txt", ".md"), "");
}

// The drive is a letter and its colon. The directory runs up to and including the last separator,
// kept as written; a path with no separator has an empty directory.
TEST(Lexpath, DriveAndDirectorySplitter) {
    struct SplitCase {
        std::string path;
        bool windowsRules;
        std::string drive;
        std::string directory;
    };
    const SplitCase cases[] = {
        {"C:\\dir\\sub/f.txt", windows, "C:", "\\dir\\sub/"},
        {"C:f.txt", windows, "C:", ""},
        {"1:", windows, "", ""},  // only an ASCII letter names a drive
        {"C", windows, "", ""},
        {"\\\\server\\share\\f", windows, "", "\\\\server\\share\\"},
        {"C:\\dir\\f", posix, "", ""},
        {"C:/dir/f", posix, "", "C:/dir/"},
        {"", posix, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + rules(c.windowsRules));
        // The buffer sizes are passed in explicitly so the last checks below can force an
        // overflow.
        const auto parts = split_drive_and_directory(c.path, driveBufferSize, directoryBufferSize, c.windowsRules);
        ASSERT_TRUE(parts.has_value());
        EXPECT_EQ(parts->drive, c.drive);
        EXPECT_EQ(parts->directory, c.directory);
    }
    // When a part does not fit, the whole split fails instead of returning truncated parts. "abc/"
    // has 4 characters and is refused with a 4-byte directory buffer, while "ab/" fits.
    EXPECT_FALSE(split_drive_and_directory("C:x", 2, 0, windows).has_value());
    EXPECT_FALSE(split_drive_and_directory("abc/d", 0, 4, posix).has_value());
    EXPECT_TRUE(split_drive_and_directory("ab/d", 0, 4, posix).has_value());
}

TEST(Lexpath, RootDriveAndAbsolute) {
    struct RootCase {
        std::string path;
        bool windowsRules;
        std::string root;
        std::string drive;
        bool absolute;
    };
    // Under Windows rules a path is absolute only when a drive is followed by a separator. A
    // rooted path with no drive is not absolute, nor is "C:a", even though root_part reports "C:/"
    // for it. A digit or any other non-letter byte before the colon names no drive.
    const RootCase cases[] = {
        {"/a", posix, "/", "", true},
        {"a", posix, "", "", false},
        {"", posix, "", "", false},
        {"C:/a", posix, "", "", false},
        {"\\a", posix, "", "", false},
        {"C:", windows, "C:", "C:", false},
        {"C:\\a", windows, "C:/", "C:", true},
        {"C:/a", windows, "C:/", "C:", true},
        {"C:a", windows, "C:/", "C:", false},
        {"\\a", windows, "/", "", false},
        {"/a", windows, "/", "", false},
        {"a", windows, "", "", false},
        {"/:", windows, "/", "", false},  // only an ASCII letter names a drive
        {"1:/a", windows, "", "", false},
        {"\xC3\xA9:/a", windows, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + rules(c.windowsRules));
        EXPECT_EQ(root_part(c.path, c.windowsRules), c.root);
        EXPECT_EQ(drive_part(c.path, c.windowsRules), c.drive);
        EXPECT_EQ(is_absolute(c.path, c.windowsRules), c.absolute);
    }
}

TEST(Lexpath, SeparatorsAndBuffers) {
    // Only the given length is read, so a null pointer or a zero length gives false; under POSIX
    // rules only '/' counts as a separator.
    EXPECT_FALSE(lexpath_starts_with_separator(nullptr, 0));
    EXPECT_FALSE(lexpath_starts_with_separator("/x", 0));
    EXPECT_TRUE(lexpath_starts_with_separator("/x", 2));
    EXPECT_FALSE(lexpath_starts_with_separator("\\x", 2));
    EXPECT_TRUE(starts_with_separator("\\x", 2, windows));
    EXPECT_EQ(as_forward_slashes("a\\b/c\\", windows), "a/b/c/");
    EXPECT_EQ(lexpath_as_forward_slashes("a\\b"), "a\\b");

    // Reading stops at the first NUL or at the given length, whichever comes first, and a null
    // buffer gives an empty string.
    EXPECT_EQ(lexpath_string_from_buffer("ab\0cd", 5), "ab");
    EXPECT_EQ(lexpath_string_from_buffer("abcd", 2), "ab");
    EXPECT_EQ(lexpath_string_from_buffer(nullptr, 3), "");
}

// Two input strings, the rule set and the expected result; with_suffix reuses it as path, new
// suffix and result.
struct JoinCase {
    std::string first;
    std::string second;
    bool windowsRules;
    std::string expected;
};

TEST(Lexpath, JoinPaths) {
    // A rooted second part, or under Windows rules one with a drive, replaces the first part, and
    // an empty part adds nothing. The result is tidied, so doubled and trailing separators go and
    // Windows results use forward slashes.
    const JoinCase cases[] = {
        {"", "", posix, ""},
        {"a/", "", posix, "a"},
        {"", "b//", posix, "b"},
        {"a", "/b", posix, "/b"},
        {"a//", "b/c/", posix, "a/b/c"},
        {"/", "b", posix, "/b"},
        {"a", "C:/b", posix, "a/C:/b"},
        {"a", "C:\\b", windows, "C:/b"},
        {"C:\\", "b", windows, "C:/b"},
        {"C:", "b", windows, "C:/b"},
        {"a", "\\b", windows, "/b"},
        {"a\\b", "c", windows, "a/b/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_paths(c.first, c.second, c.windowsRules), c.expected)
            << c.first << " + " << c.second << rules(c.windowsRules);
    }
}

TEST(Lexpath, WithSuffix) {
    // Only the last suffix of the file name is replaced, or the new one is appended when there is
    // none. A dot-file has no suffix, so ".md" goes after it; an empty new suffix just removes the
    // old one; Windows results come out tidied.
    const JoinCase cases[] = {
        {"dir/a.txt", ".md", posix, "dir/a.md"},
        {"a.txt", ".md", posix, "a.md"},
        {"a", ".md", posix, "a.md"},
        {"/a.txt", ".md", posix, "/a.md"},
        {"dir/.hidden", ".md", posix, "dir/.hidden.md"},
        {"dir/", ".md", posix, "dir/.md"},
        {"dir/a.tar.gz", "", posix, "dir/a.tar"},
        {"C:\\d\\a.tar.gz", ".zip", windows, "C:/d/a.tar.zip"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_suffix(c.first, c.second, c.windowsRules), c.expected)
            << c.first << " with " << c.second << rules(c.windowsRules);
    }
}

TEST(Lexpath, PrefixAndSubpathCompareWholeComponents) {
    struct Case {
        std::string base;
        std::string path;
        bool windowsRules;
        bool prefix;   // is_prefix(base, path)
        bool subpath;  // is_subpath(path, base)
    };
    // Both checks compare whole components of tidied paths rather than raw text, so "/a" is not a
    // prefix of "/ab". A path is a prefix of itself but not a subpath of itself, and an empty
    // string on either side gives false.
    const Case cases[] = {
        {"/a", "/a/b", posix, true, true},
        {"/a", "/a", posix, true, false},
        {"/a/", "/a//b/", posix, true, true},
        {"/a", "/ab", posix, false, false},
        {"/", "/x", posix, true, true},
        {"a/b", "a", posix, false, false},
        {"", "/x", posix, false, false},
        {"/x", "", posix, false, false},
        {"C:\\a", "C:/a/b", windows, true, true},
        {"C:", "C:\\b", windows, true, true},
        {"C:\\a", "C:/a/b", posix, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " / " + c.path + rules(c.windowsRules));
        EXPECT_EQ(is_prefix(c.base, c.path, c.windowsRules), c.prefix);
        EXPECT_EQ(is_subpath(c.path, c.base, c.windowsRules), c.subpath);
    }
}

TEST(Lexpath, ReservedWindowsNames) {
    // Device names match without regard to case, against the stem of the last component only, so
    // "con.txt" and "dir/aux" are reserved but "con.tar.gz" (stem "con.tar"), "console" and
    // "com10" are not. Forbidden characters and a trailing dot or space also reserve a name, and
    // under POSIX rules nothing is reserved.
    const std::pair<std::string, bool> cases[] = {
        {"con.txt", true},     {"Com1", true},        {"CONIN$", true},         {"conout$.log", true},
        {"dir/aux", true},     {"C:\\d\\nul.txt", true}, {"lpt\xC2\xB9", true},  {"a?b", true},
        {"name.", true},       {"name ", true},       {"x:y", true},            {"a\"b", true},
        {"com10", false},      {"console", false},    {"con.tar.gz", false},    {".", false},
        {"", false},           {"dir/", false},       {"file.txt", false},
    };
    for (const auto& [path, reserved] : cases) {
        EXPECT_EQ(is_reserved(path, windows), reserved) << path;
        EXPECT_FALSE(is_reserved(path, posix)) << path;
    }
}

TEST(Lexpath, SafeCharactersAndNames) {
    // The safe set is ASCII letters, digits and the listed punctuation.
    for (char c : std::string("azAZ09_-.~@#$%^&()[]{}+=,!")) {
        EXPECT_TRUE(lexpath_is_safe_char(c)) << c;
    }
    // Space, separators, characters special to shells or Windows, control bytes and bytes with the
    // high bit set are all unsafe.
    for (char c : std::string(" /\\*:?\"<>|'`;\t\x7F\x80\xFF")) {
        EXPECT_FALSE(lexpath_is_safe_char(c)) << static_cast<int>(c);
    }
    EXPECT_FALSE(lexpath_is_safe_char('\0'));
    // A safe name uses only safe characters and, under Windows rules, must also not be reserved.
    EXPECT_TRUE(is_safe_name("file_1(2).txt", windows));
    EXPECT_FALSE(is_safe_name("con", windows));
    EXPECT_TRUE(is_safe_name("con", posix));
    EXPECT_FALSE(is_safe_name("a b", posix));
    EXPECT_FALSE(is_safe_name("a/b", posix));
}

// Runs an action with the last OS error cleared and returns what it wrote to standard error.
template <typename Action>
std::string stderrOf(Action action) {
    // Capture starts before the action and is collected after it. errno is cleared because a
    // nonzero errno adds its text to printed error lines, as the last test shows.
    testing::internal::CaptureStderr();
    errno = 0;
    action();
    return testing::internal::GetCapturedStderr();
}

TEST(Lexpath, StrncpyCopiesWhatFitsAndReportsWhatDoesNot) {
    // Copying needs room for the terminator: "abc" fits in 4 bytes and returns 3 characters
    // copied.
    char buffer[4] = {'#', '#', '#', '#'};
    std::size_t copied = 99;
    EXPECT_EQ(stderrOf([&] { copied = lexpath_strncpy("abc", buffer, sizeof buffer); }), "");
    EXPECT_EQ(copied, 3u);
    EXPECT_STREQ(buffer, "abc");

    char untouched[2] = {'#', '#'};
    // An empty source copies nothing, not even a terminator, so the first byte keeps its '#'.
    EXPECT_EQ(stderrOf([&] { copied = lexpath_strncpy("", untouched, sizeof untouched); }), "");
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(untouched[0], '#');

    char small[3] = {'#', '#', '#'};
    const std::string expected =
        "ERROR: Lexpath:lexpath_strncpy(abc)  " + errorMessage(std::errc::result_out_of_range) + "\n";
    // When the source does not fit, a result_out_of_range line naming it is printed, 0 is returned
    // and the destination is left as it was.
    EXPECT_EQ(stderrOf([&] { copied = lexpath_strncpy("abc", small, sizeof small); }), expected);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(small[0], '#');
    EXPECT_EQ(stderrOf([&] { copied = lexpath_strncpy("abcd", small, sizeof small); }),
              "ERROR: Lexpath:lexpath_strncpy(abcd)  " + errorMessage(std::errc::result_out_of_range) + "\n");
}

TEST(Lexpath, UnavailableRoutinesReportFunctionNotSupported) {
    // Both routines print a function_not_supported error naming their argument and return an empty
    // string, which overwrites the "x" set before each call.
    std::string result = "x";
    EXPECT_EQ(stderrOf([&] { result = lexpath_lexically_normal("a/../b"); }),
              "ERROR: Lexpath:lexpath_lexically_normal(a/../b)  " +
                  errorMessage(std::errc::function_not_supported) + "\n");
    EXPECT_EQ(result, "");
    result = "x";
    EXPECT_EQ(stderrOf([&] { result = lexpath_make_preferred("a/b"); }),
              "ERROR: Lexpath:lexpath_make_preferred(a/b)  " + errorMessage(std::errc::function_not_supported) +
                  "\n");
    EXPECT_EQ(result, "");
}

TEST(Lexpath, ErrorLineForms) {
    const auto code = std::make_error_code(std::errc::result_out_of_range);
    const std::string message = code.message();
    // A line is "ERROR: Lexpath:", then the function with its one or two arguments, then two
    // spaces. The one-argument form appends the error's message directly. The two-argument form
    // writes "C++ exception:", the message, the numeric value and a space, and a default
    // error_code adds nothing.
    EXPECT_EQ(stderrOf([] { lexpath_print_error("p", "f"); }), "ERROR: Lexpath:f(p)  \n");
    EXPECT_EQ(stderrOf([&] { lexpath_print_error("p", "f", code); }), "ERROR: Lexpath:f(p)  " + message + "\n");
    EXPECT_EQ(stderrOf([] { lexpath_print_error("p", "q", "f"); }), "ERROR: Lexpath:f(p, q)  \n");
    EXPECT_EQ(stderrOf([&] { lexpath_print_error("p", "q", "f", code); }),
              "ERROR: Lexpath:f(p, q)  C++ exception:" + message + " " + std::to_string(ERANGE) + " \n");
    EXPECT_EQ(stderrOf([] { lexpath_print_error("p", "q", "f", std::error_code()); }), "ERROR: Lexpath:f(p, q)  \n");
    // With errno cleared, print_last_error prints nothing at all.
    EXPECT_EQ(stderrOf([] { lexpath_print_last_error(); }), "");
}

TEST(Lexpath, LastOsErrorFollowsTheLine) {
    // last_error_text labels an OS error number with its system message and a trailing space, and
    // is empty for 0. error_line appends it after the two spaces, and print_error reads the number
    // from errno, as setting ENOENT before the call shows.
    const std::string lastError = "GetLastError:" + std::system_category().message(ENOENT) + " ";
    EXPECT_EQ(last_error_text(ENOENT), lastError);
    EXPECT_EQ(last_error_text(0), "");
    EXPECT_EQ(error_line("p", "f", std::error_code(), ENOENT), "ERROR: Lexpath:f(p)  " + lastError);
    EXPECT_EQ(error_line("p", "q", "f", std::error_code(), ENOENT), "ERROR: Lexpath:f(p, q)  " + lastError);

    testing::internal::CaptureStderr();
    errno = ENOENT;
    lexpath_print_error("p", "f");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Lexpath:f(p)  " + lastError + "\n");
}

}  // namespace

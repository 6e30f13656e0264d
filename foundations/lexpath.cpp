/*
 * Answers path questions by reading and rewriting path text alone, under either the Windows or the
 * POSIX rules chosen by a flag. The lexpath_detail routines take that flag as a parameter, and
 * each public lexpath_ routine forwards to one of them with the build's windowsRules. Most results
 * pass through tidy_path, which turns '\' into '/' under Windows rules, collapses runs of '/' and
 * drops a trailing '/'; the comparisons, component splitting and normalising then look only for
 * '/'. Failures end in one of the lexpath_print_error overloads, which read the operating system's
 * last error and write one line to standard error.
 */
#include "foundations/lexpath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "foundations/lexpath_detail.h"
#include "foundations/strings.h"

namespace lexpath_detail {

namespace {

// Windows device names; the superscript digits are UTF-8.
constexpr std::string_view reservedDeviceNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT1", "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "LPT\xC2\xB9", "LPT\xC2\xB2",
    "LPT\xC2\xB3", "CONIN$", "CONOUT$",
};
// is_device_name searches this array, so an added name only needs its count updated here.
static_assert(std::size(reservedDeviceNames) == 30);

constexpr std::string_view forbiddenNameChars = "<>:\"/\\|?*";
constexpr std::string_view safeNamePunctuation = "_-.~@#$%^&()[]{}+=,!";

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when `path` continues `base` at a component boundary (or equals it).
bool continuesAtBoundary(std::string_view path, std::string_view base) {
    if (!path.starts_with(base)) {
        return false;
    }
    return path.size() == base.size() || base.back() == '/' || path[base.size()] == '/';
}

std::string joinWithSlash(std::string head, std::string_view tail) {
    if (!head.empty() && head.back() != '/') {
        head += '/';
    }
    head += tail;
    return head;
}

}  // namespace

std::optional<DriveAndDirectory> split_drive_and_directory(std::string_view path, std::size_t driveSize,
                                                           std::size_t directorySize, bool windows) {
    // The path is cut at its first NUL, as the platform splitter would read it.
    path = path.substr(0, path.find('\0'));
    std::string_view drive;
    if (windows && path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) {
        drive = path.substr(0, 2);
        path.remove_prefix(2);
    }
    const auto lastSeparator =
        std::find_if(path.rbegin(), path.rend(), [windows](char c) { return is_separator(c, windows); });
    // rend minus the reverse iterator is the separator's index plus one, so the separator is kept:
    // for "C:\dir\f" the drive is "C:" and the directory "\dir\"; with no separator the difference
    // is 0 and the directory is empty.
    const std::string_view directory = path.substr(0, static_cast<std::size_t>(path.rend() - lastSeparator));
    // A part needs its text plus a NUL to fit, so a 256-byte directory fails against a size of
    // 256.
    if ((driveSize != 0 && drive.size() >= driveSize) ||
        (directorySize != 0 && directory.size() >= directorySize)) {
        return std::nullopt;
    }
    return DriveAndDirectory{std::string(drive), std::string(directory)};
}

bool is_separator(char c, bool windows) {
    return c == '/' || (windows && c == '\\');
}

std::string file_name(std::string_view path, bool windows) {
    const auto lastSeparator =
        std::find_if(path.rbegin(), path.rend(), [windows](char c) { return is_separator(c, windows); });
    // base() points just past the last separator, or at the start when there is none, so "a/b.txt"
    // gives "b.txt" and "a/b/" gives "".
    return std::string(lastSeparator.base(), path.end());
}

std::string suffix(std::string_view path, bool windows) {
    const std::string name = file_name(path, windows);
    const auto dot = name.rfind('.');
    // "archive.tar.gz" gives ".gz"; ".bashrc" gives nothing because its only dot opens the name.
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    return name.substr(dot);
}

std::string stem(std::string_view path, bool windows) {
    std::string name = file_name(path, windows);
    // Without this test rfind would find the second dot and cut ".." down to ".".
    if (name == "..") {
        return name;
    }
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        name.resize(dot);
    }
    return name;
}

std::string with_suffix(std::string_view path, std::string_view newSuffix, bool windows) {
    const std::string pathStem = stem(path, windows);
    // An empty stem means the path ends at a separator, as in "dir/", so the suffix is joined as a
    // new component: "dir/.txt".
    if (pathStem.empty()) {
        return join_paths(path, newSuffix, windows);
    }
    const std::string parent = parent_path(path, windows);
    if (parent.empty()) {
        return {};  // the split failed; a bare stem here would silently move the file
    }
    // "dir/a.txt" with ".md" gives "dir/a.md"; a plain "a.txt" has parent "." and gives "a.md"
    // without a leading "./".
    return (parent == "." ? pathStem : joinWithSlash(parent, pathStem)) + std::string(newSuffix);
}

bool is_absolute(std::string_view path, bool windows) {
    if (windows) {
        // Windows rules need a drive and a separator right after it, so "C:/x" is absolute while
        // "/x" and "C:x" are not.
        return path.size() >= 3 && !drive_part(path, windows).empty() && (path[2] == '/' || path[2] == '\\');
    }
    return !path.empty() && path.front() == '/';
}

std::string join_paths(std::string_view first, std::string_view second, bool windows) {
    if (first.empty() && second.empty()) {
        return {};
    }
    if (first.empty()) {
        return tidy_path(second, windows);
    }
    if (second.empty()) {
        return tidy_path(first, windows);
    }
    // A second path that begins at a separator, or carries a drive and root, discards the first:
    // joining "a" and "/b" gives "/b".
    if (starts_with_separator(second.data(), second.size(), windows) || (windows && is_absolute(second, windows))) {
        return tidy_path(second, windows);
    }
    return joinWithSlash(tidy_path(first, windows), tidy_path(second, windows));
}

std::string root_part(std::string_view path, bool windows) {
    const std::string drive = drive_part(path, windows);
    if (!drive.empty()) {
        // "C:" alone yields "C:", "C:/x" yields "C:/", and without a drive "/x" yields "/" and "x"
        // yields "".
        return path.size() == drive.size() ? drive : drive + "/";
    }
    return starts_with_separator(path.data(), path.size(), windows) ? "/" : "";
}

std::string drive_part(std::string_view path, bool windows) {
    // Only the drive is asked for, so a long directory cannot fail this call.
    const auto parts = split_drive_and_directory(path, driveBufferSize, 0, windows);
    return parts ? parts->drive : std::string();
}

bool starts_with_separator(const char* text, std::size_t length, bool windows) {
    return text != nullptr && length != 0 && is_separator(text[0], windows);
}

std::string as_forward_slashes(std::string_view path, bool windows) {
    std::string result(path);
    if (windows) {
        std::replace(result.begin(), result.end(), '\\', '/');
    }
    return result;
}

std::string tidy_path(std::string_view path, bool windows) {
    std::string result = as_forward_slashes(path, windows);
    // std::unique keeps the first of each run of '/', so "a//b" becomes "a/b".
    result.erase(std::unique(result.begin(), result.end(), [](char a, char b) { return a == '/' && b == '/'; }),
                 result.end());
    // Stopping at one character keeps a bare "/" as the root.
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();
    }
    if (windows) {
        // A bare drive names the drive's current directory; its root is meant here.
        const std::string drive = drive_part(result, windows);
        if (!drive.empty() && result == drive) {
            result += '/';
        }
    }
    return result;
}

std::vector<std::string> split_components(std::string_view path, bool windows) {
    const std::string tidy = tidy_path(path, windows);
    std::vector<std::string> components;
    std::size_t start = 0;
    // The <= lets the last component after the final '/' be taken; empty pieces, such as the one
    // before a leading '/', are skipped, so "/a/b" gives "a" and "b" and the root is not kept.
    while (start <= tidy.size()) {
        auto end = tidy.find('/', start);
        if (end == std::string::npos) {
            end = tidy.size();
        }
        if (end > start) {
            components.emplace_back(tidy, start, end - start);
        }
        start = end + 1;
    }
    return components;
}

std::vector<std::string> normal_components(std::string_view path, bool windows) {
    // Rootedness is read from the raw path because split_components drops the leading separator.
    const bool rooted = starts_with_separator(path.data(), path.size(), windows);
    std::vector<std::string> normal;
    for (auto& component : split_components(path, windows)) {
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            // ".." cancels the previous real component, while a ".." already kept is not
            // cancelled: "a/../../b" gives "..", "b".
            if (!normal.empty() && normal.back() != "..") {
                normal.pop_back();
                continue;
            }
            if (normal.empty() && rooted) {
                continue;  // nothing lies above the root
            }
        }
        normal.push_back(std::move(component));
    }
    return normal;
}

std::string normal(std::string_view path, bool windows) {
    // The root is restored here since the components carry none: "/a/./b/../c" gives "/a/c" and
    // "a/.." gives ".".
    std::string result = starts_with_separator(path.data(), path.size(), windows) ? "/" : "";
    const auto components = normal_components(path, windows);
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i != 0) {
            result += '/';
        }
        result += components[i];
    }
    if (result.size() > 1 && result.back() == '/' && result != root_part(result, windows)) {
        result.pop_back();
    }
    return result.empty() ? "." : result;
}

std::string parent_path(std::string_view path, bool windows) {
    // Both buffer sizes are checked, so an oversized drive or directory yields an empty result,
    // which with_suffix treats as failure.
    const auto parts = split_drive_and_directory(path, driveBufferSize, directoryBufferSize, windows);
    if (!parts) {
        return {};
    }
    // "a/b/c.txt" has directory "a/b/", tidied to "a/b"; "/x" keeps "/", and "c.txt" has none and
    // becomes ".".
    const std::string parent = tidy_path(parts->drive + parts->directory, windows);
    return parent.empty() ? "." : parent;
}

bool is_prefix(std::string_view prefix, std::string_view path, bool windows) {
    if (prefix.empty() || path.empty()) {
        return false;
    }
    return continuesAtBoundary(tidy_path(path, windows), tidy_path(prefix, windows));
}

bool is_subpath(std::string_view path, std::string_view base, bool windows) {
    if (path.empty() || base.empty()) {
        return false;
    }
    const std::string tidyPath = tidy_path(path, windows);
    const std::string tidyBase = tidy_path(base, windows);
    // Unlike is_prefix, a path equal to its base is not a subpath of it.
    return tidyPath != tidyBase && continuesAtBoundary(tidyPath, tidyBase);
}

bool is_reserved(std::string_view path, bool windows) {
    if (!windows) {
        return false;
    }
    const std::string name = file_name(path, windows);
    if (name.empty() || name == ".") {
        return false;
    }
    // This tests the whole name before the character and device checks, so "foo." and "foo " are
    // reserved.
    if (name.back() == '.' || name.back() == ' ') {
        return true;
    }
    if (name.find_first_of(forbiddenNameChars) != std::string::npos) {
        return true;
    }
    // The stem is checked, so "nul.txt" is reserved just as "nul" is.
    return is_device_name(stem(name, windows));
}

bool is_device_name(std::string_view text) {
    // Uppercasing first lets "nul" and "Com1" match the uppercase table.
    const std::string device = toUpper(text);
    return std::find(std::begin(reservedDeviceNames), std::end(reservedDeviceNames), device) !=
           std::end(reservedDeviceNames);
}

bool is_safe_name(std::string_view name, bool windows) {
    // An empty name has no characters to reject and is not reserved, so it passes.
    return !is_reserved(name, windows) && std::all_of(name.begin(), name.end(), lexpath_is_safe_char);
}

std::string devnull(bool windows) {
    return windows ? "nul" : "/dev/null";
}

char pathsep(bool windows) {
    // Separates the entries of a search-path list, not the parts of one path.
    return windows ? ';' : ':';
}

std::string last_error_text(int lastError) {
    if (lastError == 0) {
        return {};
    }
    return "GetLastError:" + std::system_category().message(lastError) + " ";
}

std::string error_line(std::string_view path, std::string_view function, std::error_code code, int lastError) {
    // Single-path lines append only the code's message; the two-path form below also writes "C++
    // exception:" and the numeric value.
    std::string line = "ERROR: Lexpath:" + std::string(function) + "(" + std::string(path) + ")  ";
    if (code) {
        line += code.message();
    }
    return line + last_error_text(lastError);
}

std::string error_line(std::string_view first, std::string_view second, std::string_view function,
                       std::error_code code, int lastError) {
    std::string line = "ERROR: Lexpath:" + std::string(function) + "(" + std::string(first) + ", " +
                       std::string(second) + ")  ";
    if (code) {
        line += "C++ exception:" + code.message() + " " + std::to_string(code.value()) + " ";
    }
    return line + last_error_text(lastError);
}

}  // namespace lexpath_detail

namespace {

// Fixed at compile time, so each lexpath_ wrapper picks one rule set with no runtime test.
constexpr bool windowsRules = lexpath_is_windows();

// The operating system's last error: errno stands in for the Windows thread error value.
int lastOsError() {
    return errno;
}

void writeErrorLine(const std::string& line) {
    std::cerr << line << std::endl;
}

}  // namespace

std::string lexpath_file_name(std::string_view path) {
    return lexpath_detail::file_name(path, windowsRules);
}

std::string lexpath_suffix(std::string_view path) {
    return lexpath_detail::suffix(path, windowsRules);
}

std::string lexpath_stem(std::string_view path) {
    return lexpath_detail::stem(path, windowsRules);
}

std::string lexpath_with_suffix(std::string_view path, std::string_view newSuffix) {
    return lexpath_detail::with_suffix(path, newSuffix, windowsRules);
}

bool lexpath_is_absolute(std::string_view path) {
    return lexpath_detail::is_absolute(path, windowsRules);
}

std::string lexpath_join_paths(std::string_view first, std::string_view second) {
    return lexpath_detail::join_paths(first, second, windowsRules);
}

std::string lexpath_root_part(std::string_view path) {
    return lexpath_detail::root_part(path, windowsRules);
}

std::string lexpath_drive_part(std::string_view path) {
    return lexpath_detail::drive_part(path, windowsRules);
}

bool lexpath_starts_with_separator(const char* text, std::size_t length) {
    return lexpath_detail::starts_with_separator(text, length, windowsRules);
}

std::string lexpath_as_forward_slashes(std::string_view path) {
    return lexpath_detail::as_forward_slashes(path, windowsRules);
}

std::string lexpath_tidy_path(std::string_view path) {
    return lexpath_detail::tidy_path(path, windowsRules);
}

std::vector<std::string> lexpath_split_components(std::string_view path) {
    return lexpath_detail::split_components(path, windowsRules);
}

std::vector<std::string> lexpath_normal_components(std::string_view path) {
    return lexpath_detail::normal_components(path, windowsRules);
}

std::string lexpath_normal(std::string_view path) {
    return lexpath_detail::normal(path, windowsRules);
}

std::string lexpath_parent_path(std::string_view path) {
    return lexpath_detail::parent_path(path, windowsRules);
}

std::string lexpath_string_from_buffer(const char* buffer, std::size_t n) {
    if (buffer == nullptr) {
        return {};
    }
    // A NUL ends the text early: "ab\0cd" with n 5 gives "ab".
    return std::string(buffer, std::find(buffer, buffer + n, '\0'));
}

bool lexpath_is_prefix(std::string_view prefix, std::string_view path) {
    return lexpath_detail::is_prefix(prefix, path, windowsRules);
}

bool lexpath_is_subpath(std::string_view path, std::string_view base) {
    return lexpath_detail::is_subpath(path, base, windowsRules);
}

bool lexpath_is_reserved(std::string_view path) {
    return lexpath_detail::is_reserved(path, windowsRules);
}

bool lexpath_is_safe_char(char c) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return letterOrDigit || containsChar(lexpath_detail::safeNamePunctuation, c);
}

bool lexpath_is_safe_name(std::string_view name) {
    return lexpath_detail::is_safe_name(name, windowsRules);
}

std::size_t lexpath_strncpy(const char* source, char* destination, std::size_t bufferSize) {
    const std::size_t length = source == nullptr ? 0 : std::strlen(source);
    if (destination == nullptr) {
        // A null destination counts as a zero-sized buffer, so the length test below always
        // reports it.
        bufferSize = 0;
    }
    // The terminator needs room too: "abc" fits a buffer of 4 and returns 3, but a buffer of 3 is
    // reported as result_out_of_range.
    if (length >= bufferSize) {
        lexpath_print_error(source == nullptr ? "" : source, "lexpath_strncpy",
                            std::make_error_code(std::errc::result_out_of_range));
        return 0;
    }
    // An empty source with room returns 0 and writes nothing to the destination.
    if (length == 0) {
        return 0;
    }
    std::memcpy(destination, source, length + 1);
    return length;
}

std::string lexpath_devnull() {
    return lexpath_detail::devnull(windowsRules);
}

char lexpath_pathsep() {
    return lexpath_detail::pathsep(windowsRules);
}

std::string lexpath_lexically_normal(std::string_view path) {
    lexpath_print_error(path, "lexpath_lexically_normal", std::make_error_code(std::errc::function_not_supported));
    return {};
}

std::string lexpath_make_preferred(std::string_view path) {
    lexpath_print_error(path, "lexpath_make_preferred", std::make_error_code(std::errc::function_not_supported));
    return {};
}

void lexpath_print_error(std::string_view path, std::string_view function, std::error_code code) {
    // The last error is read before the line is built and written, so the value reported comes
    // from before that work.
    const int lastError = lastOsError();
    writeErrorLine(lexpath_detail::error_line(path, function, code, lastError));
}

void lexpath_print_error(std::string_view path, std::string_view function) {
    const int lastError = lastOsError();
    writeErrorLine(lexpath_detail::error_line(path, function, std::error_code(), lastError));
}

void lexpath_print_error(std::string_view first, std::string_view second, std::string_view function) {
    const int lastError = lastOsError();
    writeErrorLine(lexpath_detail::error_line(first, second, function, std::error_code(), lastError));
}

void lexpath_print_error(std::string_view first, std::string_view second, std::string_view function,
                         std::error_code code) {
    const int lastError = lastOsError();
    writeErrorLine(lexpath_detail::error_line(first, second, function, code, lastError));
}

void lexpath_print_last_error() {
    const int lastError = lastOsError();
    // Flushed without a newline, so the text can end a line begun by other output.
    std::cerr << lexpath_detail::last_error_text(lastError) << std::flush;
}

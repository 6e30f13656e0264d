#pragma once

// "Lexpath": lexical path routines that work on path text only and never touch the disk.
// '/' is always a separator, '\' is one too under Windows rules. Failures are reported on
// standard error ("ERROR: Lexpath:" lines) and answered with an empty string, 0 or false.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

constexpr bool lexpath_is_windows() {
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

// The part after the last separator; the whole text when there is none.
std::string lexpath_file_name(std::string_view path);
// The file name from its last '.' (dot included); empty when there is no dot or the dot
// starts the name.
std::string lexpath_suffix(std::string_view path);
// The file name without its suffix; ".." stays as it is.
std::string lexpath_stem(std::string_view path);
// The path with its suffix replaced by newSuffix; empty when the parent cannot be split off.
std::string lexpath_with_suffix(std::string_view path, std::string_view newSuffix);

bool lexpath_is_absolute(std::string_view path);
// second replaces first when it is rooted; otherwise both tidied and joined by one '/'.
std::string lexpath_join_paths(std::string_view first, std::string_view second);
std::string lexpath_root_part(std::string_view path);
// "C:" style drive of the path (Windows rules only); empty when there is none.
std::string lexpath_drive_part(std::string_view path);
bool lexpath_starts_with_separator(const char* text, std::size_t length);
std::string lexpath_as_forward_slashes(std::string_view path);
// Forward slashes, no trailing '/' (but a root stays), runs of '/' collapsed.
std::string lexpath_tidy_path(std::string_view path);
std::vector<std::string> lexpath_split_components(std::string_view path);
// Components with "." dropped and ".." resolved lexically.
std::vector<std::string> lexpath_normal_components(std::string_view path);
// The normal components joined by '/', rooted like the path; "." when nothing is left.
std::string lexpath_normal(std::string_view path);
// Drive and directory of the path, tidied; "." when there is none; empty when the
// directory does not fit the platform's 256-byte directory buffer.
std::string lexpath_parent_path(std::string_view path);
// The first n bytes, cut at the first NUL.
std::string lexpath_string_from_buffer(const char* buffer, std::size_t n);

// Both compare tidied paths whole component by whole component; an empty path is never a
// prefix nor a subpath.
bool lexpath_is_prefix(std::string_view prefix, std::string_view path);
bool lexpath_is_subpath(std::string_view path, std::string_view base);

// A file name Windows does not allow (device names, forbidden characters, a trailing dot or
// space); always false when not on Windows.
bool lexpath_is_reserved(std::string_view path);
bool lexpath_is_safe_char(char c);
bool lexpath_is_safe_name(std::string_view name);

// Copies source with its terminator when it is shorter than the buffer and returns its
// length; 0 for an empty source; reports result_out_of_range and returns 0 when it does not fit.
std::size_t lexpath_strncpy(const char* source, char* destination, std::size_t bufferSize);

std::string lexpath_devnull();
char lexpath_pathsep();

// Not available in this build: report function_not_supported and return empty.
std::string lexpath_lexically_normal(std::string_view path);
std::string lexpath_make_preferred(std::string_view path);

// One "ERROR: Lexpath:" line on standard error, followed by the operating system's last error.
void lexpath_print_error(std::string_view path, std::string_view function, std::error_code code);
void lexpath_print_error(std::string_view path, std::string_view function);
void lexpath_print_error(std::string_view first, std::string_view second, std::string_view function);
void lexpath_print_error(std::string_view first, std::string_view second, std::string_view function,
                         std::error_code code);
// "GetLastError:" and the system's message when the last error is set; otherwise nothing.
void lexpath_print_last_error();

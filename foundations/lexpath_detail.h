#pragma once

// The rules behind the lexpath_ routines, with the platform as a parameter so that the
// Windows rules stay reachable (and tested) on every build. The public routines pass
// lexpath_is_windows().

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lexpath_detail {

// Buffer sizes of the platform path splitter: "C:" and its NUL, and a MAX_PATH-sized directory.
inline constexpr std::size_t driveBufferSize = 3;
inline constexpr std::size_t directoryBufferSize = 256;

struct DriveAndDirectory {
    std::string drive;      // "C:" or empty
    std::string directory;  // up to and including the last separator, or empty
};

// Splits off the drive (Windows rules only) and the directory of a path, read as a C string
// (up to its first NUL). A part that does not fit its buffer size (text plus NUL) fails the
// split; a buffer size of 0 means the part is not asked for.
std::optional<DriveAndDirectory> split_drive_and_directory(std::string_view path, std::size_t driveSize,
                                                           std::size_t directorySize, bool windows);

bool is_separator(char c, bool windows);
std::string file_name(std::string_view path, bool windows);
std::string suffix(std::string_view path, bool windows);
std::string stem(std::string_view path, bool windows);
std::string with_suffix(std::string_view path, std::string_view newSuffix, bool windows);
bool is_absolute(std::string_view path, bool windows);
std::string join_paths(std::string_view first, std::string_view second, bool windows);
std::string root_part(std::string_view path, bool windows);
std::string drive_part(std::string_view path, bool windows);
bool starts_with_separator(const char* text, std::size_t length, bool windows);
std::string as_forward_slashes(std::string_view path, bool windows);
std::string tidy_path(std::string_view path, bool windows);
std::vector<std::string> split_components(std::string_view path, bool windows);
std::vector<std::string> normal_components(std::string_view path, bool windows);
std::string normal(std::string_view path, bool windows);
std::string parent_path(std::string_view path, bool windows);
bool is_prefix(std::string_view prefix, std::string_view path, bool windows);
bool is_subpath(std::string_view path, std::string_view base, bool windows);
bool is_reserved(std::string_view path, bool windows);
// Whether the text, ASCII case ignored, is one of the Windows device names ("nul", "COM1",
// "CONIN$", "LPT\xC2\xB9"); the one list behind is_reserved and the extraction's name repair.
bool is_device_name(std::string_view text);
bool is_safe_name(std::string_view name, bool windows);
std::string devnull(bool windows);
char pathsep(bool windows);

// The error lines without their end of line; lastError is the operating system's last error.
std::string last_error_text(int lastError);
std::string error_line(std::string_view path, std::string_view function, std::error_code code, int lastError);
std::string error_line(std::string_view first, std::string_view second, std::string_view function,
                       std::error_code code, int lastError);

}  // namespace lexpath_detail

#pragma once

// Whole-file reads and writes in one call. A file that cannot be opened is no error: the loads
// answer empty and the saves false.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The bytes from startOffset to the end; empty when the file cannot be opened, is a directory,
// or startOffset is at or past its end. A failing size query throws filesystem_error.
[[nodiscard]] std::vector<std::byte> loadFileBytes(const std::filesystem::path& path, std::size_t startOffset = 0);
// existed: true when something was read, else whether the path exists.
[[nodiscard]] std::vector<std::byte> loadFileBytes(const std::filesystem::path& path, bool& existed,
                                                   std::size_t startOffset = 0);

// The text from startOffset up to the first NUL (or the end); empty when it cannot be opened.
[[nodiscard]] std::string loadFileText(const std::filesystem::path& path, std::size_t startOffset = 0);
// existed: true when the text is not empty, else whether the path exists.
[[nodiscard]] std::string loadFileText(const std::filesystem::path& path, bool& existed, std::size_t startOffset = 0);

// Replace the file (creating missing parent directories). True only when the file was opened and
// every byte was written and closed out.
bool saveFileBytes(const std::filesystem::path& path, std::span<const std::byte> bytes);
// The text without a terminator (a final NUL character of text is not written).
bool saveFileText(const std::filesystem::path& path, std::string_view text);

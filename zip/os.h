#pragma once

// The engine's contact with the operating system beyond the file stream: file
// attributes (given in the Windows convention the ZIP headers use, synthesised from
// the POSIX mode), times, directories, links, renaming, temporary names, the clock,
// text conversions and the CRC-32 of entries. Paths are UTF-8 texts.

#include <cstddef>
#include <cstdint>

namespace zip {

// Windows attribute bits that ZIP headers carry.
inline constexpr std::uint32_t attributeReadOnly = 0x1;
inline constexpr std::uint32_t attributeDirectory = 0x10;
inline constexpr std::uint32_t attributeNormal = 0x80;
inline constexpr std::uint32_t attributeReparsePoint = 0x400;

inline constexpr std::uint32_t codePageUtf8 = 65001;

// Text conversions: new allocations, freed with the matching free routine; null on
// failure. A code page other than UTF-8 goes through iconv ("CP<number>").
char16_t* osToWide(const char* text, std::uint32_t codePage);
void osFreeWide(char16_t** text);
char* osToUtf8(const char* text, std::uint32_t codePage);
char* osWideToUtf8(const char16_t* text);
void osFreeUtf8(char** text);

std::int32_t osPathExists(const char* path);
std::int32_t osIsDirectory(const char* path);
std::int32_t osIsSymlink(const char* path);
std::int32_t osGetFileAttributes(const char* path, std::uint32_t* attributes);
std::int32_t osSetFileAttributes(const char* path, std::uint32_t attributes);
std::int32_t osGetFileTimes(const char* path, std::int64_t* modification, std::int64_t* access,
                            std::int64_t* creation);
std::int32_t osSetFileTimes(const char* path, std::int64_t modification, std::int64_t access,
                            std::int64_t creation);
std::int64_t osGetFileSize(const char* path);
std::int32_t osMakeDirectory(const char* path);
std::int32_t osDeleteFile(const char* path);
std::int32_t osRenameFile(const char* from, const char* to);
std::int32_t osMakeTempFileName(char* buffer, std::int32_t size, const char* prefix);
std::int32_t osMakeSymlink(const char* linkPath, const char* target);
std::int32_t osReadSymlink(const char* path, char* buffer, std::int32_t size);

// Creates a new empty file beside the target, exclusively, under a name no one else
// holds (the target's name, a dot and random letters); its name goes to the buffer.
std::int32_t osCreateFileBeside(const char* target, char* buffer, std::int32_t size);
// Writes the bytes to a new file beside the path, flushes it to the disk, and renames
// it onto the path, so that the path holds either its old or its new contents. The new
// file keeps the mode of the regular file it replaces and, where the runner may set
// them, its owner and group (keepAttributesOfReplaced).
std::int32_t osReplaceFile(const char* path, const void* bytes, std::int64_t size);
// Cuts the file to size bytes; -116 when the system refuses.
std::int32_t osTruncateFile(const char* path, std::int64_t size);
// Writes the bytes at offset and ends the file right after them: what an in-place
// change wrote over and behind them is undone. -116 when the system refuses.
std::int32_t osRestoreFileTail(const char* path, std::int64_t offset, const void* bytes, std::int64_t size);
// The path with every link and "." or ".." resolved; the path must exist.
std::int32_t osRealPath(const char* path, char* buffer, std::int32_t size);

struct OsDirectoryListing;
OsDirectoryListing* osOpenDirectory(const char* path);
const char* osReadDirectory(OsDirectoryListing* listing);
std::int32_t osCloseDirectory(OsDirectoryListing* listing);

std::int64_t osTimeMilliseconds();
std::int64_t fileTimeToUnixTime(std::uint64_t fileTime);
std::uint64_t unixTimeToFileTime(std::int64_t seconds);
std::int32_t osRandomBytes(void* buffer, std::int32_t count);
std::int32_t engineRandomBytes(void* buffer, std::int32_t count);

// Continues a standard CRC-32.
std::uint32_t crc32Update(std::uint32_t crc, const void* bytes, std::size_t count);

} // namespace zip

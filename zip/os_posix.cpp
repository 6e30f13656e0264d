/*
 * Implements the platform layer on POSIX: conversion between code pages, UTF-8 and UTF-16; file
 * queries and changes mapped onto stat, chmod, utimensat, rename and related calls; directory
 * listing; temporary and staging files; clocks; and a CRC entry point. Most calls reject null
 * pointer arguments first and report outcomes as ZipError codes. Strings handed back live in
 * zipAllocate memory, which the matching osFree function releases before nulling the caller's
 * pointer. osCreateFileBeside and osReplaceFile share createFileBeside, which makes a uniquely
 * named file next to its target. osReplaceFile fills that file through writeAllAt and renames it
 * over the target, while osRestoreFileTail cuts and rewrites a file in place.
 */
#include "zip/os.h"

#include "foundations/checksums.h"
#include "foundations/replaced_file_attributes.h"
#include "zip/stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace zip {
namespace {

constexpr std::int64_t unixEpochInFileTime = 116444736000000000LL; // 100 ns units since 1601

char* copyText(const std::string& text) {
    // The buffer is one byte longer than the text, and only the text bytes are copied into it. A
    // failed allocation passes nullptr through to the caller.
    auto* out = static_cast<char*>(zipAllocate(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.data(), text.size());
    }
    return out;
}

// Strict UTF-8 decoding: overlong forms, surrogates and values past U+10FFFF fail.
bool decodeUtf8(const char* text, std::u16string& out) {
    // Bytes are read as unsigned so that lead bytes at 0x80 and above compare correctly against
    // the masks below.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        std::uint32_t code = *p;
        int extra = 0;
        std::uint32_t minimum = 0;
        if (code < 0x80) {
            extra = 0;
        } else if ((code & 0xE0) == 0xC0) {
            // The minimum is the smallest code point that truly needs this many bytes, so a
            // shorter value, an overlong form, is rejected after decoding. For example, C3 A9
            // decodes to (0x03 << 6) | 0x29 = 0xE9, which passes the 0x80 minimum.
            code &= 0x1F, extra = 1, minimum = 0x80;
        } else if ((code & 0xF0) == 0xE0) {
            code &= 0x0F, extra = 2, minimum = 0x800;
        } else if ((code & 0xF8) == 0xF0) {
            code &= 0x07, extra = 3, minimum = 0x10000;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            // A string that ends mid-sequence meets its terminating zero here, which fails this
            // test, so the loop never reads past the end.
            if ((*p & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (*p & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        if (code >= 0x10000) {
            // Splits a supplementary code point into a surrogate pair. For example, U+1F600
            // becomes 0xF600, giving a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of
            // 0xDC00 + 0x200 = 0xDE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return true;
}

bool encodeUtf8(const char16_t* text, std::string& out) {
    for (const char16_t* p = text; *p != 0; ++p) {
        std::uint32_t code = *p;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate must be followed by a low one. A high surrogate at the very end
            // sees the terminating zero as p[1] and fails.
            if (p[1] < 0xDC00 || p[1] > 0xDFFF) {
                return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            // A low surrogate with no high one before it cannot be encoded.
            return false;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return true;
}

// Text in a code page other than UTF-8, converted to UTF-8 through iconv.
bool codePageToUtf8(const char* text, std::uint32_t codePage, std::string& out) {
    // UTF-8 input is copied unchanged, with no validation; osToWide validates it later through
    // decodeUtf8.
    if (codePage == codePageUtf8) {
        out = text;
        return true;
    }
    // The iconv source charset is named by prefixing the number, so code page 1252 asks for
    // "CP1252". A number iconv does not know makes iconv_open fail.
    const std::string name = "CP" + std::to_string(codePage);
    iconv_t converter = iconv_open("UTF-8", name.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    std::size_t inLeft = std::strlen(text);
    char* in = const_cast<char*>(text);
    std::string result;
    char chunk[256];
    bool ok = true;
    // The output goes through a fixed 256-byte chunk. E2BIG only means the chunk filled up, so the
    // converted part is kept and the loop continues. Any other error, such as an invalid sequence,
    // stops the conversion.
    while (inLeft > 0) {
        char* outPointer = chunk;
        std::size_t outLeft = sizeof chunk;
        const std::size_t converted = iconv(converter, &in, &inLeft, &outPointer, &outLeft);
        result.append(chunk, static_cast<std::size_t>(outPointer - chunk));
        if (converted == static_cast<std::size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(converter);
    // On failure, out is left as the caller passed it.
    if (ok) {
        out = std::move(result);
    }
    return ok;
}

// These wrappers treat a null path as not found. statPath follows symbolic links, while lstatPath
// reports on the link itself.
bool statPath(const char* path, struct stat* info) { return path != nullptr && ::stat(path, info) == 0; }
bool lstatPath(const char* path, struct stat* info) { return path != nullptr && ::lstat(path, info) == 0; }

} // namespace

char16_t* osToWide(const char* text, std::uint32_t codePage) {
    std::string utf8;
    std::u16string wide;
    // The input goes from its code page to UTF-8 and then to UTF-16. Invalid UTF-8 at either step
    // yields nullptr.
    if (text == nullptr || !codePageToUtf8(text, codePage, utf8) || !decodeUtf8(utf8.c_str(), wide)) {
        return nullptr;
    }
    auto* out = static_cast<char16_t*>(zipAllocate((wide.size() + 1) * sizeof(char16_t)));
    if (out != nullptr) {
        std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
    }
    return out;
}

// The caller's pointer is cleared so that a second free of the same variable passes null to
// zipFree.
void osFreeWide(char16_t** text) {
    if (text != nullptr) {
        zipFree(*text);
        *text = nullptr;
    }
}

char* osToUtf8(const char* text, std::uint32_t codePage) {
    std::string utf8;
    if (text == nullptr || !codePageToUtf8(text, codePage, utf8)) {
        return nullptr;
    }
    return copyText(utf8);
}

// An unpaired surrogate anywhere in the input yields nullptr rather than partial text.
char* osWideToUtf8(const char16_t* text) {
    std::string utf8;
    if (text == nullptr || !encodeUtf8(text, utf8)) {
        return nullptr;
    }
    return copyText(utf8);
}

void osFreeUtf8(char** text) {
    if (text != nullptr) {
        zipFree(*text);
        *text = nullptr;
    }
}

// lstat is used, so a symbolic link whose target is missing still counts as existing.
std::int32_t osPathExists(const char* path) {
    struct stat info;
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    return lstatPath(path, &info) ? ZipError::ok : ZipError::notFound;
}

std::int32_t osIsDirectory(const char* path) {
    struct stat info;
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    // stat follows links, so a link to a directory counts as a directory.
    return statPath(path, &info) && S_ISDIR(info.st_mode) ? ZipError::ok : ZipError::notFound;
}

std::int32_t osIsSymlink(const char* path) {
    struct stat info;
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    return lstatPath(path, &info) && S_ISLNK(info.st_mode) ? ZipError::ok : ZipError::notFound;
}

// Windows attributes synthesised from the mode of the path itself (links not followed).
std::int32_t osGetFileAttributes(const char* path, std::uint32_t* attributes) {
    struct stat info;
    if (path == nullptr || attributes == nullptr) {
        return ZipError::badArgument;
    }
    if (!lstatPath(path, &info)) {
        return ZipError::internal;
    }
    std::uint32_t result = 0;
    // The file is read-only only when no one (owner, group or others) has a write bit.
    if ((info.st_mode & 0222) == 0) {
        result |= attributeReadOnly;
    }
    // A link is reported as a reparse point and never also as a directory, since lstat does not
    // look through it.
    if (S_ISLNK(info.st_mode)) {
        result |= attributeReparsePoint;
    } else if (S_ISDIR(info.st_mode)) {
        result |= attributeDirectory;
    }
    *attributes = result == 0 ? attributeNormal : result;
    return ZipError::ok;
}

// Only the read-only bit has a POSIX meaning: it clears or restores the write bits.
std::int32_t osSetFileAttributes(const char* path, std::uint32_t attributes) {
    struct stat info;
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    if (!statPath(path, &info)) {
        return ZipError::internal;
    }
    // Keeps the permission bits plus the set-ID and sticky bits, and drops the file-type bits that
    // chmod does not take.
    mode_t mode = info.st_mode & 07777;
    if ((attributes & attributeReadOnly) != 0) {
        mode &= ~static_cast<mode_t>(0222);
    } else if ((mode & 0222) == 0) {
        mode |= S_IWUSR;
    }
    return ::chmod(path, mode) == 0 ? ZipError::ok : ZipError::internal;
}

// Linux keeps no creation time in struct stat; the status-change time stands in.
std::int32_t osGetFileTimes(const char* path, std::int64_t* modification, std::int64_t* access,
                            std::int64_t* creation) {
    struct stat info;
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    if (!statPath(path, &info)) {
        return ZipError::internal;
    }
    // The three times are Unix seconds, not file times; fileTimeToUnixTime and unixTimeToFileTime
    // convert between the two.
    if (modification != nullptr) {
        *modification = info.st_mtime;
    }
    if (access != nullptr) {
        *access = info.st_atime;
    }
    if (creation != nullptr) {
        *creation = info.st_ctime;
    }
    return ZipError::ok;
}

std::int32_t osSetFileTimes(const char* path, std::int64_t modification, std::int64_t access, std::int64_t) {
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(access);
    // A zero time means leave it unchanged (UTIME_OMIT), so a time of exactly the Unix epoch
    // cannot be set. The creation time is ignored, and links are followed.
    times[0].tv_nsec = access == 0 ? UTIME_OMIT : 0;
    times[1].tv_sec = static_cast<time_t>(modification);
    times[1].tv_nsec = modification == 0 ? UTIME_OMIT : 0;
    return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? ZipError::ok : ZipError::internal;
}

std::int64_t osGetFileSize(const char* path) {
    struct stat info;
    // Zero covers a null path, a missing path and anything other than a regular file, so it cannot
    // be told apart from an empty file.
    return statPath(path, &info) && S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : 0;
}

std::int32_t osMakeDirectory(const char* path) {
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    // The 0777 mode is narrowed by the process umask.
    if (::mkdir(path, 0777) == 0) {
        return ZipError::ok;
    }
    // An existing directory counts as success, which lets pathMakeDirectories pass over prefixes
    // that already exist. An existing non-directory with that name fails.
    if (errno == EEXIST && osIsDirectory(path) == ZipError::ok) {
        return ZipError::ok;
    }
    return ZipError::internal;
}

std::int32_t osDeleteFile(const char* path) {
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    struct stat info;
    // lstat is used, so a link to a directory is unlinked rather than handed to rmdir. Every
    // failure, including a non-empty directory, is reported as notFound.
    const bool isDirectory = lstatPath(path, &info) && S_ISDIR(info.st_mode);
    const int result = isDirectory ? ::rmdir(path) : ::unlink(path);
    return result == 0 ? ZipError::ok : ZipError::notFound;
}

std::int32_t osRenameFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        return ZipError::badArgument;
    }
    return ::rename(from, to) == 0 ? ZipError::ok : ZipError::notFound;
}

// Creates the file exclusively (mkstemp) so that the name is ours alone.
std::int32_t osMakeTempFileName(char* buffer, std::int32_t size, const char* prefix) {
    if (buffer == nullptr || size < 1) {
        return ZipError::badArgument;
    }
    const char* directory = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    if (directory == nullptr || *directory == 0) {
        directory = "/tmp";
    }
    std::string pattern = directory;
    if (pattern.back() != '/') {
        pattern += '/';
    }
    pattern += prefix == nullptr ? "" : prefix;
    pattern += "XXXXXX";
    // A buffer too small for the pattern and its terminator fails before any file is created.
    if (pattern.size() + 1 > static_cast<std::size_t>(size)) {
        return ZipError::internal;
    }
    // mkstemp replaces the six X characters in place. The empty file is left on disk for the
    // caller; only the descriptor is closed.
    const int handle = ::mkstemp(pattern.data());
    if (handle < 0) {
        return ZipError::internal;
    }
    ::close(handle);
    std::memcpy(buffer, pattern.c_str(), pattern.size() + 1);
    return ZipError::ok;
}

std::int32_t osMakeSymlink(const char* linkPath, const char* target) {
    if (linkPath == nullptr || target == nullptr) {
        return ZipError::badArgument;
    }
    // symlink takes the target first and the link path second.
    return ::symlink(target, linkPath) == 0 ? ZipError::ok : ZipError::symlinkFailed;
}

// The link's target, with a '/' appended when it names a directory; a path that is no
// link answers 0 and leaves the buffer alone.
std::int32_t osReadSymlink(const char* path, char* buffer, std::int32_t size) {
    if (path == nullptr || buffer == nullptr || size < 1) {
        return ZipError::badArgument;
    }
    struct stat info;
    if (!lstatPath(path, &info)) {
        return ZipError::openFailed;
    }
    if (!S_ISLNK(info.st_mode)) {
        return ZipError::ok;
    }
    // readlink does not add a terminator, so the returned length sets the string's size. A target
    // longer than 4096 bytes comes back cut short.
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path, target.data(), target.size());
    if (length < 0) {
        return ZipError::internal;
    }
    target.resize(static_cast<std::size_t>(length));
    // osIsDirectory follows the link, so the slash is added when the link leads to a directory.
    if (osIsDirectory(path) == ZipError::ok && (target.empty() || target.back() != '/')) {
        target += '/';
    }
    // A target longer than size - 1 is silently truncated, still with a terminator.
    const std::size_t copied = std::min<std::size_t>(target.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, target.data(), copied);
    buffer[copied] = '\0';
    return ZipError::ok;
}

namespace {

// Makes a new file beside target under a name of its own (the target's name, a dot, random
// letters and ".tmp") with mode, and answers the descriptor it was made with (-1 on failure, with
// result telling why); its name goes to name.
int createFileBeside(const char* target, std::string& name, mode_t mode, std::int32_t size, std::int32_t& result) {
    // There are 36 letters, so each random byte picks letters[byte % 36]. The name gets 12 of
    // them, for 17 added characters in all with the dot and ".tmp".
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[12];
        std::FILE* source = std::fopen("/dev/urandom", "rb");
        // The file is reopened on every attempt. If it cannot be read, osRandomBytes supplies
        // clock-based bytes instead.
        const bool filled = source != nullptr && std::fread(random, 1, sizeof random, source) == sizeof random;
        if (source != nullptr) {
            std::fclose(source);
        }
        if (!filled) {
            osRandomBytes(random, sizeof random);
        }
        name = target;
        name += ".";
        for (unsigned char byte : random) {
            name += letters[byte % (sizeof letters - 1)];
        }
        name += ".tmp";
        // The name and its terminator must fit in size, which lets osCreateFileBeside copy it into
        // a caller buffer of that size.
        if (name.size() + 1 > static_cast<std::size_t>(size)) {
            result = ZipError::bufferError;
            return -1;
        }
        // O_EXCL makes creation fail rather than open an existing file, and O_NOFOLLOW refuses a
        // link placed under the chosen name.
        const int handle = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (handle >= 0) {
            result = ZipError::ok;
            return handle;
        }
        // Only a name clash is worth another draw. Any other error ends the attempts at once.
        if (errno != EEXIST) {
            break;
        }
    }
    result = ZipError::openFailed;
    return -1;
}

} // namespace

std::int32_t osCreateFileBeside(const char* target, char* buffer, std::int32_t size) {
    if (target == nullptr || *target == 0 || buffer == nullptr || size < 1) {
        return ZipError::badArgument;
    }
    std::string name;
    std::int32_t result = ZipError::ok;
    // The 0666 mode is narrowed by the umask. The file stays on disk after its descriptor is
    // closed, and its name is returned to the caller.
    const int handle = createFileBeside(target, name, 0666, size, result);
    if (handle < 0) {
        return result;
    }
    ::close(handle);
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return ZipError::ok;
}

namespace {

// Writes all size bytes at offset, going on after interruptions and partial writes.
bool writeAllAt(int handle, const void* bytes, std::int64_t size, std::int64_t offset) {
    const auto* data = static_cast<const unsigned char*>(bytes);
    std::int64_t done = 0;
    while (done < size) {
        // pwrite takes the offset on each call, so the descriptor's file position does not matter
        // and is not changed.
        const ssize_t put =
            ::pwrite(handle, data + done, static_cast<std::size_t>(size - done), static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, so the loop cannot spin without making
        // progress.
        if (put <= 0) {
            return false;
        }
        done += put;
    }
    return true;
}

} // namespace

std::int32_t osReplaceFile(const char* path, const void* bytes, std::int64_t size) {
    if (path == nullptr || *path == 0 || (bytes == nullptr && size > 0) || size < 0) {
        return ZipError::badArgument;
    }
    // Written only through the descriptor it was made with (whoever may write the folder could
    // put another file under its name meanwhile), and the runner's alone until it takes its mode.
    std::string temporary;
    std::int32_t made = ZipError::ok;
    // The name budget of the path length plus 64 covers the 17 characters createFileBeside adds
    // plus the terminator.
    const int handle = createFileBeside(path, temporary, stagingFileMode,
                                        static_cast<std::int32_t>(std::strlen(path) + 64), made);
    if (handle < 0) {
        return made;
    }
    bool ok = writeAllAt(handle, bytes, size, 0);
    // The replacement keeps the permissions of the file it replaces and, where the runner may set
    // them, its owner and group; a set-user-ID or set-group-ID bit only where it keeps that
    // owner or group too (keepAttributesOfReplaced). Where none stood, the runner's default.
    if (ok) {
        keepAttributesOfReplacedOrDefault(handle, path);
    }
    // The data is flushed to disk before the rename. A failed write, flush or close skips the
    // rename, so the original file stays as it was.
    ok = ok && ::fsync(handle) == 0;
    if (::close(handle) != 0) {
        ok = false;
    }
    if (ok) {
        // The staging file sits in the same directory as path, so rename replaces the target in
        // one step.
        ok = ::rename(temporary.c_str(), path) == 0;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return ZipError::writeFailed;
    }
    return ZipError::ok;
}

std::int32_t osTruncateFile(const char* path, std::int64_t size) {
    if (path == nullptr || size < 0) {
        return ZipError::badArgument;
    }
    int result = 0;
    // Retries while a signal interrupts truncate. The call follows links.
    do {
        result = ::truncate(path, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? ZipError::ok : ZipError::writeFailed;
}

std::int32_t osRestoreFileTail(const char* path, std::int64_t offset, const void* bytes, std::int64_t size) {
    // The last test keeps offset + size from overflowing int64.
    if (path == nullptr || offset < 0 || size < 0 || (bytes == nullptr && size > 0) || offset > INT64_MAX - size) {
        return ZipError::badArgument;
    }
    // Through a link, as the open that changed the file wrote.
    const int handle = ::open(path, O_WRONLY | O_CLOEXEC);
    if (handle < 0) {
        return ZipError::openFailed;
    }
    // The cut comes first: it gives back the room later writes took, so that on a full
    // disk the bytes go back over blocks the file still holds.
    int cut = 0;
    do {
        cut = ::ftruncate(handle, static_cast<off_t>(offset + size));
    } while (cut != 0 && errno == EINTR);
    // For example, offset 100 and size 20 leave a 120-byte file whose bytes 100 to 119 are
    // rewritten. A failed cut skips the write.
    bool ok = cut == 0 && writeAllAt(handle, bytes, size, offset);
    ok = ok && ::fsync(handle) == 0;
    if (::close(handle) != 0) {
        ok = false;
    }
    return ok ? ZipError::ok : ZipError::writeFailed;
}

std::int32_t osRealPath(const char* path, char* buffer, std::int32_t size) {
    if (path == nullptr || buffer == nullptr || size < 1) {
        return ZipError::badArgument;
    }
    // With a null buffer, realpath allocates the result itself, which is why it is released with
    // std::free rather than zipFree.
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) {
        return ZipError::notFound;
    }
    const std::size_t length = std::strlen(resolved);
    // A result that does not fit leaves the buffer untouched and reports bufferError.
    const bool fits = length + 1 <= static_cast<std::size_t>(size);
    if (fits) {
        std::memcpy(buffer, resolved, length + 1);
    }
    std::free(resolved);
    return fits ? ZipError::ok : ZipError::bufferError;
}

// Holds an open directory stream and a copy of the latest entry name. The copy is overwritten on
// each osReadDirectory and freed by osCloseDirectory.
struct OsDirectoryListing {
    DIR* directory;
    char name[257];
};

OsDirectoryListing* osOpenDirectory(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    DIR* directory = ::opendir(path);
    if (directory == nullptr) {
        return nullptr;
    }
    auto* listing = static_cast<OsDirectoryListing*>(zipAllocate(sizeof(OsDirectoryListing)));
    if (listing == nullptr) {
        ::closedir(directory);
        return nullptr;
    }
    listing->directory = directory;
    return listing;
}

const char* osReadDirectory(OsDirectoryListing* listing) {
    if (listing == nullptr) {
        return nullptr;
    }
    // readdir returns null both at the end and on error, leaving errno unchanged at the end.
    // Clearing errno first lets a caller tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing->directory);
    if (entry == nullptr) {
        return nullptr;
    }
    // The name is copied into the listing, cut to 256 characters if longer. The returned pointer
    // stays valid until the next read or the close.
    std::snprintf(listing->name, sizeof listing->name, "%s", entry->d_name);
    return listing->name;
}

std::int32_t osCloseDirectory(OsDirectoryListing* listing) {
    if (listing == nullptr) {
        return ZipError::badArgument;
    }
    ::closedir(listing->directory);
    // The listing itself is freed, so the caller's pointer must not be used again.
    zipFree(listing);
    return ZipError::ok;
}

std::int64_t osTimeMilliseconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Returns wall-clock milliseconds since the Unix epoch.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t fileTimeToUnixTime(std::uint64_t fileTime) {
    // For example, a file time equal to unixEpochInFileTime gives 0, and 10,000,000 more gives 1
    // second. The division truncates toward zero.
    return (static_cast<std::int64_t>(fileTime) - unixEpochInFileTime) / 10000000;
}

std::uint64_t unixTimeToFileTime(std::int64_t seconds) {
    // 11644473600 seconds is the same epoch gap as unixEpochInFileTime, expressed in seconds, so 0
    // maps back to that constant.
    return static_cast<std::uint64_t>((seconds + 11644473600LL) * 10000000LL);
}

// Not for secrets: bytes of the monotonic clock, read afresh every 8 bytes.
std::int32_t osRandomBytes(void* buffer, std::int32_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::int32_t i = 0; i < count; i += 8) {
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // A nanosecond counter from the monotonic clock fills each group of 8 bytes, lowest byte
        // first. A count of zero or less writes nothing.
        const std::uint64_t counter = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec;
        for (std::int32_t j = 0; j < 8 && i + j < count; ++j) {
            bytes[i + j] = static_cast<unsigned char>(counter >> (8 * j));
        }
    }
    return count;
}

std::int32_t engineRandomBytes(void* buffer, std::int32_t count) { return osRandomBytes(buffer, count); }

std::uint32_t crc32Update(std::uint32_t crc, const void* bytes, std::size_t count) {
    // The :: prefix names the global crc32Update, so this wrapper does not call itself.
    return ::crc32Update(crc, std::span<const std::byte>(static_cast<const std::byte*>(bytes), count));
}

} // namespace zip

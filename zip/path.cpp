/*
 * Works on path strings held in caller buffers and checks paths against rules: joining, splitting,
 * trimming slashes and extensions, resolving '.' and '..' lexically, glob matching, creating
 * nested directories, checking that symbolic links along a path stay under a root, and computing a
 * file's CRC. Both '/' and '\' count as slashes through isSlash, while joins insert '/'. Depending
 * on the function, output that does not fit is either truncated or reported as bufferError.
 * pathLinksStayInside combines osIsSymlink, osReadSymlink and pathResolve. fileCrc32 streams a
 * file through ZipStream into crc32Update.
 */
#include "zip/path.h"

#include "zip/os.h"
#include "zip/stream.h"
#include "zip/stream_file.h"

#include <cctype>
#include <cstring>
#include <string>

namespace zip {
namespace {

constexpr char joinSlash = '/';

int foldCase(char c, bool ignoreCase) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast to unsigned char keeps bytes above 0x7F valid as tolower arguments.
    return ignoreCase ? std::tolower(byte) : byte;
}

// Removes the last segment (and the slash after it) from a resolved path; a lone root
// slash stays.
void dropLastSegment(std::string& out) {
    // A trailing slash is stepped over first, so "/a/b/" loses "b/" and becomes "/a/". A ".." in a
    // relative path with nothing left to drop is simply discarded.
    std::size_t end = out.size();
    if (end > 0 && isSlash(out[end - 1])) {
        --end;
    }
    std::size_t start = end;
    while (start > 0 && !isSlash(out[start - 1])) {
        --start;
    }
    if (start == end) {
        return;
    }
    out.resize(start);
}

bool sameCharacter(char name, char pattern, bool ignoreCase) {
    // Either slash in the name matches either slash in the pattern, with or without ignoreCase.
    return (isSlash(name) && isSlash(pattern)) || foldCase(name, ignoreCase) == foldCase(pattern, ignoreCase);
}

// Glob matching in one pass: on a mismatch only the last '*' met takes one more character
// of the name and the walk goes on after it; an earlier star never needs to, since the
// last one can take whatever it could. So any pattern costs at most name length times
// pattern length steps.
std::int32_t matchGlob(const char* name, const char* pattern, bool ignoreCase) {
    const char* lastStar = nullptr;
    const char* starTakesUpTo = nullptr; // the name's first character not yet taken by that star
    while (*name != 0) {
        if (*pattern == '*') {
            lastStar = pattern++;
            starTakesUpTo = name;
        } else if (*pattern != 0 && (*pattern == '?' || sameCharacter(*name, *pattern, ignoreCase))) {
            ++name;
            ++pattern;
        } else if (lastStar != nullptr) {
            // For example, name "abcb" with pattern "*b": 'a' fails, so the star takes it; 'b'
            // matches, but the pattern ends with "cb" still left, so the star takes "bc" and the
            // final 'b' matches.
            pattern = lastStar + 1;
            name = ++starTakesUpTo;
        } else {
            return ZipError::notFound;
        }
    }
    // The whole name is taken: what is left of the pattern must be able to take nothing.
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == 0 ? ZipError::ok : ZipError::notFound;
}

// Links a path may pass through before it counts as a chain without an end (the limit
// the usual path lookup applies).
constexpr std::int32_t maxLinksFollowed = 40;

std::string joinComponent(const std::string& directory, const std::string& component) {
    // An empty directory yields the component alone, so relative paths stay relative.
    if (directory.empty()) {
        return component;
    }
    return isSlash(directory.back()) ? directory + component : directory + joinSlash + component;
}

// Whether the path is the directory or lies below it.
bool startsWithDirectory(const std::string& path, const std::string& directory) {
    // The second test keeps "/rootx" from counting as inside "/root".
    return path.compare(0, directory.size(), directory) == 0 &&
           (path.size() == directory.size() || isSlash(path[directory.size()]));
}

} // namespace

bool isSlash(char character) { return character == '/' || character == '\\'; }

std::int32_t pathAppendSlash(char* text, std::int32_t bufferSize, char slash) {
    if (text == nullptr) {
        return ZipError::badArgument;
    }
    const std::size_t length = std::strlen(text);
    if (length > 0 && isSlash(text[length - 1])) {
        return ZipError::ok;
    }
    // Succeeds only when bufferSize exceeds length + 2; for example, a 3-character text needs a
    // buffer of at least 6.
    if (static_cast<std::int64_t>(length) + 2 >= bufferSize) {
        return ZipError::bufferError;
    }
    text[length] = slash;
    text[length + 1] = '\0';
    return ZipError::ok;
}

std::int32_t pathCombine(char* text, const char* component, std::int32_t bufferSize) {
    if (text == nullptr || component == nullptr || bufferSize <= 0) {
        return ZipError::badArgument;
    }
    std::size_t length = std::strlen(text);
    if (length > 0) {
        // An empty text gets no separator, so combining "" with "a" gives "a".
        if (const std::int32_t result = pathAppendSlash(text, bufferSize, joinSlash); result != ZipError::ok) {
            return result;
        }
        length = std::strlen(text);
    }
    const std::size_t room = static_cast<std::size_t>(bufferSize) - 1 - length;
    // A component that does not fit is cut to the room left, and the call still reports ok.
    const std::size_t copied = std::min(std::strlen(component), room);
    std::memcpy(text + length, component, copied);
    text[length + copied] = '\0';
    return ZipError::ok;
}

std::int32_t pathFindFileName(const char* path, const char** fileName) {
    if (path == nullptr || fileName == nullptr) {
        return ZipError::badArgument;
    }
    const char* found = nullptr;
    for (const char* p = path; *p != 0; ++p) {
        if (isSlash(*p)) {
            // found points just past the last slash. It is an empty name when the path ends in a
            // slash, and notFound is reported when there is no slash at all.
            found = p + 1;
        }
    }
    if (found == nullptr) {
        return ZipError::notFound;
    }
    *fileName = found;
    return ZipError::ok;
}

std::int32_t pathHasTrailingSlash(const char* text) {
    if (text == nullptr) {
        return ZipError::badArgument;
    }
    const std::size_t length = std::strlen(text);
    // An empty text counts as ending in a slash.
    return length == 0 || isSlash(text[length - 1]) ? ZipError::ok : ZipError::notFound;
}

std::int32_t pathRemoveFileName(char* text) {
    if (text == nullptr) {
        return ZipError::badArgument;
    }
    // The loop stops before index 0, so a slash at the very start is never the one cut. "/a" and
    // "name" both become empty, while "a/b" becomes "a".
    for (std::size_t i = std::strlen(text); i > 1; --i) {
        if (isSlash(text[i - 1])) {
            text[i - 1] = '\0';
            return ZipError::ok;
        }
    }
    text[0] = '\0';
    return ZipError::ok;
}

// A name without an extension keeps its text.
std::int32_t pathRemoveExtension(char* text) {
    if (text == nullptr) {
        return ZipError::badArgument;
    }
    // Scans back from the end, so "dir/file.tar.gz" becomes "dir/file.tar". A slash met first
    // means the last segment has no extension, and a dot at index 0 is never taken as one.
    for (std::size_t i = std::strlen(text); i > 1; --i) {
        if (isSlash(text[i - 1])) {
            return ZipError::ok;
        }
        if (text[i - 1] == '.') {
            text[i - 1] = '\0';
            return ZipError::ok;
        }
    }
    return ZipError::ok;
}

std::int32_t pathRemoveTrailingSlashes(char* text) {
    if (text == nullptr) {
        return ZipError::badArgument;
    }
    for (std::size_t length = std::strlen(text); length > 0 && isSlash(text[length - 1]); --length) {
        text[length - 1] = '\0';
    }
    return ZipError::ok;
}

std::int32_t pathConvertSlashes(char* text, char character) {
    if (text == nullptr) {
        return ZipError::badArgument;
    }
    for (char* p = text; *p != 0; ++p) {
        if (isSlash(*p)) {
            *p = character;
        }
    }
    return ZipError::ok;
}

std::int32_t pathResolve(const char* path, char* output, std::int32_t size) {
    if (path == nullptr || output == nullptr || size < 1) {
        return ZipError::badArgument;
    }
    // An empty path is rejected rather than resolved to an empty string.
    if (*path == 0) {
        return ZipError::internal;
    }
    std::string out;
    const char* p = path;
    while (*p != 0) {
        const char* end = p;
        while (*end != 0 && !isSlash(*end)) {
            ++end;
        }
        const std::string_view segment(p, static_cast<std::size_t>(end - p));
        // next moves past the separator, so each kept segment is copied together with the slash
        // that follows it.
        const char* next = *end != 0 ? end + 1 : end;
        if (segment.empty()) {
            if (p == path) {
                // Only an empty first segment keeps its slash, as written ('/' or '\'). Later
                // empty segments from doubled slashes vanish.
                out += *end; // the root slash
            }
        } else if (segment == ".") {
        } else if (segment == "..") {
            dropLastSegment(out);
        } else {
            // For example, "a/./b/../c" builds "a/", then "a/b/", drops back to "a/", and ends as
            // "a/c".
            out.append(p, static_cast<std::size_t>(next - p));
        }
        p = next;
    }
    // A result longer than size - 1 is truncated, and the call still reports ok.
    const std::size_t copied = std::min(out.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(output, out.data(), copied);
    output[copied] = '\0';
    return ZipError::ok;
}

std::int32_t pathMatchesWildcard(const char* name, const char* pattern, bool ignoreCase) {
    if (name == nullptr || pattern == nullptr) {
        return ZipError::badArgument;
    }
    return matchGlob(name, pattern, ignoreCase);
}

std::int32_t pathMakeDirectories(const char* path) {
    if (path == nullptr) {
        return ZipError::badArgument;
    }
    if (*path == 0) {
        return ZipError::ok;
    }
    std::string whole(path);
    while (!whole.empty() && isSlash(whole.back())) {
        whole.pop_back();
    }
    // The whole path is tried first. Only when that fails is each prefix created from the top
    // down.
    if (whole.empty() || osMakeDirectory(whole.c_str()) == ZipError::ok) {
        return ZipError::ok;
    }
    for (std::size_t i = 1; i < whole.size(); ++i) {
        // Starting at index 1 skips a leading root slash, and the previous-character test skips
        // doubled slashes, so no empty prefix reaches osMakeDirectory. Existing directories pass,
        // since osMakeDirectory accepts them.
        if (isSlash(whole[i]) && !isSlash(whole[i - 1])) {
            const std::string prefix = whole.substr(0, i);
            if (const std::int32_t result = osMakeDirectory(prefix.c_str()); result != ZipError::ok) {
                return result;
            }
        }
    }
    return osMakeDirectory(whole.c_str());
}

std::int32_t pathLinksStayInside(const char* path, const char* root) {
    if (path == nullptr || *path == 0 || root == nullptr) {
        return ZipError::badArgument;
    }
    std::string rootText(root);
    while (!rootText.empty() && isSlash(rootText.back())) {
        rootText.pop_back();
    }
    // The path is walked component by component. A link is replaced by where it leads,
    // and the walk starts again on that path with the rest appended, so that a link its
    // target reaches, directly or through a directory on the way, is checked in turn.
    std::string walked = isSlash(path[0]) ? std::string(1, joinSlash) : std::string();
    std::string rest(path);
    std::size_t at = 0;
    std::int32_t linksFollowed = 0;
    for (;;) {
        while (at < rest.size() && isSlash(rest[at])) {
            ++at;
        }
        // Running out of components without meeting a forbidden link means the path passes.
        if (at >= rest.size()) {
            return ZipError::ok;
        }
        std::size_t end = at;
        while (end < rest.size() && !isSlash(rest[end])) {
            ++end;
        }
        const std::string prefix = joinComponent(walked, rest.substr(at, end - at));
        at = end;
        if (osIsSymlink(prefix.c_str()) != ZipError::ok) {
            walked = prefix;
            continue;
        }
        if (++linksFollowed > maxLinksFollowed) {
            return ZipError::notFound; // a chain without an end
        }
        char target[1024] = {};
        // An unreadable link, an empty target or an absolute target fails the check, so only
        // relative link targets can stay inside.
        if (osReadSymlink(prefix.c_str(), target, sizeof target) != ZipError::ok || target[0] == 0 ||
            isSlash(target[0])) {
            return ZipError::notFound;
        }
        const std::string combined = joinComponent(walked, target);
        // Lexical resolution never lengthens its input, so one byte over the combined length is
        // enough room for pathResolve.
        std::string resolved(combined.size() + 1, '\0');
        if (pathResolve(combined.c_str(), resolved.data(), static_cast<std::int32_t>(resolved.size())) !=
            ZipError::ok) {
            return ZipError::notFound;
        }
        resolved.resize(std::strlen(resolved.c_str()));
        if (!startsWithDirectory(resolved, rootText)) {
            return ZipError::notFound;
        }
        // The remaining components are appended to the resolved target and the walk restarts from
        // its beginning, so links inside the target are checked as well.
        rest = resolved + joinSlash + rest.substr(at);
        at = 0;
        walked = isSlash(resolved[0]) ? std::string(1, joinSlash) : std::string();
    }
}

std::int32_t fileCrc32(const char* path, std::uint32_t* crc) {
    if (crc == nullptr) {
        return ZipError::badArgument;
    }
    *crc = 0;
    ZipStream* stream = ZipFileStream::create();
    if (stream == nullptr) {
        return ZipError::outOfMemory;
    }
    std::int32_t result = ZipStream::open(stream, path, ZipOpenMode::read);
    if (result == ZipError::ok) {
        std::uint8_t* buffer = static_cast<std::uint8_t*>(zipAllocate(ZipStream::copyChunk));
        result = buffer == nullptr ? ZipError::outOfMemory : ZipError::ok;
        std::uint32_t running = 0;
        while (buffer != nullptr) {
            const std::int32_t got = ZipStream::read(stream, buffer, ZipStream::copyChunk);
            if (got > 0) {
                running = crc32Update(running, buffer, static_cast<std::size_t>(got));
            }
            // A short read ends the loop. It counts as failure only when read returned a negative
            // value or the stream reports an error; otherwise it is the end of the file.
            if (got < ZipStream::copyChunk) {
                if (got < 0 || ZipStream::error(stream) != 0) {
                    result = ZipError::openFailed;
                }
                break;
            }
        }
        *crc = running;
        zipFree(buffer);
        ZipStream::close(stream);
    }
    // The stream is destroyed whether or not opening it succeeded.
    ZipStream::destroy(&stream);
    return result;
}

} // namespace zip

#pragma once

// Path helpers on narrow texts in caller buffers; '/' and '\' count alike.

#include <cstdint>

namespace zip {

bool isSlash(char character);
std::int32_t pathAppendSlash(char* text, std::int32_t bufferSize, char slash);
std::int32_t pathCombine(char* text, const char* component, std::int32_t bufferSize);
std::int32_t pathFindFileName(const char* path, const char** fileName);
std::int32_t pathHasTrailingSlash(const char* text);
std::int32_t pathRemoveFileName(char* text);
std::int32_t pathRemoveExtension(char* text);
std::int32_t pathRemoveTrailingSlashes(char* text);
std::int32_t pathConvertSlashes(char* text, char character);
std::int32_t pathResolve(const char* path, char* output, std::int32_t size);
// Glob matching of a whole name: '*' takes any run of characters (none included), '?' any
// one character; '/' and '\' match each other; 0 on a match, notFound otherwise.
std::int32_t pathMatchesWildcard(const char* name, const char* pattern, bool ignoreCase);
std::int32_t pathMakeDirectories(const char* path);
std::int32_t pathLinksStayInside(const char* path, const char* root);
std::int32_t fileCrc32(const char* path, std::uint32_t* crc);

} // namespace zip

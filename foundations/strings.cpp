/*
 * ASCII-only string helpers: case mapping and comparison, digit and whitespace tests, a small
 * pattern matcher, slash conversion for paths, trimming, collapsing of repeats, splitting,
 * padding, and random strings. The trim and collapse families share the counting templates of the
 * anonymous namespace, each given a predicate for the six C whitespace characters or for
 * membership in a caller's set; string_view overloads return views into the caller's text,
 * std::string ones edit it in place. Random output comes from one Mersenne Twister shared by the
 * process.
 */
#include "foundations/strings.h"

#include <algorithm>
#include <limits>

namespace {

// Own ASCII tables rather than <cctype>: those take int and are undefined for a negative char,
// and they follow the locale.
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLetter(char c) { return isAsciiLower(c) || isAsciiUpper(c); }
constexpr bool isCWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char asciiToLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiToUpper(char c) { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Class letters for matchesPattern: %, a, d, l, u and w have their own test; any other letter
// after % matches every character.
bool matchesClass(char classLetter, char c) {
    switch (classLetter) {
    case '%': return c == '%';
    case 'a': return isAsciiLetter(c);
    case 'd': return isDigit(c);
    case 'l': return isAsciiLower(c);
    case 'u': return isAsciiUpper(c);
    case 'w': return isCWhitespace(c);
    default: return true;
    }
}

// At most one separator is dropped at each end: "//a//" with both flags set becomes "/a/".
void replaceSlashes(std::string& path, char from, char to, bool dropLeading, bool dropTrailing) {
    std::replace(path.begin(), path.end(), from, to);
    if (dropLeading && !path.empty() && path.front() == to) {
        path.erase(0, 1);
    }
    if (dropTrailing && !path.empty() && path.back() == to) {
        path.pop_back();
    }
}

template <typename Belongs>
std::size_t leadingCount(std::string_view text, Belongs belongs) {
    std::size_t count = 0;
    while (count < text.size() && belongs(text[count])) {
        ++count;
    }
    return count;
}

template <typename Belongs>
std::size_t trailingCount(std::string_view text, Belongs belongs) {
    std::size_t count = 0;
    while (count < text.size() && belongs(text[text.size() - 1 - count])) {
        ++count;
    }
    return count;
}

template <typename Belongs>
std::string collapseRuns(std::string_view text, Belongs belongs) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character is dropped only when it equals the one before it and belongs to the set, so
        // runs of one character collapse but mixed runs stay: "a  b" gives "a b", while a space
        // followed by a tab keeps both.
        if (i > 0 && text[i] == text[i - 1] && belongs(text[i])) {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Unbiased index below bound from 32-bit draws: the high half of draw * bound, redrawing the
// few draws whose low half would favour some indexes.
std::uint32_t uniformIndex(std::mt19937& engine, std::uint32_t bound) {
    // The high 32 bits of draw times bound always lie in 0..bound-1. Only a low half under bound
    // can be one of the 2^32 mod bound biased draws, so the threshold is worked out just then; for
    // bound 3 it is 1, and only a low half of 0 is redrawn.
    std::uint64_t product = static_cast<std::uint64_t>(engine()) * bound;
    auto low = static_cast<std::uint32_t>(product);
    if (low < bound) {
        const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound; // 2^32 mod bound
        while (low < threshold) {
            product = static_cast<std::uint64_t>(engine()) * bound;
            low = static_cast<std::uint32_t>(product);
        }
    }
    return static_cast<std::uint32_t>(product >> 32);
}

auto cWhitespace = [](char c) { return isCWhitespace(c); };

auto inSet(std::string_view characters) {
    return [characters](char c) { return containsChar(characters, c); };
}

} // namespace

// Each literal, or each % with its class letter, consumes exactly one text character, and both
// must run out together: "%d%d" matches "42" but not "4" or "423", "%%" matches "%", an empty
// pattern matches only empty text, and a pattern ending in a lone % matches nothing.
bool matchesPattern(std::string_view text, std::string_view pattern) {
    std::size_t i = 0;
    std::size_t k = 0;
    while (k < text.size() && i < pattern.size()) {
        if (pattern[i] != '%') {
            if (pattern[i] != text[k]) {
                return false;
            }
            i += 1;
        } else {
            if (i + 1 == pattern.size() || !matchesClass(pattern[i + 1], text[k])) {
                return false;
            }
            i += 2;
        }
        k += 1;
    }
    return k == text.size() && i == pattern.size();
}

void toForwardSlashes(std::string& path, bool dropLeading, bool dropTrailing) {
    replaceSlashes(path, '\\', '/', dropLeading, dropTrailing);
}

void toBackSlashes(std::string& path, bool dropLeading, bool dropTrailing) {
    replaceSlashes(path, '/', '\\', dropLeading, dropTrailing);
}

void toLowerInPlace(std::string& text) {
    for (char& c : text) {
        c = asciiToLower(c);
    }
}

void toUpperInPlace(std::string& text) {
    for (char& c : text) {
        c = asciiToUpper(c);
    }
}

std::string toLower(std::string_view text) {
    std::string out(text);
    toLowerInPlace(out);
    return out;
}

std::string toUpper(std::string_view text) {
    std::string out(text);
    toUpperInPlace(out);
    return out;
}

// Folds only ASCII letters, so any other byte must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiToLower(a[i]) != asciiToLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The fill goes before the whole of to_string's text, sign included: 7 at width 3 with '0' gives
// "007", -5 at width 4 gives "00-5". Text already at or past width comes back unchanged.
std::string padDecimal(std::int64_t value, unsigned width, char fill) {
    std::string digits = std::to_string(value);
    if (digits.size() >= width) {
        return digits;
    }
    return std::string(width - digits.size(), fill) + digits;
}

// Seeded once from std::random_device on first use; every caller shares and advances the same
// sequence.
std::mt19937& sharedRandomEngine() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

std::string makeUuidString() {
    static constexpr std::string_view hexDigits = "0123456789abcdef";
    std::mt19937& engine = sharedRandomEngine();
    std::string out;
    out.reserve(36);
    for (int group : {8, 4, 4, 4, 12}) {
        if (!out.empty()) {
            out.push_back('-');
        }
        for (int i = 0; i < group; ++i) {
            // Each digit takes the top four bits of a 32-bit draw; 32 digits in groups 8-4-4-4-12
            // plus four dashes fill the 36 characters reserved.
            out.push_back(hexDigits[engine() >> 28]);
        }
    }
    return out;
}

std::string makeRandomString(std::uint16_t length, std::string_view characters) {
    std::string out;
    // An empty set gives an empty string whatever the length; a character listed twice is drawn
    // twice as often.
    if (characters.empty()) {
        return out;
    }
    // Counts past 2^32 cannot be drawn from; no caller comes near that.
    const auto bound = static_cast<std::uint32_t>(
        std::min<std::size_t>(characters.size(), std::numeric_limits<std::uint32_t>::max()));
    std::mt19937& engine = sharedRandomEngine();
    out.reserve(length);
    for (std::uint16_t i = 0; i < length; ++i) {
        out.push_back(characters[uniformIndex(engine, bound)]);
    }
    return out;
}

bool containsChar(std::string_view characters, char c) {
    return characters.find(c) != std::string_view::npos;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The six C whitespace characters plus '\a'; the trim and collapse functions use cWhitespace,
// which leaves '\a' out.
bool isWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\a' || c == '\n' || c == '\r';
}

bool isNewline(char c) {
    return c == '\n' || c == '\r';
}

bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isDigit);
}

// Rejects empty text, more than maxDigits digits and any leading zero; a lone "0" passes only when
// zeroAllowed, and "007" never does.
bool isPlainDecimal(std::string_view text, std::size_t maxDigits, bool zeroAllowed) {
    if (text.empty() || text.size() > maxDigits || !allDigits(text)) {
        return false;
    }
    return text[0] != '0' || (zeroAllowed && text.size() == 1);
}

bool allWhitespace(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isWhitespace);
}

bool allNewlines(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isNewline);
}

std::string_view trimLeft(std::string_view text) {
    return text.substr(leadingCount(text, cWhitespace));
}

std::string_view trimLeft(std::string_view text, std::string_view characters) {
    return text.substr(leadingCount(text, inSet(characters)));
}

void trimLeft(std::string& text) {
    text.erase(0, leadingCount(text, cWhitespace));
}

void trimLeft(std::string& text, std::string_view characters) {
    text.erase(0, leadingCount(text, inSet(characters)));
}

std::string_view trimRight(std::string_view text) {
    return text.substr(0, text.size() - trailingCount(text, cWhitespace));
}

std::string_view trimRight(std::string_view text, std::string_view characters) {
    return text.substr(0, text.size() - trailingCount(text, inSet(characters)));
}

void trimRight(std::string& text) {
    // trailingCount never exceeds the size, so the erase position stays inside the string;
    // all-whitespace text becomes empty.
    text.erase(text.size() - trailingCount(text, cWhitespace));
}

void trimRight(std::string& text, std::string_view characters) {
    text.erase(text.size() - trailingCount(text, inSet(characters)));
}

std::string_view trim(std::string_view text) {
    return trimLeft(trimRight(text));
}

std::string_view trim(std::string_view text, std::string_view characters) {
    return trimLeft(trimRight(text, characters), characters);
}

// Right end first, so the erase at the front shifts only the characters that remain.
void trim(std::string& text) {
    trimRight(text);
    trimLeft(text);
}

void trim(std::string& text, std::string_view characters) {
    trimRight(text, characters);
    trimLeft(text, characters);
}

void collapseRepeatedWhitespace(std::string& text) {
    text = collapseRuns(text, cWhitespace);
}

std::string collapseRepeatedWhitespace(std::string_view text) {
    return collapseRuns(text, cWhitespace);
}

void collapseRepeatedChars(std::string& text, std::string_view characters) {
    text = collapseRuns(text, inSet(characters));
}

std::string collapseRepeatedChars(std::string_view text, std::string_view characters) {
    return collapseRuns(text, inSet(characters));
}

// Empty pieces between two delimiters are kept, but a trailing delimiter yields no final empty
// piece and empty text yields none: "a,,b" gives a, empty, b; "a," gives just a; ",a" gives empty,
// a.
std::vector<std::string> splitOnChar(std::string_view text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

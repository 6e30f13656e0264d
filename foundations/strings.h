#pragma once

// Byte-string routines shared by the pack library and the KeyValues parser. Everything works on
// bytes: character classes and case conversion are ASCII only, bytes above 0x7F belong to no
// class and are never changed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Whole text against whole pattern; each pattern item matches exactly one byte. "%" starts a
// class item: %% a literal '%', %a letter, %d digit, %l lower case, %u upper case,
// %w C whitespace, any other letter any byte.
[[nodiscard]] bool matchesPattern(std::string_view text, std::string_view pattern);

// '\' becomes '/'; then optionally one leading and one trailing '/' is removed.
void toForwardSlashes(std::string& path, bool dropLeading, bool dropTrailing);
// The mirror of toForwardSlashes: '/' becomes '\', the dropped ends are '\'.
void toBackSlashes(std::string& path, bool dropLeading, bool dropTrailing);

void toLowerInPlace(std::string& text);
void toUpperInPlace(std::string& text);
[[nodiscard]] std::string toLower(std::string_view text);
[[nodiscard]] std::string toUpper(std::string_view text);
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Decimal text of value, preceded by fill up to width characters (the fill goes before a '-').
[[nodiscard]] std::string padDecimal(std::int64_t value, unsigned width, char fill);

// 8-4-4-4-12 lower-case hex digits, every digit random.
[[nodiscard]] std::string makeUuidString();
// length bytes drawn uniformly from characters (which must not be empty; empty gives "").
[[nodiscard]] std::string makeRandomString(std::uint16_t length, std::string_view characters);
// The one process-wide engine behind the random names, seeded once from std::random_device.
// Draws are not synchronised.
std::mt19937& sharedRandomEngine();

[[nodiscard]] bool containsChar(std::string_view characters, char c);
[[nodiscard]] bool isDigit(char c);
// Space, '\t', '\v', '\f', BEL, '\n', '\r' (not the C class: BEL counts).
[[nodiscard]] bool isWhitespace(char c);
[[nodiscard]] bool isNewline(char c);
[[nodiscard]] bool allDigits(std::string_view text);
// Decimal digits as a program writes a number: 1 to maxDigits of them, no leading zero ("0"
// itself only when zeroAllowed).
[[nodiscard]] bool isPlainDecimal(std::string_view text, std::size_t maxDigits, bool zeroAllowed);
[[nodiscard]] bool allWhitespace(std::string_view text);
[[nodiscard]] bool allNewlines(std::string_view text);

// Trims drop C whitespace (space, \t, \n, \v, \f, \r), or the bytes that occur in characters.
// The view forms return a view into the argument.
[[nodiscard]] std::string_view trimLeft(std::string_view text);
[[nodiscard]] std::string_view trimLeft(std::string_view text, std::string_view characters);
void trimLeft(std::string& text);
void trimLeft(std::string& text, std::string_view characters);
[[nodiscard]] std::string_view trimRight(std::string_view text);
[[nodiscard]] std::string_view trimRight(std::string_view text, std::string_view characters);
void trimRight(std::string& text);
void trimRight(std::string& text, std::string_view characters);
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim(std::string_view text, std::string_view characters);
void trim(std::string& text);
void trim(std::string& text, std::string_view characters);

// Shortens every run of one and the same C-whitespace byte to one byte.
void collapseRepeatedWhitespace(std::string& text);
[[nodiscard]] std::string collapseRepeatedWhitespace(std::string_view text);
// Shortens every run of one and the same byte that occurs in characters to one byte.
void collapseRepeatedChars(std::string& text, std::string_view characters);
[[nodiscard]] std::string collapseRepeatedChars(std::string_view text, std::string_view characters);

// Pieces between delimiters, as a line reader would see them: no pieces for an empty text and
// no empty last piece after a final delimiter.
[[nodiscard]] std::vector<std::string> splitOnChar(std::string_view text, char delimiter);

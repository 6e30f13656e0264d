#pragma once

// KeyValues text parser: nested blocks of quoted or bare key/value tokens with "//" line
// comments, read in one tolerant pass. There are no syntax errors; the end of the text
// simply ends the parse and everything completed before it is kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class BufferStream;

// Blocks nested deeper than this end the parse as if the text ended there, so hostile
// input can neither exhaust the stack while parsing nor while the tree is destroyed.
inline constexpr std::size_t keyValuesMaxDepth = 256;

struct KeyValuesNode {
    // Empty views point at a static empty string, never at null.
    std::string_view key{""};
    std::string_view value{""};
    std::string_view conditional{""};  // text between '[' and ']' after the value
    std::vector<KeyValuesNode> children;

    // First child whose key equals name ignoring ASCII case; a shared empty node when
    // there is none, so lookups can be chained without tests.
    const KeyValuesNode& child(std::string_view name) const;
};

// Views of the parsed nodes point into copyBuffer, so the reader can be neither copied
// nor moved (a moved short string would relocate its bytes) and must outlive its nodes.
class KeyValuesReader {
public:
    KeyValuesReader(const char* text, std::size_t length, bool useEscapes);
    KeyValuesReader(const KeyValuesReader&) = delete;
    KeyValuesReader& operator=(const KeyValuesReader&) = delete;

    const KeyValuesNode& child(std::string_view name) const { return root.child(name); }

    KeyValuesNode root;      // unnamed; its children are the top-level nodes
    std::string copyBuffer;  // every token followed by a NUL; sized once, never moved
    bool useEscapes = false;
};

// Maps the letter after a backslash to the character it stands for.
using EscapeTable = std::unordered_map<char, char>;

const EscapeTable& defaultEscapeTable();  // \' \" \? \\ \a \b \f \n \r \t \v
const EscapeTable& emptyEscapeTable();
const EscapeTable& selectEscapeTable(bool useEscapes);

// --- Scanning routines. All of them throw std::overflow_error when they run past the end
// --- of the stream.

// Parses nodes into `nodes` until a '}' (consumed) closes the block.
void parseKeyValuesBlock(BufferStream& text, BufferStream& copy, std::vector<KeyValuesNode>& nodes,
                         const EscapeTable& escapes);

// Reads one token, quoted when its first byte is in startQuotes, else bare (ending at
// whitespace); appends it and a NUL to copy and returns the view of it inside copy.
std::string_view readTokenView(BufferStream& text, BufferStream& copy, std::string_view startQuotes,
                               std::string_view endQuotes, const EscapeTable& escapes);
std::string_view readTokenView(BufferStream& text, BufferStream& copy, const EscapeTable& escapes);

// As readTokenView, returning a string and writing no copy buffer.
std::string readToken(BufferStream& text, std::string_view startQuotes, std::string_view endQuotes,
                      const EscapeTable& escapes);
std::string readToken(BufferStream& text, const EscapeTable& escapes);

// A token ending at whitespace or at a byte of terminators (consumed, not kept); may be empty.
std::string readBareToken(BufferStream& text, std::string_view terminators, const EscapeTable& escapes);
std::string_view readBareTokenView(BufferStream& text, BufferStream& copy, std::string_view terminators,
                                   const EscapeTable& escapes);

// Consumes the next byte when it equals c.
bool tryConsume(BufferStream& stream, char c);

void skipWhitespace(BufferStream& stream);
void skipLine(BufferStream& stream);                            // up to and including a newline
void skipUntil(BufferStream& stream, std::string_view token);  // just past the token
void skipWhitespaceAndComments(BufferStream& stream, std::string_view lineCommentStart,
                               std::string_view blockCommentStart);
void skipWhitespaceAndComments(BufferStream& stream, std::string_view lineCommentStart);
void skipWhitespaceAndBlockComments(BufferStream& stream, std::string_view blockCommentStart);

// Conversions between escaped and plain text under a table.
std::string unescapeText(std::string_view text, const EscapeTable& escapes);
std::string escapeText(std::string_view text, const EscapeTable& escapes);

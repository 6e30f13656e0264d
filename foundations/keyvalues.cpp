/*
 * Parses KeyValues text into a tree of KeyValuesNode and supplies the token and skipping helpers
 * that parse is built from. KeyValuesReader reads from a read-only BufferStream over the text and
 * writes each token's unescaped bytes, with a closing NUL, to a second stream over copyBuffer;
 * readTokenView returns views into those copies. parseBlock reads per node a key, an optional
 * value, an optional [conditional] and an optional {block}, recursing for nested blocks. scanToken
 * and scanBareToken hold the scanning rules once and feed either the copy stream or a std::string
 * through a sink.
 */
#include "foundations/keyvalues.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "foundations/buffer_stream.h"
#include "foundations/strings.h"

namespace {

// Token bytes go either into a reader's copy stream or into a plain string; the scanning
// rules are the same for both.
struct CopySink {
    BufferStream& copy;
    void put(char c) { copy.write(c); }
};

struct StringSink {
    std::string& text;
    void put(char c) { text.push_back(c); }
};

// Writes the token's closing NUL and returns the view of the token inside copy.
std::string_view finishCopiedToken(BufferStream& copy, std::uint64_t start) {
    // The closing NUL goes in first and the length leaves it out: with start 10 and token "ab",
    // the bytes sit at 10 and 11, the NUL at 12, the position becomes 13, and 13 - 1 - 10 gives 2.
    copy.write('\0');
    const auto* begin = reinterpret_cast<const char*>(copy.data()) + start;
    return {begin, static_cast<std::size_t>(copy.position() - 1 - start)};
}

template <typename Sink>
void scanToken(BufferStream& text, Sink& sink, std::string_view startQuotes, std::string_view endQuotes,
               const EscapeTable& escapes) {
    // The first byte decides the mode: one from startQuotes makes the token quoted and is dropped,
    // so `"a b"` yields a b while bare a b yields a; empty startQuotes always give a bare token.
    const char first = text.read<char>();
    const bool quoted = containsChar(startQuotes, first);
    if (!quoted) {
        sink.put(first);  // even a backslash: the first byte of a bare token is never an escape
    }
    char c = text.read<char>();
    for (;;) {
        // The closing quote or whitespace is consumed but never stored.
        if (quoted ? containsChar(endQuotes, c) : isWhitespace(c)) {
            return;
        }
        // With an empty table a backslash is an ordinary byte.
        if (c == '\\' && !escapes.empty()) {
            const char escaped = text.read<char>();
            // In a bare token a backslash before whitespace ends it, with both bytes dropped.
            if (!quoted && isWhitespace(escaped)) {
                return;
            }
            // A mapped letter is replaced; an unmapped end quote ends the token, so with the
            // default table \" yields a quote while \] closes a bracketed token; anything else
            // keeps its backslash, so \q stays \q.
            if (const auto mapped = escapes.find(escaped); mapped != escapes.end()) {
                sink.put(mapped->second);
            } else if (quoted && containsChar(endQuotes, escaped)) {
                return;
            } else {
                sink.put('\\');
                sink.put(escaped);
            }
        } else {
            sink.put(c);
        }
        c = text.read<char>();
    }
}

template <typename Sink>
void scanBareToken(BufferStream& text, Sink& sink, std::string_view terminators, const EscapeTable& escapes) {
    // Unlike scanToken there are no quotes and the first byte is tested too, so a terminator
    // straight away gives an empty token; the terminator is consumed.
    auto endsToken = [&](char c) { return isWhitespace(c) || containsChar(terminators, c); };
    for (;;) {
        const char c = text.read<char>();
        if (endsToken(c)) {
            return;
        }
        if (c == '\\' && !escapes.empty()) {
            const char escaped = text.read<char>();
            // Escapes are looked up before terminators, so a terminator that the table maps is
            // kept as a character instead of ending the token.
            if (const auto mapped = escapes.find(escaped); mapped != escapes.end()) {
                sink.put(mapped->second);
            } else if (endsToken(escaped)) {
                return;
            } else {
                sink.put('\\');
                sink.put(escaped);
            }
        } else {
            sink.put(c);
        }
    }
}

// True (and consumed) when the next bytes are `expected`; otherwise the position is kept.
// Fewer bytes left than `expected` holds is the end of the text and throws.
bool consumeIfNext(BufferStream& stream, std::string_view expected) {
    const auto bytes = stream.readSpan(expected.size());
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == expected) {
        return true;
    }
    stream.seek(-static_cast<std::int64_t>(expected.size()), std::ios::cur);
    return false;
}

// Reads sibling nodes until a '}' closes the block; at the top level only a stray '}' or an
// exception stops it.
void parseBlock(BufferStream& text, BufferStream& copy, std::vector<KeyValuesNode>& nodes,
                const EscapeTable& escapes, std::size_t depth) {
    for (;;) {
        skipWhitespaceAndComments(text, "//");
        if (tryConsume(text, '}')) {
            return;
        }
        // The node is added before its key is read, so an exception thrown while reading it leaves
        // the node, partly filled, in the tree.
        KeyValuesNode& node = nodes.emplace_back();
        node.key = readTokenView(text, copy, "\"", "\"", escapes);
        skipWhitespaceAndComments(text, "//");
        // A key followed straight by '{' has no value; since the '[' check comes after this, a
        // conditional is recognised only after a value.
        if (text.peek() != '{') {
            node.value = readTokenView(text, copy, "\"", "\"", escapes);
            skipWhitespaceAndComments(text, "//");
        }
        if (text.peek() == '[') {
            node.conditional = readTokenView(text, copy, "[", "]", escapes);
            skipWhitespaceAndComments(text, "//");
        }
        // No block: the node is a leaf and the loop goes on to its next sibling.
        if (!tryConsume(text, '{')) {
            continue;
        }
        skipWhitespaceAndComments(text, "//");
        // An empty {} never recurses, so it does not count toward the depth limit.
        if (tryConsume(text, '}')) {
            continue;
        }
        // The root's children are read at depth 1, so at most keyValuesMaxDepth - 1 non-empty
        // blocks nest; overflow_error is also what the reader catches, so too deep a nesting ends
        // the parse with what was read.
        if (depth >= keyValuesMaxDepth) {
            throw std::overflow_error("KeyValues blocks are nested too deeply");
        }
        parseBlock(text, copy, node.children, escapes, depth + 1);
    }
}

}  // namespace

const KeyValuesNode& KeyValuesNode::child(std::string_view name) const {
    // Keys match case-insensitively and the first match wins; a miss returns one shared empty
    // node, so lookups chain without null checks.
    static const KeyValuesNode none;
    for (const auto& candidate : children) {
        if (equalsIgnoreCase(candidate.key, name)) {
            return candidate;
        }
    }
    return none;
}

KeyValuesReader::KeyValuesReader(const char* text, std::size_t length, bool useEscapes)
    : useEscapes(useEscapes) {
    if (text == nullptr || length == 0) {
        return;
    }
    // The text stream is only ever read.
    BufferStream textStream(const_cast<std::byte*>(reinterpret_cast<const std::byte*>(text)), length);
    // A token never takes more copy bytes than text bytes, so this buffer never grows and
    // the views handed out stay put.
    copyBuffer.resize(length > copyBuffer.max_size() / 2 ? copyBuffer.max_size() : 2 * length);
    BufferStream copyStream(copyBuffer, false);
    try {
        // The views taken from the copy stream point into copyBuffer, so they last only as long as
        // that buffer's storage.
        parseKeyValuesBlock(textStream, copyStream, root.children, selectEscapeTable(useEscapes));
    } catch (const std::overflow_error&) {
        // The end of the text (or too deep a nesting) ends the parse; what was read stays.
    }
}

const EscapeTable& defaultEscapeTable() {
    // Built once, on the first call; each pair maps an escape letter to its character, such as 'n'
    // to 0x0A, while the quotes, question mark and backslash stand for themselves.
    static const EscapeTable table = [] {
        EscapeTable built;
        const std::pair<char, char> pairs[] = {
            {'\'', '\''}, {'"', '"'},    {'?', '?'},    {'\\', '\\'}, {'a', '\x07'}, {'b', '\x08'},
            {'f', '\x0C'}, {'n', '\x0A'}, {'r', '\x0D'}, {'t', '\x09'}, {'v', '\x0B'},
        };
        for (const auto& [letter, character] : pairs) {
            built.emplace(letter, character);
        }
        return built;
    }();
    return table;
}

const EscapeTable& emptyEscapeTable() {
    static const EscapeTable table;
    return table;
}

const EscapeTable& selectEscapeTable(bool useEscapes) {
    return useEscapes ? defaultEscapeTable() : emptyEscapeTable();
}

void parseKeyValuesBlock(BufferStream& text, BufferStream& copy, std::vector<KeyValuesNode>& nodes,
                         const EscapeTable& escapes) {
    parseBlock(text, copy, nodes, escapes, 1);
}

std::string_view readTokenView(BufferStream& text, BufferStream& copy, std::string_view startQuotes,
                               std::string_view endQuotes, const EscapeTable& escapes) {
    const auto start = copy.position();
    CopySink sink{copy};
    scanToken(text, sink, startQuotes, endQuotes, escapes);
    return finishCopiedToken(copy, start);
}

std::string_view readTokenView(BufferStream& text, BufferStream& copy, const EscapeTable& escapes) {
    return readTokenView(text, copy, {}, {}, escapes);
}

std::string readToken(BufferStream& text, std::string_view startQuotes, std::string_view endQuotes,
                      const EscapeTable& escapes) {
    std::string token;
    StringSink sink{token};
    scanToken(text, sink, startQuotes, endQuotes, escapes);
    return token;
}

std::string readToken(BufferStream& text, const EscapeTable& escapes) {
    return readToken(text, {}, {}, escapes);
}

std::string readBareToken(BufferStream& text, std::string_view terminators, const EscapeTable& escapes) {
    std::string token;
    StringSink sink{token};
    scanBareToken(text, sink, terminators, escapes);
    return token;
}

std::string_view readBareTokenView(BufferStream& text, BufferStream& copy, std::string_view terminators,
                                   const EscapeTable& escapes) {
    const auto start = copy.position();
    CopySink sink{copy};
    scanBareToken(text, sink, terminators, escapes);
    return finishCopiedToken(copy, start);
}

bool tryConsume(BufferStream& stream, char c) {
    if (stream.peek() != c) {
        return false;
    }
    stream.skip(1);
    return true;
}

void skipWhitespace(BufferStream& stream) {
    while (isWhitespace(stream.peek())) {
        stream.skip(1);
    }
}

void skipLine(BufferStream& stream) {
    while (!isNewline(stream.read<char>())) {
    }
}

void skipUntil(BufferStream& stream, std::string_view token) {
    while (!consumeIfNext(stream, token)) {
        stream.skip(1);
    }
}

void skipWhitespaceAndComments(BufferStream& stream, std::string_view lineCommentStart,
                               std::string_view blockCommentStart) {
    // Repeats so that runs of whitespace and consecutive comments all go; an empty comment start
    // turns that kind off.
    for (;;) {
        skipWhitespace(stream);
        if (!lineCommentStart.empty() && consumeIfNext(stream, lineCommentStart)) {
            skipLine(stream);
            continue;
        }
        if (!blockCommentStart.empty() && consumeIfNext(stream, blockCommentStart)) {
            skipUntil(stream, "*/");
            continue;
        }
        return;
    }
}

void skipWhitespaceAndComments(BufferStream& stream, std::string_view lineCommentStart) {
    skipWhitespaceAndComments(stream, lineCommentStart, {});
}

void skipWhitespaceAndBlockComments(BufferStream& stream, std::string_view blockCommentStart) {
    skipWhitespaceAndComments(stream, {}, blockCommentStart);
}

std::string unescapeText(std::string_view text, const EscapeTable& escapes) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            plain.push_back(text[i]);
            continue;
        }
        const char escaped = text[++i];
        // With the default table a\n gives 'a' and a newline; an unmapped letter keeps its
        // backslash, so \q stays \q.
        if (const auto mapped = escapes.find(escaped); mapped != escapes.end()) {
            plain.push_back(mapped->second);
        } else {
            plain.push_back('\\');
            plain.push_back(escaped);
        }
    }
    return plain;
}

std::string escapeText(std::string_view text, const EscapeTable& escapes) {
    // The table is inverted, character to letter; in the default table each character has one
    // letter and a backslash becomes \\, so unescapeText gives back what escapeText made.
    std::unordered_map<char, char> letterOf;
    for (const auto& [letter, character] : escapes) {
        letterOf.emplace(character, letter);
    }
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (const auto found = letterOf.find(c); found != letterOf.end()) {
            escaped.push_back('\\');
            escaped.push_back(found->second);
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

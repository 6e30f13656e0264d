/*
 * Tests KeyValuesReader, which parses a brace-nested key/value text into a tree of KeyValuesNode,
 * along with the scanning and escape helpers it is built on. Reader tests parse text through
 * parse(), flatten the tree with describe() for one-line comparison, and call
 * expectViewsInCopyBuffer to check that every string_view in the tree lies inside the reader's
 * copyBuffer and is followed there by a NUL. Hostile tests probe the keyValuesMaxDepth nesting
 * limit, megabyte-long unterminated tokens and random input. Scanning tests run the helpers over a
 * BufferStream set up by Scan, with a second BufferStream over a scratch buffer for the
 * view-returning variants.
 */
#include "foundations/keyvalues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>

#include "foundations/buffer_stream.h"

namespace {

// Passes the caller's pointer and length to the reader; useEscapes chooses whether backslash
// escapes in quoted tokens are resolved.
KeyValuesReader parse(const std::string& text, bool useEscapes = false) {
    return KeyValuesReader(text.data(), text.size(), useEscapes);
}

// Compact picture of a tree: key=value, then [conditional] and {children} when present,
// siblings separated by one space.
std::string describe(const std::vector<KeyValuesNode>& nodes) {
    std::string out;
    for (const auto& node : nodes) {
        if (!out.empty()) {
            out += ' ';
        }
        // A node with no value prints as "key=", and a node with neither key nor value prints as
        // "=", which is how the tolerance cases show dropped tokens.
        out += std::string(node.key) + "=" + std::string(node.value);
        if (!node.conditional.empty()) {
            out += "[" + std::string(node.conditional) + "]";
        }
        if (!node.children.empty()) {
            out += "{" + describe(node.children) + "}";
        }
    }
    return out;
}

std::size_t depthOf(const KeyValuesNode& node) {
    // Counts edges down to the deepest descendant: a leaf gives 0 and a root holding one leaf
    // gives 1.
    std::size_t deepest = 0;
    for (const auto& child : node.children) {
        deepest = std::max(deepest, 1 + depthOf(child));
    }
    return deepest;
}

// Every view must lie inside the reader's copy buffer and be followed there by a NUL.
void expectViewsInCopyBuffer(const KeyValuesReader& reader, const KeyValuesNode& node) {
    const char* begin = reader.copyBuffer.data();
    const char* end = begin + reader.copyBuffer.size();
    for (const auto& child : node.children) {
        for (std::string_view view : {child.key, child.value, child.conditional}) {
            ASSERT_NE(view.data(), nullptr);
            // Views outside the buffer are allowed only when empty; they then point at shared
            // empty text instead of being null.
            if (view.data() < begin || view.data() >= end) {
                EXPECT_TRUE(view.empty());  // never filled: the static empty text
                continue;
            }
            // Asserting that the view ends before the buffer end keeps the read of the terminating
            // NUL below in bounds.
            ASSERT_LT(view.data() + view.size(), end);
            EXPECT_EQ(view.data()[view.size()], '\0');
        }
        expectViewsInCopyBuffer(reader, child);
    }
}

// Holds a text and the streams a scanning routine works on.
struct Scan {
    std::string text;
    std::string copyBuffer;
    BufferStream stream;
    BufferStream copy;
    // copyBuffer depends on text.size(), so it is declared, and therefore built, after text; it is
    // zero-filled with room for 2 × text + 1 bytes, so the view readers can copy each token plus
    // its NUL.
    explicit Scan(std::string input)
        : text(std::move(input)), copyBuffer(text.size() * 2 + 1, '\0'), stream(text, false), copy(copyBuffer, false) {}
};

TEST(KeyValuesReader, EmptyTextHasNoNodesAndLookupsChain) {
    // A null pointer with length 0 is accepted and produces a root with no children.
    KeyValuesReader reader(nullptr, 0, true);
    EXPECT_TRUE(reader.root.children.empty());
    // child() returns an empty node when nothing matches, and that node's child() does the same,
    // so lookups chain without checks in between.
    const KeyValuesNode& missing = reader.child("anything").child("deeper");
    EXPECT_TRUE(missing.key.empty());
    EXPECT_TRUE(missing.value.empty());
    EXPECT_TRUE(missing.children.empty());
    EXPECT_NE(missing.value.data(), nullptr);

    // Even a default-constructed node has non-null data pointers in its three views.
    KeyValuesNode fresh;
    EXPECT_NE(fresh.key.data(), nullptr);
    EXPECT_NE(fresh.value.data(), nullptr);
    EXPECT_NE(fresh.conditional.data(), nullptr);
}

TEST(KeyValuesReader, PrivateKeyFileShape) {
    const std::string text =
        "private_key\n{\n\ttype \"rsa\"\n\trsa_private_key \"3082025C0201\"\n\tprivate_key_encrypted 0\n"
        "\tpublic_key\n\t{\n\t\ttype \"rsa\"\n\t\trsa_public_key \"30819D300D06\"\n\t}\n}\n";
    const auto reader = parse(text);
    ASSERT_EQ(reader.root.children.size(), 1u);
    const auto& key = reader.root.children[0];
    // A key followed directly by a block gets an empty value, and the block's pairs become its
    // children in file order.
    EXPECT_EQ(key.key, "private_key");
    EXPECT_TRUE(key.value.empty());
    EXPECT_EQ(describe(key.children),
              "type=rsa rsa_private_key=3082025C0201 private_key_encrypted=0 "
              "public_key={type=rsa rsa_public_key=30819D300D06}");
    EXPECT_EQ(reader.child("private_key").child("rsa_private_key").value, "3082025C0201");
    EXPECT_EQ(reader.child("private_key").child("public_key").child("rsa_public_key").value, "30819D300D06");
    expectViewsInCopyBuffer(reader, reader.root);
}

TEST(KeyValuesReader, PublicKeyFileHasNoPrivateKey) {
    const std::string text = "public_key\n{\n\ttype \"rsa\"\n\trsa_public_key \"30819D\"\n}\n";
    const auto reader = parse(text);
    EXPECT_EQ(reader.child("public_key").child("rsa_public_key").value, "30819D");
    // Looking up a block that does not exist gives an empty value rather than an error.
    EXPECT_TRUE(reader.child("private_key").child("rsa_private_key").value.empty());
}

TEST(KeyValuesReader, ChildIgnoresAsciiCaseAndTakesTheFirstOfTwins) {
    const auto reader = parse("Private_Key { twin first twin second }\n");
    EXPECT_EQ(reader.child("PRIVATE_KEY").key, "Private_Key");
    EXPECT_EQ(reader.child("private_key").key, "Private_Key");
    EXPECT_EQ(reader.child("private_key").child("TWIN").value, "first");
    // Keys must match in full ignoring ASCII case, so a prefix finds nothing; among duplicate keys
    // the first one wins.
    EXPECT_TRUE(reader.child("private_ke").key.empty());
}

struct ParseCase {
    const char* name;
    std::string text;
    bool useEscapes;
    std::string tree;
};

class KeyValuesParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(KeyValuesParseTable, BuildsTheExpectedTree) {
    const auto& c = GetParam();
    const auto reader = parse(c.text, c.useEscapes);
    EXPECT_EQ(describe(reader.root.children), c.tree);
    expectViewsInCopyBuffer(reader, reader.root);
}

// Tolerance table: a bare token ends only at whitespace, so "key{" is one token; a bare token
// running to the very end of the text is dropped, while a closed quoted token there is kept; a '}'
// at top level ends the whole parse; an unclosed quote drops only that token; a bracket right
// after a key is taken as its value.
INSTANTIATE_TEST_SUITE_P(
    Tolerance, KeyValuesParseTable,
    testing::Values(
        ParseCase{"KeyThenBlockHasNoValue", "a { b c }\n", false, "a={b=c}"},
        ParseCase{"EmptyBlock", "a {}\nb c\n", false, "a= b=c"},
        ParseCase{"ValueAndBlock", "\"k\" \"v\" { \"c\" \"1\" }", false, "k=v{c=1}"},
        ParseCase{"Conditional", "\"k\" \"v\" [$WIN32]\n\"n\" \"m\"\n", false, "k=v[$WIN32] n=m"},
        ParseCase{"ConditionalThenBlock", "k v [$X] { c d }\n", false, "k=v[$X]{c=d}"},
        ParseCase{"BracketRightAfterKeyIsTheValue", "\"k\" [$X]\n", false, "k=[$X]"},
        ParseCase{"BareTextBeforeBraceIsOneToken", "key{ x y }", false, "key{=x y="},
        ParseCase{"Nested", "a { b { c d } e f }\n", false, "a={b={c=d} e=f}"},
        ParseCase{"LineComments", "// head\n\"a\" \"1\" // tail\n\"b\" \"2\"\n", false, "a=1 b=2"},
        ParseCase{"CommentInsideBareTokenIsText", "a b//c\n", false, "a=b//c"},
        ParseCase{"CommentOnLastLineWithoutNewline", "\"a\" \"1\"\n// end", false, "a=1"},
        ParseCase{"TopLevelBraceEndsTheParse", "\"a\" \"1\" } \"b\" \"2\"\n", false, "a=1"},
        ParseCase{"QuotedTokenHoldsSpacesBracesNewlines", "\"a b{\n}\" \"x\"\n", false, "a b{\n}=x"},
        ParseCase{"CrLfAndBelAreWhitespace", "\"a\" \"1\"\r\n\"b\"\x07\"2\"\r\n", false, "a=1 b=2"},
        ParseCase{"EscapeResolvedWhenAsked", "\"k\" \"x\\ny\"", true, "k=x\ny"},
        ParseCase{"EscapeKeptWhenNotAsked", "\"k\" \"x\\ny\"", false, "k=x\\ny"},
        ParseCase{"EscapedQuoteStaysInToken", "\"k\" \"say \\\"hi\\\"\"", true, "k=say \"hi\""},
        ParseCase{"BackslashBeforeQuoteEndsTokenWithoutEscapes", "\"k\" \"C:\\\" x\n", false, "k=C:\\ x="},
        ParseCase{"FirstByteOfBareTokenIsNeverAnEscape", "k \\n\n", true, "k=\\n"},
        ParseCase{"UnknownEscapeKeepsBoth", "\"k\" \"\\q\"", true, "k=\\q"},
        ParseCase{"BareTokenAtVeryEndIsDropped", "a b", false, "a="},
        ParseCase{"BareTokenBeforeNewlineIsKept", "a b\n", false, "a=b"},
        ParseCase{"QuotedTokenAtVeryEndIsKept", "\"a\" \"b\"", false, "a=b"},
        ParseCase{"SingleByteTokenAtEndEndsInLookAhead", "a", false, ""},
        ParseCase{"UnclosedValueDropsOnlyThatToken", "\"a\" \"1\"\n\"b\" \"never closed\n", false, "a=1 b="},
        ParseCase{"UnclosedKeyLeavesAnEmptyNode", "\"a\" \"1\"\n\"never closed", false, "a=1 ="},
        ParseCase{"UnclosedBlockKeepsItsChildren", "a { b c\n", false, "a={b=c}"},
        ParseCase{"SecondClosingBraceEndsTheParse", "a { } }\nb c\n", false, "a="},
        ParseCase{"OnlyWhitespace", " \n\t ", false, ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(KeyValuesReader, TokensAreNulTerminatedViewsThatLiveWithTheReader) {
    std::string text = "alpha \"beta gamma\" [cond]\n";
    KeyValuesReader reader(text.data(), text.size(), false);
    text.assign(text.size(), 'X');  // the reader must not keep views into the caller's text
    ASSERT_EQ(reader.root.children.size(), 1u);
    const auto& node = reader.root.children[0];
    EXPECT_EQ(node.key, "alpha");
    EXPECT_EQ(node.value, "beta gamma");
    EXPECT_EQ(node.conditional, "cond");
    // The reader keeps a buffer twice the input size: 26 bytes of input give 52.
    EXPECT_EQ(reader.copyBuffer.size(), 2 * text.size());
    expectViewsInCopyBuffer(reader, reader.root);
}

// Builds n nested blocks: "a" { "a" { ... "leaf" "1" } ... }
std::string nestedText(std::size_t levels) {
    // For example, levels = 2 gives "a"{"a"{"leaf" "1"}} followed by the "after" pair on its own
    // line.
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += "\"a\"{";
    }
    text += "\"leaf\" \"1\"";
    text.append(levels, '}');
    text += "\n\"after\" \"2\"\n";
    return text;
}

TEST(KeyValuesReaderHostile, NestingUpToTheLimitIsKeptWhole) {
    // levels blocks hold the leaf at depth levels + 1.
    const auto reader = parse(nestedText(keyValuesMaxDepth - 1));
    EXPECT_EQ(depthOf(reader.root), keyValuesMaxDepth);
    EXPECT_EQ(reader.child("after").value, "2");
    const KeyValuesNode* node = &reader.root;
    // Descends through keyValuesMaxDepth − 1 "a" blocks to the block that holds the leaf.
    for (std::size_t i = 0; i + 1 < keyValuesMaxDepth; ++i) {
        node = &node->child("a");
    }
    EXPECT_EQ(node->child("leaf").value, "1");
}

TEST(KeyValuesReaderHostile, DeeperNestingEndsTheParseAtTheLimit) {
    const auto reader = parse(nestedText(keyValuesMaxDepth));
    // One level more keeps the tree at the limit depth and stops parsing, so the later "after"
    // pair never appears.
    EXPECT_EQ(depthOf(reader.root), keyValuesMaxDepth);
    EXPECT_TRUE(reader.child("after").key.empty());  // the parse ended inside the nesting
}

TEST(KeyValuesReaderHostile, HundredsOfThousandsOfOpenBlocksDoNotExhaustTheStack) {
    std::string text;
    // Each "" { opens a block with an empty key; the depth limit stops descent, so the tree stays
    // at keyValuesMaxDepth levels.
    for (int i = 0; i < 300000; ++i) {
        text += "\"\"{";
    }
    const auto reader = parse(text);
    EXPECT_EQ(depthOf(reader.root), keyValuesMaxDepth);
}

TEST(KeyValuesReaderHostile, AMegabyteOfOpenBracesIsOneCutOffToken) {
    const std::string text(1 << 20, '{');
    const auto reader = parse(text);
    // A megabyte of '{' with no whitespace is one bare token that never ends, leaving a single
    // node with empty key and value.
    EXPECT_EQ(describe(reader.root.children), "=");
}

TEST(KeyValuesReaderHostile, UnclosedQuoteOverAMegabyte) {
    std::string text = "\"a\" \"1\"\n\"";
    text.append(1 << 20, 'x');
    for (bool escapes : {false, true}) {
        const auto reader = parse(text, escapes);
        // The first pair survives, and the unclosed quote leaves only an empty node, with or
        // without escape processing.
        EXPECT_EQ(describe(reader.root.children), "a=1 =");
    }
}

TEST(KeyValuesReaderHostile, RandomBytesNeverLeaveTheCopyBuffer) {
    const std::string alphabet = "{}[]\"\\/ \n\tab*\r\x07";
    // A fixed seed makes the 3000 random texts of up to 63 bytes, drawn from structural
    // characters, the same on every run.
    std::mt19937 engine(20261212);
    for (int round = 0; round < 3000; ++round) {
        std::string text(engine() % 64, ' ');
        for (auto& c : text) {
            c = alphabet[engine() % alphabet.size()];
        }
        for (bool escapes : {false, true}) {
            const auto reader = parse(text, escapes);
            expectViewsInCopyBuffer(reader, reader.root);
        }
    }
}

TEST(KeyValuesScanning, TryConsumeMovesOnlyOnAMatch) {
    Scan scan("ab");
    // A mismatch leaves the stream position unchanged.
    EXPECT_FALSE(tryConsume(scan.stream, 'b'));
    EXPECT_EQ(scan.stream.position(), 0u);
    EXPECT_TRUE(tryConsume(scan.stream, 'a'));
    EXPECT_TRUE(tryConsume(scan.stream, 'b'));
    // At the end of input tryConsume throws std::overflow_error instead of returning false.
    EXPECT_THROW(tryConsume(scan.stream, 'c'), std::overflow_error);
}

TEST(KeyValuesScanning, SkipsStopBeforeTheNextTokenAndThrowAtTheEnd) {
    Scan lines(" \t// one\n/* two */ // three\r xy");
    // Line comments run to the newline and block comments to their closing marker, and skipping
    // stops at the first byte of the next token.
    skipWhitespaceAndComments(lines.stream, "//", "/*");
    EXPECT_EQ(lines.stream.peek(), 'x');

    Scan block("  /* a */ /*b*/yz");
    skipWhitespaceAndBlockComments(block.stream, "/*");
    EXPECT_EQ(block.stream.peek(), 'y');

    Scan lineOnly("/* not a comment here */");
    skipWhitespaceAndComments(lineOnly.stream, "//");
    EXPECT_EQ(lineOnly.stream.position(), 0u);

    Scan until("abcabd!");
    // The partial match "ab" before 'c' does not stop the search; the stream ends just after the
    // full "abd".
    skipUntil(until.stream, "abd");
    EXPECT_EQ(until.stream.peek(), '!');

    // Reaching the end while skipping throws: whitespace only, an unclosed block comment, and a
    // line comment with no newline.
    for (const char* text : {"   ", "/* open", "// no newline"}) {
        Scan end(text);
        EXPECT_THROW(skipWhitespaceAndComments(end.stream, "//", "/*"), std::overflow_error) << text;
    }
    Scan missing("abc");
    EXPECT_THROW(skipUntil(missing.stream, "x"), std::overflow_error);
}

struct BareTokenCase {
    std::string text;
    std::string terminators;
    bool useEscapes;
    std::string token;
    char next;  // the byte after the consumed terminator
};

TEST(KeyValuesScanning, ReadBareToken) {
    const BareTokenCase cases[] = {
        {"abc,def", ",", false, "abc", 'd'},
        {",x", ",", false, "", 'x'},
        {"a b", ",", false, "a", 'b'},
        {"a\\tb c", "", true, "a\tb", 'c'},
        {"a\\ b", "", true, "a", 'b'},
        {"a\\,b", ",", true, "a", 'b'},
        {"a\\qb c", "", true, "a\\qb", 'c'},
        {"a\\tb c", "", false, "a\\tb", 'c'},
    };
    for (const auto& c : cases) {
        Scan scan(c.text);
        // The expected results show that a backslash before whitespace or a terminator does not
        // escape it: the token ends there and the backslash is left out; unknown escapes keep both
        // bytes, and with no escapes "\t" stays literal.
        const auto& escapes = selectEscapeTable(c.useEscapes);
        EXPECT_EQ(readBareToken(scan.stream, c.terminators, escapes), c.token) << c.text;
        EXPECT_EQ(scan.stream.peek(), c.next) << c.text;

        Scan viewScan(c.text);
        // The view variant copies the token into the copy stream and NUL-terminates it there.
        const auto view = readBareTokenView(viewScan.stream, viewScan.copy, c.terminators, escapes);
        EXPECT_EQ(view, c.token) << c.text;
        EXPECT_EQ(view.data()[view.size()], '\0');
    }
    Scan cut("abc");
    // A bare token with no terminator before the end of input throws std::overflow_error.
    EXPECT_THROW(readBareToken(cut.stream, ",", defaultEscapeTable()), std::overflow_error);
}

TEST(KeyValuesScanning, ReadTokenMatchesReadTokenView) {
    const std::string texts[] = {"\"a b\" rest", "bare rest", "[c o] rest", "\"x\\ty\" rest", "\\n rest"};
    for (const auto& text : texts) {
        for (bool escapes : {false, true}) {
            Scan forString(text);
            Scan forView(text);
            const auto& table = selectEscapeTable(escapes);
            // Quoted tokens open with '"' and bracket tokens with '[', each closing at its
            // partner; the string and view variants must agree on the token and on where the
            // stream ends up.
            EXPECT_EQ(readToken(forString.stream, "\"[", "\"]", table),
                      readTokenView(forView.stream, forView.copy, "\"[", "\"]", table))
                << text;
            EXPECT_EQ(forString.stream.position(), forView.stream.position());
        }
    }
    Scan bare("one two three");
    // The overloads without delimiter sets read bare tokens, and both share one stream, so they
    // return consecutive words.
    EXPECT_EQ(readToken(bare.stream, defaultEscapeTable()), "one");
    EXPECT_EQ(readTokenView(bare.stream, bare.copy, defaultEscapeTable()), "two");
}

TEST(KeyValuesEscapes, TablesHoldTheElevenPairs) {
    const auto& table = defaultEscapeTable();
    // The default table maps eleven escape letters to their control or literal characters.
    EXPECT_EQ(table.size(), 11u);
    EXPECT_EQ(table.at('n'), '\n');
    EXPECT_EQ(table.at('a'), '\x07');
    EXPECT_EQ(table.at('v'), '\x0B');
    EXPECT_EQ(table.at('\\'), '\\');
    EXPECT_TRUE(emptyEscapeTable().empty());
    // selectEscapeTable returns the same two shared tables each time, so address comparison holds.
    EXPECT_EQ(&selectEscapeTable(true), &defaultEscapeTable());
    EXPECT_EQ(&selectEscapeTable(false), &emptyEscapeTable());
}

TEST(KeyValuesEscapes, UnescapeText) {
    // Unknown escapes and a trailing lone backslash are kept; "\\\\n" becomes "\\n" because the
    // escaped backslash is consumed before the n.
    const std::pair<std::string, std::string> cases[] = {
        {"a\\nb", "a\nb"},     {"\\q", "\\q"},     {"end\\", "end\\"},
        {"\\\\n", "\\n"},      {"\\\"x\\'", "\"x'"}, {"", ""},
    };
    for (const auto& [escaped, plain] : cases) {
        EXPECT_EQ(unescapeText(escaped, defaultEscapeTable()), plain) << escaped;
    }
    // With the empty table no sequence is an escape, so the text comes back unchanged.
    EXPECT_EQ(unescapeText("a\\nb\\", emptyEscapeTable()), "a\\nb\\");
}

TEST(KeyValuesEscapes, EscapeTextRoundTripsEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    const auto escaped = escapeText(all, defaultEscapeTable());
    // Escaping all 256 bytes adds one backslash for each of the eleven table entries, and
    // unescaping restores the original exactly.
    EXPECT_EQ(escaped.size(), all.size() + 11);
    EXPECT_EQ(unescapeText(escaped, defaultEscapeTable()), all);
    EXPECT_EQ(escapeText("a\"b\n", defaultEscapeTable()), "a\\\"b\\n");
    // With the empty table nothing is escaped, so every byte passes through as it is.
    EXPECT_EQ(escapeText(all, emptyEscapeTable()), all);
}

}  // namespace

/*
 * Table-driven tests pin down the byte-level string helpers: %-class pattern matching, slash
 * conversion, ASCII-only case folding, decimal padding, character classes, trimming, run
 * collapsing, splitting and random names. Most tests fill a local struct array with cases and loop
 * over it, naming the failing input through the stream or SCOPED_TRACE. allByteValues feeds every
 * char value, negative ones included, to the class and case tests. Each byte's expected answer
 * there comes from plain comparisons, so the expectation never depends on the C library. The
 * random tests check length, alphabet and distinctness.
 */
#include "foundations/strings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every byte value, negative chars included, so that no class test can reach the C library with
// a value it is undefined for.
std::vector<char> allByteValues() {
    std::vector<char> bytes;
    // The loop counts in int so it can reach 255 and stop. A char cannot hold 256 on platforms
    // where it is signed, so a char loop variable would never end there.
    for (int value = 0; value < 256; ++value) {
        // Where char is signed, values 128..255 become negative chars, which is exactly the input
        // the class tests must survive.
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

} // namespace

TEST(MatchesPattern, Table) {
    struct Case {
        std::string_view text;
        std::string_view pattern;
        bool matches;
    };
    // Taken together, the rows say: %d is one ASCII digit, %% a literal percent, %q any single
    // byte, %a/%l/%u an ASCII letter, lower-case letter or upper-case letter, and %w one of space,
    // \t\n\v\f\r. A trailing lone % never matches. The whole text must be consumed, so "_1234.vpk"
    // fails three %d. High bytes match only %q.
    const Case cases[] = {
        {"_123.vpk", "_%d%d%d.vpk", true},
        {"_12.vpk", "_%d%d%d.vpk", false},
        {"_1234.vpk", "_%d%d%d.vpk", false},
        {"_12a.vpk", "_%d%d%d.vpk", false},
        {"_123.fpx", "_%d%d%d.vpk", false},
        {"%", "%%", true},
        {"x", "%%", false},
        {"a\xE9!", "%q%q%q", true},
        {"ab", "%q%q%q", false},
        {"a", "a%", false},
        {"ab", "a%", false},
        {"", "", true},
        {"", "%d", false},
        {"a", "", false},
        {"aZ", "%a%a", true},
        {"\xC4", "%a", false},
        {"az", "%l%l", true},
        {"aZ", "%l%l", false},
        {"AZ", "%u%u", true},
        {"Az", "%u%u", false},
        {" \t\n\v\f\r", "%w%w%w%w%w%w", true},
        {"\a", "%w", false},
        {"\xA0", "%w", false},
        {"\xB2", "%d", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchesPattern(c.text, c.pattern), c.matches)
            << "text \"" << c.text << "\" pattern \"" << c.pattern << "\"";
    }
}

// Both conversions turn either separator into their own. Each drop flag removes at most one
// separator at its end, so "//a//" keeps one on each side, as "/a/". "/" with both flags set
// becomes empty.
TEST(SlashConversion, Table) {
    struct Case {
        std::string input;
        bool dropLeading;
        bool dropTrailing;
        std::string forward;
        std::string backward;
    };
    const Case cases[] = {
        {"\\a\\b\\", true, true, "a/b", "a\\b"},
        {"//a//", true, true, "/a/", "\\a\\"},
        {"/a/b/", false, true, "/a/b", "\\a\\b"},
        {"/a/b/", true, false, "a/b/", "a\\b\\"},
        {"/a\\b", false, false, "/a/b", "\\a\\b"},
        {"/", true, true, "", ""},
        {"", true, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // The conversions work in place, so each direction gets its own copy of the input.
        std::string forward = c.input;
        toForwardSlashes(forward, c.dropLeading, c.dropTrailing);
        EXPECT_EQ(forward, c.forward);
        std::string backward = c.input;
        toBackSlashes(backward, c.dropLeading, c.dropTrailing);
        EXPECT_EQ(backward, c.backward);
    }
}

TEST(CaseConversion, AsciiOnly) {
    // The punctuation bytes chosen sit just outside the letter ranges, so an off-by-one range
    // check would change them.
    const std::string mixed = "Models/Survivor_Bill\xC4\xE4\xFF\x80@[`{";
    EXPECT_EQ(toLower(mixed), "models/survivor_bill\xC4\xE4\xFF\x80@[`{");
    EXPECT_EQ(toUpper(mixed), "MODELS/SURVIVOR_BILL\xC4\xE4\xFF\x80@[`{");
    std::string inPlace = mixed;
    // The in-place forms must agree with the copying ones, and converting lower then upper on the
    // same string must end equal to a direct toUpper.
    toLowerInPlace(inPlace);
    EXPECT_EQ(inPlace, toLower(mixed));
    toUpperInPlace(inPlace);
    EXPECT_EQ(inPlace, toUpper(mixed));

    // No byte outside the ASCII letters changes, whatever its sign as a char.
    for (char c : allByteValues()) {
        // The letter test uses plain comparisons, which are defined for negative chars too.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            EXPECT_EQ(toLower(std::string(1, c)), std::string(1, c)) << int(c);
            EXPECT_EQ(toUpper(std::string(1, c)), std::string(1, c)) << int(c);
        }
    }
}

TEST(EqualsIgnoreCase, Table) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // Length matters ("rsa_private_key" against a copy with a trailing underscore fails). '@' and
    // '`', like '[' and '{', differ only in the bit that separates upper from lower case, so a
    // fold that flipped that bit for every byte would wrongly call them equal.
    const Case cases[] = {
        {"PRIVATE_KEY", "private_key", true},
        {"rsa_private_key", "RSA_PRIVATE_KEY_", false},
        {"", "", true},
        {"a", "", false},
        {"\xC4", "\xE4", false}, // Latin-1 letters are not folded
        {"@", "`", false},
        {"[", "{", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Each pair is checked in both orders, so the comparison must be symmetric.
        EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(PadDecimal, Table) {
    struct Case {
        std::int64_t value;
        unsigned width;
        char fill;
        std::string expected;
    };
    // The fill is prepended until the text reaches the width; longer numbers are never cut. A
    // minus sign counts toward the width and the fill goes before it: -5 at width 4 gives "00-5".
    // The most negative int64 must still print whole.
    const Case cases[] = {
        {7, 3, '0', "007"},
        {999, 3, '0', "999"},
        {1234, 3, '0', "1234"},
        {0, 0, '0', "0"},
        {-5, 4, '0', "00-5"},
        {42, 5, ' ', "   42"},
        {INT64_MIN, 3, '0', "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(padDecimal(c.value, c.width, c.fill), c.expected) << c.value;
    }
}

TEST(CharacterClasses, EveryByteValue) {
    for (char c : allByteValues()) {
        // Comparing as unsigned char keeps the expected answers in 0..255 whatever the sign of
        // char.
        const auto byte = static_cast<unsigned char>(c);
        SCOPED_TRACE(int(byte));
        EXPECT_EQ(isDigit(c), byte >= '0' && byte <= '9');
        EXPECT_EQ(isNewline(c), byte == '\n' || byte == '\r');
        // isWhitespace also accepts BEL (0x07), unlike %w in matchesPattern and the default trim
        // set.
        EXPECT_EQ(isWhitespace(c), byte == ' ' || byte == '\t' || byte == '\v' || byte == '\f' || byte == 0x07 ||
                                       byte == '\n' || byte == '\r');
    }
    // The all* checks are vacuously true on an empty string.
    EXPECT_TRUE(allDigits(""));
    EXPECT_TRUE(allDigits("0123456789"));
    EXPECT_FALSE(allDigits("12a"));
    EXPECT_TRUE(allWhitespace(""));
    EXPECT_TRUE(allWhitespace(" \a\t\r\n"));
    EXPECT_FALSE(allWhitespace(" x "));
    EXPECT_TRUE(allNewlines(""));
    EXPECT_TRUE(allNewlines("\r\n\n"));
    EXPECT_FALSE(allNewlines("\n \n"));
    EXPECT_TRUE(containsChar("abc", 'b'));
    EXPECT_FALSE(containsChar("abc", 'd'));
    EXPECT_FALSE(containsChar("", 'a'));
    // The explicit length keeps the NUL inside the view; a view built from the literal alone would
    // stop before it.
    EXPECT_TRUE(containsChar(std::string_view("a\0", 2), '\0'));
}

TEST(Trim, ViewAndInPlaceFormsAgree) {
    struct Case {
        std::string text;
        std::string characters; // empty: C whitespace
        std::string left;
        std::string right;
        std::string both;
    };
    // The character set is a set of bytes, not a sequence: "=-" strips "-=" as well.
    const Case cases[] = {
        {" \t\r\n\v\f", "", "", "", ""},
        {"  a b \n", "", "a b \n", "  a b", "a b"},
        {"\aa\a", "", "\aa\a", "\aa\a", "\aa\a"}, // BEL is not C whitespace
        {"//x/", "/", "x/", "//x", "x"},
        {"-=x=-", "=-", "x=-", "-=x", "x"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string_view view = c.text;
        std::string left = c.text;
        std::string right = c.text;
        std::string both = c.text;
        // An empty set selects the overloads without a character argument, which trim C
        // whitespace.
        if (c.characters.empty()) {
            EXPECT_EQ(trimLeft(view), c.left);
            EXPECT_EQ(trimRight(view), c.right);
            EXPECT_EQ(trim(view), c.both);
            trimLeft(left);
            trimRight(right);
            trim(both);
        } else {
            EXPECT_EQ(trimLeft(view, c.characters), c.left);
            EXPECT_EQ(trimRight(view, c.characters), c.right);
            EXPECT_EQ(trim(view, c.characters), c.both);
            trimLeft(left, c.characters);
            trimRight(right, c.characters);
            trim(both, c.characters);
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
        EXPECT_EQ(both, c.both);
    }
}

TEST(Collapse, RunsOfOneAndTheSameByte) {
    struct Case {
        std::string text;
        std::string characters; // empty: C whitespace
        std::string expected;
    };
    // Only a run of one and the same byte shrinks to one copy. "a \t b" is unchanged because
    // space, tab and space differ. With a set given, bytes outside it ("aaa") are left alone.
    const Case cases[] = {
        {"a   b", "", "a b"},
        {"a \t b", "", "a \t b"},
        {"  a\t\t\tb\n\n", "", " a\tb\n"},
        {"a//b\\\\c//", "/\\", "a/b\\c/"},
        {"aaa//b", "/", "aaa/b"},
        {"", "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string inPlace = c.text;
        if (c.characters.empty()) {
            // The explicit string_view picks the overload that returns a new string rather than
            // the in-place one taking std::string&.
            EXPECT_EQ(collapseRepeatedWhitespace(std::string_view(c.text)), c.expected);
            collapseRepeatedWhitespace(inPlace);
        } else {
            EXPECT_EQ(collapseRepeatedChars(std::string_view(c.text), c.characters), c.expected);
            collapseRepeatedChars(inPlace, c.characters);
        }
        EXPECT_EQ(inPlace, c.expected);
    }
}

TEST(SplitOnChar, Table) {
    struct Case {
        std::string_view text;
        std::vector<std::string> pieces;
    };
    // One trailing separator adds no empty piece ("a,b," gives two), but leading and inner ones
    // do. "," therefore gives one empty piece, ",," two, and empty text none.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b,", {"a", "b"}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {",", {""}},
        {",,", {"", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitOnChar(c.text, ','), c.pieces) << c.text;
    }
}

TEST(RandomNames, UuidShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string uuid = makeUuidString();
        ASSERT_EQ(uuid.size(), 36u);
        for (std::size_t k = 0; k < uuid.size(); ++k) {
            // Dashes sit at 8, 13, 18 and 23, leaving 32 lower-case hex digits in groups of
            // 8-4-4-4-12.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(uuid[k], '-') << uuid;
            } else {
                EXPECT_TRUE(isDigit(uuid[k]) || (uuid[k] >= 'a' && uuid[k] <= 'f')) << uuid;
            }
        }
        seen.insert(uuid);
    }
    // All 50 values landing in the set shows no two draws repeated.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomNames, RandomStringDrawsFromTheGivenCharacters) {
    // A zero length or an empty alphabet gives an empty string, and a one-character alphabet can
    // only repeat that character.
    EXPECT_EQ(makeRandomString(0, "abc"), "");
    EXPECT_EQ(makeRandomString(5, ""), "");
    EXPECT_EQ(makeRandomString(4, "x"), "xxxx");

    const std::string characters = "abcdefg";
    const std::string drawn = makeRandomString(2000, characters);
    ASSERT_EQ(drawn.size(), 2000u);
    std::set<char> used(drawn.begin(), drawn.end());
    // 2000 draws over 7 characters reach every one of them (missing one has odds below 1e-130).
    EXPECT_EQ(used, std::set<char>(characters.begin(), characters.end()));
    EXPECT_EQ(makeRandomString(65535, "ab").size(), 65535u);
}

TEST(RandomNames, OneSharedEngine) {
    // Equal addresses show every call hands back the same engine object.
    EXPECT_EQ(&sharedRandomEngine(), &sharedRandomEngine());
}

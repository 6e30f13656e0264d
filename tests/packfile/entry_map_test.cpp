/*
 * Checks EntryMap, a string-keyed map of Entry values, against the behaviour its callers rely on:
 * insertion that never replaces, a key-length limit, throwing lookups, erasure, iteration in
 * unsigned byte order and prefix ranges. The helpers in the anonymous namespace turn a whole map
 * or an iterator pair into a vector of keys, so each test can compare key order with one
 * EXPECT_EQ. The last test checks prefix ranges against a std::set filtered by hand over random
 * keys.
 */
#include "packfile/entry_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using packfile::Entry;
using packfile::EntryMap;

namespace {

// Builds a default Entry whose length marks which insert's value the map kept.
Entry entryWithLength(std::uint64_t length) {
    Entry entry;
    entry.length = length;
    return entry;
}

// Collects keys in the map's own iteration order, so order mistakes show up in the comparison.
std::vector<std::string> keysOf(const EntryMap& map) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : map) {
        keys.push_back(key);
    }
    return keys;
}

// Works on any iterator pair exposed as first and second, as equalPrefixRange returns, whether the
// map is const or not.
template <typename Range>
std::vector<std::string> keysIn(const Range& range) {
    std::vector<std::string> keys;
    for (auto it = range.first; it != range.second; ++it) {
        keys.push_back(it->first);
    }
    return keys;
}

} // namespace

TEST(EntryMap, InsertNeverReplacesPresentValue) {
    EntryMap map;
    auto [first, inserted] = map.insert("a/b.txt", entryWithLength(1));
    EXPECT_TRUE(inserted);
    // A second insert of the same key reports false and points at the first element, and length
    // stays 1.
    auto [second, insertedAgain] = map.insert("a/b.txt", entryWithLength(2));
    EXPECT_FALSE(insertedAgain);
    EXPECT_EQ(first, second);
    EXPECT_EQ(map.at("a/b.txt").length, 1u);
    EXPECT_EQ(map.size(), 1u);
}

TEST(EntryMap, KeyLengthLimit) {
    EntryMap map;
    // 65534 bytes is the longest key accepted; one byte more throws, and the failed insert leaves
    // the size unchanged.
    EXPECT_TRUE(map.insert(std::string(65534, 'k'), {}).second);
    try {
        map.insert(std::string(65535, 'k'), {});
        FAIL() << "expected std::length_error";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "Key is too long.");
    }
    EXPECT_EQ(map.size(), 1u);
}

TEST(EntryMap, AtOnMissingKeyThrows) {
    EntryMap map;
    map.insert("x", {});
    try {
        (void)map.at("y");
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Couldn't find key.");
    }
    // The const overload of at must throw the same way.
    const EntryMap& constMap = map;
    EXPECT_THROW((void)constMap.at("y"), std::out_of_range);
}

TEST(EntryMap, IteratesInUnsignedByteOrder) {
    EntryMap map;
    // A signed char comparison would put "\x7F" and the bytes from 0x80 up before "A"; the
    // expected order puts them last.
    for (const char* key : {"b", "\xC3\xA9", "a/z", "A", "a", "a/b", "\x7F", "ab"}) {
        map.insert(key, {});
    }
    // "a" precedes "a/b" because a prefix sorts first, and "a/z" precedes "ab" because '/' (0x2F)
    // is below 'b'.
    const std::vector<std::string> expected{"A", "a", "a/b", "a/z", "ab", "b", "\x7F", "\xC3\xA9"};
    EXPECT_EQ(keysOf(map), expected);
}

TEST(EntryMap, EraseByKeyAndPosition) {
    EntryMap map;
    map.insert("a", {});
    map.insert("b", {});
    map.insert("c", {});
    EXPECT_EQ(map.erase("b"), 1u);
    EXPECT_EQ(map.erase("b"), 0u);
    // Erasing by position returns the iterator after the removed element, here "c", because "b" is
    // already gone.
    auto next = map.erase(map.find("a"));
    ASSERT_NE(next, map.end());
    EXPECT_EQ(next->first, "c");
    EXPECT_EQ(keysOf(map), std::vector<std::string>{"c"});
    map.clear();
    EXPECT_TRUE(map.empty());
}

TEST(EntryMap, PrefixRangeAndErase) {
    struct Case {
        const char* prefix;
        std::vector<std::string> expected;
    };
    // The keys ending in 0xFF cover prefixes whose upper bound can't be formed by raising the last
    // byte.
    const std::vector<std::string> keys{"a",       "a/",     "a/b",     "a/c/d", "ab",   "b",
                                        "x\xFF",   "x\xFFz", "x\xFF\xFF", "y",   "\xFF", "\xFF\xFF"};
    const std::vector<Case> cases{
        {"a/", {"a/", "a/b", "a/c/d"}},
        {"a", {"a", "a/", "a/b", "a/c/d", "ab"}},
        {"", keys},
        {"x\xFF", {"x\xFF", "x\xFF\xFF", "x\xFFz"}},
        {"\xFF", {"\xFF", "\xFF\xFF"}},
        {"q", {}},
        {"a/c/d/e", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        EntryMap map;
        for (const auto& key : keys) {
            map.insert(key, {});
        }
        // The expected lists are written by hand, so they are sorted into byte order first;
        // "x\xFFz" precedes "x\xFF\xFF" because 'z' is below 0xFF.
        std::vector<std::string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keysIn(static_cast<const EntryMap&>(map).equalPrefixRange(c.prefix)), expected);
        // erasePrefix must remove exactly the keys the range showed, so its count equals the
        // expected size.
        EXPECT_EQ(map.erasePrefix(c.prefix), expected.size());
        EXPECT_EQ(map.size(), keys.size() - expected.size());
        for (const auto& key : keysOf(map)) {
            // rfind(prefix, 0) is 0 only when the key starts with prefix, so no surviving key may
            // give 0.
            EXPECT_NE(key.rfind(c.prefix, 0), 0u) << key;
        }
    }
}

// Prefix ranges over random keys from a small alphabet (including 0x00 and
// 0xFF) agree with a plain filter over a sorted set.
TEST(EntryMap, PrefixRangeMatchesReferenceFilter) {
    // A fixed seed keeps the random keys the same on every run.
    std::mt19937 random(1234);
    const std::string alphabet{'a', 'b', '/', '\0', '\x7F', '\x80', '\xFF'};
    auto randomText = [&](std::size_t maxLength) {
        // The length is drawn from 0 to maxLength, so empty keys and empty prefixes also occur.
        std::string text(random() % (maxLength + 1), ' ');
        for (char& c : text) {
            c = alphabet[random() % alphabet.size()];
        }
        return text;
    };
    EntryMap map;
    // std::string orders through char_traits<char>, which compares as unsigned char, so the set's
    // order is the order the map must match.
    std::set<std::string> reference;
    for (int i = 0; i < 400; ++i) {
        const std::string key = randomText(5);
        // Duplicates from the small alphabet must be refused by both containers alike.
        EXPECT_EQ(map.insert(key, {}).second, reference.insert(key).second);
    }
    for (int i = 0; i < 200; ++i) {
        const std::string prefix = randomText(3);
        std::vector<std::string> expected;
        for (const auto& key : reference) {
            if (key.compare(0, prefix.size(), prefix) == 0) {
                expected.push_back(key);
            }
        }
        ASSERT_EQ(keysIn(map.equalPrefixRange(prefix)), expected);
    }
    EXPECT_EQ(keysOf(map), std::vector<std::string>(reference.begin(), reference.end()));
}

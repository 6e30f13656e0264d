/*
 * Table-driven checks of the add-on naming helpers: the stem of an input path under either slash
 * style, the add-on name as the longest common prefix of the stems with a timestamp fallback, and
 * a survivor id that keeps short names and hashes long ones.
 */
#include "survivor_converter/addon_naming.h"

#include <gtest/gtest.h>

namespace {

TEST(AddonNaming, StemOfAnInputPath) {
    struct Case {
        const char* path;
        const char* stem;
    };
    // Both '/' and '\\' separate directories and only the last extension is dropped, so
    // "archive.tar.vpk" gives "archive.tar" and a path ending in a separator gives an empty stem.
    const Case cases[] = {
        {"Maya Survivor.vpk", "Maya Survivor"},
        {"C:\\mods\\Maya Survivor.vpk", "Maya Survivor"},
        {"/home/m/mods/maya.vpk", "maya"},
        {"mods\\sub/maya_dir.vpk", "maya_dir"},
        {"C:maya.vpk", "maya"},
        {"archive.tar.vpk", "archive.tar"},
        {".hidden", ".hidden"},
        {"dir/.hidden.vpk", ".hidden"},
        {"noext", "noext"},
        {"file.", "file"},
        {"dir/..", ".."},
        {"dir/.", "."},
        {"a.b/c", "c"},
        {"dir/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inputFileStem(c.path), c.stem) << c.path;
    }
}

TEST(AddonNaming, NameIsTheLongestCommonPrefixOfTheStems) {
    struct Case {
        std::vector<std::string> inputs;
        std::string name;
    };
    // Stems with no shared prefix, or no inputs at all, fall back to "temp_" plus the given time.
    const Case cases[] = {
        {{"C:\\mods\\Maya Survivor.vpk"}, "Maya Survivor"},
        {{"maya_a.vpk", "maya_b.vpk"}, "maya_"},
        {{"x/maya_b.vpk", "y\\maya_a.vpk", "maya_c_dir.vpk"}, "maya_"},
        {{"maya.vpk", "maya.vpk", "other/maya.vpk"}, "maya"},
        {{"maya.vpk", "maya_extra.vpk"}, "maya"},
        {{"a_x.vpk", "b_x.vpk"}, "temp_1700000000"},
        {{"maya.vpk", ".vpk"}, "temp_1700000000"},  // ".vpk" is its own stem
        {{}, "temp_1700000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deriveAddonName(c.inputs, 1700000000), c.name) << c.inputs.size();
    }
}

TEST(AddonNaming, CommonPrefixOfLongStemsKeepsAllSharedBytes) {
    const std::string shared(300, 'x');
    // Two 301-byte stems differing only in their last byte keep all 300 shared bytes.
    EXPECT_EQ(deriveAddonName({shared + "a.vpk", shared + "b.vpk"}, 0), shared);
}

TEST(AddonNaming, IdIsTheNameUpTo32BytesElseItsDecimalCrc32) {
    struct Case {
        std::string name;
        std::string id;
        bool hashed;
    };
    // Exactly 32 bytes stays as text; 33 or more become the decimal CRC-32, with hashed set.
    const Case cases[] = {
        {"Maya Survivor", "Maya Survivor", false},
        {std::string(32, 'a'), std::string(32, 'a'), false},
        // Reference values from Python's zlib.crc32.
        {std::string(33, 'a'), "639429579", true},
        {std::string(300, 'x'), "457387283", true},
        {"123456789012345678901234567890123", "2534264676", true},
    };
    for (const auto& c : cases) {
        const auto id = deriveSurvivorId(c.name);
        EXPECT_EQ(id.text, c.id) << c.name;
        EXPECT_EQ(id.hashed, c.hashed) << c.name;
    }
}

}  // namespace

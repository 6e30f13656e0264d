/*
 * Checks the OL reader against prefab libraries that olFile assembles byte by byte: a 40-byte
 * header (signature, version float, directory offset, record count), then the library notes and
 * optional data, then one fixed-size record per Prefab. The tests check how repeated names turn
 * into distinct paths and how notes and data read back. They also check which signatures, versions
 * and counts still open.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "packfile/formats/ol.h"
#include "packfile/pack_file.h"
#include "tests/packfile/pack_fixture.h"

using namespace pack_test;
using packfile::OL;
using packfile::PackFile;

namespace {

// 28 bytes: the 25-character text plus CR, LF and 0x1A, so byte 27 is the 0x1A that the
// wrong-ending case clears.
const std::string signature = std::string("Worldcraft Prefab Library") + "\r\n\x1a";

// One directory record, written by olFile as offset, length, name padded to 31 bytes, notes padded
// to 501 bytes and type: 544 bytes per record.
struct Prefab {
    std::string name;
    std::uint32_t type = 0;
    std::string notes;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// Header, library notes, then the directory right after them.
Bytes olFile(const std::vector<Prefab>& prefabs, float version = 0.1f, std::string_view notes = "library notes",
             std::string_view data = "") {
    ByteBuilder b;
    // The version goes in as the raw bit pattern of the float, so any float, NaN included, reaches
    // the reader unchanged.
    b.chars(signature).u32(std::bit_cast<std::uint32_t>(version));
    // The directory follows the 40-byte header, the NUL-terminated notes and the data: with the
    // default 13-character notes and no data it starts at 40 + 14 = 54.
    const auto directory = static_cast<std::uint32_t>(40 + notes.size() + 1 + data.size());
    b.u32(directory).u32(static_cast<std::uint32_t>(prefabs.size())).text(notes).chars(data);
    for (const Prefab& p : prefabs) {
        b.u32(p.offset).u32(p.length).fixedText(p.name, 31).fixedText(p.notes, 501).u32(p.type);
    }
    return b.bytes;
}

class OlTest : public PackFixtureTest {};

TEST_F(OlTest, RepeatedNamesGetNumberedPaths) {
    // Door.rmf reads bytes 54 to 63 ("prefab-one"), the '|' at 64 is skipped, and the second Door
    // reads the 3 bytes from 65 ("two").
    const std::string data = "prefab-one|two";
    const std::uint32_t at = 40 + 14;  // after "library notes\0"
    // Repeats are counted per resulting path. The type picks the ending, as the expected list
    // shows: 0 gives .rmf, 1 gives .map and 7 gives none. Each repeat then takes the lowest free "
    // (n)".
    const std::vector<Prefab> prefabs = {
        {"Door", 0, "a door", at, 10},
        {"Door", 0, "", at + 11, 3},
        {"Door", 1, "", 0, 0},
        {"Door", 7, "", 0, 0},
        {"Door", 7, "", 0, 0},
        {"Door (1)", 1, "", 0, 0},   // takes the place the next repeat would have had
        {"Door", 1, "", 0, 0},
        {"sub\\door", 0, "", 0, 0},
        {"Big", 0, "", at, 100000},  // runs past the end of the file
    };
    std::vector<std::string> visited;
    auto pack = OL::open(writeFileIn("p.ol", olFile(prefabs, 0.1f, "library notes", data)),
                         [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); });
    ASSERT_NE(pack, nullptr);
    // Traced: the second type-0 Door becomes "Door (1).rmf". The type-1 record named "Door (1)"
    // claims "Door (1).map", so the later type-1 Door skips to "Door (2).map". The backslash in
    // "sub\door" becomes a slash.
    EXPECT_EQ(visited, (std::vector<std::string>{"Door.rmf", "Door (1).rmf", "Door.map", "Door", "Door (1)",
                                                 "Door (1).map", "Door (2).map", "sub/door.rmf", "Big.rmf"}));
    EXPECT_EQ(pack->readEntry("Door.rmf"), bytesOf("prefab-one"));
    EXPECT_EQ(pack->readEntry("Door (1).rmf"), bytesOf("two"));
    EXPECT_FALSE(pack->containsEntry("door.rmf"));  // names keep their case
    // Big's 100000 bytes run past the end of the file, so the read gives nothing rather than a
    // short buffer.
    EXPECT_FALSE(pack->readEntry("Big.rmf").has_value());
    // The generic opener also recognises the file as a pack.
    EXPECT_NE(PackFile::open(pack->filePath().data()), nullptr);

    const auto& ol = dynamic_cast<const OL&>(*pack);
    EXPECT_EQ(ol.libraryNotes(), "library notes");
    EXPECT_EQ(ol.entryNotes("Door.rmf"), "a door");
    EXPECT_EQ(ol.entryNotes("Door (1).rmf"), "");
    EXPECT_EQ(ol.entryNotes("absent"), std::nullopt);
    EXPECT_EQ(static_cast<std::string>(*pack), "p.ol (Read-Only)");
    // OL packs are read-only, so baking is refused.
    EXPECT_FALSE(pack->bake());
}

TEST_F(OlTest, ManyRepeatsOfOneName) {
    // Worked count: index 0 takes "rock.rmf" and index 1 takes "rock (2).rmf". The 2998 remaining
    // "rock" records take 1, then 3 through 2999, since 2 is taken. So the highest number is 2999
    // and 3000 never appears.
    std::vector<Prefab> prefabs(3000, Prefab{"rock", 0, "", 0, 0});
    prefabs[1].name = "rock (2)";  // already taken when the counting reaches it
    auto pack = OL::open(writeFileIn("m.ol", olFile(prefabs)));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->entryCount(), 3000u);
    EXPECT_TRUE(pack->containsEntry("rock.rmf"));
    EXPECT_TRUE(pack->containsEntry("rock (1).rmf"));
    EXPECT_TRUE(pack->containsEntry("rock (2).rmf"));
    EXPECT_TRUE(pack->containsEntry("rock (2999).rmf"));
    EXPECT_FALSE(pack->containsEntry("rock (3000).rmf"));
}

TEST_F(OlTest, SignatureVersionAndCounts) {
    Bytes wrongEnd = olFile({});
    wrongEnd[27] = std::byte{0};
    Bytes hugeCount = olFile({{"a", 0, "", 0, 0}});
    // All four count bytes set to 0xFF give a count of 0xFFFFFFFF whatever the byte order, far
    // more records than the file holds.
    hugeCount[36] = hugeCount[37] = hugeCount[38] = hugeCount[39] = std::byte{0xFF};
    Bytes farDirectory = olFile({});
    // Three of the four directory-offset bytes set to 0xFF put the directory past the end of the
    // file; byte 36 then makes the count nonzero so there is a record to look for.
    farDirectory[32] = farDirectory[33] = farDirectory[34] = std::byte{0xFF};
    farDirectory[36] = std::byte{1};
    // Versions 0.05 and 0.1 open, 0.04, 0.15 and 0.2 are refused, and a NaN version opens.
    const std::vector<OpenCase> cases = {
        {"signature ending 0D 0A 00", wrongEnd, false},
        {"27-byte file", [] { Bytes b = olFile({}); b.resize(27); return b; }(), false},
        {"version 0.05", olFile({}, 0.05f), true},
        {"version 0.1", olFile({}, 0.1f), true},
        {"version 0.15", olFile({}, 0.15f), false},
        {"version 0.2", olFile({}, 0.2f), false},
        {"version 0.04", olFile({}, 0.04f), false},
        {"version NaN", olFile({}, std::numeric_limits<float>::quiet_NaN()), true},
        {"count beyond the file", hugeCount, true, 1},
        {"directory beyond the file", farDirectory, true, 0},
    };
    expectOpenCases("s.ol", cases, [](const std::string& p) { return OL::open(p); });
}

} // namespace

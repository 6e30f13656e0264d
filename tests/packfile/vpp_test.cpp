// VPP packs from hand-built fixtures: versions 1 to 3 in both byte orders, the file size
// check, the two kinds of compression of version 3, and names found through offsets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packfile/formats/vpp.h"
#include "packfile/pack_file.h"
#include "tests/packfile/zlib_fixture.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::VPP;

namespace {

// Fixture files in either byte order.
class VppBuilder {
public:
    explicit VppBuilder(bool bigEndian) : bigEndian(bigEndian) {}
    // Every multi-byte field goes through here or patchU32, so one flag switches the whole fixture
    // between byte orders. Text and raw bytes are written as they are.
    VppBuilder& u32(std::uint32_t v) {
        bigEndian ? out.u32be(v) : out.u32(v);
        return *this;
    }
    VppBuilder& fixedText(std::string_view text, std::size_t width) {
        out.fixedText(text, width);
        return *this;
    }
    VppBuilder& raw(const Bytes& bytes) {
        out.raw(bytes);
        return *this;
    }
    // Zero-fills up to an absolute size. When the builder is already at or past it, std::min makes
    // the count zero instead of letting the unsigned subtraction wrap, so an empty entry adds no
    // padding once the data is aligned.
    VppBuilder& padTo(std::size_t size) {
        out.zeros(size - std::min(size, out.size()));
        return *this;
    }
    // Overwrites four bytes already written, in the builder's byte order, for fields such as the
    // file size that are known only at the end. The range from at to at + 4 must already exist.
    void patchU32(std::size_t at, std::uint32_t v) {
        ByteBuilder value;
        bigEndian ? value.u32be(v) : value.u32(v);
        std::copy(value.bytes.begin(), value.bytes.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    [[nodiscard]] std::size_t size() const { return out.size(); }
    [[nodiscard]] const Bytes& bytes() const { return out.bytes; }

private:
    bool bigEndian;
    ByteBuilder out;
};

// Rounds up to the next multiple of 2048 and leaves exact multiples alone: 2049 gives 4096, 2048
// stays 2048, and 0 stays 0.
std::size_t align2048(std::size_t value) {
    return (value + 2047) / 2048 * 2048;
}

struct Item {
    std::string name;
    Bytes data;
};

// A mixed-case name and a 3000-byte entry spanning more than one 2048-byte block. Lookups must
// fold case, and the old versions need two aligned slots.
const std::vector<Item> twoItems{{"Small.txt", patternBytes(10, 1)}, {"big.bin", patternBytes(3000, 2)}};

// Versions 1 and 2: directory at 2048, each entry's data on a 2048 boundary.
Bytes oldVpp(std::uint32_t version, bool bigEndian, const std::vector<Item>& items) {
    VppBuilder file(bigEndian);
    // Header: magic, version, entry count, and a zero file size that patchU32 fills at byte 12
    // once the whole file is built.
    file.u32(0x51890ACE).u32(version).u32(static_cast<std::uint32_t>(items.size())).u32(0);
    file.padTo(2048);
    for (const Item& item : items) {
        // A version 1 record is a 60-byte name plus a length (64 bytes). A version 2 record is a
        // 24-byte name plus the length twice (32 bytes), and a mismatch between the two makes the
        // open fail.
        file.fixedText(item.name, version == 1 ? 60 : 24).u32(static_cast<std::uint32_t>(item.data.size()));
        if (version == 2) {
            file.u32(static_cast<std::uint32_t>(item.data.size()));
        }
    }
    // The data block starts on the first 2048 boundary after the directory. For two version-1
    // records, 2048 + 128 rounds up to 4096.
    file.padTo(align2048(file.size()));
    for (const Item& item : items) {
        // Each entry starts on a file-relative boundary. With data at 4096, a 10-byte entry pushes
        // the next one to 6144, which is offset 2048 within the data.
        file.padTo(align2048(file.size()));
        file.raw(item.data);
    }
    file.patchU32(12, static_cast<std::uint32_t>(file.size()));
    return file.bytes();
}

// Bit values of the version 3 flags word; the value 3 sets both bits.
enum Flags : std::uint32_t { Plain = 0, PerEntry = 1, WholeBlock = 2 };

// Everything vppThree needs to lay out a version 3 fixture. Tests start from versionThree and then
// set the optional fields to build unusual files.
struct Version3 {
    std::vector<Item> items;
    std::uint32_t flags = Plain;
    bool bigEndian = false;
    // Name offsets by entry, when not simply one name after the other.
    std::vector<std::uint32_t> nameOffsets;
    // The name block is used as given when nameOffsets is set. Otherwise vppThree appends each
    // item's name with a NUL terminator.
    Bytes names;
    // Entries stored without a compressed length (0xFFFFFFFF) under PerEntry.
    std::vector<bool> uncompressed;
    // When set, vppThree overwrites the stored data area after its first two bytes, so the area no
    // longer holds the streams it was built from.
    bool damageData = false;
};

Version3 versionThree(std::vector<Item> items, std::uint32_t flags = Plain, bool bigEndian = false) {
    Version3 layout;
    layout.items = std::move(items);
    layout.flags = flags;
    layout.bigEndian = bigEndian;
    return layout;
}

Bytes vppThree(const Version3& layout) {
    Bytes names = layout.names;
    std::vector<std::uint32_t> nameOffsets = layout.nameOffsets;
    // With no explicit offsets, names are packed back to back with NUL terminators: Small.txt at 0
    // and big.bin at 10.
    if (nameOffsets.empty()) {
        for (const Item& item : layout.items) {
            nameOffsets.push_back(static_cast<std::uint32_t>(names.size()));
            const Bytes name = bytesOf(item.name);
            names.insert(names.end(), name.begin(), name.end());
            names.push_back(std::byte{0});
        }
    }
    Bytes area;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> compressedLengths;
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        const Item& item = layout.items[i];
        // Offsets point into the uncompressed area, before any whole-block deflate.
        offsets.push_back(static_cast<std::uint32_t>(area.size()));
        // Only a flags value equal to PerEntry compresses entries one by one. With 3, the entries
        // stay raw and only the whole block is deflated, so every such entry gets the 0xFFFFFFFF
        // marker.
        const bool stored = layout.flags != PerEntry || (i < layout.uncompressed.size() && layout.uncompressed[i]);
        const Bytes bytes = stored ? item.data : zlibOf(item.data);
        compressedLengths.push_back(stored ? 0xFFFFFFFF : static_cast<std::uint32_t>(bytes.size()));
        area.insert(area.end(), bytes.begin(), bytes.end());
    }
    // Taken before the whole-block deflate, so the header carries both the inflated size and the
    // stored size of the area.
    const std::uint32_t uncompressedSize = static_cast<std::uint32_t>(area.size());
    if (layout.flags & WholeBlock) {
        area = zlibOf(area);
    }
    if (layout.damageData) {
        // Starts at index 2 so the first two bytes survive. Under PerEntry, the second entry's
        // stream is overwritten entirely.
        for (std::size_t i = 2; i < area.size(); ++i) {
            area[i] = std::byte{0xFF};
        }
    }
    // Each directory record is seven 32-bit fields, 28 bytes.
    const std::uint32_t directorySize = static_cast<std::uint32_t>(layout.items.size() * 28);

    VppBuilder file(layout.bigEndian);
    // Header fields sit at fixed offsets: flags at 332, entry count at 340, and file size at 344
    // (patched last). The directory, names, inflated-area and stored-area sizes follow at 348 to
    // 360.
    file.u32(0x51890ACE).u32(3).padTo(332).u32(layout.flags).u32(0);
    file.u32(static_cast<std::uint32_t>(layout.items.size())).u32(0).u32(directorySize);
    file.u32(static_cast<std::uint32_t>(names.size())).u32(uncompressedSize).u32(static_cast<std::uint32_t>(area.size()));
    file.padTo(2048);
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        // Record fields: name offset, data offset at +8, uncompressed length at +16 and compressed
        // length at +20. The other three are zero.
        file.u32(nameOffsets[i]).u32(0).u32(offsets[i]).u32(0);
        file.u32(static_cast<std::uint32_t>(layout.items[i].data.size())).u32(compressedLengths[i]).u32(0);
    }
    // Directory, names and data area each start on a 2048 boundary. With two entries, the names
    // sit at 2048 + 2048 = 4096 and the area at 6144.
    file.padTo(2048 + align2048(directorySize)).raw(names);
    file.padTo(2048 + align2048(directorySize) + align2048(names.size())).raw(area);
    file.patchU32(344, static_cast<std::uint32_t>(file.size()));
    return file.bytes();
}

class VppTest : public ScratchDirTest {
protected:
    // Writes the bytes under the given name in the scratch directory and opens them through
    // PackFile::open, so that name picks the format. A refused file comes back as nullptr.
    std::unique_ptr<PackFile> openBytes(const Bytes& bytes, const std::string& name = "p.vpp_pc") {
        writeFile(pathIn(name), bytes);
        return PackFile::open(pathIn(name));
    }

    // Entries are looked up by their lowercased names, so the reader must find them under
    // case-folded keys. The count check also catches extra entries.
    static void expectItems(const PackFile& pack, const std::vector<Item>& items) {
        EXPECT_EQ(pack.entryCount(), items.size());
        for (const Item& item : items) {
            std::string key = item.name;
            for (char& c : key) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            EXPECT_EQ(pack.readEntry(key), item.data) << item.name;
        }
    }
};

TEST_F(VppTest, EveryVersionReadsAlikeInBothByteOrders) {
    for (const bool bigEndian : {false, true}) {
        for (const std::uint32_t version : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(version) + (bigEndian ? " big-endian" : " little-endian"));
            // Version 3 uses Plain here, so all six files hold the same two entries uncompressed.
            const Bytes file = version == 3 ? vppThree(versionThree(twoItems, Plain, bigEndian)) : oldVpp(version, bigEndian, twoItems);
            auto pack = openBytes(file);
            ASSERT_NE(pack, nullptr);
            expectItems(*pack, twoItems);
            // The pack's string form is its file name with a read-only marker, for every version.
            EXPECT_EQ(static_cast<std::string>(*pack), "p.vpp_pc (Read-Only)");
        }
    }
}

TEST_F(VppTest, EveryExtensionOpensByName) {
    // The same version 1 bytes under three extensions, one of them in upper case.
    for (const char* name : {"p.vpp", "p.vpp_pc", "p.VPP_XBOX2"}) {
        SCOPED_TRACE(name);
        auto pack = openBytes(oldVpp(1, false, twoItems), name);
        ASSERT_NE(pack, nullptr);
        expectItems(*pack, twoItems);
    }
}

TEST_F(VppTest, OldVersionsPlaceEntriesOn2048ByteBoundaries) {
    auto pack = openBytes(oldVpp(1, false, twoItems));
    ASSERT_NE(pack, nullptr);
    // Offsets are relative to the data block, not the file: 0 for the first entry and 2048 for the
    // second.
    EXPECT_EQ(pack->lookupEntry("small.txt")->offset, 0u);
    EXPECT_EQ(pack->lookupEntry("big.bin")->offset, 2048u);

    // An empty entry takes no room.
    const std::vector<Item> withEmpty{{"a", bytesOf("x")}, {"empty", {}}, {"b", bytesOf("y")}};
    pack = openBytes(oldVpp(2, true, withEmpty));
    ASSERT_NE(pack, nullptr);
    // The empty entry and the one after it share offset 2048, because padding to an already
    // aligned size adds nothing.
    EXPECT_EQ(pack->lookupEntry("empty")->offset, 2048u);
    EXPECT_EQ(pack->lookupEntry("b")->offset, 2048u);
    expectItems(*pack, withEmpty);
}

TEST_F(VppTest, RefusedFiles) {
    struct Case {
        std::string name;
        Bytes file;
    };
    std::vector<Case> cases;
    for (const std::uint32_t version : {1u, 2u, 3u}) {
        Bytes file = version == 3 ? vppThree(versionThree(twoItems)) : oldVpp(version, false, twoItems);
        file.push_back(std::byte{0});  // one byte more than the header says
        cases.push_back({"size, version " + std::to_string(version), file});
    }
    Bytes wrongMagic = oldVpp(1, false, twoItems);
    wrongMagic[0] = std::byte{0};
    cases.push_back({"magic", wrongMagic});
    Bytes version4 = oldVpp(1, false, twoItems);
    // Low byte of the little-endian version field.
    version4[4] = std::byte{4};
    cases.push_back({"version 4", version4});
    Bytes lengthsDiffer = oldVpp(2, false, twoItems);
    // The low byte of the little-endian value changes, so the second length no longer equals the
    // first.
    lengthsDiffer[2048 + 32 + 28] = std::byte{1};  // second record's second length
    cases.push_back({"version 2 lengths differ", lengthsDiffer});
    Bytes hugeCount = oldVpp(1, false, twoItems);
    // An entry count of 0xFFFFFFFF, far more 64-byte records than the file holds.
    hugeCount[8] = hugeCount[9] = hugeCount[10] = hugeCount[11] = std::byte{0xFF};
    cases.push_back({"count beyond the file", hugeCount});
    Bytes hugeCountThree = vppThree(versionThree(twoItems));
    // Bytes 340 to 343 are the version 3 entry count.
    hugeCountThree[340] = hugeCountThree[341] = hugeCountThree[342] = hugeCountThree[343] = std::byte{0xFF};
    cases.push_back({"version 3 count beyond the file", hugeCountThree});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openBytes(c.file), nullptr);
    }
}

TEST_F(VppTest, VersionThreeCompression) {
    const std::vector<Item> items{{"one", patternBytes(5000, 3)}, {"two", bytesOf("second entry")}};
    for (const std::uint32_t flags : {1u, 2u, 3u}) {
        SCOPED_TRACE(flags);
        // Flags 3 also switches to big-endian, so the combined case covers the other byte order.
        auto pack = openBytes(vppThree(versionThree(items, flags, flags == 3)), "c.vpp");
        ASSERT_NE(pack, nullptr);
        expectItems(*pack, items);
        const bool perEntry = flags == 1;
        // Only flags 1 gives the entry a nonzero compressed length. Under 2 and 3 its stored
        // 0xFFFFFFFF shows as 0.
        EXPECT_EQ(pack->lookupEntry("one")->compressedLength != 0, perEntry);
    }
}

TEST_F(VppTest, EntryWithoutCompressedLengthReadsAsNothing) {
    Version3 layout = versionThree({{"packed", patternBytes(300, 4)}, {"bare", bytesOf("bare bytes")}}, PerEntry);
    layout.uncompressed = {false, true};
    auto pack = openBytes(vppThree(layout));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->readEntry("packed"), layout.items[0].data);
    // The bare entry keeps its 10-byte length in the directory, yet reading it under PerEntry
    // yields nothing.
    EXPECT_EQ(pack->lookupEntry("bare")->length, 10u);
    EXPECT_FALSE(pack->readEntry("bare"));
}

TEST_F(VppTest, DamagedStreamsReadAsNothing) {
    const std::vector<Item> items{{"one", patternBytes(5000, 3)}, {"two", bytesOf("second entry")}};
    for (const std::uint32_t flags : {1u, 2u}) {
        SCOPED_TRACE(flags);
        Version3 layout = versionThree(items, flags);
        layout.damageData = true;
        auto pack = openBytes(vppThree(layout));
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pack->entryCount(), 2u);
        EXPECT_FALSE(pack->readEntry("one"));
        EXPECT_FALSE(pack->readEntry("two"));
    }
}

TEST_F(VppTest, NamesComeFromTheirOffsets) {
    Version3 layout = versionThree({{"", bytesOf("1")}, {"", bytesOf("22")}, {"", bytesOf("333")}, {"", bytesOf("4444")}});
    // The explicit length keeps the embedded NULs: second at offset 0 and first at offset 7.
    layout.names = bytesOf(std::string("second\0first\0", 13));
    // Out of order, shared, and one past the names block.
    layout.nameOffsets = {7, 0, 7, 0xFFFFFF00};
    std::vector<std::string> seen;
    writeFile(pathIn("n.vpp"), vppThree(layout));
    // The callback sees each directory record in order, including duplicates and the empty name.
    auto pack = VPP::open(pathIn("n.vpp"), [&](const std::string& path, const packfile::Entry&) { seen.push_back(path); });
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "first", ""}));
    // Records 0 and 2 both resolve to first. The lookup returns record 0's data, not 333.
    EXPECT_EQ(pack->readEntry("first"), bytesOf("1"));
    EXPECT_EQ(pack->readEntry("second"), bytesOf("22"));
    // The offset past the names block yields an empty name, which still works as a key.
    EXPECT_EQ(pack->readEntry(""), bytesOf("4444"));
}

TEST_F(VppTest, RangesOutsideTheDataReadAsNothing) {
    // Whole-block entry reaching past the inflated block, and a plain entry past the end of the file.
    for (const std::uint32_t flags : {0u, 2u}) {
        SCOPED_TRACE(flags);
        Bytes file = vppThree(versionThree({{"a", bytesOf("abcd")}}, flags));
        // Byte 16 of the first record is the low byte of its little-endian length.
        file[2048 + 16] = std::byte{0x40};  // length 0x40 instead of 4
        auto pack = openBytes(file);
        ASSERT_NE(pack, nullptr);
        EXPECT_FALSE(pack->readEntry("a"));
    }
}

} // namespace

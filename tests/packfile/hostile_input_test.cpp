// Hostile and damaged files against every opener: counts and lengths that claim more than the
// file holds, and every well-formed pack cut at every byte. Each open answers (null or a pack)
// without crashing, without any allocation over the cap, and with no more entries than the file
// has bytes; reading every entry it lists answers too.
//
// A format joins with one row in formats(): its opener, a small well-formed pack, and its
// hostile files.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "packfile/formats/apk.h"
#include "packfile/formats/fgp.h"
#include "packfile/formats/fpx.h"
#include "packfile/formats/gcf.h"
#include "packfile/formats/gma.h"
#include "packfile/formats/hog.h"
#include "packfile/formats/ol.h"
#include "packfile/formats/oo7.h"
#include "packfile/formats/ore.h"
#include "packfile/formats/pak.h"
#include "packfile/formats/pck.h"
#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_vtmb.h"
#include "packfile/formats/vpp.h"
#include "packfile/formats/wad3.h"
#include "packfile/formats/xzp.h"
#include "packfile/formats/zip.h"
#include "packfile/pack_file.h"
#include "tests/packfile/gcf_builder.h"
#include "tests/packfile/zip_test_support.h"
#include "tests/support/allocation_cap.h"
#include "tests/packfile/zlib_fixture.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;

namespace {

// Far below anything a hostile header could claim, far above what a small pack needs.
constexpr std::size_t allocationCap = 4 * 1024 * 1024;
// The largest 32-bit value, used wherever a hostile file claims a count, length or offset far
// beyond the bytes that follow it.
constexpr std::uint32_t huge32 = 0xFFFFFFFF;
// The 64-bit counterpart of huge32, for fields that some formats store as u64, so that adding such
// a value to anything overflows.
constexpr std::uint64_t huge64 = 0xFFFFFFFFFFFFFFFF;

// One damaged file: the name only labels failure messages, and the bytes are written to disk as
// they are.
struct HostileFile {
    const char* name;
    Bytes bytes;
};

// One row of formats(); every test walks all rows, so a format is covered by each test as soon as
// it has a row here.
struct Format {
    const char* name;
    // The name the files are written under (openers may look at the extension or the name).
    const char* fileName;
    // Takes the path and returns null or an open pack; a lambda lets a format bind extra open
    // arguments, as GCF does with its key callback.
    std::function<std::unique_ptr<PackFile>(const std::string& path)> open;
    // A small well-formed pack; every prefix of it is opened too.
    Bytes wellFormed;
    // Each of these is opened once, and its entries read, by
    // ClaimsBeyondTheFileAnswerWithinTheCap.
    std::vector<HostileFile> hostile;
};

// ---- HOG: "DHF", then (13-byte name, u32 length, data) to the end of the file ----

Format hog() {
    // Writes a 13-byte name field and a u32 length, returning the builder so the record's data can
    // follow in the same chain.
    auto record = [](ByteBuilder& b, std::string_view name, std::uint32_t length) -> ByteBuilder& {
        return b.fixedText(name, 13).u32(length);
    };
    // Three records, one of them zero-length, so the prefix test also cuts between records and
    // right after a record with no data.
    ByteBuilder good;
    good.chars("DHF");
    record(good, "a.txt", 3).chars("abc");
    record(good, "empty", 0);
    record(good, "b.bin", 2).chars("xy");
    // A single record that claims huge32 bytes, with only "abc" after it.
    ByteBuilder hugeLength;
    hugeLength.chars("DHF");
    record(hugeLength, "a.txt", huge32).chars("abc");
    // The first record is sound; only the second claims 4 GiB, so the failure comes after one
    // entry has already been read.
    ByteBuilder hugeSecond;
    hugeSecond.chars("DHF");
    record(hugeSecond, "a.txt", 1).chars("a");
    record(hugeSecond, "b.txt", huge32);
    return {"HOG", "pack.hog", [](const std::string& p) { return packfile::HOG::open(p); }, good.bytes,
            {{"length 0xFFFFFFFF", hugeLength.bytes}, {"second record claims 4 GiB", hugeSecond.bytes}}};
}

// ---- GMA: header, (index, path, u64 length, crc) records to index 0, data, crc ----

ByteBuilder gmaHeader() {
    ByteBuilder b;
    // A prefix shared by three GMA cases, so that they differ only in the file list that follows.
    b.chars("GMAD").u8(3).u64(1).u64(2).text("").text("name").text("description").text("author").u32(1);
    return b;
}

Format gma() {
    ByteBuilder good = gmaHeader();
    // Each record is index, path, u64 length and u32; index 0 ends the list. The lengths 3 and 0
    // add up to the three data bytes "abc", and the final u32 follows them.
    good.u32(1).text("a.txt").u64(3).u32(0).u32(2).text("b/c.bin").u64(0).u32(0).u32(0).chars("abc").u32(0);
    ByteBuilder hugeLength = gmaHeader();
    // Both lengths are 2^64 - 1, so their sum wraps around in 64 bits, while only three data bytes
    // follow.
    hugeLength.u32(1).text("a.txt").u64(huge64).u32(0).u32(2).text("b.txt").u64(huge64).u32(0).u32(0).chars("abc");
    ByteBuilder noEnd = gmaHeader();
    // A single record and then the end of the file, with no index 0 to close the list.
    noEnd.u32(1).text("a.txt").u64(3).u32(0);
    ByteBuilder noNul;
    // 5000 'n' bytes where the header text begins and no NUL anywhere, so a text read has to stop
    // at the end of the file.
    noNul.chars("GMAD").u8(3).u64(1).u64(2).raw(Bytes(5000, std::byte{'n'}));
    return {"GMA", "pack.gma", [](const std::string& p) { return packfile::GMA::open(p); }, good.bytes,
            {{"lengths of 2^64 - 1", hugeLength.bytes},
             {"list without its end", noEnd.bytes},
             {"header text without a NUL", noNul.bytes}}};
}

// ---- VPK and FPX: header, tree of (extension, directory, name, record), data, sections ----

Bytes vpkTree(std::uint16_t preload, std::uint16_t archive, std::uint32_t offset, std::uint32_t length) {
    // A tree with one entry, "d/a.txt", whose record carries `preload` bytes of 'p'; the three
    // zero bytes that follow close the name, directory and extension lists in turn.
    ByteBuilder tree;
    tree.text("txt").text("d").text("a").record(0, preload, archive, offset, length, Bytes(preload, std::byte{'p'}));
    tree.u8(0).u8(0).u8(0);
    return tree.bytes;
}

// Header is signature, version and tree size, then any section sizes, then the tree and `rest`. A
// treeSize of 0 means the tree's real size; a nonzero value overrides it, so a header can lie
// about the tree.
Bytes vpkFile(std::uint32_t signature, std::uint32_t version, const Bytes& tree, const Bytes& rest,
              const std::vector<std::uint32_t>& sections = {}, std::uint32_t treeSize = 0) {
    ByteBuilder b;
    b.u32(signature).u32(version).u32(treeSize ? treeSize : static_cast<std::uint32_t>(tree.size()));
    for (std::uint32_t size : sections) {
        b.u32(size);
    }
    return b.raw(tree).raw(rest).bytes;
}

Format vpk() {
    // The archive index under which a record's data lies in this same file, after the tree.
    constexpr std::uint16_t inDirectory = 0x7FFF;
    // Version 2: two preload bytes, then the entry's three data bytes at offset 0. The section
    // sizes 3, 0, 48 and 0 match the three bytes "abc" and the 48 zero bytes that follow the tree.
    const Bytes good = vpkFile(0x55AA1234, 2, vpkTree(2, inDirectory, 0, 3), ByteBuilder().chars("abc").zeros(48).bytes,
                               {3, 0, 48, 0});
    // A tree whose record claims a preload run longer than the file, then ends.
    ByteBuilder cutPreload;
    // The record's fields are 0, a preload count of 0xFFFF, inDirectory, offset 0 and length 0,
    // then a 0xFFFF terminator; the file ends there, so all 65535 preload bytes are missing.
    cutPreload.text("txt").text("d").text("a").u32(0).u16(0xFFFF).u16(inDirectory).u32(0).u32(0).u16(0xFFFF);
    return {"VPK",
            "pack_dir.vpk",
            [](const std::string& p) { return packfile::VPK::open(p); },
            good,
            {{"tree size 0xFFFFFFFF then the end", vpkFile(0x55AA1234, 1, {}, {}, {}, huge32)},
             {"data length past the end", vpkFile(0x55AA1234, 1, vpkTree(0, inDirectory, 0, huge32), {})},
             {"data offset past the end", vpkFile(0x55AA1234, 1, vpkTree(0, inDirectory, huge32, 4), bytesOf("abcd"))},
             {"archive that is not there", vpkFile(0x55AA1234, 1, vpkTree(0, 7, 0, 4), {})},
             {"preload count past the end", vpkFile(0x55AA1234, 1, cutPreload.bytes, {})},
             {"section sizes 0xFFFFFFFF",
              vpkFile(0x55AA1234, 2, vpkTree(0, inDirectory, 0, 0), {}, {huge32, huge32 / 28 * 28, 48, huge32})},
             {"archive records claiming 4 GiB",
              vpkFile(0x55AA1234, 2, vpkTree(0, inDirectory, 0, 0), {}, {0, huge32 / 28 * 28, 0, 0})},
             {"key size 0xFFFFFFFF",
              vpkFile(0x55AA1234, 2, vpkTree(0, inDirectory, 0, 0), ByteBuilder().zeros(48).u32(huge32).bytes,
                      {0, 0, 48, 100})}}};
}

Format fpx() {
    // FPX files are built by the same vpkFile and vpkTree helpers, with their own signature and
    // version 10. The good pack has one preload byte and two data bytes, "ab".
    constexpr std::uint16_t inDirectory = 0x7FFF;
    return {"FPX",
            "pack_fdr.fpx",
            [](const std::string& p) { return packfile::FPX::open(p); },
            vpkFile(0x3241FF33, 10, vpkTree(1, inDirectory, 0, 2), bytesOf("ab")),
            {{"tree size 0xFFFFFFFF then the end", vpkFile(0x3241FF33, 10, {}, {}, {}, huge32)},
             {"data length past the end", vpkFile(0x3241FF33, 10, vpkTree(0, inDirectory, 0, huge32), {})},
             {"archive data past the end", vpkFile(0x3241FF33, 10, vpkTree(0, 0, huge32, huge32), {})}}};
}

// A real stream of a megabyte, far less than the 4 GiB its entries claim.
const Bytes zeroMegabytes = zlibOf(Bytes(1024 * 1024));

// ---- OO7: version pair, recursive directory (name, subdirectory count, files, subdirectories) ----

Format oo7() {
    // A zlib stream of nine bytes, so that b's stored size differs from its length of 9.
    const Bytes packed = zlibOf(bytesOf("abcabcabc"));
    ByteBuilder good;
    // Built in tree order: version pair, root directory, a.txt, then "sub" with its file b.
    good.u32(1).u32(1).u32(0).u32(1);
    // a.txt writes flag 0, length 3 and a 0 before its three plain bytes.
    good.u32(5).chars("a.txt").u8(0).u32(3).u32(0).chars("abc");
    good.u32(0);
    good.u32(3).chars("sub").u32(0);
    // b writes flag 1, length 9 and the size of packed before the stream itself, so reading it
    // means inflating.
    good.u32(1).chars("b").u8(1).u32(9).u32(static_cast<std::uint32_t>(packed.size())).raw(packed).u32(0);
    ByteBuilder hugeName;
    // The root name claims huge32 bytes, but only the four bytes of "root" follow.
    hugeName.u32(1).u32(3).u32(huge32).chars("root");
    ByteBuilder hugeCounts;
    // Claims huge32 subdirectories and a file of huge32 bytes in a file of a few dozen bytes.
    hugeCounts.u32(1).u32(3).u32(0).u32(huge32).u32(0).u32(1).chars("a").u8(0).u32(huge32).u32(0).u32(0);
    ByteBuilder inflatesTooFar;
    // The entry claims huge32 inflated bytes, but its stream inflates to only 1 MiB. Sizing a
    // buffer by the claim would ask for 4 GiB and be refused by the cap.
    inflatesTooFar.u32(1).u32(1).u32(0).u32(0).u32(1).chars("z").u8(1).u32(huge32);
    inflatesTooFar.u32(static_cast<std::uint32_t>(zeroMegabytes.size())).raw(zeroMegabytes).u32(0);
    ByteBuilder deep;
    deep.u32(1).u32(1);
    // Each pass writes one directory named "d" that opens the next, so a reader that recurses per
    // level goes 5000 frames deep.
    for (int i = 0; i < 5000; ++i) {
        deep.u32(1).chars("d").u32(1).u32(0);
    }
    return {"OO7", "pack.007", [](const std::string& p) { return packfile::OO7::open(p); }, good.bytes,
            {{"root name of 4 GiB", hugeName.bytes},
             {"4 billion subdirectories, a file of 4 GiB", hugeCounts.bytes},
             {"entry claiming 4 GiB inflated", inflatesTooFar.bytes},
             {"directories nested 5000 deep", deep.bytes}}};
}

// ---- VPP: magic, version, header with the file's size, directory at 2048, data ----

Bytes vppFile(ByteBuilder header, const Bytes& afterDirectoryStart, std::size_t sizeFieldAt) {
    // The header must be at most 2048 bytes, since the directory starts there. After the rest is
    // appended, the total size is written little-endian at sizeFieldAt, so the size field always
    // matches the file and each case fails only on the claims it was built to make. For the good
    // pack: 2048 + 24 + 4 + 4 + 2016 + 3 = 4099 is written at offset 12.
    header.zeros(2048 - header.size()).raw(afterDirectoryStart);
    const auto size = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) {
        header.bytes[sizeFieldAt + i] = static_cast<std::byte>((size >> (8 * i)) & 0xFF);
    }
    return header.bytes;
}

Format vpp() {
    ByteBuilder goodHeader;
    goodHeader.u32(0x51890ACE).u32(2).u32(1).u32(0);
    // The padding of 2016 takes the 32-byte record up to 2048, so "abc" starts at offset 4096.
    const Bytes good = vppFile(goodHeader, ByteBuilder().fixedText("a.txt", 24).u32(3).u32(3).zeros(2016).chars("abc").bytes, 12);

    ByteBuilder hugeCount;
    hugeCount.u32(0x51890ACE).u32(1).u32(huge32).u32(0);
    auto versionThree = [](std::uint32_t flags, std::uint32_t count, std::uint32_t namesSize, std::uint32_t plainSize,
                           std::uint32_t storedSize) {
        ByteBuilder b;
        // The offsets after the magic and version are: 4 + 4 + 324 = 332 for flags, 336, 340 for
        // count, and 344, the u32 that vppFile overwrites with the file size.
        b.u32(0x51890ACE).u32(3).zeros(324).u32(flags).u32(0).u32(count).u32(0).u32(2048).u32(namesSize);
        return b.u32(plainSize).u32(storedSize);
    };
    const auto stored = static_cast<std::uint32_t>(zeroMegabytes.size());
    ByteBuilder record;
    // A 28-byte directory record with huge32 in three fields; its stored size is the real length
    // of zeroMegabytes.
    record.u32(huge32).u32(0).u32(huge32).u32(0).u32(huge32).u32(stored).u32(0);
    ByteBuilder directory = record;
    // The record is padded to 2048, the name "name" is padded to 2048, and then the stream
    // follows; the names block begins at 4096 and the stream at 6144.
    directory.zeros(2048 - 28).chars("name").zeros(2044).raw(zeroMegabytes);
    return {"VPP", "pack.vpp", [](const std::string& p) { return packfile::VPP::open(p); }, good,
            {{"count 0xFFFFFFFF", vppFile(hugeCount, {}, 12)},
             {"version 3 count 0xFFFFFFFF", vppFile(versionThree(0, huge32, 0, 0, 0), {}, 344)},
             {"block claiming 4 GiB inflated", vppFile(versionThree(2, 1, 4, huge32, stored), directory.bytes, 344)},
             {"entry claiming 4 GiB inflated", vppFile(versionThree(1, 1, 4, 0, 0), directory.bytes, 344)},
             {"names block of 4 GiB", vppFile(versionThree(0, 1, huge32, 0, 0), directory.bytes, 344)}}};
}

// ---- FGP: "FGP\0", big-endian version, count, header index, table, data, name trailer ----

Format fgp() {
    const Bytes packed = zlibOf(bytesOf("abcabcabc"));
    ByteBuilder good;
    // Magic, then big-endian version 3, count 2 and 1; the table of 16-byte records follows.
    good.chars(std::string_view("FGP\0", 4)).u32be(3).u32be(2).u32be(1);
    // Each record is hash, offset, size and stored size. a.txt: offset 0, size 3, stored 0. b:
    // offset 3, size 9, stored as the length of packed.
    good.u32be(packfile::FGP::hashFilePath("a.txt")).u32be(0).u32be(3).u32be(0);
    good.u32be(packfile::FGP::hashFilePath("b")).u32be(3).u32be(9).u32be(static_cast<std::uint32_t>(packed.size()));
    good.chars("abc").raw(packed);
    // Where the name trailer starts; the u64 written at the very end points back here, so the
    // trailer is found from the end of the file.
    const std::uint64_t trailer = good.size();
    // The trailer is a tag, two counts of 1, and one record: hash, u16 name length 5 and "a.txt".
    good.chars("DODIVOVA").u32be(1).u32be(1).u32be(packfile::FGP::hashFilePath("a.txt")).u16be(5).chars("a.txt");
    good.u64be(trailer).chars("DODIVOVA");

    ByteBuilder hugeCount;
    // Count and the following field are both huge32, with no table behind them.
    hugeCount.chars(std::string_view("FGP\0", 4)).u32be(2).u32be(huge32).u32be(huge32);
    ByteBuilder inflatesTooFar;
    inflatesTooFar.chars(std::string_view("FGP\0", 4)).u32be(3).u32be(1).u32be(0);
    // The record's size claims huge32 inflated bytes, while its stored size is the real stream
    // length.
    inflatesTooFar.u32be(1).u32be(0).u32be(huge32).u32be(static_cast<std::uint32_t>(zeroMegabytes.size()));
    inflatesTooFar.raw(zeroMegabytes);
    ByteBuilder hugeTrailer;
    // 4 bytes of magic, 12 of header and 16 of record, then "x" at 32, so the trailer starts at
    // 33, the value written by u64be(33).
    hugeTrailer.chars(std::string_view("FGP\0", 4)).u32be(3).u32be(1).u32be(0).u32be(1).u32be(0).u32be(1).u32be(0);
    // The trailer claims huge32 records, and its one name claims 0xFFFF bytes with only "n" behind
    // it.
    hugeTrailer.chars("x").chars("DODIVOVA").u32be(1).u32be(huge32).u32be(1).u16be(0xFFFF).chars("n");
    hugeTrailer.u64be(33).chars("DODIVOVA");
    ByteBuilder trailerPastEnd;
    trailerPastEnd.chars(std::string_view("FGP\0", 4)).u32be(3).u32be(1).u32be(0).u32be(1).u32be(0).u32be(1).u32be(0);
    // The trailer position at the end is 2^64 - 1, far past the file's 57 bytes.
    trailerPastEnd.chars("x").zeros(16).u64be(huge64).chars("DODIVOVA");
    return {"FGP", "pack.grp", [](const std::string& p) { return packfile::FGP::open(p); }, good.bytes,
            {{"count 0xFFFFFFFF", hugeCount.bytes},
             {"entry claiming 4 GiB inflated", inflatesTooFar.bytes},
             {"trailer names claiming 4 billion records", hugeTrailer.bytes},
             {"trailer position 2^64 - 1", trailerPastEnd.bytes}}};
}

// ---- PCK: "GDPC", versions, (v2 flags, file base), reserved, count, records, data ----

Format pck() {
    ByteBuilder good;
    // Header: 4 + 5 * 4 + 8 + 64 + 4 = 100 bytes, ending in a count of 1.
    good.chars("GDPC").u32(2).u32(4).u32(2).u32(0).u32(0).u64(0).zeros(64).u32(1);
    // The record is 4 + 8 + 8 + 8 + 16 + 4 = 48 = 4 + 8 + 36 bytes, so the data "abc" sits at 100
    // + 48 = 148, the offset it gives.
    good.u32(8).chars("res://ab").u64(100 + 4 + 8 + 36).u64(3).zeros(16).u32(0).chars("abc");

    ByteBuilder hugeCount;
    // A version 1 header, which has no u64 field, followed by a count of huge32.
    hugeCount.chars("GDPC").u32(1).u32(3).u32(2).u32(0).zeros(64).u32(huge32);
    ByteBuilder hugePath;
    // The second u32 after the count claims a path of huge32 bytes, with one byte present.
    hugePath.chars("GDPC").u32(1).u32(3).u32(2).u32(0).zeros(64).u32(2).u32(huge32).chars("a");
    ByteBuilder hugeSize;
    // A version 2 header whose u64 field is 2^64 - 1; the record's offset and size are also 2^64 -
    // 1, so adding them to it overflows.
    hugeSize.chars("GDPC").u32(2).u32(4).u32(2).u32(0).u32(2).u64(huge64).zeros(64).u32(1);
    hugeSize.u32(4).chars("a.b\0").u64(huge64).u64(huge64).zeros(16).u32(0);
    ByteBuilder hugeTrailer;
    // The file does not begin with the tag. The last 12 bytes are a u64 pack size of 2^64 - 1 and
    // the tag, so an opener that looks at the end is told to seek before the start.
    hugeTrailer.chars("MZ").zeros(100).u64(huge64).chars("GDPC");
    ByteBuilder embedded;
    embedded.chars("MZ").zeros(100).chars("GDPC").u32(1).u32(3).u32(2).u32(0).zeros(64).u32(huge32);
    // The embedded pack starts at byte 102 and its header is 4 + 16 + 64 + 4 = 88 bytes, the size
    // given in the trailer, but that header claims huge32 entries.
    embedded.u64(88).chars("GDPC");
    return {"PCK", "pack.pck", [](const std::string& p) { return packfile::PCK::open(p); }, good.bytes,
            {{"count 0xFFFFFFFF", hugeCount.bytes},
             {"path length 0xFFFFFFFF", hugePath.bytes},
             {"offsets and size of 2^64 - 1", hugeSize.bytes},
             {"trailer pack size 2^64 - 1", hugeTrailer.bytes},
             {"embedded pack with count 0xFFFFFFFF", embedded.bytes}}};
}

// ---- GCF: header, block entries, fragmentation map, directory, checksum map, data blocks ----

Format gcf() {
    using gcf_test::GcfBuilder;
    // Builds a sound two-file cache, then hands the builder, with its recorded section offsets,
    // and the finished bytes to `damage`, so each damage is aimed at the real layout.
    const auto built = [](const std::function<void(GcfBuilder&, Bytes&)>& damage) {
        GcfBuilder builder;
        const std::uint32_t directory = builder.directory("d");
        builder.file("a.txt", bytesOf("abc"), gcf_test::Storage::Stored, directory);
        builder.compressedFile("b.bin", Bytes(3000, std::byte{'b'}), {3000});
        Bytes file = builder.build();
        damage(builder, file);
        return file;
    };
    // `offsetOf` is called only after build(), when the builder's offsets are known; `plus` picks
    // a field inside that section.
    const auto at = [&](auto offsetOf, std::size_t plus, std::uint32_t value) {
        return built([=](GcfBuilder& b, Bytes& f) { GcfBuilder::putU32(f, offsetOf(b) + plus, value); });
    };
    const auto directory = [](const GcfBuilder& b) { return b.offsets.directoryHeader; };
    const auto entries = [](const GcfBuilder& b) { return b.offsets.directoryEntries; };
    const auto checksums = [](const GcfBuilder& b) { return b.offsets.checksumMapHeader; };
    const auto fragments = [](const GcfBuilder& b) { return b.offsets.fragmentationMap; };
    const auto blocks = [](const GcfBuilder& b) { return b.offsets.blockEntries; };
    const auto data = [](const GcfBuilder& b) { return b.offsets.dataBlocks; };
    // The data block header is taken to be the 24 bytes just before the first data block.
    const auto dataHeader = [](const GcfBuilder& b) { return b.offsets.dataBlocks - 24; };
    // Returns the test key whatever pack and property are asked about, so encrypted entries can be
    // read.
    const auto withKey = [](PackFile*, packfile::OpenProperty) {
        const auto key = gcf_test::testKey();
        return Bytes(key.begin(), key.end());
    };
    // The directory ends where its entries end: the name table has no byte at all.
    const Bytes noNameTable = built([](GcfBuilder& b, Bytes& f) {
        // Reads the item count and sets the directory size to 56 plus 28 bytes per item; for 4
        // items that is 56 + 112 = 168, leaving no byte for names.
        const std::uint32_t items = GcfBuilder::getU32(f, b.offsets.directoryHeader + 12);
        GcfBuilder::putU32(f, b.offsets.directoryHeader + 24, 56 + 28 * items);
    });
    // One small file, so that the file ends a few bytes into its only data block.
    GcfBuilder small;
    // The only well-formed GCF; every prefix of it is also opened.
    small.file("a.txt", bytesOf("abc"), gcf_test::Storage::Stored, small.directory("d"));
    small.trimLastBlock = true;
    return {"GCF",
            "cache.gcf",
            [withKey](const std::string& p) { return packfile::GCF::open(p, nullptr, withKey); },
            small.build(),
            {{"directory items 0xFFFFFFFF", at(directory, 12, huge32)},
             {"directory size 0xFFFFFFF0", at(directory, 24, 0xFFFFFFF0)},
             {"a directory that is its own parent", at(entries, 28 + 16, 1)},
             {"a name offset past the table", at(entries, 28 * 2, huge32)},
             {"file length 0xFFFFFFFF", at(entries, 28 * 2 + 4, huge32)},
             {"checksum records 0xFFFFFFFF", at(checksums, 8, huge32)},
             {"checksum count 0xFFFFFFFF", at(checksums, 12, huge32)},
             {"chains that loop", at(fragments, 0, 0)},
             {"a block entry naming block 0xFFFFFFFF", at(blocks, 12, huge32)},
             {"record sizes 0xFFFFFFFF", at(data, 0, huge32)},
             {"data blocks past the end", at(dataHeader, 12, 0xFFFFFF00)},
             {"a directory without room for its name table", noNameTable}}};
}

// ---- VPK_VTMB: data, directory of (u32 length, path, u32 offset, u32 length), 9-byte tail ----

Format vpkVtmb() {
    const auto archive = [](std::uint32_t count, std::uint32_t directoryOffset, const Bytes& body) {
        // Body, then the 9-byte tail: u32 count, u32 directory offset and one zero byte.
        return ByteBuilder().raw(body).u32(count).u32(directoryOffset).u8(0).bytes;
    };
    ByteBuilder good;
    // "abcxy" is the data, and the directory starts at 5: a.txt at 0 for 3 bytes, d/b.bin at 3 for
    // 2 bytes. Each path is preceded by its length.
    good.chars("abcxy").u32(5).chars("a.txt").u32(0).u32(3).u32(7).chars("d/b.bin").u32(3).u32(2);
    const Bytes goodArchive = archive(2, 5, good.bytes);
    ByteBuilder hugeLength;
    // Data "abc", then a directory at 3 whose two records give huge32 as a length and as an
    // offset.
    hugeLength.chars("abc").u32(5).chars("a.txt").u32(0).u32(huge32).u32(5).chars("b.txt").u32(huge32).u32(4);
    ByteBuilder hugePath;
    // The directory starts at 0 with a path length of huge32.
    hugePath.u32(huge32).chars("a.txt").u32(0).u32(0);
    return {"VPK_VTMB",
            "pack000.vpk",
            [](const std::string& p) { return packfile::VPK_VTMB::open(p); },
            goodArchive,
            {{"count 0xFFFFFFFF then the tail", archive(huge32, 0, {})},
             {"directory offset past the end", archive(3, huge32, bytesOf("abc"))},
             {"data lengths and offsets past the end", archive(2, 3, hugeLength.bytes)},
             {"path length 0xFFFFFFFF", archive(1, 0, hugePath.bytes)}}};
}

// ---- APK: header (magic, 16, count, first record, 0), data, chained records ----

Format apk() {
    // A 20-byte header; the first record's offset is given absolutely.
    auto header = [](std::uint32_t count, std::uint32_t first) {
        ByteBuilder b;
        b.u32(0x2357).u32(16).u32(count).u32(first).u32(0);
        return b;
    };
    auto record = [](ByteBuilder& b, std::string_view name, std::uint32_t offset, std::uint32_t length,
                     std::uint32_t next) -> ByteBuilder& {
        // The length field excludes the name's terminator; `next` is the offset of the following
        // record.
        return b.u32(static_cast<std::uint32_t>(name.size())).text(name).u32(offset).u32(length).u32(next).u32(0);
    };
    // "abc" fills 20 to 23. a.txt's record is 4 + 6 + 16 = 26 bytes, so the next record is at 49.
    // b/c.bin's record is 4 + 8 + 16 = 28 bytes, so its next, 77, is the end of the file.
    ByteBuilder good = header(2, 23);
    good.chars("abc");
    record(good, "a.txt", 20, 3, 49);
    record(good, "b/c.bin", 23, 0, 77);
    // A count of huge32 and one record at 20 whose next points back to 20, so a walk that follows
    // count alone never reaches the end.
    ByteBuilder loop = header(huge32, 20);
    record(loop, "a", 0, 4, 20);
    ByteBuilder hugeName = header(1, 20);
    hugeName.u32(huge32).chars("abc");
    ByteBuilder hugeLength = header(2, 20);
    // 20 + 4 + 2 + 16 = 42 is where record b begins; a claims huge32 bytes, and b claims an offset
    // of huge32.
    record(hugeLength, "a", 0, huge32, 42);
    record(hugeLength, "b", huge32, 4, 0);
    return {"APK", "pack.apk", [](const std::string& p) { return packfile::APK::open(p); }, good.bytes,
            {{"count 0xFFFFFFFF over a record that names itself", loop.bytes},
             {"first record position 0xFFFFFFFF", header(1, huge32).bytes},
             {"name length 0xFFFFFFFF", hugeName.bytes},
             {"data offset and length past the end", hugeLength.bytes}}};
}

// ---- PAK: magic, directory offset, directory length, data, records of (56-byte name, offset, length) ----

Format pak() {
    ByteBuilder good;
    // The directory sits at 15, right after 4 + 4 + 4 bytes of header and "abc", and its length of
    // 128 covers two 64-byte records.
    good.chars("PACK").u32(15).u32(128).chars("abc");
    // a.txt at 12 for 3 bytes; b/c.bin at 15 for 0 bytes, which lies exactly at the directory.
    good.fixedText("a.txt", 56).u32(12).u32(3).fixedText("b/c.bin", 56).u32(15).u32(0);
    ByteBuilder hugeDirectory;
    // 128-byte records here: a 120-byte name then offset and length, with a directory length of
    // huge32 after a single record.
    hugeDirectory.chars("SPAK").u32(12).u32(huge32).fixedText("a", 120).u32(0).u32(huge32);
    ByteBuilder farDirectory;
    // A header alone, giving a directory offset of huge32.
    farDirectory.chars("HROT").u32(huge32).u32(128);
    return {"PAK", "pack.pak", [](const std::string& p) { return packfile::PAK::open(p); }, good.bytes,
            {{"directory length 0xFFFFFFFF after one record", hugeDirectory.bytes},
             {"directory offset 0xFFFFFFFF", farDirectory.bytes}}};
}

// ---- WAD3: "WAD3", count, directory offset, 32-byte lump records, data ----

Format wad3() {
    auto lump = [](ByteBuilder& b, std::uint32_t offset, std::uint32_t size, std::string_view name) -> ByteBuilder& {
        // A 32-byte lump: offset, two sizes, two one-byte fields, two padding bytes and a 16-byte
        // name.
        return b.u32(offset).u32(size).u32(size).u8(0x43).u8(0).u16(0).fixedText(name, 16);
    };
    ByteBuilder good;
    // Two lumps at 12 take 64 bytes, so the data begins at 76: brick at 76 for 3 bytes, and empty
    // at 79 for none.
    good.chars("WAD3").u32(2).u32(12);
    lump(good, 76, 3, "brick");
    lump(good, 79, 0, "empty");
    good.chars("abc");
    ByteBuilder hugeCount;
    hugeCount.chars("WAD3").u32(huge32).u32(12);
    // 12 + 32 = 44, so the one lump present points just past itself.
    lump(hugeCount, 44, 0, "only");
    ByteBuilder hugeSizes;
    hugeSizes.chars("WAD3").u32(3).u32(12);
    // 0x7FFFFFFF and 0x80000000 are the largest and smallest signed 32-bit values, and 0xFFFFFFF0
    // read as signed is -16.
    lump(hugeSizes, 0, 0x7FFFFFFF, "max");
    lump(hugeSizes, 0, 0x80000000, "negative");
    lump(hugeSizes, 0xFFFFFFF0, 4, "before");
    return {"WAD3", "pack.wad", [](const std::string& p) { return packfile::WAD3::open(p); }, good.bytes,
            {{"count 0xFFFFFFFF after one record", hugeCount.bytes},
             {"sizes and offsets at the ends of the signed range", hugeSizes.bytes},
             {"directory offset 0xFFFFFFFF", ByteBuilder().chars("WAD3").u32(1).u32(huge32).bytes}}};
}

// ---- ORE: root list position, directory table, root list, one list (marker 8) per directory ----

Format ore() {
    ByteBuilder good;
    // Root list position 14 = 4 + 4 + 2 + 4, after one directory "d" whose list is at 28.
    good.u32(14).u32(1).text("d").u32(28);
    good.u32(1).text("a").u32(0).u32(4);          // root list at 14, its data is the list itself
    // The root list is 4 + 2 + 4 + 4 = 14 bytes, ending at 28. This list is 8 + 4 + 2 + 4 + 4 = 22
    // bytes, so "xy" starts at 50.
    good.u64(8).u32(1).text("b").u32(14).u32(2);  // list base 36; data at 50
    good.chars("xy");
    ByteBuilder hugeRoot;
    // Root list at 8, no directories, and a root count of huge32 whose one entry claims huge32
    // bytes.
    hugeRoot.u32(8).u32(0).u32(huge32).text("a").u32(0).u32(huge32);
    // Many directories sharing one list of many files: more records than the file has room for.
    ByteBuilder shared;
    const std::uint32_t directories = 400;
    // Each directory entry is 6 bytes (one letter, NUL, u32), so the table ends at 8 + 2400 =
    // 2408.
    const std::uint32_t tableEnd = 8 + directories * 6;
    shared.u32(tableEnd).u32(directories);
    for (std::uint32_t i = 0; i < directories; ++i) {
        // Every directory points at 2412, the one list that follows the root list's count.
        shared.chars(std::string(1, static_cast<char>('a' + i % 26))).u8(0).u32(tableEnd + 4);
    }
    // An empty root list, then one list of 400 files. The file is 6424 bytes in all, but 400
    // directories times 400 files would list 160000 entries.
    shared.u32(0).u64(8).u32(400);
    for (std::uint32_t i = 0; i < 400; ++i) {
        shared.text("f").u32(0).u32(0);
    }
    return {"ORE", "pack.ore", [](const std::string& p) { return packfile::ORE::open(p); }, good.bytes,
            {{"directory count 0xFFFFFFFF", ByteBuilder().u32(16).u32(huge32).text("d").u32(0).bytes},
             {"root count and length 0xFFFFFFFF", hugeRoot.bytes},
             {"directory list at 0xFFFFFFFF", ByteBuilder().u32(14).u32(1).text("d").u32(huge32).u32(0).bytes},
             {"directories sharing one long list", shared.bytes}}};
}

// ---- OL: signature, float version, directory offset, count, notes, 544-byte records ----

Format ol() {
    auto header = [](std::uint32_t directory, std::uint32_t count) {
        ByteBuilder b;
        // The 28-byte signature, then the version as the bits of the float 0.1; with the two u32s
        // the header is 40 bytes.
        b.chars(std::string("Worldcraft Prefab Library") + "\r\n\x1a").u32(std::bit_cast<std::uint32_t>(0.1f));
        return b.u32(directory).u32(count);
    };
    auto record = [](ByteBuilder& b, std::uint32_t offset, std::uint32_t length,
                     std::string_view name) -> ByteBuilder& {
        // 4 + 4 + 31 + 501 + 4 = 544 bytes per record.
        return b.u32(offset).u32(length).fixedText(name, 31).fixedText("notes", 501).u32(0);
    };
    // "notes" plus NUL takes 40 to 46, "xy" fills 46 to 48, and the records start at 48. Both
    // records are named "door", so a duplicate name is part of the good pack.
    ByteBuilder good = header(48, 2);
    good.text("notes").chars("xy");
    record(good, 46, 2, "door");
    record(good, 46, 0, "door");
    // 41 is the header plus one NUL byte of empty notes, where the one record starts.
    ByteBuilder hugeCount = header(41, huge32);
    hugeCount.text("");
    record(hugeCount, 0, huge32, "a");
    ByteBuilder endlessNotes = header(40, 1);
    // The notes run from 40 to the end of the file with no NUL.
    endlessNotes.chars(std::string(5000, 'n'));
    return {"OL", "pack.ol", [](const std::string& p) { return packfile::OL::open(p); }, good.bytes,
            {{"count 0xFFFFFFFF after one record", hugeCount.bytes},
             {"directory offset 0xFFFFFFFF", header(huge32, 3).text("").bytes},
             {"library notes without a NUL", endlessNotes.bytes}}};
}

// ---- XZP: header, directory records (hash, length, offset), secondary records, name records ----

Format xzp() {
    auto header = [](std::uint32_t secondary, std::uint32_t directory, std::uint32_t names, std::uint32_t nameOffset) {
        ByteBuilder b;
        // Nine u32 fields make a 36-byte header, and directory records start at the 36 written
        // here.
        return b.chars("piZx").u32(6).u32(secondary).u32(directory).u32(0).u32(36).u32(names).u32(nameOffset).u32(0);
    };
    // Directory at 36 to 60, one secondary record to 72, and name records at 72 to 96; names at 96
    // and 100, data "xyz" at 104.
    ByteBuilder good = header(1, 2, 2, 72);
    good.u32(1).u32(2).u32(104).u32(1).u32(1).u32(106);  // two adjacent pieces of hash 1
    good.u32(1).u32(5).u32(6);                           // its secondary record
    good.u32(1).u32(96).u32(0).u32(2).u32(100).u32(0);   // hash 2 has a name, no data
    good.text("a.b").text("c.d").chars("xyz");
    // Every name record points at one long name without a NUL.
    ByteBuilder sharedName = header(0, 200, 200, 36);
    for (std::uint32_t i = 0; i < 200; ++i) {
        sharedName.u32(i).u32(36 + 200 * 12).u32(0);
    }
    sharedName.chars(std::string(3000, 'n'));
    // Directory and name records are 1200 bytes each, so "big" lands at 36 + 2400 = 2436.
    ByteBuilder piledPieces = header(0, 100, 100, 36 + 1200);
    for (std::uint32_t i = 0; i < 100; ++i) {
        // 100 pieces of hash 7, each claiming 2000 bytes, add up to 200000 bytes in a 2440-byte
        // file.
        piledPieces.u32(7).u32(2000).u32(i % 2);
    }
    for (std::uint32_t i = 0; i < 100; ++i) {
        piledPieces.u32(7).u32(36 + 2400).u32(0);
    }
    piledPieces.text("big");
    return {"XZP", "pack.xzp", [](const std::string& p) { return packfile::XZP::open(p); }, good.bytes,
            {{"directory count 0xFFFFFFFF", header(0, huge32, huge32, 36).bytes},
             {"secondary count 0xFFFFFFFF", header(huge32, 0, 0, 36).bytes},
             {"name records at 0xFFFFFFFF", header(0, 1, 1, huge32).u32(1).u32(0).u32(0).bytes},
             {"name records sharing one unterminated name", sharedName.bytes},
             {"pieces of one file adding up past the file", piledPieces.bytes}}};
}

// ---- ZIP: local headers and data, central directory, end record (zip64 records when needed) ----

Format zip() {
    using zip_pack_test::buildZip;
    using zip_pack_test::buildZipWithOffsets;
    const Bytes text = bytesOf("some text");
    const Bytes good = buildZip({{.name = "d/", .externalAttributes = 0x10},
                                 {.name = "d/a.txt", .data = text},
                                 {.name = "b.bin", .data = bytesOf("deflated"), .method = 8}});
    // A directory that claims 0xFFFF entries and an offset of 0xFFFFFFFF: the zip64 records it
    // then needs are not there.
    Bytes zip64Claims = buildZip({{.name = "a.txt", .data = text}});
    // With no archive comment the end record is the last 22 bytes: the two u16 entry counts sit 14
    // and 12 bytes from the end, and the central directory offset sits 6 bytes from the end.
    for (std::size_t at : {zip64Claims.size() - 12, zip64Claims.size() - 14}) {
        zip64Claims[at] = zip64Claims[at + 1] = std::byte{0xFF};
    }
    for (std::size_t i = 0; i < 4; ++i) {
        zip64Claims[zip64Claims.size() - 6 + i] = std::byte{0xFF};
    }
    // A central record whose name length runs past the end of the file.
    zip_pack_test::BuiltZip longName = buildZipWithOffsets({{.name = "a.txt", .data = text}});
    // The name length is the u16 at offset 28 of a central record; 0xFFFF runs past the end of the
    // file.
    longName.bytes[longName.centralRecordOffsets[0] + 28] = std::byte{0xFF};
    longName.bytes[longName.centralRecordOffsets[0] + 29] = std::byte{0xFF};
    return {"ZIP",
            "pack.zip",
            [](const std::string& p) { return packfile::ZIP::open(p); },
            good,
            {{"deflate size 0xFFFFFFFF", buildZip({{.name = "a", .data = text, .method = 8, .uncompressedSize = huge32}})},
             {"stored size 0xFFFFFFFF", buildZip({{.name = "a", .data = text, .uncompressedSize = huge32}})},
             {"bzip2 size 0xFFFFFFFF", buildZip({{.name = "a", .data = text, .method = 12, .uncompressedSize = huge32}})},
             {"PPMd size 0xFFFFFFFF", buildZip({{.name = "a", .data = text, .method = 98, .uncompressedSize = huge32}})},
             {"zip64 counts without zip64 records", zip64Claims},
             {"name length past the end", longName.bytes}}};
}

std::vector<Format> formats() {
    // Rebuilt on every call, and every test calls it once.
    return {hog(), gma(), vpk(), fpx(), gcf(), vpkVtmb(), apk(), pak(), wad3(), ore(), ol(), xzp(),
            oo7(), vpp(), fgp(), pck(), zip()};
}

class HostileInputTest : public ScratchDirTest {
protected:
    // Opens bytes as the format's file and reads every entry it lists, under the cap.
    void openAndReadAll(const Format& format, const Bytes& bytes, const std::string& what) {
        // Each format's pack is written under the same name every time, in the fixture's scratch
        // directory.
        const fs::path path = root / format.fileName;
        // A new file each time: ext4 flushes a file truncated and rewritten in place when it is
        // closed, which for thousands of prefixes costs seconds.
        fs::remove(path);
        writeFile(path, bytes);
        // Everything below runs under the cap. `pack` is declared after `cap`, so it is destroyed
        // first and its teardown is also counted.
        allocation_cap::Scope cap(allocationCap);
        auto pack = format.open(path.string());
        if (pack) {
            // Each listed entry needs at least one byte of the file.
            EXPECT_LE(pack->entryCount(), bytes.size()) << what;
            pack->forEachEntry([&](const std::string& entryPath, const packfile::Entry&) {
                (void)pack->readEntry(entryPath);
            });
        }
        EXPECT_FALSE(cap.anyRefused()) << what << ": an allocation of " << allocation_cap::largestRefused
                                       << " bytes was refused";
    }
};

// Runs every hostile file of every format in one test, with each failure labelled "format, case".
TEST_F(HostileInputTest, ClaimsBeyondTheFileAnswerWithinTheCap) {
    for (const Format& format : formats()) {
        for (const HostileFile& file : format.hostile) {
            openAndReadAll(format, file.bytes, std::string(format.name) + ", " + file.name);
        }
    }
}

// A FIFO in a pack's place would make a plain open wait for a writer forever.
TEST_F(HostileInputTest, AFifoIsRefusedAtOnce) {
    for (const Format& format : formats()) {
        const fs::path path = root / format.fileName;
        fs::remove(path);
        // Removing the path first lets mkfifo succeed; the ASSERT stops the test if no FIFO could
        // be made, since the check would then prove nothing.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // An opener that blocks on the FIFO never returns, so the test hangs instead of failing.
        EXPECT_EQ(format.open(path.string()), nullptr) << format.name;
        fs::remove(path);
    }
}

TEST_F(HostileInputTest, EveryPrefixOfAWellFormedPackAnswersWithinTheCap) {
    for (const Format& format : formats()) {
        // The cut lengths run from 0 to size - 1; the whole pack is checked after the loop, with
        // stricter expectations.
        for (std::size_t length = 0; length < format.wellFormed.size(); ++length) {
            const Bytes prefix(format.wellFormed.begin(), format.wellFormed.begin() + static_cast<std::ptrdiff_t>(length));
            openAndReadAll(format, prefix, std::string(format.name) + " cut to " + std::to_string(length) + " bytes");
        }
        // The whole pack opens and every entry reads.
        writeFile(root / format.fileName, format.wellFormed);
        auto pack = format.open((root / format.fileName).string());
        ASSERT_NE(pack, nullptr) << format.name;
        EXPECT_GT(pack->entryCount(), 0u) << format.name;
        pack->forEachEntry([&](const std::string& entryPath, const packfile::Entry&) {
            EXPECT_TRUE(pack->readEntry(entryPath)) << format.name << " " << entryPath;
        });
    }
}

} // namespace

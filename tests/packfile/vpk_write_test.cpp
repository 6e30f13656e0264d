// Creating, adding, removing and baking VPK packs.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_detail.h"
#include "packfile/pack_file.h"
#include "tests/support/bake_interruption.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::BakeOptions;
using packfile::Entry;
using packfile::EntryOptions;
using packfile::PackFile;
using packfile::VPK;

namespace {

constexpr std::uint32_t kDir = 0x7FFF;

VPK& vpkOf(const std::unique_ptr<PackFile>& pack) {
    return dynamic_cast<VPK&>(*pack);
}

EntryOptions inDirectory(std::uint16_t preload = 0) {
    EntryOptions options;
    options.preloadBytes = preload;
    options.saveToDirectory = true;
    return options;
}

EntryOptions inArchive(std::uint16_t preload = 0) {
    EntryOptions options;
    options.preloadBytes = preload;
    return options;
}

// Every entry's path, whole data, CRC and preload bytes, as a reopened pack reports them.
struct Seen {
    Bytes data;
    std::uint32_t crc = 0;
    Bytes preload;
    bool operator==(const Seen&) const = default;
};

std::map<std::string, Seen> contentsOf(const PackFile& pack) {
    std::map<std::string, Seen> seen;
    pack.forEachEntry([&](const std::string& path, const Entry& entry) {
        auto data = pack.readEntry(path);
        EXPECT_TRUE(data) << path;
        seen[path] = {data.value_or(Bytes{}), entry.crc32, entry.extraData};
    });
    return seen;
}

class VpkWriteTest : public ScratchDirTest {};

TEST_F(VpkWriteTest, CreateWritesTheEmptyFileOfEachVersion) {
    ByteBuilder v1;
    v1.u32(0x55AA1234).u32(1).u32(1).u8(0);
    ByteBuilder v2;
    v2.u32(0x55AA1234).u32(2).u32(1).raw(Bytes(16)).u8(0);
    ByteBuilder v54;
    v54.u32(0x55AA1234).u32(54).u32(1).raw(Bytes(16)).u8(0);
    struct Case {
        std::uint32_t version;
        Bytes bytes;
    };
    const Case cases[] = {{0, Bytes{std::byte{0}}}, {1, v1.bytes}, {2, v2.bytes}, {54, v54.bytes}};
    for (const Case& c : cases) {
        const std::string path = pathIn("sub/v" + std::to_string(c.version) + "_dir.vpk");
        auto pack = VPK::create(path, c.version);
        ASSERT_TRUE(pack) << c.version;
        EXPECT_EQ(vpkOf(pack).version(), c.version);
        EXPECT_EQ(pack->entryCount(), 0u);
        EXPECT_EQ(readFile(path), c.bytes) << c.version;
    }
    EXPECT_FALSE(VPK::create(pathIn("v3_dir.vpk"), 3));
    EXPECT_FALSE(fs::exists(root / "v3_dir.vpk"));
}

// A file that cannot be written whole must not pass for a new empty pack, least of all when an
// older pack lies at the path: create answers null instead of opening what is there.
TEST_F(VpkWriteTest, CreateAnswersNullWhenTheEmptyFileIsNotWrittenWhole) {
    auto old = VPK::create(pathIn("old_dir.vpk"), 1);
    ASSERT_TRUE(old && old->addEntry("keep.txt", bytesOf("kept"), inDirectory()) && old->bake());
    const Bytes oldBytes = readFile(root / "old_dir.vpk");

    // Writes beyond 16 bytes fail: the empty version 2 file has 29.
    {
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 16;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto created = VPK::create(pathIn("old_dir.vpk"), 2);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
        EXPECT_EQ(created, nullptr);
    }

    // A read-only file (root may write it anyway; then create simply succeeds).
    fs::copy_file(root / "old_dir.vpk", root / "locked_dir.vpk");
    fs::permissions(root / "locked_dir.vpk", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto created = VPK::create(pathIn("locked_dir.vpk"), 2);
    if (::geteuid() != 0) {
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(readFile(root / "locked_dir.vpk"), oldBytes);
    }
}

TEST_F(VpkWriteTest, TwoEntryVersionOneLayout) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    ASSERT_TRUE(pack);
    ASSERT_TRUE(pack->addEntry("b.txt", bytesOf("de"), inDirectory()));
    ASSERT_TRUE(pack->addEntry("a.txt", bytesOf("abc"), inDirectory()));
    ASSERT_TRUE(pack->bake());

    ByteBuilder tree;
    tree.text("txt").text(" ");
    tree.text("a").record(crc32Of(bytesOf("abc")), 0, kDir, 0, 3);
    tree.text("b").record(crc32Of(bytesOf("de")), 0, kDir, 3, 2);
    tree.u8(0).u8(0).u8(0);
    EXPECT_EQ(tree.size(), 49u);
    EXPECT_EQ(readFile(root / "pak_dir.vpk"), versionOneFile(tree.bytes, bytesOf("abcde")));

    auto reopened = VPK::open(pathIn("pak_dir.vpk"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->readEntry("a.txt"), bytesOf("abc"));
    EXPECT_EQ(reopened->readEntry("b.txt"), bytesOf("de"));
}

TEST_F(VpkWriteTest, PreloadPlacement) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    ASSERT_TRUE(pack);
    const Bytes big = patternBytes(3000, 1);
    ASSERT_TRUE(pack->addEntry("short.bin", bytesOf("12345"), inDirectory(8)));
    ASSERT_TRUE(pack->addEntry("big.bin", big, inDirectory(2000)));

    const auto shortEntry = pack->lookupEntry("short.bin");
    EXPECT_EQ(shortEntry->length, 5u);
    EXPECT_EQ(shortEntry->extraData, bytesOf("12345"));
    const auto bigEntry = pack->lookupEntry("big.bin");
    EXPECT_EQ(bigEntry->length, 3000u);
    EXPECT_EQ(bigEntry->extraData, Bytes(big.begin(), big.begin() + 1024));

    std::map<std::string, Entry> reported;
    ASSERT_TRUE(pack->bake("", {}, [&](const std::string& path, const Entry& entry) { reported[path] = entry; }));
    // All of short.bin sits in the tree: no data, archive = the directory file.
    EXPECT_EQ(reported["short.bin"].archiveIndex, kDir);
    EXPECT_EQ(reported["short.bin"].extraData.size(), 5u);
    EXPECT_EQ(contentsOf(*VPK::open(pathIn("pak_dir.vpk")))["big.bin"].data, big);

    auto v54 = VPK::create(pathIn("v54_dir.vpk"), 54);
    ASSERT_TRUE(v54->addEntry("a.bin", bytesOf("12345"), inDirectory(8)));
    EXPECT_TRUE(v54->lookupEntry("a.bin")->extraData.empty());
}

TEST_F(VpkWriteTest, ArchiveSizeLimitMovesLaterEntriesOn) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    VPK& vpk = vpkOf(pack);
    vpk.setArchiveSizeLimit(100);
    EXPECT_EQ(vpk.archiveSizeLimit(), 100u);
    ASSERT_TRUE(pack->addEntry("a.bin", patternBytes(60, 1), inArchive()));
    ASSERT_TRUE(pack->addEntry("b.bin", patternBytes(60, 2), inArchive()));
    ASSERT_TRUE(pack->addEntry("c.bin", patternBytes(10, 3), inArchive()));
    EXPECT_EQ(pack->lookupEntry("a.bin")->archiveIndex, 0u);
    EXPECT_EQ(pack->lookupEntry("b.bin")->archiveIndex, 0u);  // crosses the limit, stays
    EXPECT_EQ(pack->lookupEntry("c.bin")->archiveIndex, 1u);
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(fs::file_size(root / "pak_000.vpk"), 120u);
    EXPECT_EQ(fs::file_size(root / "pak_001.vpk"), 10u);
    auto reopened = VPK::open(pathIn("pak_dir.vpk"));
    EXPECT_EQ(contentsOf(*reopened)["c.bin"].data, patternBytes(10, 3));
}

TEST_F(VpkWriteTest, FreedRangesAreReusedBestFit) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    ASSERT_TRUE(pack->addEntry("ten.bin", patternBytes(10, 1), inArchive()));
    ASSERT_TRUE(pack->addEntry("four.bin", patternBytes(4, 2), inArchive()));
    ASSERT_TRUE(pack->addEntry("six.bin", patternBytes(6, 3), inArchive()));
    ASSERT_TRUE(pack->addEntry("keep.bin", patternBytes(7, 4), inArchive()));
    ASSERT_TRUE(pack->bake());
    const auto offsetOf = [&](const char* path) { return pack->lookupEntry(path)->offset; };
    const std::uint64_t ten = offsetOf("ten.bin"), four = offsetOf("four.bin"), six = offsetOf("six.bin");

    ASSERT_TRUE(pack->removeEntry("ten.bin"));
    ASSERT_TRUE(pack->removeEntry("four.bin"));
    ASSERT_TRUE(pack->removeEntry("six.bin"));
    const VPK& vpk = vpkOf(pack);
    ASSERT_EQ(vpk.freedRangeList().size(), 3u);
    // An unbaked entry bound for the end of an archive gives nothing back: it was never written.
    ASSERT_TRUE(pack->addEntry("never.bin", patternBytes(50, 9), inArchive()));
    ASSERT_TRUE(pack->removeEntry("never.bin"));
    ASSERT_EQ(vpk.freedRangeList().size(), 3u);
    // The space is free to write once a bake has put a directory file without them in place.
    ASSERT_TRUE(pack->bake());

    ASSERT_TRUE(pack->addEntry("new4.bin", patternBytes(4, 5), inArchive()));
    EXPECT_EQ(pack->lookupEntry("new4.bin")->offset, four);
    ASSERT_TRUE(pack->addEntry("new5.bin", patternBytes(5, 6), inArchive()));
    EXPECT_EQ(pack->lookupEntry("new5.bin")->offset, six);
    const std::vector<packfile::VpkFreedRange> expected = {{ten, 10, 0}, {six + 5, 1, 0}};
    EXPECT_EQ(vpk.freedRangeList(), expected);

    const auto archiveSize = fs::file_size(root / "pak_000.vpk");
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(fs::file_size(root / "pak_000.vpk"), archiveSize);  // written in place
    auto reopened = VPK::open(pathIn("pak_dir.vpk"));
    auto seen = contentsOf(*reopened);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen["new4.bin"].data, patternBytes(4, 5));
    EXPECT_EQ(seen["new5.bin"].data, patternBytes(5, 6));
    EXPECT_EQ(seen["keep.bin"].data, patternBytes(7, 4));

    // A directory removal gives back the ranges below it only.
    ASSERT_TRUE(pack->addEntry("d/x.bin", patternBytes(3, 7), inArchive()));
    ASSERT_TRUE(pack->addEntry("dx/y.bin", patternBytes(3, 8), inArchive()));
    ASSERT_TRUE(pack->bake());
    const std::size_t before = vpk.freedRangeList().size();
    EXPECT_EQ(pack->removeDirectory("d"), 1u);
    EXPECT_EQ(vpk.freedRangeList().size(), before + 1);
}

// Until a bake puts its directory file in place, the one on disk still names the entries removed
// since the last bake: their space is not written before then (a bake that fails or is killed
// would leave the old pack reading other bytes), only afterwards.
TEST_F(VpkWriteTest, SpaceOfEntriesRemovedSinceTheLastBakeIsWrittenOnlyAfterTheNextBake) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    ASSERT_TRUE(pack->addEntry("a.bin", patternBytes(100, 1), inArchive()));
    ASSERT_TRUE(pack->addEntry("b.bin", patternBytes(100, 2), inArchive()));
    // Large enough that the directory file's writes fail below after the archive's succeeded.
    ASSERT_TRUE(pack->addEntry("directory.bin", patternBytes(2000, 3), inDirectory()));
    ASSERT_TRUE(pack->bake());
    const std::uint64_t spaceOfA = pack->lookupEntry("a.bin")->offset;

    ASSERT_TRUE(pack->removeEntry("a.bin"));
    ASSERT_TRUE(pack->addEntry("c.bin", patternBytes(100, 4), inArchive()));
    ASSERT_EQ(pack->lookupEntry("c.bin")->offset, spaceOfA);  // given a's space...
    const auto failed = test_support::runJobInChild([&] { return pack->bake(); },
                                                    test_support::Interruption::failAtFileSize(1000));
    ASSERT_EQ(failed, test_support::JobEnd::answeredFalse);
    auto old = VPK::open(pathIn("pak_dir.vpk"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->readEntry("a.bin"), patternBytes(100, 1));  // ...but it was not written there
    EXPECT_EQ(fs::file_size(root / "pak_000.vpk"), 200u);      // nor left anything at the end

    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(fs::file_size(root / "pak_000.vpk"), 300u);
    const std::vector<packfile::VpkFreedRange> spaceGivenBack = {{spaceOfA, 100, 0}};
    EXPECT_EQ(vpkOf(pack).freedRangeList(), spaceGivenBack);
    ASSERT_TRUE(pack->addEntry("d.bin", patternBytes(100, 5), inArchive()));
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(pack->lookupEntry("d.bin")->offset, spaceOfA);
    EXPECT_EQ(fs::file_size(root / "pak_000.vpk"), 300u);
    auto reopened = VPK::open(pathIn("pak_dir.vpk"));
    ASSERT_TRUE(reopened);
    for (const auto& [path, seed] : {std::pair{"b.bin", 2}, {"c.bin", 4}, {"d.bin", 5}}) {
        EXPECT_EQ(reopened->readEntry(path), patternBytes(100, seed)) << path;
    }
    EXPECT_FALSE(reopened->containsEntry("a.bin"));
}

TEST_F(VpkWriteTest, FreedRangeStillUsedByAnotherEntryIsNotOverwritten) {
    // Two records sharing the same archive bytes: removing one must not let a new entry
    // overwrite what the other still reads.
    const Bytes shared = patternBytes(10, 1);
    ByteBuilder tree;
    tree.text("bin").text(" ");
    tree.text("a").record(crc32Of(shared), 0, 0, 0, 10);
    tree.text("b").record(crc32Of(shared), 0, 0, 0, 10);
    tree.u8(0).u8(0).u8(0);
    writeFile(root / "pak_dir.vpk", versionOneFile(tree.bytes));
    writeFile(root / "pak_000.vpk", shared);

    auto pack = VPK::open(pathIn("pak_dir.vpk"));
    ASSERT_TRUE(pack);
    ASSERT_TRUE(pack->removeEntry("a.bin"));
    ASSERT_TRUE(pack->addEntry("c.bin", patternBytes(10, 2), inArchive()));
    EXPECT_EQ(pack->lookupEntry("c.bin")->offset, 0u);  // given the freed range...
    ASSERT_TRUE(pack->bake());
    auto reopened = VPK::open(pathIn("pak_dir.vpk"));
    EXPECT_EQ(reopened->readEntry("b.bin"), shared);  // ...but placed elsewhere
    EXPECT_EQ(reopened->readEntry("c.bin"), patternBytes(10, 2));
    EXPECT_EQ(fs::file_size(root / "pak_000.vpk"), 20u);
}

// The main road: every way of adding, every version, baked and reopened.
struct RoundTripCase {
    std::uint32_t version;
    std::uint16_t preload;
    bool inDirectory;
};

class VpkRoundTrip : public ScratchDirTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(VpkRoundTrip, EveryEntryReadsBackAfterBakeReopenAndRebake) {
    const RoundTripCase c = GetParam();
    const std::string dirPath = pathIn("pak01_dir.vpk");
    auto pack = VPK::create(dirPath, c.version);
    ASSERT_TRUE(pack);
    vpkOf(pack).setArchiveSizeLimit(4096);  // several archives
    EntryOptions options;
    options.preloadBytes = c.preload;
    options.saveToDirectory = c.inDirectory;

    std::map<std::string, Bytes> expected;
    const std::size_t sizes[] = {0, 1, 5, 8, 1000, 1024, 1500, 3000, 70000};
    std::uint32_t seed = 1;
    for (std::size_t size : sizes) {
        const std::string name = "Data/Size" + std::to_string(size) + ".bin";
        expected[pack->normalizeEntryPath(name)] = patternBytes(size, seed);
        ASSERT_TRUE(pack->addEntry(name, patternBytes(size, seed++), options));
    }
    // Disk files too, with names the tree must keep: no extension, a dot file, a trailing dot.
    for (const char* name : {"noext", ".hidden", "trailing.", "deep/er/file.txt"}) {
        const Bytes content = patternBytes(1200 + seed, seed);
        ++seed;
        writeFile(root / "src" / name, content);
        const std::string key = std::string("disk/") + name;
        ASSERT_TRUE(pack->addEntry(key, (root / "src" / name).string(), options)) << name;
        EXPECT_EQ(pack->readEntry(key), content) << "before the bake: " << name;
        expected[key] = content;
    }

    auto check = [&](const PackFile& opened) {
        const auto seen = contentsOf(opened);
        ASSERT_EQ(seen.size(), expected.size());
        for (const auto& [path, data] : expected) {
            const auto found = seen.find(path);
            ASSERT_NE(found, seen.end()) << path;
            EXPECT_EQ(found->second.data, data) << path;
            EXPECT_EQ(found->second.crc, crc32Of(data)) << path;
            const std::size_t preload = std::min<std::size_t>({c.version == 54 ? std::size_t{0} : std::size_t{c.preload}, data.size(), std::size_t{1024}});
            EXPECT_EQ(found->second.preload, Bytes(data.begin(), data.begin() + preload)) << path;
        }
        EXPECT_TRUE(opened.verifyEntryChecksums().empty());
    };

    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(pack->entryCount(false), expected.size());
    check(*pack);
    check(*VPK::open(dirPath));
    auto byExtension = PackFile::open(dirPath);
    ASSERT_NE(dynamic_cast<VPK*>(byExtension.get()), nullptr);
    check(*byExtension);

    // More entries, baked in place over the same files: the old data stays readable.
    for (int i = 0; i < 3; ++i) {
        const std::string name = "more/" + std::to_string(i) + ".vmt";
        expected[name] = patternBytes(2000 + i, 100 + i);
        ASSERT_TRUE(pack->addEntry(name, expected[name], options));
    }
    ASSERT_TRUE(pack->bake());
    check(*VPK::open(dirPath));

    // And into another directory, archives and all.
    ASSERT_TRUE(pack->bake(pathIn("elsewhere")));
    EXPECT_EQ(std::string(pack->filePath()), pathIn("elsewhere") + "/pak01_dir.vpk");
    fs::remove_all(root / "src");
    check(*VPK::open(pathIn("elsewhere/pak01_dir.vpk")));
    check(*PackFile::open(pathIn("elsewhere/pak01_dir.vpk")));
}

// A directory file named like an archive of the other ".vpk" format (packNNN.vpk) is still read
// as what it is, through the registry too, whatever its version and wherever its data lies.
TEST_F(VpkWriteTest, DirectoryFilesNamedLikeNumberedSetArchivesStillOpenAsThemselves) {
    const std::map<std::string, Bytes> entries{
        {"a.txt", bytesOf("alpha")}, {"zeros.bin", Bytes(6, std::byte{0})}, {"empty.txt", {}}};
    for (const std::uint32_t version : {0u, 1u, 2u, 54u}) {
        for (const bool inDirectoryFile : {true, false}) {
            SCOPED_TRACE(vpkCaseName(version, 0, inDirectoryFile));
            fs::remove_all(root);
            const std::string path = pathIn("pack001.vpk");
            auto pack = VPK::create(path, version);
            ASSERT_TRUE(pack);
            for (const auto& [name, data] : entries) {
                ASSERT_TRUE(pack->addEntry(name, data, inDirectoryFile ? inDirectory() : inArchive()));
            }
            ASSERT_TRUE(pack->bake());
            const std::unique_ptr<PackFile> openings[] = {VPK::open(path), PackFile::open(path)};
            for (const auto& opened : openings) {
                ASSERT_NE(dynamic_cast<const VPK*>(opened.get()), nullptr);
                std::map<std::string, Bytes> read;
                for (const auto& [name, seen] : contentsOf(*opened)) {
                    read[name] = seen.data;
                }
                EXPECT_EQ(read, entries);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Placements, VpkRoundTrip,
                         ::testing::Values(RoundTripCase{1, 0, true}, RoundTripCase{1, 8, true},
                                           RoundTripCase{1, 1024, true}, RoundTripCase{1, 1500, false},
                                           RoundTripCase{1, 0, false}, RoundTripCase{2, 8, true},
                                           RoundTripCase{2, 1024, false}, RoundTripCase{0, 8, true},
                                           RoundTripCase{0, 0, false}, RoundTripCase{54, 8, true},
                                           RoundTripCase{54, 0, false}),
                         [](const auto& info) {
                             return vpkCaseName(info.param.version, info.param.preload, info.param.inDirectory);
                         });

TEST_F(VpkWriteTest, VersionTwoChecksumSections) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    ASSERT_TRUE(pack->addEntry("a.txt", bytesOf("alpha"), inDirectory(2)));
    ASSERT_TRUE(pack->addEntry("b.txt", bytesOf("bravo!"), inArchive()));
    vpkOf(pack).setVersion(2);
    BakeOptions options;
    options.generateArchiveMd5s = true;
    ASSERT_TRUE(pack->bake("", options));

    const Bytes file = readFile(root / "pak_dir.vpk");
    ASSERT_GE(file.size(), 28u + 48u);
    auto u32At = [&](std::size_t at) {
        return std::to_integer<std::uint32_t>(file[at]) | std::to_integer<std::uint32_t>(file[at + 1]) << 8 |
               std::to_integer<std::uint32_t>(file[at + 2]) << 16 | std::to_integer<std::uint32_t>(file[at + 3]) << 24;
    };
    EXPECT_EQ(u32At(4), 2u);
    const std::uint32_t treeSize = u32At(8), dataSize = u32At(12), md5Size = u32At(16);
    EXPECT_EQ(dataSize, 3u);  // "pha" after the two preload bytes
    EXPECT_EQ(md5Size, 2u * 28u);
    EXPECT_EQ(u32At(20), 48u);
    EXPECT_EQ(u32At(24), 0u);
    ASSERT_EQ(file.size(), 28u + treeSize + dataSize + md5Size + 48u);

    auto md5Of = [](const Bytes& bytes, std::size_t from, std::size_t count) {
        const auto digest = ::md5Of(std::span<const std::byte>(bytes.data() + from, count));
        return Bytes(digest.begin(), digest.end());
    };
    auto slice = [&](std::size_t from, std::size_t count) {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(from),
                     file.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    const std::size_t recordsAt = 28 + treeSize + dataSize;
    const std::size_t digestsAt = recordsAt + md5Size;
    EXPECT_EQ(slice(digestsAt, 16), md5Of(file, 28, treeSize));
    EXPECT_EQ(slice(digestsAt + 16, 16), md5Of(file, recordsAt, md5Size));
    EXPECT_EQ(slice(digestsAt + 32, 16), md5Of(file, 0, digestsAt + 32));
    // Records in path order: each holds the MD5 of the whole entry.
    EXPECT_EQ(slice(recordsAt + 12, 16), md5Of(bytesOf("alpha"), 0, 5));
    EXPECT_EQ(u32At(recordsAt), kDir);
    EXPECT_EQ(slice(recordsAt + 28 + 12, 16), md5Of(bytesOf("bravo!"), 0, 6));
    EXPECT_EQ(u32At(recordsAt + 28), 0u);

    auto reopened = VPK::open(pathIn("pak_dir.vpk"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->readEntry("a.txt"), bytesOf("alpha"));
    EXPECT_EQ(reopened->readEntry("b.txt"), bytesOf("bravo!"));

    // Without the option: an empty record section, the digests still there.
    ASSERT_TRUE(reopened->bake());
    const Bytes again = readFile(root / "pak_dir.vpk");
    EXPECT_EQ(again.size(), 28u + treeSize + dataSize + 48u);
}

TEST_F(VpkWriteTest, SameEntriesGiveTheSameBytes) {
    auto build = [&](const std::string& name, bool reversed) {
        auto pack = VPK::create(pathIn(name), 2);
        std::vector<std::string> paths = {"b/z.txt", "a/y.vmt", "a/x.txt", "c", "a/b/c.mdl"};
        if (reversed) {
            std::reverse(paths.begin(), paths.end());
        }
        for (const auto& path : paths) {
            EXPECT_TRUE(pack->addEntry(path, bytesOf(path), inDirectory(1)));
        }
        EXPECT_TRUE(pack->bake());
        return readFile(root / name);
    };
    EXPECT_EQ(build("one/p_dir.vpk", false), build("two/p_dir.vpk", true));
}

TEST_F(VpkWriteTest, NamesThatCannotRoundTripAreRefused) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    struct Case {
        const char* path;
        bool accepted;
    };
    const Case cases[] = {
        {"readme.", true}, {"a/b..", true},   {"x. ", true},  {"a/.", true}, {"a b/c d.t x", true},
        {" /x.txt", false}, {"//x.txt", true}, {"a/", true},  // "a/" normalises to "a", "//x.txt" to "x.txt"
        {"//", false},      {"", false},
    };
    std::map<std::string, Bytes> accepted;
    for (const Case& c : cases) {
        EXPECT_EQ(pack->addEntry(c.path, bytesOf(c.path), inDirectory()), c.accepted) << '"' << c.path << '"';
        if (c.accepted) {
            accepted[pack->normalizeEntryPath(c.path)] = bytesOf(c.path);
        }
    }
    EXPECT_FALSE(pack->addEntry(std::string("nul\0byte.txt", 12), bytesOf("x"), inDirectory()));
    ASSERT_TRUE(pack->bake());
    auto reopened = VPK::open(pathIn("pak_dir.vpk"));
    ASSERT_TRUE(reopened);
    std::map<std::string, Bytes> seen;
    for (const auto& [path, s] : contentsOf(*reopened)) {
        seen[path] = s.data;
    }
    EXPECT_EQ(seen, accepted);

    // Renames are held to the same rule.
    EXPECT_FALSE(reopened->renameEntry("readme.", " /readme"));
    EXPECT_TRUE(reopened->containsEntry("readme."));
}

TEST_F(VpkWriteTest, TreeNameSplit) {
    using packfile::vpk_detail::splitTreeName;
    struct Case {
        const char* path;
        const char* extension;
        const char* directory;
        const char* name;
    };
    const Case cases[] = {
        {"a/b/c.txt", "txt", "a/b", "c"}, {"c", " ", " ", "c"},         {"x.tar.gz", "gz", " ", "x.tar"},
        {".hidden", " ", " ", ".hidden"}, {"d/..", " ", "d", ".."},       {"readme.", " ", " ", "readme."},
        {"a.b/c", " ", "a.b", "c"},       {"x. ", " ", " ", "x. "},
    };
    for (const Case& c : cases) {
        const auto split = splitTreeName(c.path);
        ASSERT_TRUE(split) << c.path;
        EXPECT_EQ(split->extension, c.extension) << c.path;
        EXPECT_EQ(split->directory, c.directory) << c.path;
        EXPECT_EQ(split->name, c.name) << c.path;
    }
    for (const char* bad : {"", "a/", "/a", " /a", "a/ /"}) {
        EXPECT_FALSE(splitTreeName(bad)) << '"' << bad << '"';
    }
}

// Bakes that cannot finish must leave everything as it was.
TEST_F(VpkWriteTest, FailedBakeKeepsTheOldFileAndTheUnbakedEntries) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    ASSERT_TRUE(pack->addEntry("old.txt", bytesOf("old data"), inDirectory()));
    ASSERT_TRUE(pack->bake());
    const Bytes before = readFile(root / "pak_dir.vpk");

    writeFile(root / "src.bin", patternBytes(100, 1));
    writeFile(root / "grows.bin", patternBytes(100, 2));
    writeFile(root / "a_file", bytesOf("not a directory"));

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string outputDir;
    };
    const Case cases[] = {
        {"disk file gone", [&] { fs::remove(root / "src.bin"); }, ""},
        {"disk file replaced by a directory",
         [&] {
             fs::remove(root / "grows.bin");
             fs::create_directories(root / "grows.bin");
         },
         ""},
        {"output directory cannot be made", [] {}, pathIn("a_file/sub")},
        {"output file name taken by a directory", [&] { fs::create_directories(root / "taken/pak_dir.vpk/x"); },
         pathIn("taken")},
    };
    for (const Case& c : cases) {
        auto reopened = VPK::open(pathIn("pak_dir.vpk"));
        ASSERT_TRUE(reopened);
        writeFile(root / "src.bin", patternBytes(100, 1));
        fs::remove_all(root / "grows.bin");
        writeFile(root / "grows.bin", patternBytes(100, 2));
        ASSERT_TRUE(reopened->addEntry("new/src.bin", (root / "src.bin").string(), inDirectory(4)));
        ASSERT_TRUE(reopened->addEntry("new/grows.bin", (root / "grows.bin").string(), inArchive(4)));
        c.arrange();
        EXPECT_FALSE(reopened->bake(c.outputDir)) << c.name;
        EXPECT_EQ(readFile(root / "pak_dir.vpk"), before) << c.name;
        EXPECT_EQ(std::string(reopened->filePath()), pathIn("pak_dir.vpk")) << c.name;
        EXPECT_EQ(reopened->unbakedEntries().size(), 2u) << c.name;
        EXPECT_EQ(reopened->readEntry("old.txt"), bytesOf("old data")) << c.name;
        std::size_t leftovers = 0;
        for (const auto& file : fs::directory_iterator(root)) {
            leftovers += file.path().extension() == ".tmp";
        }
        EXPECT_EQ(leftovers, 0u) << c.name;
    }
}

// A bake into another directory that fails (here: writes fail past a size, as on a full disk)
// leaves nothing there, neither a partly copied archive nor a whole one without its directory file.
TEST_F(VpkWriteTest, FailedBakeIntoAnotherDirectoryLeavesNothingThere) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    ASSERT_TRUE(pack->addEntry("archived.bin", patternBytes(5000, 1), inArchive()));
    ASSERT_TRUE(pack->addEntry("directory.bin", patternBytes(8000, 2), inDirectory()));
    ASSERT_TRUE(pack->bake());
    ASSERT_TRUE(pack->addEntry("added.bin", patternBytes(300, 3), inArchive()));
    struct Case {
        const char* name;
        std::uint64_t sizeLimit;
    };
    const Case cases[] = {{"the archive's copy fails", 1000}, {"the directory file fails", 6000}};
    for (const Case& c : cases) {
        const fs::path elsewhere = root / c.name;
        const auto end = test_support::runJobInChild([&] { return pack->bake(elsewhere.string()); },
                                                     test_support::Interruption::failAtFileSize(c.sizeLimit));
        EXPECT_EQ(end, test_support::JobEnd::answeredFalse) << c.name;
        std::vector<std::string> left;
        for (const auto& file : fs::directory_iterator(elsewhere)) {
            left.push_back(file.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
    }
    auto unchanged = VPK::open(pathIn("pak_dir.vpk"));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->readEntry("archived.bin"), patternBytes(5000, 1));
    EXPECT_EQ(fs::file_size(root / "pak_000.vpk"), 5000u);
}

TEST_F(VpkWriteTest, OffsetsBeyondFourGibibytesAreRefused) {
    // A sparse archive that already holds 4 GiB: a new entry appended to it cannot be addressed.
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    writeFile(root / "pak_000.vpk", {});
    std::error_code error;
    fs::resize_file(root / "pak_000.vpk", (std::uint64_t{1} << 32) + 16, error);
    if (error) {
        GTEST_SKIP() << "no sparse files here: " << error.message();
    }
    ASSERT_TRUE(pack->addEntry("late.bin", bytesOf("late"), inArchive()));
    const Bytes before = readFile(root / "pak_dir.vpk");
    EXPECT_FALSE(pack->bake());
    EXPECT_EQ(readFile(root / "pak_dir.vpk"), before);
    EXPECT_EQ(fs::file_size(root / "pak_000.vpk"), (std::uint64_t{1} << 32) + 16);
    EXPECT_TRUE(pack->lookupEntry("late.bin")->unbaked);
}

// A record names its archive in 16 bits. A pack whose tree names archive 65534 gives its next
// new entries (one archive each here) archives 65535 and 65536, and no record can name the
// latter: that bake answers false and writes nothing, in place or elsewhere.
TEST_F(VpkWriteTest, ArchiveNumbersBeyondTheirFieldAreRefused) {
    ByteBuilder tree;
    tree.text("bin").text(" ").text("far").record(0, 0, 0xFFFE, 0, 0).u8(0).u8(0).u8(0);
    const Bytes directoryFile = versionOneFile(tree.bytes);
    const auto filesUnder = [&] {
        std::vector<std::string> names;
        for (const auto& file : fs::recursive_directory_iterator(root)) {
            names.push_back(file.path().lexically_relative(root).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Case {
        const char* name;
        int added;
        const char* outputDir;
        bool bakes;
    };
    const Case cases[] = {
        {"the last number there is", 1, "", true},
        {"one past it, in place", 2, "", false},
        {"one past it, elsewhere", 2, "elsewhere", false},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root / "elsewhere");
        writeFile(root / "pak_dir.vpk", directoryFile);
        auto pack = VPK::open(pathIn("pak_dir.vpk"));
        ASSERT_TRUE(pack) << c.name;
        vpkOf(pack).setArchiveSizeLimit(0);
        for (int i = 0; i < c.added; ++i) {
            ASSERT_TRUE(pack->addEntry("new" + std::to_string(i) + ".bin", patternBytes(10, i), inArchive()));
        }
        const std::vector<std::string> before = filesUnder();
        const std::string outputDir = *c.outputDir ? pathIn(c.outputDir) : std::string();
        ASSERT_EQ(pack->bake(outputDir), c.bakes) << c.name;
        if (c.bakes) {
            EXPECT_TRUE(fs::exists(root / "pak_65535.vpk")) << c.name;
            auto reopened = VPK::open(pathIn("pak_dir.vpk"));
            ASSERT_TRUE(reopened) << c.name;
            EXPECT_EQ(reopened->readEntry("new0.bin"), patternBytes(10, 0)) << c.name;
        } else {
            EXPECT_EQ(filesUnder(), before) << c.name;
            EXPECT_EQ(readFile(root / "pak_dir.vpk"), directoryFile) << c.name;
            EXPECT_EQ(pack->unbakedEntries().size(), 2u) << c.name;
        }
    }
}

TEST_F(VpkWriteTest, VersionFiftyFourKeepsItsCompressedLengthAcrossBakes) {
    // A record whose stored (compressed) length covers its two preload bytes plus five more.
    const Bytes preload = bytesOf("PR");
    ByteBuilder tree;
    tree.text("bin").text(" ").text("c");
    tree.u32(0).u16(2).u16(kDir).u32(0).u32(9).u32(7).u16(0xFFFF).raw(preload);
    tree.u8(0).u8(0).u8(0);
    ByteBuilder file;
    file.u32(0x55AA1234).u32(54).u32(static_cast<std::uint32_t>(tree.size())).u32(5).u32(0).u32(0).u32(0);
    file.raw(tree.bytes).raw(bytesOf("zzzzz"));
    writeFile(root / "c_dir.vpk", file.bytes);

    for (int bake = 0; bake < 3; ++bake) {
        auto pack = VPK::open(pathIn("c_dir.vpk"));
        ASSERT_TRUE(pack);
        const auto entry = pack->lookupEntry("c.bin");
        EXPECT_EQ(entry->compressedLength, 7u) << "bake " << bake;
        EXPECT_EQ(pack->readEntry("c.bin"), bytesOf("PRzzzzz")) << "bake " << bake;
        ASSERT_TRUE(pack->bake());
    }
}

TEST_F(VpkWriteTest, ArchivesAreNamedAlikeForEveryLetterCase) {
    for (const char* name : {"UP/PAK01_DIR.VPK", "mixed/Pak01_Dir.vpk", "lower/pak01_dir.vpk"}) {
        auto pack = VPK::create(pathIn(name), 1);
        ASSERT_TRUE(pack) << name;
        ASSERT_TRUE(pack->addEntry("a.bin", patternBytes(50, 1), inArchive(3)));
        ASSERT_TRUE(pack->bake()) << name;
        auto reopened = VPK::open(pathIn(name));
        ASSERT_TRUE(reopened) << name;
        EXPECT_EQ(reopened->readEntry("a.bin"), patternBytes(50, 1)) << name;
        EXPECT_EQ(reopened->truncatedFileStem().size(), 5u) << name;
    }
    EXPECT_TRUE(fs::exists(root / "UP/PAK01_000.vpk"));
    EXPECT_TRUE(fs::exists(root / "mixed/Pak01_000.vpk"));
}

TEST_F(VpkWriteTest, BakeIntoTheSameDirectorySpelledApartCopiesNothingOntoItself) {
    const fs::path previous = fs::current_path();
    fs::current_path(root);
    {
        auto pack = VPK::create("d/pak_dir.vpk", 1);
        ASSERT_TRUE(pack);
        ASSERT_TRUE(pack->addEntry("a.bin", patternBytes(300, 1), inArchive()));
        ASSERT_TRUE(pack->bake());
        ASSERT_TRUE(pack->addEntry("b.bin", patternBytes(200, 2), inArchive()));
        EXPECT_TRUE(pack->bake("./d"));
        EXPECT_EQ(fs::file_size("d/pak_000.vpk"), 500u);
        auto reopened = VPK::open("./d/pak_dir.vpk");
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->readEntry("a.bin"), patternBytes(300, 1));
        EXPECT_EQ(reopened->readEntry("b.bin"), patternBytes(200, 2));
    }
    fs::current_path(previous);
}

TEST_F(VpkWriteTest, BakeElsewhereCopiesEveryArchiveTheEntriesName) {
    // The archive new entries go to is not counted as an existing one, yet after a bake it
    // holds their data and must travel with the pack.
    auto pack = VPK::create(pathIn("a/pak_dir.vpk"), 1);
    ASSERT_TRUE(pack->addEntry("first.bin", patternBytes(20, 1), inArchive()));
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(vpkOf(pack).archiveCount(), 0);
    ASSERT_TRUE(pack->bake(pathIn("b")));
    ASSERT_TRUE(pack->addEntry("second.bin", patternBytes(20, 2), inArchive()));
    ASSERT_TRUE(pack->bake(pathIn("c")));
    auto reopened = VPK::open(pathIn("c/pak_dir.vpk"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->readEntry("first.bin"), patternBytes(20, 1));
    EXPECT_EQ(reopened->readEntry("second.bin"), patternBytes(20, 2));
    EXPECT_EQ(fs::file_size(root / "b/pak_000.vpk"), 20u);

    // An archive the pack did not have yet is made there too.
    vpkOf(pack).setArchiveSizeLimit(30);
    ASSERT_TRUE(pack->addEntry("third.bin", patternBytes(20, 3), inArchive()));  // fills archive 0
    ASSERT_TRUE(pack->addEntry("fourth.bin", patternBytes(20, 4), inArchive()));
    ASSERT_EQ(pack->lookupEntry("fourth.bin")->archiveIndex, 1u);
    ASSERT_TRUE(pack->bake(pathIn("d")));
    EXPECT_FALSE(fs::exists(root / "c/pak_001.vpk"));
    EXPECT_EQ(readFile(root / "d/pak_001.vpk"), patternBytes(20, 4));
    auto moved = VPK::open(pathIn("d/pak_dir.vpk"));
    ASSERT_TRUE(moved);
    for (const auto& [path, seed] :
         {std::pair{"first.bin", 1}, {"second.bin", 2}, {"third.bin", 3}, {"fourth.bin", 4}}) {
        EXPECT_EQ(moved->readEntry(path), patternBytes(20, seed)) << path;
    }
}

// A bake into another directory copies the archives with their permission bits as cp does when
// the copy belongs to whoever makes it: without the set-user-ID and set-group-ID bits, which on a
// copy a bake as root makes of another user's file would run that file as root. Where an older
// file of the archive's name stands there, the copy replaces it and takes its mode instead.
TEST_F(VpkWriteTest, BakeElsewhereCopiesArchivesWithoutSetIdBits) {
    constexpr uid_t otherUser = 4321;
    struct Case {
        const char* name;
        fs::perms mode;
        fs::perms copied;
        std::optional<fs::perms> older = std::nullopt;  // the mode of an older b/pak_000.vpk
    };
    const Case cases[] = {
        {"4755", fs::perms(04755), fs::perms(0755)},
        {"2750", fs::perms(02750), fs::perms(0750)},
        {"6710", fs::perms(06710), fs::perms(0710)},
        {"0640", fs::perms(0640), fs::perms(0640)},
        {"4755 over an older 0600", fs::perms(04755), fs::perms(0600), fs::perms(0600)},
        {"0644 over an older 0640", fs::perms(0644), fs::perms(0640), fs::perms(0640)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        auto pack = VPK::create(pathIn("a/pak_dir.vpk"), 1);
        ASSERT_TRUE(pack->addEntry("tool.bin", patternBytes(20, 1), inArchive()));
        ASSERT_TRUE(pack->bake());
        const fs::path archive = root / "a/pak_000.vpk";
        // Another user's file, where the test may give it away (before the mode: a change of
        // owner clears the set-id bits).
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(archive.c_str(), otherUser, otherUser), 0);
        }
        fs::permissions(archive, c.mode);
        ASSERT_EQ(fs::status(archive).permissions(), c.mode);
        if (c.older) {
            writeFile(root / "b/pak_000.vpk", bytesOf("an older archive"));
            fs::permissions(root / "b/pak_000.vpk", *c.older);
        }

        ASSERT_TRUE(pack->bake(pathIn("b")));
        EXPECT_EQ(fs::status(root / "b/pak_000.vpk").permissions(), c.copied);
        auto moved = VPK::open(pathIn("b/pak_dir.vpk"));
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->readEntry("tool.bin"), patternBytes(20, 1));
    }
}

// A bake into another directory killed while its files take their names leaves a journal of the
// renames, which the next open finishes, through any file of the pack. The journal moves nothing
// but the pack's own files, also when it names staging files of others.
TEST_F(VpkWriteTest, OpenFinishesAnInterruptedSwapMovingOnlyFilesOfThePack) {
    auto pack = VPK::create(pathIn("a/pak_dir.vpk"), 1);
    vpkOf(pack).setArchiveSizeLimit(100);
    ASSERT_TRUE(pack->addEntry("one.bin", patternBytes(120, 1), inArchive()));
    ASSERT_TRUE(pack->addEntry("two.bin", patternBytes(80, 2), inArchive()));
    ASSERT_TRUE(pack->addEntry("dir.bin", patternBytes(40, 3), inDirectory()));
    const auto end = test_support::runJobInChild([&] {
        VPK::beforeSwapStep = [](std::size_t step) {
            if (step == 2) {  // the journal is in place and pak_000.vpk has moved
                ::raise(SIGKILL);
            }
        };
        return pack->bake(pathIn("b"));
    });
    ASSERT_EQ(end, test_support::JobEnd::killed);
    ASSERT_TRUE(fs::exists(root / "b/pak_000.vpk"));
    ASSERT_FALSE(fs::exists(root / "b/pak_dir.vpk"));

    const std::string uuid = "0f8e2c1a-4b5d-4e6f-8a9b-0c1d2e3f4a5b";
    const std::vector<std::string> othersStaging = {"notes.txt.1-2-0a1b2c3d-0." + uuid + ".tmp",
                                                    "other_000.vpk.1-2-0a1b2c3d-0." + uuid + ".tmp",
                                                    "pak_000.vpk.old.1-2-0a1b2c3d-0." + uuid + ".tmp"};
    {
        std::ofstream journal(root / "b/pak_dir.vpk.swap", std::ios::app);
        for (const std::string& name : othersStaging) {
            writeFile(root / "b" / name, bytesOf("not the pack's"));
            journal << name << "\n";
        }
    }
    auto reopened = VPK::open(pathIn("b/pak_001.vpk"));
    ASSERT_TRUE(reopened);
    for (const auto& [path, size, seed] : {std::tuple{"one.bin", 120, 1}, {"two.bin", 80, 2}, {"dir.bin", 40, 3}}) {
        EXPECT_EQ(reopened->readEntry(path), patternBytes(size, seed)) << path;
    }
    EXPECT_FALSE(fs::exists(root / "b/pak_dir.vpk.swap"));
    for (const std::string& name : othersStaging) {
        EXPECT_TRUE(fs::exists(root / "b" / name)) << name;
    }
    for (const char* name : {"notes.txt", "other_000.vpk", "pak_000.vpk.old"}) {
        EXPECT_FALSE(fs::exists(root / "b" / name)) << name;
    }
}

TEST_F(VpkWriteTest, AddedPathAlreadyBakedKeepsTheBakedEntry) {
    auto pack = VPK::create(pathIn("pak_dir.vpk"), 1);
    ASSERT_TRUE(pack->addEntry("a.txt", bytesOf("first"), inDirectory()));
    ASSERT_TRUE(pack->bake());
    ASSERT_TRUE(pack->addEntry("a.txt", bytesOf("second"), inDirectory()));
    ASSERT_TRUE(pack->bake());
    auto reopened = VPK::open(pathIn("pak_dir.vpk"));
    EXPECT_EQ(reopened->entryCount(), 1u);
    EXPECT_EQ(reopened->readEntry("a.txt"), pack->readEntry("a.txt"));
}

// A pack opened before another run baked it holds a tree whose offsets point into files that run
// replaced: its bake, in place or into another directory, answers false and leaves the pack there
// as the other run baked it, or writes its entries with the bytes they had when it was opened;
// never other bytes under their names. The other run baked the pack in place, or baked over it
// from elsewhere and was killed before its directory file took its place (its archives already
// had): a swap that the bake of the pack opened before finishes first, wherever it bakes to.
TEST_F(VpkWriteTest, BakeOfAPackAnotherRunBakedSinceItsOpenNeverWritesOtherBytes) {
    enum class Into { samePlace, anotherDirectory };
    enum class Other { bakedInPlace, killedBakingOverIt };
    for (const std::uint32_t version : {0u, 1u, 2u, 54u}) {
        for (const Other other : {Other::bakedInPlace, Other::killedBakingOverIt}) {
            for (const Into into : {Into::samePlace, Into::anotherDirectory}) {
                SCOPED_TRACE("version " + std::to_string(version) +
                             (other == Other::bakedInPlace ? ", other bake in place" : ", other bake killed") +
                             (into == Into::samePlace ? ", in place" : ", into another directory"));
                fs::remove_all(root);
                const std::string path = pathIn("pak_dir.vpk");
                // A pack of six entries, half of them in its archives, their bytes seeded by seed.
                const auto writePack = [version](const std::string& at, std::uint32_t seed) {
                    auto pack = VPK::create(at, version);
                    ASSERT_TRUE(pack);
                    vpkOf(pack).setArchiveSizeLimit(1000);
                    for (int i = 0; i < 6; ++i) {
                        ASSERT_TRUE(pack->addEntry("d/e" + std::to_string(i) + ".bin",
                                                   patternBytes(300 + 200 * i, seed + i),
                                                   i % 2 == 0 ? inDirectory() : inArchive()));
                    }
                    ASSERT_TRUE(pack->bake());
                };
                writePack(path, 1);
                ASSERT_FALSE(HasFatalFailure());
                auto stale = VPK::open(path);
                ASSERT_TRUE(stale);
                auto expected = contentsOf(*VPK::open(path));
                // What the other run bakes from the pack in from into directory.
                const auto bakeOther = [](const std::string& from, const std::string& directory) {
                    auto pack = VPK::open(from);
                    return pack && pack->removeEntry("d/e1.bin") &&
                           pack->addEntry("other.txt", bytesOf("baked by the other run"), inArchive()) &&
                           pack->bake(directory);
                };
                // The other run's pack, baked from elsewhere (an open of the pack here would finish
                // a swap left in the folder before the bake under test meets it): a copy of this
                // one, or for the killed bake another pack of its name, whose archives hold other
                // bytes where this pack's tree places its entries.
                fs::create_directories(root / "theirs");
                if (other == Other::bakedInPlace) {
                    for (const auto& file : fs::directory_iterator(root)) {
                        if (file.is_regular_file()) {
                            fs::copy_file(file.path(), root / "theirs" / file.path().filename());
                        }
                    }
                } else {
                    writePack(pathIn("theirs/pak_dir.vpk"), 50);
                    ASSERT_FALSE(HasFatalFailure());
                }
                ASSERT_TRUE(bakeOther(pathIn("theirs/pak_dir.vpk"), pathIn("other_run")));
                const auto otherPack = contentsOf(*VPK::open(pathIn("other_run/pak_dir.vpk")));
                if (other == Other::bakedInPlace) {
                    ASSERT_TRUE(bakeOther(path, root.string()));
                } else {
                    const fs::path journal = root / "pak_dir.vpk.swap";
                    const auto end = test_support::runJobInChild([&] {
                        VPK::beforeSwapStep = [&](std::size_t step) {
                            if (step > 0 && step == test_support::namesInSwapJournal(journal).size()) {
                                ::raise(SIGKILL);  // before the directory file, the last name, moves
                            }
                        };
                        return bakeOther(pathIn("theirs/pak_dir.vpk"), root.string());
                    });
                    ASSERT_EQ(end, test_support::JobEnd::killed);
                    ASSERT_TRUE(fs::exists(journal));
                }

                ASSERT_TRUE(stale->addEntry("late.txt", bytesOf("late"), inArchive()));
                const std::string out = into == Into::samePlace ? path : pathIn("out/pak_dir.vpk");
                if (stale->bake(fs::path(out).parent_path().string())) {
                    expected["late.txt"] = contentsOf(*stale)["late.txt"];
                    EXPECT_EQ(contentsOf(*VPK::open(out)), expected);
                } else {
                    EXPECT_EQ(contentsOf(*VPK::open(path)), otherPack);
                }
            }
        }
    }
}

}  // namespace

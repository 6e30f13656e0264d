// Packs baked here, read by readers that share no code with ours: the npm package `vpk`
// (versions 1 and 2, run through node) and, for the versions it refuses (0 and 54), a minimal
// reader written from the file layout in this test.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundations/checksums.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::EntryOptions;
using packfile::PackFile;
using packfile::VPK;

namespace {

// Entry summary every reader is compared on: byte count and lowercase-free hex MD5 as bytesToHex
// gives it. The defaulted equality lets whole listings be compared in one step.
struct Listed {
    std::uint64_t size = 0;
    std::string md5;
    bool operator==(const Listed&) const = default;
};
using Listing = std::map<std::string, Listed>;

std::string md5Hex(const Bytes& bytes) {
    const auto digest = md5Of(bytes);
    return bytesToHex(digest);
}

// Runs a shell command and returns everything it wrote to stdout, read in 4096-byte chunks. Status
// is the raw pclose result, so any failure shows as nonzero; it is -1 and the output is empty when
// popen fails.
std::string runCommand(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    status = ::pclose(pipe);
    return output;
}

// Single-quotes text for the shell. Each ' becomes '\'' (close, escaped quote, reopen), so it's
// becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Entries of the pack as the npm reader lists them; empty optional when node fails.
std::optional<Listing> listWithNpmReader(const std::string& node, const std::string& directoryFile) {
    const std::string script = std::string(HFN_SOURCE_DIR) + "/tests/tools/vpk_list.js";
    int status = 0;
    const std::string output =
        runCommand(quoted(node) + " " + quoted(script) + " " + quoted(directoryFile) + " 2>/dev/null", status);
    if (status != 0) {
        return std::nullopt;
    }
    Listing listing;
    std::istringstream lines(output);
    std::string line;
    // Each output line is "path<TAB>size<TAB>md5"; the size is the text between the two tabs.
    while (std::getline(lines, line)) {
        const auto firstTab = line.find('\t');
        const auto secondTab = line.find('\t', firstTab + 1);
        listing[line.substr(0, firstTab)] = {std::stoull(line.substr(firstTab + 1, secondTab - firstTab - 1)),
                                             line.substr(secondTab + 1)};
    }
    return listing;
}

// A reader of our own, written from the layout alone: whole file in memory, no shared code.
std::optional<Listing> listWithMinimalReader(const std::string& directoryFile, const std::string& archiveBase) {
    const Bytes file = readFile(directoryFile);
    std::size_t at = 0;
    // Little-endian unsigned read of width bytes. Bounds are checked by vector::at, so running
    // past the end throws std::out_of_range.
    auto u = [&](int width) {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            v |= std::to_integer<std::uint64_t>(file.at(at++)) << (8 * i);
        }
        return v;
    };
    // Reads a NUL-terminated string and steps past its terminator; an empty result is what ends
    // each tree level.
    auto text = [&] {
        std::string s;
        while (file.at(at) != std::byte{0}) {
            s.push_back(static_cast<char>(file.at(at++)));
        }
        ++at;
        return s;
    };
    std::uint32_t version = 0;
    std::size_t treeStart = 0;
    // A file without the leading value keeps version 0 and a tree starting at byte 0. With it,
    // versions 2 and 54 have a 28-byte header and all others a 12-byte one.
    if (file.size() >= 12 && u(4) == 0x55AA1234) {
        version = static_cast<std::uint32_t>(u(4));
        u(4);
        treeStart = version == 2 || version == 54 ? 28 : 12;
    }
    // Resets the position, which the signature check moved even when the signature did not match.
    at = treeStart;
    struct Raw {
        std::string path;
        Bytes preload;
        std::uint64_t archive, offset, length;
    };
    std::vector<Raw> raws;
    for (std::string ext = text(); !ext.empty(); ext = text()) {
        for (std::string dir = text(); !dir.empty(); dir = text()) {
            for (std::string name = text(); !name.empty(); name = text()) {
                Raw raw;
                // A single space stands for an empty directory or extension: " ", "readme", " "
                // gives "readme", while "sound/a/b/c", "d", "wav" gives "sound/a/b/c/d.wav".
                raw.path = (dir == " " ? "" : dir + "/") + name + (ext == " " ? "" : "." + ext);
                u(4);
                const auto preload = u(2);
                raw.archive = u(2);
                raw.offset = u(4);
                raw.length = u(4);
                // Version 54 records carry one more u32 here, which this reader skips.
                if (version == 54) {
                    u(4);
                }
                // Every record must end with 0xFFFF; anything else means the layout was misread,
                // and the listing fails.
                if (u(2) != 0xFFFF) {
                    return std::nullopt;
                }
                raw.preload.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                                   file.begin() + static_cast<std::ptrdiff_t>(at + preload));
                at += preload;
                raws.push_back(std::move(raw));
            }
        }
    }
    // Data stored in the directory file is addressed from the end of the tree, not from the start
    // of the file.
    const std::size_t dataStart = at;
    Listing listing;
    for (const Raw& raw : raws) {
        Bytes data = raw.preload;
        const Bytes source =
            raw.archive == 0x7FFF ? file : readFile(archiveBase + "_" + (raw.archive < 10 ? "00" : raw.archive < 100 ? "0" : "") +
                                                    std::to_string(raw.archive) + ".vpk");
        const std::size_t from = (raw.archive == 0x7FFF ? dataStart : 0) + raw.offset;
        // An entry that runs past its source fails the whole listing instead of throwing.
        if (from + raw.length > source.size()) {
            return std::nullopt;
        }
        data.insert(data.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                    source.begin() + static_cast<std::ptrdiff_t>(from + raw.length));
        // Full contents are the preload bytes followed by the stored bytes, and that is what size
        // and MD5 describe.
        listing[raw.path] = {data.size(), md5Hex(data)};
    }
    return listing;
}

struct ReaderCase {
    std::uint32_t version;
    std::uint16_t preload;
    bool inDirectory;
};

class VpkIndependentReader : public ScratchDirTest, public ::testing::WithParamInterface<ReaderCase> {
protected:
    // Bakes a pack with a varied set of entries, then a second bake with more; returns what
    // every reader should list.
    Listing bakeSample(const std::string& directoryFile) {
        const ReaderCase c = GetParam();
        auto pack = VPK::create(directoryFile, c.version);
        EXPECT_TRUE(pack);
        // The archive size limit is set before any entry is added.
        dynamic_cast<VPK&>(*pack).setArchiveSizeLimit(50000);
        EntryOptions options;
        options.preloadBytes = c.preload;
        options.saveToDirectory = c.inDirectory;
        Listing expected;
        auto add = [&](const std::string& path, const Bytes& data) {
            EXPECT_TRUE(pack->addEntry(path, data, options)) << path;
            expected[path] = {data.size(), md5Hex(data)};
        };
        // Sizes include 0 and 1, and 1024 and 1025 on either side of the largest preload the cases
        // use. Every entry gets its own seed, so the contents differ.
        const std::size_t sizes[] = {0, 1, 7, 100, 1024, 1025, 4000, 70000};
        std::uint32_t seed = 1;
        for (std::size_t size : sizes) {
            add("materials/models/s" + std::to_string(size) + ".vtf", patternBytes(size, seed++));
        }
        add("readme", patternBytes(33, seed++));
        add("scripts/noext", patternBytes(500, seed++));
        add("sound/a/b/c/d.wav", patternBytes(9000, seed++));
        add("top.txt", patternBytes(12, seed++));
        EXPECT_TRUE(pack->bake());
        // Entries added after the first bake check that a second bake keeps earlier entries
        // readable alongside new in-memory and disk ones.
        add("models/later.mdl", patternBytes(3000, seed++));
        writeFile(root / "disk.bin", patternBytes(2500, seed));
        EXPECT_TRUE(pack->addEntry("models/disk.bin", (root / "disk.bin").string(), options));
        // Filled in by hand because add() takes bytes rather than a disk path; seed was not
        // advanced after writing the file, so the bytes match.
        expected["models/disk.bin"] = {2500, md5Hex(patternBytes(2500, seed))};
        EXPECT_TRUE(pack->bake());
        return expected;
    }
};

TEST_P(VpkIndependentReader, ListsEveryEntryWithTheSameContents) {
    const ReaderCase c = GetParam();
    const std::string directoryFile = pathIn("pak01_dir.vpk");
    const Listing expected = bakeSample(directoryFile);
    // Opened by its extension, the same pack.
    auto byExtension = PackFile::open(directoryFile);
    ASSERT_NE(dynamic_cast<VPK*>(byExtension.get()), nullptr);
    EXPECT_EQ(byExtension->entryCount(), expected.size());

    if (c.version == 1 || c.version == 2) {
        int status = 0;
        std::string node = runCommand("command -v node", status);
        // Strips the line ending that "command -v" prints after the path.
        while (!node.empty() && (node.back() == '\n' || node.back() == '\r')) {
            node.pop_back();
        }
        const fs::path modules = fs::path(HFN_SOURCE_DIR) / "tests/tools/node_modules/vpk";
        if (status != 0 || node.empty() || !fs::exists(modules)) {
            GTEST_SKIP() << "node or tests/tools/node_modules is missing (run setup.sh)";
        }
        const auto listed = listWithNpmReader(node, directoryFile);
        ASSERT_TRUE(listed) << "the npm reader failed on the pack (a CRC mismatch throws there)";
        EXPECT_EQ(*listed, expected);
    } else {
        // Archive base "pak01" matches the directory file pak01_dir.vpk, so archives are looked up
        // as pak01_000.vpk and so on.
        const auto listed = listWithMinimalReader(directoryFile, pathIn("pak01"));
        ASSERT_TRUE(listed);
        EXPECT_EQ(*listed, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, VpkIndependentReader,
                         ::testing::Values(ReaderCase{1, 0, true}, ReaderCase{1, 16, true},
                                           ReaderCase{1, 1024, false}, ReaderCase{2, 0, false},
                                           ReaderCase{2, 100, true}, ReaderCase{0, 8, true},
                                           ReaderCase{0, 0, false}, ReaderCase{54, 0, true},
                                           ReaderCase{54, 0, false}),
                         [](const auto& info) {
                             // Test names come from the same vpkCaseName the other VPK tests use.
                             return vpkCaseName(info.param.version, info.param.preload, info.param.inDirectory);
                         });

}  // namespace

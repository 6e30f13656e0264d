/*
 * Exercises the read-only HOG reader on files assembled by HogBuilder: a DHF signature, then
 * records of a 13-byte name field, a little-endian u32 length and the data, walked until the file
 * ends. Tests check the offsets and contents HOG::open derives, the name-field and truncation
 * rules, that duplicate names keep the first record, and that edits and bakes are refused.
 * Oversized lengths must stay unread within an allocation cap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "packfile/formats/hog.h"
#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"
#include "tests/support/allocation_cap.h"

namespace fs = std::filesystem;
using packfile::HOG;
using packfile::PackFile;

namespace {

using pack_test::Bytes;
using pack_test::bytesOf;

// Builds a HOG file record by record: a 13-byte name field, a u32 length, the data.
struct HogBuilder {
    // Every file starts with the 3-byte signature, and records are appended after it.
    Bytes bytes = bytesOf("DHF");
    HogBuilder& nameField(std::string_view field) {
        Bytes name = bytesOf(field);
        // Names shorter than 13 bytes are padded with NULs. Longer ones are cut to 13.
        name.resize(13, std::byte{0});
        bytes.insert(bytes.end(), name.begin(), name.end());
        return *this;
    }
    HogBuilder& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // Writes the least significant byte first.
            bytes.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
        }
        return *this;
    }
    HogBuilder& raw(std::string_view data) {
        const Bytes b = bytesOf(data);
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    HogBuilder& record(std::string_view name, std::string_view data) {
        // The length field is the data size narrowed to 32 bits.
        return nameField(name).u32(static_cast<std::uint32_t>(data.size())).raw(data);
    }
};

class HogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / ("hog_test_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const Bytes& bytes, const std::string& name = "pack.hog") {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    fs::path dir;
};

TEST_F(HogTest, WalksRecordsToTheEndOfTheFile) {
    HogBuilder hog;
    hog.record("EMPTY.TXT", "").record("five.bin", "12345").record("two", "ab");
    std::vector<std::string> visited;
    auto pack = HOG::open(write(hog.bytes), [&](const std::string& p, const packfile::Entry&) { visited.push_back(p); });
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(visited, (std::vector<std::string>{"empty.txt", "five.bin", "two"}));
    // Each record head is 13 + 4 = 17 bytes. After the 3-byte signature, empty.txt's data is at
    // 20, five.bin's at 20 + 17 = 37, and two's at 37 + 5 + 17 = 59.
    EXPECT_EQ(pack->lookupEntry("empty.txt")->offset, 20u);
    EXPECT_EQ(pack->lookupEntry("five.bin")->offset, 37u);
    EXPECT_EQ(pack->lookupEntry("two")->offset, 59u);
    // Lookups lowercase the name. An empty record reads back as empty bytes rather than as absent.
    EXPECT_EQ(pack->readEntry("EMPTY.TXT"), Bytes{});
    EXPECT_EQ(pack->readEntry("five.bin"), bytesOf("12345"));
    EXPECT_EQ(pack->readEntry("two"), bytesOf("ab"));
    EXPECT_FALSE(pack->readEntry("absent").has_value());
    EXPECT_EQ(pack->supportedEntryAttributes(), packfile::EntryAttribute::Length);
    // The text form is the file name followed by a read-only mark.
    EXPECT_EQ(static_cast<std::string>(*pack), "pack.hog (Read-Only)");
    // Opening through PackFile by extension reaches the HOG reader too.
    EXPECT_NE(PackFile::open(pack->filePath().data()), nullptr);
}

TEST_F(HogTest, NameFieldRules) {
    HogBuilder hog;
    // A name filling all 13 bytes has no terminator and still yields a full 13-character name.
    hog.nameField("THIRTEENCHARS").u32(1).raw("x");            // 13 characters, no NUL
    hog.nameField(std::string("readme.txt\0zz", 13)).u32(2).raw("hi");  // bytes after the NUL are skipped
    auto pack = HOG::open(write(hog.bytes));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->readEntry("thirteenchars"), bytesOf("x"));
    EXPECT_EQ(pack->readEntry("readme.txt"), bytesOf("hi"));
    EXPECT_EQ(pack->entryCount(), 2u);
}

TEST_F(HogTest, SignatureAndShortFiles) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;
        std::size_t entries;
    };
    HogBuilder cutInLength;
    // Only two of the four length bytes are present. The record is still listed, with length 0, as
    // checked below.
    cutInLength.nameField("a.txt").raw("\x01\x00");
    HogBuilder cutInName;
    // A whole record, then four bytes of a second name field.
    cutInName.record("a.txt", "aa").raw("b.tx");
    const std::vector<Case> cases = {
        {"signature alone", bytesOf("DHF"), true, 0},
        {"NUL in signature", Bytes{std::byte{'D'}, std::byte{'H'}, std::byte{0}}, false, 0},
        {"other signature", bytesOf("DHX"), false, 0},
        {"two bytes", bytesOf("DH"), false, 0},
        {"empty file", {}, false, 0},
        {"ends inside a length field", cutInLength.bytes, true, 1},
        {"ends inside a name field", cutInName.bytes, true, 1},
    };
    for (const auto& c : cases) {
        auto pack = HOG::open(write(c.bytes));
        ASSERT_EQ(pack != nullptr, c.opens) << c.name;
        if (pack) {
            EXPECT_EQ(pack->entryCount(), c.entries) << c.name;
        }
    }
    // A record cut inside its length field lists with length 0 and reads back empty.
    auto pack = HOG::open(write(cutInLength.bytes));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->lookupEntry("a.txt")->length, 0u);
    EXPECT_EQ(pack->readEntry("a.txt"), Bytes{});
    EXPECT_EQ(HOG::open((dir / "absent.hog").string()), nullptr);
}

TEST_F(HogTest, RepeatedNameKeepsTheFirstRecord) {
    HogBuilder hog;
    // The duplicate's 6 data bytes must still be skipped for after to read back as z.
    hog.record("same", "first").record("same", "second").record("after", "z");
    int calls = 0;
    auto pack = HOG::open(write(hog.bytes), [&](const std::string&, const packfile::Entry&) { ++calls; });
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(pack->readEntry("same"), bytesOf("first"));
    EXPECT_EQ(pack->readEntry("after"), bytesOf("z"));
}

TEST_F(HogTest, EditingAndBakingAreRefused) {
    HogBuilder hog;
    hog.record("a.txt", "abc");
    const auto path = write(hog.bytes);
    auto pack = HOG::open(path);
    ASSERT_NE(pack, nullptr);
    EXPECT_TRUE(pack->isReadOnly());
    EXPECT_FALSE(pack->addEntry("b.txt", bytesOf("x")));
    EXPECT_FALSE(pack->removeEntry("a.txt"));
    // A refused bake creates nothing, not even the output directory.
    EXPECT_FALSE(pack->bake((dir / "out").string()));
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(pack->readEntry("a.txt"), bytesOf("abc"));
}

TEST_F(HogTest, HostileLengthsAnswerNothingWithinBoundedMemory) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> unreadable;
    };
    HogBuilder pastEnd;
    // ok reads normally, while big claims 1000 bytes with only 16 present.
    pastEnd.record("ok", "fine").nameField("big").u32(1000).raw("only a few bytes");
    HogBuilder maxLength;
    maxLength.nameField("max").u32(0xFFFFFFFF).raw("x");
    HogBuilder manyEmpty;  // many records, each still a 17-byte head in the file
    // 2000 records of 17 bytes each, about 34 KB in all, to show that listing many real records
    // fits under the cap.
    for (int i = 0; i < 2000; ++i) {
        std::string name = "e";
        name += std::to_string(i);
        manyEmpty.record(name, "");
    }
    const std::vector<Case> cases = {
        {"length past the end", pastEnd.bytes, {"big"}},
        {"length 2^32-1", maxLength.bytes, {"max"}},
        {"many empty records", manyEmpty.bytes, {}},
    };
    for (const auto& c : cases) {
        const auto path = write(c.bytes);
        allocation_cap::Scope cap(16u << 20);
        std::unique_ptr<PackFile> pack;
        ASSERT_NO_THROW(pack = HOG::open(path)) << c.name;
        ASSERT_NE(pack, nullptr) << c.name;
        for (const auto& name : c.unreadable) {
            EXPECT_FALSE(pack->readEntry(name).has_value()) << c.name << " " << name;
        }
        EXPECT_FALSE(cap.anyRefused()) << c.name;
    }
    auto pack = HOG::open(write(pastEnd.bytes));
    // The record before the bad length still reads, so an oversized length leaves earlier records
    // readable.
    EXPECT_EQ(pack->readEntry("ok"), bytesOf("fine"));
    EXPECT_EQ(HOG::open(write(manyEmpty.bytes))->entryCount(), 2000u);
}

}  // namespace

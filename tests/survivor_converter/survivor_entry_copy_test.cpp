/*
 * Checks how survivor entries are copied into a pack: a key-values text entry added through
 * addKeyValueEntry, and entries passed from one pack to another through filterSurvivorEntry. Each
 * test builds its packs with packfile::VPK in a temporary directory. It then checks each entry's
 * preload size, length and archive index, and reads the bytes back to compare them with what went
 * in.
 */
#include "survivor_converter/survivor_entry_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "packfile/formats/vpk.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// Widens each char of the text into one std::byte, so expected contents compare directly with what
// readEntry returns.
std::vector<std::byte> bytes(const std::string& text) {
    std::vector<std::byte> out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::byte>(text[i]);
    return out;
}

TEST(SurvivorEntryCopy, LongTextKeeps1024PreloadBytesAndTheRestInTheDirectoryFile) {
    testrun::TempDir dir;
    auto pack = packfile::VPK::create((dir / "out.vpk").string(), 1);
    ASSERT_TRUE(pack);
    KeyValueBlock block;
    block.name = "b";
    block.set("k", std::string(1500 - 17, 'v'));  // 17 bytes of layout around the value
    const std::string text = keyValuesText(block);
    // The size is pinned at 1500 so that the text is longer than the 1024 preload bytes expected
    // below, leaving 476 bytes beyond the preload.
    ASSERT_EQ(text.size(), 1500u);

    ASSERT_TRUE(addKeyValueEntry(*pack, block, "Scripts/Long.txt"));
    // The entry was added as "Scripts/Long.txt" and is expected under the lower-case path.
    const auto entry = pack->lookupEntry("scripts/long.txt");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->extraData.size(), 1024u);
    EXPECT_EQ(entry->length, 1500u);
    EXPECT_EQ(entry->archiveIndex, packfile::VPK_DIRECTORY_ARCHIVE_INDEX);

    // Baking and reopening checks the written file rather than the in-memory entry: the preload
    // and the remaining bytes together must give back the whole text.
    ASSERT_TRUE(pack->bake());
    auto reopened = packfile::VPK::open((dir / "out.vpk").string());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->readEntry("scripts/long.txt"), bytes(text));
}

TEST(SurvivorEntryCopy, KeptEntriesKeepTheirPreloadSizeAndGoIntoTheDirectoryFile) {
    testrun::TempDir dir;
    {
        auto input = packfile::VPK::create((dir / "in_dir.vpk").string(), 1);
        ASSERT_TRUE(input);
        packfile::EntryOptions preload16;
        preload16.preloadBytes = 16;
        input->addEntry("models/survivors/a.mdl", bytes(std::string(100, 'a')), preload16);
        input->addEntry("models/survivors/b.mdl", bytes(std::string(50, 'b')), packfile::EntryOptions{});
        input->addEntry("materials/vgui/hud/icon.vtf", bytes("dropped"), packfile::EntryOptions{});
        ASSERT_TRUE(input->bake());
    }
    auto input = packfile::VPK::open((dir / "in_dir.vpk").string());
    auto output = packfile::VPK::create((dir / "out.vpk").string(), 1);
    ASSERT_TRUE(input && output);
    // Every input entry is offered to the filter, and only kept ones reach the output, so the HUD
    // icon is expected to be missing.
    input->forEachEntry([&](const std::string& path, const packfile::Entry& entry) {
        filterSurvivorEntry(path, entry, *input, *output);
    });

    EXPECT_EQ(output->entryCount(), 2u);
    EXPECT_FALSE(output->containsEntry("materials/vgui/hud/icon.vtf"));
    const auto a = output->lookupEntry("models/survivors/a.mdl");
    const auto b = output->lookupEntry("models/survivors/b.mdl");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->extraData.size(), 16u);
    EXPECT_EQ(b->extraData.size(), 0u);
    EXPECT_EQ(a->archiveIndex, packfile::VPK_DIRECTORY_ARCHIVE_INDEX);
    EXPECT_EQ(b->archiveIndex, packfile::VPK_DIRECTORY_ARCHIVE_INDEX);
    EXPECT_EQ(output->readEntry("models/survivors/a.mdl"), bytes(std::string(100, 'a')));

    // Without its archive, a kept entry that cannot be read is an error naming the entry.
    fs::remove(dir / "in_000.vpk");
    // With in_000.vpk removed, the reopened pack still lists its entries, but a kept entry's data
    // can no longer be read during the copy.
    auto withoutArchive = packfile::VPK::open((dir / "in_dir.vpk").string());
    ASSERT_TRUE(withoutArchive);
    try {
        withoutArchive->forEachEntry([&](const std::string& path, const packfile::Entry& entry) {
            filterSurvivorEntry(path, entry, *withoutArchive, *output);
        });
        FAIL() << "no error for an unreadable entry";
    } catch (const UnreadableEntryError& error) {
        EXPECT_EQ(error.entryPath(), "models/survivors/a.mdl");
    }
}

}  // namespace

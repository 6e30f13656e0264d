/*
 * Moves kept entries from an input pack into the output and adds generated KeyValues texts to it.
 * Both use fixed options: compression type 0, strength 5, stored in the directory file.
 * filterSurvivorEntry asks the survivor filter before it reads anything, and its
 * UnreadableEntryError ends the walk that called it.
 */
#include "survivor_converter/survivor_entry_copy.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "survivor_converter/keyvalues_writer.h"
#include "survivor_converter/survivor_filter.h"

namespace {

// Preload counts are 16-bit; the format caps them far lower anyway.
std::uint16_t preloadCount(std::size_t bytes) {
    // A size of 70000 gives 65535, while 100 stays 100.
    return static_cast<std::uint16_t>(std::min<std::size_t>(bytes, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

packfile::EntryOptions survivorEntryOptions(const packfile::Entry& entry) {
    packfile::EntryOptions options;
    options.compressionType = 0;
    options.compressionStrength = 5;
    // The input entry's extraData holds its preload bytes, so their count carries over to the
    // copy.
    options.preloadBytes = preloadCount(entry.extraData.size());
    options.saveToDirectory = true;
    return options;
}

void filterSurvivorEntry(const std::string& path, const packfile::Entry& entry, const packfile::PackFile& input,
                         packfile::PackFile& output) {
    // Dropped entries are not read: their bytes would be thrown away, and an unreadable one
    // must not stop the run.
    if (!keepSurvivorEntry(path)) {
        return;
    }
    auto data = input.readEntry(path);
    if (!data) {
        // copyInput catches this error and ends the run with a message.
        throw UnreadableEntryError(path);
    }
    output.addEntry(path, std::move(*data), survivorEntryOptions(entry));
}

bool addKeyValueEntry(packfile::PackFile& pack, const KeyValueBlock& block, const std::string& path) {
    const std::string text = keyValuesText(block);
    packfile::EntryOptions options;
    options.compressionType = 0;
    options.compressionStrength = 5;
    // A 300-byte text asks for 300 preload bytes.
    options.preloadBytes = preloadCount(text.size());
    options.saveToDirectory = true;
    std::vector<std::byte> bytes(text.size());
    std::transform(text.begin(), text.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    return pack.addEntry(path, std::move(bytes), options);
}

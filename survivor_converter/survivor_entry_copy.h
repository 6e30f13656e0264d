#pragma once

#include <stdexcept>
#include <string>

#include "packfile/entry.h"
#include "packfile/pack_file.h"
#include "survivor_converter/keyvalues_writer.h"

// A kept entry whose data its input pack could not supply (a missing numbered archive, say).
class UnreadableEntryError : public std::runtime_error {
public:
    explicit UnreadableEntryError(const std::string& entryPath)
        : std::runtime_error("Failed to read: " + entryPath), entryPath_(entryPath) {}
    const std::string& entryPath() const { return entryPath_; }

private:
    std::string entryPath_;
};

// The options a kept entry is added to the output with: all data in the output's directory
// file, the same number of preload bytes as in the input.
packfile::EntryOptions survivorEntryOptions(const packfile::Entry& entry);

// One step of the walk over an input: copies the entry into output when the survivor filter
// keeps it. An output that already holds the path keeps its first entry. Throws
// UnreadableEntryError when a kept entry cannot be read from input.
void filterSurvivorEntry(const std::string& path, const packfile::Entry& entry, const packfile::PackFile& input,
                         packfile::PackFile& output);

// Serialises block (escaped, no indentation) and adds it to pack at path, stored in the
// directory file with the whole text as preload bytes where the format allows.
bool addKeyValueEntry(packfile::PackFile& pack, const KeyValueBlock& block, const std::string& path);

#pragma once

#include <memory>
#include <string>

#include "foundations/process_tag.h"
#include "packfile/pack_file.h"

// Where the add-on is put together before its bake. With no older output the pack is created at
// the output path itself, so a refused input leaves the empty pack there. An older add-on is
// never touched before the bake: the pack is then created in a private directory of its own and
// baked into the output's directory, whose final swap is the one step that replaces the older
// file; a run that stops before it leaves that file as it was. The private directory is named
// after the run's process and locked while the run lasts, so that a later run (every run looks)
// removes the one a killed run left behind and never one still in use.
class WorkingPack {
public:
    explicit WorkingPack(std::string outputPath);
    ~WorkingPack();
    WorkingPack(const WorkingPack&) = delete;
    WorkingPack& operator=(const WorkingPack&) = delete;

    // The new, empty pack. Null when it cannot be created, or when an older output is there
    // that may not be replaced (a file this user may not write, a directory). Throws
    // std::filesystem::filesystem_error for a name the file system refuses.
    packfile::PackFile* create();

    // The directory to hand to the bake: the output's own one.
    [[nodiscard]] const std::string& bakeOutputDirectory() const { return bakeDirectory; }

private:
    std::string outputPath;
    std::string scratchDirectory;
    OwnerLock scratchLock;  // held until the destructor has removed the directory
    std::string bakeDirectory;  // empty: where the pack already is
    std::unique_ptr<packfile::PackFile> pack;
};

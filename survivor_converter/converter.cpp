#include "survivor_converter/converter.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>

#include "packfile/bake_lock.h"
#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_detail.h"
#include "survivor_converter/addon_naming.h"
#include "survivor_converter/survivor_entry_copy.h"
#include "survivor_converter/survivor_texts.h"
#include "survivor_converter/working_pack.h"

namespace {

// Copies the kept entries of one input into output. False (with the message printed) when the
// input does not open or one of its kept entries cannot be read.
bool copyInput(const std::string& inputPath, packfile::PackFile& output, std::ostream& console) {
    console << "Opening: " << inputPath << std::endl;
    auto input = packfile::VPK::open(inputPath, nullptr);
    if (!input) {
        console << "[ERROR] Failed to open: " << inputPath << std::endl;
        return false;
    }
    try {
        input->forEachEntry(
            [&](const std::string& path, const packfile::Entry& entry) {
                filterSurvivorEntry(path, entry, *input, output);
            },
            true);
    } catch (const UnreadableEntryError& error) {
        console << "[ERROR] Failed to read: " << error.entryPath() << " in " << inputPath << std::endl;
        return false;
    }
    return true;
}

// Whether another run holds the lock that a bake of the output takes (a bake of the same output
// answers false meanwhile; a run stopped inside its bake holds it for as long as it lives). The
// lock is not free after its short wait and is a lock file, not something planted under its name.
bool anotherRunIsBaking(const std::string& outputPath) {
    const std::string lockPath = packfile::vpk_detail::bakeLockPath(outputPath, false);
    if (packfile::BakeLock::take(lockPath)) {
        return false;
    }
    struct stat status {};
    return ::lstat(lockPath.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

}  // namespace

int runSurvivorConverter(const std::vector<std::string>& inputs, std::ostream& console) {
    console << converterBanner << std::endl;
    if (inputs.empty()) {
        console << "Usage: to_hfn_survivor <input.vpk> [<input.vpk> ...]" << std::endl;
        return -1;
    }

    const std::string name = deriveAddonName(inputs);
    const std::string title = "[hfn_survivor] " + name;
    const std::string outputPath = title + ".vpk";
    WorkingPack working(outputPath);
    packfile::PackFile* output = nullptr;
    try {
        output = working.create();
    } catch (const std::filesystem::filesystem_error&) {
        // A name the file system refuses (too long, say) fails the existence test itself.
    }
    if (!output) {
        console << "[ERROR] Failed to create: " << outputPath << std::endl;
        return -1;
    }

    for (const auto& input : inputs) {
        if (!copyInput(input, *output, console)) {
            return -1;
        }
    }

    const SurvivorId id = deriveSurvivorId(name);
    console << "id: " << id.text << std::endl;

    // Both model trees end up merged under the one directory of the id.
    const std::string modelDir = "models/hfn/s/" + id.text;
    output->renameDirectory("models/survivors", modelDir);
    output->renameDirectory("models/weapons/arms", modelDir);

    const std::string materialBase = "materials/vgui/hfn_s/" + id.text;
    if (output->renameEntry("materials/vgui/s_panel_namvet.vtf", materialBase + ".vtf")) {
        addKeyValueEntry(*output, makePortraitMaterial(id.text), materialBase + ".vmt");
    }
    if (output->renameEntry("materials/vgui/s_panel_namvet_incap.vtf", materialBase + "_incap.vtf")) {
        addKeyValueEntry(*output, makeIncapPortraitMaterial(id.text), materialBase + "_incap.vmt");
    }
    if (id.hashed) {
        addKeyValueEntry(*output, makeSurvivorInfo(name), modelDir + "/info.vdf");
    }
    addKeyValueEntry(*output, makeAddonInfo(title, id.text), "addoninfo.txt");

    packfile::BakeOptions options;
    options.compressionType = -1;
    options.compressionStrength = 5;
    options.writeCrcs = true;
    options.generateArchiveMd5s = false;
    if (!output->bake(working.bakeOutputDirectory(), options, nullptr)) {
        if (anotherRunIsBaking(outputPath)) {
            console << "[ERROR] Another run is writing: " << outputPath << std::endl;
        } else {
            console << "[ERROR] Failed to write: " << outputPath << std::endl;
        }
        return -1;
    }
    return 0;
}

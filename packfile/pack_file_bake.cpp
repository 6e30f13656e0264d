// Steps that the formats' bakes share, beside the bake frame in pack_file.cpp.

#include <string>
#include <variant>

#include "packfile/staged_file.h"
#include "packfile/record_reader.h"
#include "packfile/pack_file.h"

namespace packfile {

// An item counts as added when its planned copy is still marked unbaked; only a missing optional
// fails, so an added zero-byte file passes and is written empty.
bool PackFile::everyAddedEntryHasData(const std::vector<BakeItem>& items) {
    for (const BakeItem& item : items) {
        if (item.planned.unbaked && !item.data) {
            return false;
        }
    }
    return true;
}

std::uint64_t PackFile::placeDataBackToBack(std::vector<BakeItem>& items, std::uint64_t start,
                                            std::uint64_t offsetWithoutData) {
    std::uint64_t position = start;
    // Example: start 16, items of 10 bytes, no data, 4 bytes get offsets 16, offsetWithoutData,
    // 26, and the answer is 30.
    for (BakeItem& item : items) {
        if (item.data) {
            item.planned.offset = position;
            position += item.data->size();
        } else {
            item.planned.offset = offsetWithoutData;
        }
    }
    return position;
}

bool PackFile::writeBakedFile(const std::string& outputDir, std::span<const std::byte> head,
                              std::vector<BakeItem>& items, std::span<const std::byte> tail,
                              const EntryVisitor& visitor) {
    StagedOutput out(outputDir + "/" + fileName());
    out.write(head);
    for (const BakeItem& item : items) {
        // Items without data are skipped, matching placeDataBackToBack, which advanced no position
        // for them.
        if (item.data) {
            out.write(*item.data);
        }
    }
    out.write(tail);
    if (!out.commit()) {
        return false;
    }
    // Only after a successful commit, so a failed write leaves every live entry unchanged.
    finishBake(items, outputDir, visitor);
    return true;
}

} // namespace packfile

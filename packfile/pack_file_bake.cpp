// Steps that the formats' bakes share, beside the bake frame in pack_file.cpp.

#include <string>
#include <variant>

#include "packfile/formats/record_reader.h"
#include "packfile/pack_file.h"

namespace packfile {

bool PackFile::isAddedFileGone(const Entry& entry) {
    if (!entry.unbaked || entry.unbakedDataIsBuffer) {
        return false;
    }
    const auto* diskPath = std::get_if<std::string>(&entry.unbakedData);
    return diskPath && !regularFileSize(*diskPath);
}

bool PackFile::everyAddedEntryHasData(const std::vector<BakeItem>& items) {
    for (const BakeItem& item : items) {
        if (item.planned.unbaked && !item.data) {
            return false;
        }
    }
    return true;
}

} // namespace packfile

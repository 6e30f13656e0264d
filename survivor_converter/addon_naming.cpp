/*
 * Turns the input paths into the add-on's name and its survivor id. Each path is cut to its file
 * stem, and the distinct stems are sorted in a set. The name is the prefix they all share, or
 * "temp_" with the seconds when they share none. The id is that name when it is short enough, else
 * the decimal CRC of its bytes.
 */
#include "survivor_converter/addon_naming.h"

#include "foundations/checksums.h"

#include <cctype>
#include <ctime>
#include <set>

std::string inputFileStem(std::string_view path) {
    std::string_view name = path;
    const auto separator = name.find_last_of("/\\");
    if (separator != std::string_view::npos) {
        name.remove_prefix(separator + 1);
    } else if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        // A drive prefix is dropped only when there is no separator at all, so "C:maya.vpk" gives
        // "maya".
        name.remove_prefix(2);
    }
    if (name == "." || name == "..") {
        return std::string(name);
    }
    const auto dot = name.rfind('.');
    // A leading dot stays, so ".vpk" is kept whole, while "a.b.vpk" loses only its last extension
    // and gives "a.b".
    if (dot != std::string_view::npos && dot != 0) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

std::string deriveAddonName(const std::vector<std::string>& inputs, std::int64_t nowSeconds) {
    std::set<std::string> stems;
    for (const auto& input : inputs) {
        stems.insert(inputFileStem(input));
    }
    std::size_t common = 0;
    if (!stems.empty()) {
        // Sorted, so the first and the last stem bound the prefix that all of them share.
        const std::string& first = *stems.begin();
        const std::string& last = *stems.rbegin();
        while (common < first.size() && common < last.size() && first[common] == last[common]) {
            ++common;
        }
    }
    // Stems "Maya" and "Maya2" leave common at 4 and give the name "Maya"; no inputs, or stems
    // "alpha" and "beta", leave 0.
    if (common == 0) {
        return "temp_" + std::to_string(nowSeconds);
    }
    return stems.begin()->substr(0, common);
}

std::string deriveAddonName(const std::vector<std::string>& inputs) {
    return deriveAddonName(inputs, static_cast<std::int64_t>(std::time(nullptr)));
}

SurvivorId deriveSurvivorId(const std::string& name) {
    if (name.size() <= maxPlainSurvivorIdLength) {
        return SurvivorId{name, false};
    }
    const CrcLookupTable table(Crc::crc32Parameters());
    const auto crc = Crc::checksum(reinterpret_cast<const std::byte*>(name.data()), name.size(), table);
    return SurvivorId{std::to_string(crc), true};
}

#include "foundations/process_tag.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace {

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field 22 of /proc/<pid>/stat; empty when there is no such process (or no /proc).
std::string processStartTime(std::string_view processId) {
    const std::string stat = readSmallFile("/proc/" + std::string(processId) + "/stat");
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return {};
    }
    // The fields after the name start with field 3.
    std::size_t position = nameEnd + 1;
    for (int field = 3; field <= 22; ++field) {
        position = stat.find_first_not_of(' ', position);
        if (position == std::string::npos) {
            return {};
        }
        const auto end = std::min(stat.find(' ', position), stat.size());
        if (field == 22) {
            return stat.substr(position, end - position);
        }
        position = end;
    }
    return {};
}

std::string bootId() {
    std::string id = readSmallFile("/proc/sys/kernel/random/boot_id");
    id = id.substr(0, id.find('-'));
    return id;
}

bool isDecimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isHex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string ProcessTag::text() const {
    return processId + "-" + startTime + "-" + boot;
}

std::optional<ProcessTag> ProcessTag::ofThisProcess() {
    ProcessTag self{std::to_string(::getpid()), processStartTime("self"), bootId()};
    if (self.startTime.empty() || !isHex(self.boot)) {
        return std::nullopt;
    }
    return self;
}

std::optional<ProcessTag> ProcessTag::parse(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const auto dash = text.find('-', start);
        fields.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    if (fields.size() != 3 || !isDecimal(fields[0]) || !isDecimal(fields[1]) || !isHex(fields[2])) {
        return std::nullopt;
    }
    return ProcessTag{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
}

bool ProcessTag::hasEnded(const ProcessTag& self) const {
    return boot != self.boot || processStartTime(processId) != startTime;
}

void removeLeftoversOfEndedProcesses(const std::filesystem::path& directory, std::filesystem::file_type type,
                                     const std::function<std::optional<ProcessTag>(std::string_view name)>& ownerOf,
                                     const ProcessTag& self) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const auto owner = ownerOf(it->path().filename().string());
        if (owner && owner->hasEnded(self) && it->symlink_status(error).type() == type) {
            stale.push_back(it->path());
        }
    }
    for (const auto& path : stale) {
        fs::remove_all(path, error);
    }
}

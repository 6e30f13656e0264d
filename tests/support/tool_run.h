#pragma once

// Running an installed command-line tool from a test: its exit status and everything it
// printed (standard error joined to standard output).

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace pack_test {

struct ToolRun {
    int status;
    std::string output;
};

inline ToolRun runTool(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string text;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        text.append(buffer, got);
    }
    return {::pclose(pipe), text};
}

// A tool's listing of "key<TAB>value" lines as a map; lines without a tab are passed over.
inline std::map<std::string, std::string> tabSeparatedListing(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) {
            out[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return out;
}

inline bool toolInstalled(const char* tool) { return runTool(std::string("command -v ") + tool).status == 0; }

} // namespace pack_test

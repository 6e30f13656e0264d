#pragma once

// Running an installed command-line tool from a test: its exit status and everything it
// printed (standard error joined to standard output).

#include <cstdio>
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

inline bool toolInstalled(const char* tool) { return runTool(std::string("command -v ") + tool).status == 0; }

} // namespace pack_test

#pragma once

// The tag of a process that has ended on this machine: a child's, taken before it exits. Names
// made with it look like what a killed run left behind.

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundations/process_tag.h"

namespace test_support {

inline std::string tagOfAnEndedProcess() {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string tag = ProcessTag::ofThisProcess().value_or(ProcessTag{}).text();
        (void)!::write(ends[1], tag.data(), tag.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    char buffer[128] = {};
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    ::close(ends[0]);
    ::waitpid(pid, nullptr, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace test_support

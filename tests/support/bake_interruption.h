#pragma once

// Runs a bake (or any write job) in a forked child process and stops it the way a user's machine
// might: a SIGKILL after a delay, a kill at the first write that passes a file-size limit, or a
// write that fails there (a full disk, as the bake sees it). The parent then checks what the job
// left on disk. The child ends with _exit, so no destructor of the test process runs in it, as
// under a real kill.
//
//   const std::uint64_t written = bytesWrittenBy(...);          // from one uninterrupted run
//   for (std::uint64_t limit : spreadOver(written, 40)) {
//       restoreOldPack();
//       const JobEnd end = runJobInChild(bake, Interruption::killAtFileSize(limit));
//       checkOldOrNewPack(end);
//   }

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace test_support {

enum class JobEnd { answeredTrue, answeredFalse, killed, crashed };

inline const char* describe(JobEnd end) {
    switch (end) {
        case JobEnd::answeredTrue: return "answered true";
        case JobEnd::answeredFalse: return "answered false";
        case JobEnd::killed: return "killed";
        case JobEnd::crashed: return "crashed";
    }
    return "?";
}

struct Interruption {
    enum class Kind { none, killAfter, killAtFileSize, failAtFileSize } kind = Kind::none;
    std::chrono::microseconds delay{0};
    std::uint64_t fileSizeLimit = 0;

    static Interruption none() { return {}; }
    // SIGKILL from the parent after the delay (the job may finish first).
    static Interruption killAfter(std::chrono::microseconds delay) { return {Kind::killAfter, delay, 0}; }
    // The child dies (SIGXFSZ, not caught) at the first write that would take any file past
    // limit bytes: a kill at an exact moment of the job's writing.
    static Interruption killAtFileSize(std::uint64_t limit) { return {Kind::killAtFileSize, {}, limit}; }
    // Writes past limit bytes fail with EFBIG and the job goes on, as on a full disk.
    static Interruption failAtFileSize(std::uint64_t limit) { return {Kind::failAtFileSize, {}, limit}; }
};

// Runs job in a child process under the interruption and tells how the child ended.
inline JobEnd runJobInChild(const std::function<bool()>& job, Interruption interruption = Interruption::none()) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return JobEnd::crashed;
    }
    if (pid == 0) {
        if (interruption.kind == Interruption::Kind::killAtFileSize ||
            interruption.kind == Interruption::Kind::failAtFileSize) {
            ::signal(SIGXFSZ, interruption.kind == Interruption::Kind::failAtFileSize ? SIG_IGN : SIG_DFL);
            const rlimit limit{interruption.fileSizeLimit, interruption.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        const bool answer = job();
        ::_exit(answer ? 0 : 1);
    }
    if (interruption.kind == Interruption::Kind::killAfter) {
        std::this_thread::sleep_for(interruption.delay);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return JobEnd::answeredTrue;
        if (WEXITSTATUS(status) == 1) return JobEnd::answeredFalse;
        return JobEnd::crashed;  // a sanitizer report, say
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGXFSZ)) return JobEnd::killed;
    return JobEnd::crashed;
}

// count values spread evenly over [0, total], both ends included, without repeats.
inline std::vector<std::uint64_t> spreadOver(std::uint64_t total, unsigned count) {
    std::vector<std::uint64_t> points;
    if (count < 2) count = 2;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t point = total * i / (count - 1);
        if (points.empty() || points.back() != point) points.push_back(point);
    }
    return points;
}

// How long the job takes uninterrupted, measured in a child (so the parent's state stays as it
// was); a base for spreading kill delays over the job's run.
inline std::chrono::microseconds durationOf(const std::function<bool()>& job) {
    const auto start = std::chrono::steady_clock::now();
    runJobInChild(job);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace test_support

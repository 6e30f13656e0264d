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
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

enum class JobEnd { answeredTrue, answeredFalse, killed, timedOut, crashed };

inline const char* describe(JobEnd end) {
    switch (end) {
        case JobEnd::answeredTrue: return "answered true";
        case JobEnd::answeredFalse: return "answered false";
        case JobEnd::killed: return "killed";
        case JobEnd::timedOut: return "ran out of time";
        case JobEnd::crashed: return "crashed";
    }
    return "?";
}

inline void PrintTo(JobEnd end, std::ostream* out) {
    *out << describe(end);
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

// Starts job in a child process under the interruption; endOfJob tells how it ended. For a test
// that runs something else meanwhile (another job, against the same files).
inline pid_t startJobInChild(const std::function<bool()>& job, Interruption interruption = Interruption::none()) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return pid;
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
    return pid;
}

// How a child's status tells it ended.
inline JobEnd jobEndOfStatus(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return JobEnd::answeredTrue;
        if (WEXITSTATUS(status) == 1) return JobEnd::answeredFalse;
        return JobEnd::crashed;  // a sanitizer report, say
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGXFSZ)) return JobEnd::killed;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return JobEnd::timedOut;
    return JobEnd::crashed;
}

// Waits for the child started by startJobInChild and tells how it ended.
inline JobEnd endOfJob(pid_t pid) {
    if (pid < 0) {
        return JobEnd::crashed;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return jobEndOfStatus(status);
}

// Runs job in a child process under the interruption and tells how the child ended.
inline JobEnd runJobInChild(const std::function<bool()>& job, Interruption interruption = Interruption::none()) {
    const pid_t pid = startJobInChild(job, interruption);
    if (pid >= 0 && interruption.kind == Interruption::Kind::killAfter) {
        std::this_thread::sleep_for(interruption.delay);
        ::kill(pid, SIGKILL);
    }
    return endOfJob(pid);
}

// Called first in a child's job that must neither hang nor grow without bound: the child ends
// (JobEnd::timedOut) after seconds, and allocations that would take it past headroom bytes more
// address space than it holds now fail (under a sanitizer, whose reserved shadow counts too, the
// child then ends with an error report). A hang or a runaway allocation then fails the test
// instead of stalling the suite or the machine.
inline void boundTimeAndMemory(unsigned seconds, std::uint64_t headroom) {
    std::uint64_t heldKiB = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) {
            heldKiB = std::stoull(line.substr(line.find_first_of("0123456789")));
        }
    }
    const rlimit limit{heldKiB * 1024 + headroom, heldKiB * 1024 + headroom};
    ::setrlimit(RLIMIT_AS, &limit);
    ::alarm(seconds);
}

// The staging files a swap's journal names, in the order the swap moves them (the lines that tell
// which folder and which files they are left out).
inline std::vector<std::string> namesInSwapJournal(const std::filesystem::path& journal) {
    std::vector<std::string> names;
    std::ifstream in(journal, std::ios::binary);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        if (line.ends_with(".tmp")) {
            names.push_back(line);
        }
    }
    return names;
}

// For a swap's test seam: before step (from 1) moves the step's staging file into place,
// something outside the bake removes that file.
inline void removeStagingFileOfStep(const std::filesystem::path& journal, std::size_t step) {
    const std::vector<std::string> names = namesInSwapJournal(journal);
    if (step >= 1 && step <= names.size()) {
        std::filesystem::remove(journal.parent_path() / names[step - 1]);
    }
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

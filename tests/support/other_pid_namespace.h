#pragma once

// A run that this process cannot see: a process in a PID namespace of its own, with its own
// /proc (as under `unshare -p -f --mount-proc`, or in a container that shares a folder with the
// host). The body runs there, makes whatever a live run holds, and calls hold(report): the report
// reaches the test, and the body stays held there (its objects alive) until the test lets it go.
//
//   test_support::OtherPidNamespace other([&](const test_support::OtherPidNamespace::Hold& hold) {
//       packfile::StagedFile staged(target);
//       hold(staged.stagingPath());                  // the test runs while this is alive
//   });
//   if (!other.running()) GTEST_SKIP() << other.whyNot();
//   ... other.report() ...
//
// Needs the right to make namespaces and mount /proc (root, here); without it running() is false
// and whyNot() says why. Every wait is bounded: a stuck body is killed.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

class OtherPidNamespace {
public:
    using Hold = std::function<void(const std::string& report)>;

    explicit OtherPidNamespace(const std::function<void(const Hold&)>& body) {
        int toTest[2];
        int toBody[2];
        if (::pipe2(toTest, O_CLOEXEC) != 0 || ::pipe2(toBody, O_CLOEXEC) != 0) {
            why = "no pipe";
            return;
        }
        std::fflush(nullptr);
        child = ::fork();
        if (child == 0) {
            ::close(toTest[0]);
            ::close(toBody[1]);
            runOutside(body, toTest[1], toBody[0]);
        }
        ::close(toTest[1]);
        ::close(toBody[0]);
        reportEnd = toTest[0];
        releaseEnd = toBody[1];
        if (child < 0) {
            why = "fork failed";
            return;
        }
        const std::string message = readMessage();
        if (message.starts_with("ready ")) {
            reported = message.substr(6);
        } else {
            why = message.empty() ? "the other namespace never became ready" : message;
        }
    }

    ~OtherPidNamespace() {
        if (releaseEnd >= 0) ::close(releaseEnd);  // lets the body go
        if (reportEnd >= 0) ::close(reportEnd);
        if (child <= 0) return;
        for (int waited = 0; waited < 500; ++waited) {
            if (::waitpid(child, nullptr, WNOHANG) == child) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }

    OtherPidNamespace(const OtherPidNamespace&) = delete;
    OtherPidNamespace& operator=(const OtherPidNamespace&) = delete;

    [[nodiscard]] bool running() const { return why.empty(); }
    [[nodiscard]] const std::string& whyNot() const { return why; }
    [[nodiscard]] const std::string& report() const { return reported; }

private:
    // In the forked child: a new PID and mount namespace; its first process (the grandchild)
    // mounts a /proc of its own and runs the body.
    [[noreturn]] static void runOutside(const std::function<void(const Hold&)>& body, int toTest, int toBody) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            say(toTest, std::string("cannot make a PID namespace: ") + std::strerror(errno));
            ::_exit(0);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // goes with its parent, which the test may kill
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                say(toTest, std::string("cannot mount /proc there: ") + std::strerror(errno));
                ::_exit(0);
            }
            body([&](const std::string& report) {
                say(toTest, "ready " + report);
                char ignored;
                while (::read(toBody, &ignored, 1) < 0 && errno == EINTR) {
                }
            });
            ::_exit(0);
        }
        ::close(toTest);
        ::close(toBody);
        ::waitpid(first, nullptr, 0);
        ::_exit(0);
    }

    static void say(int end, const std::string& message) {
        const std::string line = message + "\n";
        (void)!::write(end, line.data(), line.size());
    }

    // One line from the body, waiting at most a few seconds.
    std::string readMessage() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd readable{reportEnd, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char c;
            if (::read(reportEnd, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }

    pid_t child = -1;
    int reportEnd = -1;
    int releaseEnd = -1;
    std::string reported;
    std::string why;
};

}  // namespace test_support

// The libFuzzer entry points shared by every fuzz program, and the helpers of fuzz_target.h.
//
// Setting HFN_FUZZ_WRITE_SEEDS=<dir> makes a program write its seeds into <dir> and exit
// instead of fuzzing; make_corpus.sh uses this so that each target keeps its seeds beside
// its checks.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace fuzz {

namespace {

// Scratch directory names are this prefix, the process id, '_' and the six characters mkdtemp
// fills in, so hfn_fuzz_4242_a1B2c3 yields the id 4242.
constexpr std::string_view scratchPrefix = "hfn_fuzz_";

// A fuzz program that ends on a finding aborts without cleaning up; its scratch directory
// (named after its process id) goes when the next program starts.
void removeScratchOfEndedPrograms(const std::filesystem::path& base) {
    std::error_code error;
    std::vector<std::filesystem::path> ended;
    for (auto it = std::filesystem::directory_iterator(base, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(scratchPrefix)) {
            continue;
        }
        // The text between the prefix and the next '_' must be one to nine decimal digits, or the
        // entry is left alone; nine digits keep std::stol and the cast to pid_t in range.
        const std::string rest = name.substr(scratchPrefix.size());
        const auto separator = rest.find('_');
        const std::string pid = rest.substr(0, separator);
        if (separator == std::string::npos || pid.empty() || pid.size() > 9 ||
            pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // Signal 0 only tests whether the process exists; only ESRCH counts as ended, so a
        // directory of a process of another user (EPERM) is kept.
        if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) {
            ended.push_back(it->path());
        }
    }
    // Removal waits until the walk is done, so the directory iterator never sees its own directory
    // change under it.
    for (const auto& path : ended) {
        std::filesystem::remove_all(path, error);
    }
}

std::filesystem::path makeScratchDirectory() {
    std::error_code error;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, error)) {
        base = std::filesystem::temp_directory_path();
    }
    removeScratchOfEndedPrograms(base);
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // passed through data().
    std::string pattern = (base / (std::string(scratchPrefix) + std::to_string(::getpid()) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("fuzz: cannot create a scratch directory");
        std::abort();
    }
    return pattern;
}

void removeScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(scratchDirectory(), ignored);
}

void writeSeeds(const char* directory) {
    const std::filesystem::path out(directory);
    std::filesystem::create_directories(out);
    // A target without makeSeeds still gets an empty output directory; each seed's name becomes
    // its file name.
    for (const Seed& seed : target().makeSeeds ? target().makeSeeds() : std::vector<Seed>{}) {
        writeWholeFile(out / seed.name, seed.bytes);
    }
}

}  // namespace

void fail(std::string_view rule, std::string_view detail) {
    std::cerr << "\nfuzz check failed: " << rule;
    if (!detail.empty()) {
        std::cerr << " [" << detail << "]";
    }
    std::cerr << std::endl;
    // Aborting rather than returning is what makes libFuzzer keep the input as a crash.
    std::abort();
}

const std::filesystem::path& scratchDirectory() {
    static const std::filesystem::path directory = makeScratchDirectory();
    // The exit handler is registered only after the directory static is built, so at exit it runs
    // before that static is destroyed and can still read the path; a process that never asks for
    // scratch space registers nothing.
    static const bool cleanupRegistered = (std::atexit(removeScratchDirectory), true);
    (void)cleanupRegistered;
    return directory;
}

void writeWholeFile(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a failed write shows in the check below.
    out.close();
    if (!out) {
        fail("cannot write a scratch file", path.string());
    }
}

Bytes readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as no bytes.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytesOf(text);
}

Bytes bytesOf(std::string_view text) {
    const auto* first = reinterpret_cast<const std::byte*>(text.data());
    return Bytes(first, first + text.size());
}

ByteBuilder& ByteBuilder::raw(std::string_view text) {
    return raw(bytesOf(text));
}

ByteBuilder& ByteBuilder::raw(std::span<const std::byte> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

ByteBuilder& ByteBuilder::text(std::string_view text) {
    raw(text);
    bytes.push_back(std::byte{0});
    return *this;
}

// Writes the low width bytes of value, lowest first: le(0x0102, 2) gives 02 01, and a width of 0
// writes nothing.
ByteBuilder& ByteBuilder::le(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
    }
    return *this;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In seed mode the seeds are written and the process exits before any input is read; std::exit
    // still runs the scratch cleanup if a seed bake used it.
    if (const char* seedDirectory = std::getenv("HFN_FUZZ_WRITE_SEEDS")) {
        fuzz::writeSeeds(seedDirectory);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Always 0: a broken rule never comes back here, it aborts inside checkOneInput.
    fuzz::target().checkOneInput(std::span(reinterpret_cast<const std::byte*>(data), size));
    return 0;
}

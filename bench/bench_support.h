// Pieces the benchmark drivers share: timing, the "seconds <s> entries <n> bytes <b>" line,
// the generated input tree and the read-every-entry pass over a pack.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "packfile/entry.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void printTimed(double seconds, std::uint64_t entries, std::uint64_t bytes) {
    std::printf("seconds %.6f entries %llu bytes %llu\n", seconds, static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(bytes));
}

// Writes count files of 1 KiB to 4 MiB into dir/d<i % 37>/file<i>.bin, their sizes log-uniform and
// then scaled so that they add up to about total, their bytes from fill(random, size). Prints
// "files <n> bytes <b>".
template <typename Fill>
int makeFiles(const std::string& dir, std::uint64_t total, std::uint64_t count, Fill fill) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> exponent(10.0, 22.0);
    std::vector<double> sizes(count);
    double sum = 0;
    for (double& size : sizes) {
        size = std::pow(2.0, exponent(random));
        sum += size;
    }
    const double scale = static_cast<double>(total) / sum;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto size = static_cast<std::size_t>(std::clamp(sizes[i] * scale, 1024.0, 4194304.0));
        // Appended piece by piece: a concatenation chain draws a false -Wrestrict warning from
        // GCC 12 in release builds.
        std::string subdirectory = "d";
        subdirectory += std::to_string(i % 37);
        std::string name = "file";
        name += std::to_string(i);
        name += ".bin";
        const std::filesystem::path path = std::filesystem::path(dir) / subdirectory / name;
        std::filesystem::create_directories(path.parent_path());
        const std::vector<std::byte> bytes = fill(random, size);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        written += size;
    }
    std::printf("files %llu bytes %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(written));
    return 0;
}

// The path of the i-th of many small entries: spread over 100 folders of 7 subfolders each, with
// three extensions in turn.
inline std::string smallEntryPath(std::uint64_t i) {
    std::string path = "dir";
    path += std::to_string(i % 100);
    path += "/sub";
    path += std::to_string(i % 7);
    path += "/entry";
    path += std::to_string(i);
    path += i % 3 == 0 ? ".vmt" : i % 3 == 1 ? ".vtf" : ".mdl";
    return path;
}

// Opens the pack at path with open(path) and reads every entry; the time printed includes the
// open. Returns 1 when the open or any read fails.
template <typename Open>
int readEveryEntry(const std::string& path, Open open) {
    const auto start = Clock::now();
    auto pack = open(path);
    if (!pack) {
        return 1;
    }
    std::uint64_t bytes = 0, entries = 0;
    bool ok = true;
    pack->forEachEntry([&](const std::string& entryPath, const packfile::Entry&) {
        const auto data = pack->readEntry(entryPath);
        ok = ok && data.has_value();
        bytes += data ? data->size() : 0;
        ++entries;
    });
    if (!ok) {
        return 1;
    }
    printTimed(secondsSince(start), entries, bytes);
    return 0;
}

}  // namespace bench

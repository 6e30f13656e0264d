// Driver for bench/vpk_bake_read.sh: makes the input files and packs, and times the VPK code.
//
//   vpk_bench make-files <dir> <total bytes> <count>   files of 1 KiB to 4 MiB adding up to about total
//   vpk_bench bake <files dir> <out_dir.vpk>           create a version 1 pack, add every file
//                                                       (data in the directory file), bake;
//                                                       "seconds" is the bake, "with_add" all of it
//   vpk_bench read <dir.vpk>                            open and read every entry
//   vpk_bench make-many <out_dir.vpk> <count>           a pack of count small entries
//
// Timed modes print "seconds <s> entries <n> bytes <b>".

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::secondsSince;

std::vector<std::byte> randomBytes(std::mt19937_64& random, std::size_t size) {
    std::vector<std::byte> bytes(size);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    for (; i < size; ++i) {
        bytes[i] = static_cast<std::byte>(random());
    }
    return bytes;
}

int bake(const std::string& filesDir, const std::string& out) {
    const auto start = Clock::now();
    auto pack = packfile::VPK::create(out, 1);
    if (!pack) {
        return 1;
    }
    packfile::EntryOptions options;
    options.saveToDirectory = true;
    const std::int64_t added = pack->addDirectory("", filesDir, options);
    const auto bakeStart = Clock::now();
    if (added <= 0 || !pack->bake()) {
        return 1;
    }
    const double bakeSeconds = secondsSince(bakeStart);
    std::printf("seconds %.6f entries %lld bytes %llu with_add %.6f\n", bakeSeconds, static_cast<long long>(added),
                static_cast<unsigned long long>(fs::file_size(out)), secondsSince(start));
    return 0;
}

int makeMany(const std::string& out, std::uint64_t count) {
    auto pack = packfile::VPK::create(out, 1);
    if (!pack) {
        return 1;
    }
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::size_t> size(0, 2048);
    packfile::EntryOptions options;
    options.saveToDirectory = true;
    options.preloadBytes = 16;
    for (std::uint64_t i = 0; i < count; ++i) {
        pack->addEntry(bench::smallEntryPath(i), randomBytes(random, size(random)), options);
    }
    return pack->bake() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "make-files") {
        return bench::makeFiles(args[1], std::stoull(args[2]), std::stoull(args[3]), randomBytes);
    }
    if (args.size() == 3 && args[0] == "bake") {
        return bake(args[1], args[2]);
    }
    if (args.size() == 2 && args[0] == "read") {
        return bench::readEveryEntry(args[1], [](const std::string& path) { return packfile::VPK::open(path); });
    }
    if (args.size() == 3 && args[0] == "make-many") {
        return makeMany(args[1], std::stoull(args[2]));
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/vpk_bench.cpp\n");
    return 2;
}

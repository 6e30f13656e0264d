// Driver for bench/zip_pack.sh: makes the input files and archives, and runs the ZIP pack code.
//
//   zip_pack_bench make-files <dir> <total bytes> <count>    files of 1 KiB to 4 MiB adding up to
//                                                            about total, half of each text-like
//   zip_pack_bench bake <files dir> <out.zip> <method> <level>
//                                                            create an archive, add every file,
//                                                            bake with that method and level
//   zip_pack_bench read <archive>                            open and read every entry
//   zip_pack_bench make-many <out.zip> <count>               an archive of count small entries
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
#include "packfile/formats/zip.h"
#include "packfile/pack_file.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::secondsSince;

// Half random bytes, half words from a small vocabulary: deflate has something to do, and
// something it cannot shrink.
std::vector<std::byte> mixedBytes(std::mt19937_64& random, std::size_t size) {
    static const char* const words[] = {"model",  "texture", "vertex", "normal", "bone ",  "alpha",
                                        "origin", "angles",  "scale ", "\n",     "{ ",     "} "};
    std::vector<std::byte> bytes(size);
    const std::size_t textStart = size / 2;
    for (std::size_t i = 0; i < textStart; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, textStart - i));
    }
    for (std::size_t i = textStart; i < size;) {
        const char* word = words[random() % std::size(words)];
        for (; *word != '\0' && i < size; ++word, ++i) {
            bytes[i] = static_cast<std::byte>(*word);
        }
    }
    return bytes;
}

int bake(const std::string& filesDir, const std::string& out, std::int16_t method, std::int16_t level) {
    const auto start = Clock::now();
    auto pack = packfile::ZIP::create(out);
    if (!pack) {
        return 1;
    }
    const std::int64_t added = pack->addDirectory("", filesDir, packfile::EntryOptions{});
    if (added <= 0 || !pack->bake("", {.compressionType = method, .compressionStrength = level})) {
        return 1;
    }
    std::printf("seconds %.6f entries %lld bytes %llu\n", secondsSince(start), static_cast<long long>(added),
                static_cast<unsigned long long>(fs::file_size(out)));
    return 0;
}

int makeMany(const std::string& out, std::uint64_t count) {
    auto pack = packfile::ZIP::create(out);
    if (!pack) {
        return 1;
    }
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::size_t> size(0, 2048);
    for (std::uint64_t i = 0; i < count; ++i) {
        pack->addEntry(bench::smallEntryPath(i), mixedBytes(random, size(random)), {.compressionType = 8, .compressionStrength = 6});
    }
    return pack->bake() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "make-files") {
        return bench::makeFiles(args[1], std::stoull(args[2]), std::stoull(args[3]), mixedBytes);
    }
    if (args.size() == 5 && args[0] == "bake") {
        return bake(args[1], args[2], static_cast<std::int16_t>(std::stoi(args[3])),
                    static_cast<std::int16_t>(std::stoi(args[4])));
    }
    if (args.size() == 2 && args[0] == "read") {
        return bench::readEveryEntry(args[1], [](const std::string& path) { return packfile::PackFile::open(path); });
    }
    if (args.size() == 3 && args[0] == "make-many") {
        return makeMany(args[1], std::stoull(args[2]));
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/zip_pack_bench.cpp\n");
    return 2;
}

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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "packfile/formats/zip.h"
#include "packfile/pack_file.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

int makeFiles(const std::string& dir, std::uint64_t total, std::uint64_t count) {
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
        const fs::path path = fs::path(dir) / subdirectory / name;
        fs::create_directories(path.parent_path());
        const auto bytes = mixedBytes(random, size);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        written += size;
    }
    std::printf("files %llu bytes %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(written));
    return 0;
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

int readAll(const std::string& path) {
    const auto start = Clock::now();
    auto pack = packfile::PackFile::open(path);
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
    std::printf("seconds %.6f entries %llu bytes %llu\n", secondsSince(start), static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(bytes));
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
        std::string path = "dir";
        path += std::to_string(i % 100);
        path += "/sub";
        path += std::to_string(i % 7);
        path += "/entry";
        path += std::to_string(i);
        path += i % 3 == 0 ? ".vmt" : i % 3 == 1 ? ".vtf" : ".mdl";
        pack->addEntry(path, mixedBytes(random, size(random)), {.compressionType = 8, .compressionStrength = 6});
    }
    return pack->bake() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "make-files") {
        return makeFiles(args[1], std::stoull(args[2]), std::stoull(args[3]));
    }
    if (args.size() == 5 && args[0] == "bake") {
        return bake(args[1], args[2], static_cast<std::int16_t>(std::stoi(args[3])),
                    static_cast<std::int16_t>(std::stoi(args[4])));
    }
    if (args.size() == 2 && args[0] == "read") {
        return readAll(args[1]);
    }
    if (args.size() == 3 && args[0] == "make-many") {
        return makeMany(args[1], std::stoull(args[2]));
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/zip_pack_bench.cpp\n");
    return 2;
}

// Driver for bench/vpk_rebake.sh: makes packs whose data lies in several numbered files, and times
// a bake of such a pack, with one small entry added, into another folder. The script builds it
// against earlier trees too, so it uses only the pack calls they share.
//
//   vpk_rebake_bench make-vpk <files dir> <out_dir.vpk> <archive bytes>
//                            a version 2 pack of every file, its data in numbered archives of
//                            about archive bytes each
//   vpk_rebake_bench make-set <files dir> <pack000.vpk> <archive bytes>
//                            a numbered set of every file, about archive bytes per archive
//   vpk_rebake_bench rebake <pack> <output dir>
//                            open the pack, add one small entry, bake into the output dir
//
// rebake prints "seconds <s> entries <n> bytes <b>": the bake alone, the entries baked and the
// bytes of the files in the output dir.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_vtmb.h"
#include "packfile/pack_file.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::secondsSince;

// The regular files below dir, in path order, so that the same input always gives the same pack.
std::vector<fs::path> filesBelow(const std::string& dir) {
    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (item.is_regular_file()) {
            files.push_back(item.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

int makeVpk(const std::string& filesDir, const std::string& out, std::uint32_t archiveBytes) {
    auto pack = packfile::VPK::create(out, 2);
    if (!pack) {
        return 1;
    }
    static_cast<packfile::VPK&>(*pack).setArchiveSizeLimit(archiveBytes);
    return pack->addDirectory("", filesDir, packfile::EntryOptions{}) > 0 && pack->bake() ? 0 : 1;
}

// A set's new entries all go to one archive above the set's highest, so each archive is one bake
// of the files that fill it.
int makeSet(const std::string& filesDir, const std::string& out, std::uint64_t archiveBytes) {
    auto pack = packfile::VPK_VTMB::create(out);
    if (!pack) {
        return 1;
    }
    std::uint64_t pending = 0;
    for (const fs::path& file : filesBelow(filesDir)) {
        if (!pack->addEntry(fs::relative(file, filesDir).generic_string(), file.string())) {
            return 1;
        }
        pending += fs::file_size(file);
        if (pending >= archiveBytes) {
            if (!pack->bake()) {
                return 1;
            }
            pending = 0;
        }
    }
    return pending == 0 || pack->bake() ? 0 : 1;
}

std::uint64_t bytesOfFilesIn(const std::string& dir) {
    std::uint64_t bytes = 0;
    for (const auto& item : fs::directory_iterator(dir)) {
        bytes += item.is_regular_file() ? item.file_size() : 0;
    }
    return bytes;
}

int rebake(const std::string& packPath, const std::string& outputDir) {
    auto pack = packfile::PackFile::open(packPath);
    if (!pack) {
        return 1;
    }
    const std::string added(1024, 'x');
    if (!pack->addEntry("rebake/added.txt", std::as_bytes(std::span(added)))) {
        return 1;
    }
    const auto start = Clock::now();
    if (!pack->bake(outputDir)) {
        return 1;
    }
    bench::printTimed(secondsSince(start), pack->entryCount(), bytesOfFilesIn(outputDir));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "make-vpk") {
        return makeVpk(args[1], args[2], static_cast<std::uint32_t>(std::stoul(args[3])));
    }
    if (args.size() == 4 && args[0] == "make-set") {
        return makeSet(args[1], args[2], std::stoull(args[3]));
    }
    if (args.size() == 3 && args[0] == "rebake") {
        return rebake(args[1], args[2]);
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/vpk_rebake_bench.cpp\n");
    return 2;
}

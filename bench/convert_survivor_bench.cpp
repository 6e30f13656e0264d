// Helper of convert_survivor.sh.
//
//   convert_survivor_bench make <name_dir.vpk | name.vpk> <total bytes> <entries> [archive bytes]
//       Writes a version-1 survivor add-on, streamed so that even a big add-on needs little
//       memory. Without archive bytes all data lies in the one file, as add-ons ship; with them
//       the data goes to numbered archives beside the directory file (name_000.vpk, ...), each
//       filled up to about that many bytes. Prints "entries E bytes B kept K": K counts the data
//       bytes of the entries the converter keeps.
//
//   convert_survivor_bench hold <output> <kept bytes> <entries> <input>...
//       The least work of any converter that, as ours does, holds every kept entry in memory
//       until it writes the new add-on: reads the first kept bytes of the inputs, in pieces of
//       kept / entries bytes, each into a buffer of its own, and only then writes them all to
//       output, in large writes. Its time is the floor under the converter's.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundations/checksums.h"

namespace {

struct Planned {
    std::string dir, name, ext;
    std::uint64_t size = 0;
    std::uint16_t preload = 0;
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
    std::uint16_t archive = 0x7FFF;
    bool kept = true;
};

std::uint32_t crcOf(const std::vector<char>& data) {
    return crc32Of(std::as_bytes(std::span<const char>(data)));
}

void fill(std::vector<char>& data, std::uint64_t seed) {
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& ch : data) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        ch = static_cast<char>(s >> 24);
    }
}

void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string archivePath(const std::string& directoryPath, std::uint16_t index) {
    const std::string stem = directoryPath.substr(0, directoryPath.size() - std::string("_dir.vpk").size());
    char number[8];
    std::snprintf(number, sizeof number, "_%03u", static_cast<unsigned>(index));
    return stem + number + ".vpk";
}

int make(const std::string& path, std::uint64_t totalBytes, std::uint64_t count, std::uint64_t archiveBytes) {
    if (archiveBytes > 0 && !path.ends_with("_dir.vpk")) {
        std::cerr << "numbered archives need a directory file named name_dir.vpk\n";
        return 2;
    }
    // A survivor add-on's mix: mostly models, textures and sounds, some of them of the kinds
    // the converter leaves out.
    struct Kind {
        const char* dir;
        const char* prefix;
        const char* suffix;
        const char* ext;
        bool kept;
    };
    const Kind kinds[] = {
        {"models/survivors", "survivor_namvet_part", "", "mdl", true},
        {"models/survivors", "survivor_namvet_part", "", "vvd", true},
        {"models/survivors", "part", "_light", "mdl", false},
        {"models/weapons/arms", "v_arms_bill_part", "", "mdl", true},
        {"models/weapons/arms", "v_arms_zoey_part", "", "mdl", false},
        {"materials/models/survivors/maya", "texture", "", "vtf", true},
        {"materials/vgui/hud", "icon", "", "vtf", false},
        {"sound/player/survivor/voice/namvet", "line", "", "wav", true},
        {"sound/player/survivor/voice/namvet", "line", "", "wav", true},
        {"particles/maya", "effect", "", "pcf", true},
    };
    std::vector<Planned> plan;
    const std::uint64_t average = totalBytes / count;
    std::uint64_t planned = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Kind& kind = kinds[i % (sizeof kinds / sizeof kinds[0])];
        Planned p;
        p.dir = kind.dir;
        p.name = std::string(kind.prefix) + std::to_string(i) + kind.suffix;
        p.ext = kind.ext;
        // Sizes spread from a quarter to 1.75 times the average; the last entry takes the rest.
        p.size = i + 1 == count ? (totalBytes > planned ? totalBytes - planned : 0)
                                : average / 4 + (i * 7919 % 1000) * (average * 3 / 2) / 1000;
        p.preload = (i % 5 == 0) ? 256 : 0;
        if (p.preload > p.size) p.preload = static_cast<std::uint16_t>(p.size);
        p.kept = kind.kept;
        planned += p.size;
        plan.push_back(p);
    }
    plan.push_back({"materials/vgui", "s_panel_namvet", "vtf", 65536, 0, 0, 0, 0x7FFF, true});
    plan.push_back({"materials/vgui", "s_panel_namvet_incap", "vtf", 65536, 0, 0, 0, 0x7FFF, true});

    // Pass 1: checksums and data offsets (data generated twice rather than held).
    std::uint64_t dataOffset = 0;
    std::uint16_t archive = 0;
    std::vector<char> buffer;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        buffer.resize(plan[i].size);
        fill(buffer, i);
        plan[i].crc = crcOf(buffer);
        if (archiveBytes > 0) {
            if (dataOffset >= archiveBytes) {
                ++archive;
                dataOffset = 0;
            }
            plan[i].archive = archive;
        }
        plan[i].offset = dataOffset;
        dataOffset += plan[i].size - plan[i].preload;
    }
    std::map<std::string, std::map<std::string, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < plan.size(); ++i) groups[plan[i].ext][plan[i].dir].push_back(i);
    std::string tree;
    for (const auto& [ext, dirs] : groups) {
        tree += ext + '\0';
        for (const auto& [dir, items] : dirs) {
            tree += dir + '\0';
            for (std::size_t i : items) {
                const Planned& p = plan[i];
                tree += p.name + '\0';
                put(tree, p.crc, 4);
                put(tree, p.preload, 2);
                put(tree, p.archive, 2);
                put(tree, p.offset, 4);
                put(tree, p.size - p.preload, 4);
                put(tree, 0xFFFF, 2);
                buffer.resize(p.size);
                fill(buffer, i);
                tree.append(buffer.data(), p.preload);
            }
            tree += '\0';
        }
        tree += '\0';
    }
    tree += '\0';

    std::ofstream out(path, std::ios::binary);
    std::string header;
    put(header, 0x55AA1234u, 4);
    put(header, 1, 4);
    put(header, tree.size(), 4);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(tree.data(), static_cast<std::streamsize>(tree.size()));
    std::ofstream archiveOut;
    std::uint16_t openArchive = 0x7FFF;
    std::uint64_t total = 0, kept = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        buffer.resize(plan[i].size);
        fill(buffer, i);
        std::ofstream* target = &out;
        if (plan[i].archive != 0x7FFF) {
            if (plan[i].archive != openArchive) {
                if (archiveOut.is_open()) archiveOut.close();
                archiveOut.open(archivePath(path, plan[i].archive), std::ios::binary | std::ios::trunc);
                openArchive = plan[i].archive;
            }
            target = &archiveOut;
        }
        target->write(buffer.data() + plan[i].preload, static_cast<std::streamsize>(plan[i].size - plan[i].preload));
        total += plan[i].size;
        if (plan[i].kept) kept += plan[i].size;
        if (!*target) {
            std::cerr << "cannot write the add-on beside " << path << "\n";
            return 1;
        }
    }
    bool archivesOk = true;
    if (archiveOut.is_open()) {
        archiveOut.close();
        archivesOk = !archiveOut.fail();
    }
    out.close();
    if (!out || !archivesOk) {
        std::cerr << "cannot write " << path << "\n";
        return 1;
    }
    std::cout << "entries " << plan.size() << " bytes " << total << " kept " << kept << "\n";
    return 0;
}

int hold(const std::string& output, std::uint64_t keptBytes, std::uint64_t entries,
         const std::vector<std::string>& inputs) {
    const std::uint64_t piece = keptBytes / std::max<std::uint64_t>(entries, 1) + 1;
    std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> held;
    std::uint64_t remaining = keptBytes;
    for (const std::string& input : inputs) {
        const int file = ::open(input.c_str(), O_RDONLY);
        if (file < 0) {
            std::cerr << "cannot read " << input << "\n";
            return 1;
        }
        for (ssize_t got = 1; remaining > 0 && got > 0;) {
            const std::size_t want = static_cast<std::size_t>(std::min(piece, remaining));
            auto buffer = std::make_unique_for_overwrite<char[]>(want);
            got = ::read(file, buffer.get(), want);
            if (got > 0) {
                held.emplace_back(std::move(buffer), static_cast<std::size_t>(got));
                remaining -= static_cast<std::uint64_t>(got);
            }
        }
        ::close(file);
    }
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        std::cerr << "cannot write " << output << "\n";
        return 1;
    }
    for (const auto& [buffer, size] : held) {
        if (::write(out, buffer.get(), size) != static_cast<ssize_t>(size)) {
            std::cerr << "cannot write " << output << "\n";
            return 1;
        }
    }
    return ::close(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && (argc == 5 || argc == 6)) {
        return make(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                    argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0);
    }
    if (mode == "hold" && argc >= 6) {
        return hold(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                    std::vector<std::string>(argv + 5, argv + argc));
    }
    std::cerr << "usage: see the comment at the top of bench/convert_survivor_bench.cpp\n";
    return 2;
}

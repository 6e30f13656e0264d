// Helper of convert_survivor.sh.
//
//   convert_survivor_bench make <file.vpk> <total bytes> <entries>
//       Writes a version-1 survivor add-on whose data all lies in the one file, streamed so that
//       even a big add-on needs little memory. Prints "entries E bytes B kept K": K counts the
//       data bytes of the entries the converter keeps.
//   convert_survivor_bench run <program> [args...]
//       Runs the program (its output discarded) and prints "seconds S peak_kib M" (wall time, peak resident memory).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Planned {
    std::string dir, name, ext;
    std::uint64_t size = 0;
    std::uint16_t preload = 0;
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
    bool kept = true;
};

std::uint32_t crcTable[256];

void initCrc() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crcTable[i] = c;
    }
}

std::uint32_t crcOf(const std::vector<char>& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : data) c = (c >> 8) ^ crcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF];
    return c ^ 0xFFFFFFFFu;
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

int make(const std::string& path, std::uint64_t totalBytes, std::uint64_t count) {
    initCrc();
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
    plan.push_back({"materials/vgui", "s_panel_namvet", "vtf", 65536, 0, 0, 0, true});
    plan.push_back({"materials/vgui", "s_panel_namvet_incap", "vtf", 65536, 0, 0, 0, true});

    // Pass 1: checksums and data offsets (data generated twice rather than held).
    std::uint64_t dataOffset = 0;
    std::vector<char> buffer;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        buffer.resize(plan[i].size);
        fill(buffer, i);
        plan[i].crc = crcOf(buffer);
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
                put(tree, 0x7FFF, 2);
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
    std::uint64_t total = 0, kept = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        buffer.resize(plan[i].size);
        fill(buffer, i);
        out.write(buffer.data() + plan[i].preload, static_cast<std::streamsize>(plan[i].size - plan[i].preload));
        total += plan[i].size;
        if (plan[i].kept) kept += plan[i].size;
    }
    if (!out) {
        std::cerr << "cannot write " << path << "\n";
        return 1;
    }
    std::cout << "entries " << plan.size() << " bytes " << total << " kept " << kept << "\n";
    return 0;
}

int run(char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The program's own messages would mix with the figures.
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "seconds " << seconds << " peak_kib " << usage.ru_maxrss << " exit "
              << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        return make(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    }
    if (mode == "run" && argc >= 3) {
        return run(argv + 2);
    }
    std::cerr << "usage: convert_survivor_bench make <file.vpk> <bytes> <entries> | run <program> [args...]\n";
    return 2;
}

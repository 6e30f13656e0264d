// Driver for bench/zip_engine.sh: makes the input files and times the ZIP engine on them.
//
//   zip_engine_bench make-small <dir> <count>             text-like files of 256 B to 16 KiB
//   zip_engine_bench make-large <dir> <count> <bytes>     files of the given size, mixing text,
//                                                         random bytes, runs and small alphabets
//   zip_engine_bench write <list> <out.zip> <method> <level>
//                                                         one entry per file named in the list (one
//                                                         path a line), data streamed from the file
//   zip_engine_bench read <archive.zip>                   reads every entry, each CRC checked
//   zip_engine_bench make-many <out.zip> <count>          count small deflated entries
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_support.h"
#include "zip/archive.h"
#include "zip/records.h"
#include "zip/stream_file.h"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::secondsSince;

// Each read in addFile and readArchive moves at most this many bytes; 1 MiB also fits the int32_t
// counts that writeEntryData and readEntryData take.
constexpr std::size_t transferSize = 1 << 20;

// Text that compresses about as well as configuration and material files do.
void appendText(std::mt19937_64& random, std::vector<char>& out, std::size_t size) {
    // The pick in appendText is value % 16, so this table has to keep exactly 16 words.
    static const char* const words[] = {"models/", "survivor", "_arms", ".vtf", "material ", "\"$basetexture\" ",
                                        "{\n", "}\n", "0.5 ", "hollowfen", "sound/", "\"$surfaceprop\" ",
                                        "flesh ", "1.0 ", "\t", "weapon_"};
    // The end is fixed before the loop so the text comes out exactly size bytes long: a word that
    // would pass it is cut, e.g. with 5 bytes left "survivor" adds only "survi".
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
        const std::uint64_t value = random();
        const char* word = words[value % 16];
        const std::size_t length = std::min(std::strlen(word), end - out.size());
        out.insert(out.end(), word, word + length);
        // About one draw in seven adds a digit after the word, taken from other bits of the same
        // value, and only while there is room left before end.
        if ((value >> 8) % 7 == 0 && out.size() < end) {
            out.push_back(static_cast<char>('0' + (value >> 16) % 10));
        }
    }
}

// Fills 8 bytes per draw; the last draw copies only what is left, e.g. size 13 copies 8 bytes at i
// = 0 and 5 at i = 8.
void appendRandom(std::mt19937_64& random, std::vector<char>& out, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(out.data() + start + i, &value, std::min<std::size_t>(8, size - i));
    }
}

// The result is the stream state after the write, so it is false when the file could not be opened
// or the write failed.
bool writeWhole(const fs::path& path, const std::vector<char>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Sizes are 2^8 to 2^14, so 256 B to 16 KiB, log-uniform, and files go into d0 to d52; the fixed
// seed gives the same tree on every run.
int makeSmall(const std::string& dir, std::uint64_t count) {
    std::mt19937_64 random(14);
    std::uniform_real_distribution<double> exponent(8.0, 14.0);
    std::uint64_t total = 0;
    std::vector<char> bytes;
    for (std::uint64_t i = 0; i < count; ++i) {
        bytes.clear();
        // Each file's bytes are text-like only, generated by appendText at the drawn size.
        appendText(random, bytes, static_cast<std::size_t>(std::pow(2.0, exponent(random))));
        std::string subdirectory = "d";
        subdirectory += std::to_string(i % 53);
        std::string name = "file";
        name += std::to_string(i);
        name += ".txt";
        const fs::path path = fs::path(dir) / subdirectory / name;
        if (!writeWhole(path, bytes)) {
            return 1;
        }
        total += bytes.size();
    }
    std::printf("files %llu bytes %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(total));
    return 0;
}

// Blocks of 64 KiB to 1 MiB, each text, random bytes, a run of one byte, or bytes from a
// small alphabet (like pixel data): a mix that compresses to about half.
int makeLarge(const std::string& dir, std::uint64_t count, std::uint64_t size) {
    std::mt19937_64 random(15);
    std::vector<char> bytes;
    for (std::uint64_t i = 0; i < count; ++i) {
        bytes.clear();
        bytes.reserve(size);
        while (bytes.size() < size) {
            // Blocks are 64 KiB shifted by 0 to 4, so 64, 128, 256 or 512 KiB or 1 MiB, and are
            // cut to what is left, so each file ends at exactly size bytes.
            const std::size_t block = std::min<std::size_t>(size - bytes.size(), (64u << 10) << (random() % 5));
            switch (random() % 4) {
            case 0: appendText(random, bytes, block); break;
            case 1: appendRandom(random, bytes, block); break;
            // A run of one byte value, picked by another draw.
            case 2: bytes.insert(bytes.end(), block, static_cast<char>(random())); break;
            default: {
                const std::size_t start = bytes.size();
                appendRandom(random, bytes, block);
                for (std::size_t j = start; j < bytes.size(); ++j) {
                    // Keeping the low four bits leaves a 16-symbol alphabet.
                    bytes[j] = static_cast<char>(bytes[j] & 0x0F);
                }
            }
            }
        }
        std::string name = "large";
        name += std::to_string(i);
        name += ".bin";
        if (!writeWhole(fs::path(dir) / name, bytes)) {
            return 1;
        }
    }
    // Every file is exactly size bytes, so the total is count * size.
    std::printf("files %llu bytes %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(count * size));
    return 0;
}

// Builds the central record for one entry: the host in the high byte of versionMadeBy, the file
// mode in the upper 16 bits of the external attributes, and the modification time as a DOS date.
zip::ZipFileInfo recordFor(const char* name, const struct stat& status, std::uint16_t method) {
    zip::ZipFileInfo info{};
    info.versionMadeBy = zip::hostUnix << 8 | 30;
    info.externalAttributes = static_cast<std::uint32_t>(status.st_mode) << 16;
    info.method = method;
    info.dosDate = zip::unixTimeToDosDate(status.st_mtime);
    info.name = name;
    return info;
}

// Streams one file into a new entry.
bool addFile(zip::ZipArchive* archive, const std::string& path, std::uint16_t method, std::int16_t level,
             std::vector<char>& buffer) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const zip::ZipFileInfo info = recordFor(path.c_str(), status, method);
    // The entry name is the path exactly as the list gives it.
    bool ok = zip::ZipArchive::openEntryForWriting(archive, &info, level, false, nullptr) == 0;
    // Reads until end of file: a read of 0 ends the loop with ok kept, and a negative read fails
    // it; a short write of any chunk fails it too.
    while (ok) {
        const ssize_t got = ::read(file, buffer.data(), buffer.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        const auto count = static_cast<std::int32_t>(got);
        ok = zip::ZipArchive::writeEntryData(archive, buffer.data(), count) == count;
    }
    ::close(file);
    // closeEntry comes first in the && so the entry is closed even after a failed read or write.
    return zip::ZipArchive::closeEntry(archive) == 0 && ok;
}

// The time covers everything from opening the list to closing the archive, not the compression
// alone.
int writeArchive(const std::string& listPath, const std::string& out, std::uint16_t method, std::int16_t level) {
    const auto start = Clock::now();
    std::ifstream list(listPath);
    zip::ZipStream* file = zip::ZipFileStream::create();
    zip::ZipArchive* archive = zip::ZipArchive::create();
    if (zip::ZipStream::open(file, out.c_str(), zip::ZipOpenMode::write | zip::ZipOpenMode::create) != 0 ||
        zip::ZipArchive::open(archive, file, zip::ZipOpenMode::write | zip::ZipOpenMode::create) != 0) {
        std::fprintf(stderr, "cannot create %s\n", out.c_str());
        return 1;
    }
    std::vector<char> buffer(transferSize);
    std::uint64_t entries = 0;
    bool ok = true;
    // Stops at the first file that fails; that file is still counted, but the run then returns 1.
    for (std::string path; ok && std::getline(list, path);) {
        ok = addFile(archive, path, method, level, buffer);
        ++entries;
    }
    // Each close comes before && ok so both the archive and the stream are closed even after a
    // failure.
    ok = zip::ZipArchive::close(archive) == 0 && ok;
    ok = zip::ZipStream::close(file) == 0 && ok;
    zip::ZipArchive::destroy(&archive);
    zip::ZipStream::destroy(&file);
    if (!ok) {
        std::fprintf(stderr, "writing %s failed\n", out.c_str());
        return 1;
    }
    // The bytes reported are the size of the finished archive, not the size of the inputs.
    bench::printTimed(secondsSince(start), entries, fs::file_size(out));
    return 0;
}

int readArchive(const std::string& path) {
    // As with writing, the timing includes opening the archive.
    const auto start = Clock::now();
    zip::ZipStream* file = zip::ZipFileStream::create();
    zip::ZipArchive* archive = zip::ZipArchive::create();
    if (zip::ZipStream::open(file, path.c_str(), zip::ZipOpenMode::read) != 0 ||
        zip::ZipArchive::open(archive, file, zip::ZipOpenMode::read) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<char> buffer(transferSize);
    std::uint64_t entries = 0, bytes = 0;
    bool ok = true;
    // A walk result of 0 means an entry is current; any other code ends the loop.
    std::int32_t walk = zip::ZipArchive::moveToFirstEntry(archive);
    for (; ok && walk == 0; walk = zip::ZipArchive::moveToNextEntry(archive)) {
        ok = zip::ZipArchive::openEntryForReading(archive, false, nullptr) == 0;
        // got starts at 1 only to enter the loop, and reading ends at 0, the end of the entry, or
        // below 0, an error.
        for (std::int32_t got = 1; ok && got > 0;) {
            got = zip::ZipArchive::readEntryData(archive, buffer.data(), static_cast<std::int32_t>(buffer.size()));
            ok = got >= 0;
            bytes += got > 0 ? static_cast<std::uint64_t>(got) : 0;
        }
        // The close compares the CRC of the bytes read with the recorded one.
        ok = zip::ZipArchive::closeEntry(archive) == 0 && ok;
        ++entries;
    }
    // A walk that stops with any code but endOfList counts as a failure, even when every entry
    // read so far was good.
    ok = ok && walk == zip::ZipError::endOfList;
    zip::ZipArchive::close(archive);
    zip::ZipStream::close(file);
    zip::ZipArchive::destroy(&archive);
    zip::ZipStream::destroy(&file);
    if (!ok) {
        // The entry that fails is counted before the loop ends, so the number counts that entry
        // too.
        std::fprintf(stderr, "reading %s failed at entry %llu\n", path.c_str(), static_cast<unsigned long long>(entries));
        return 1;
    }
    bench::printTimed(secondsSince(start), entries, bytes);
    return 0;
}

int makeMany(const std::string& out, std::uint64_t count) {
    zip::ZipStream* file = zip::ZipFileStream::create();
    zip::ZipArchive* archive = zip::ZipArchive::create();
    if (zip::ZipStream::open(file, out.c_str(), zip::ZipOpenMode::write | zip::ZipOpenMode::create) != 0 ||
        zip::ZipArchive::open(archive, file, zip::ZipOpenMode::write | zip::ZipOpenMode::create) != 0) {
        return 1;
    }
    // The fixed seed, mode and time make the archive depend only on count.
    std::mt19937_64 random(16);
    std::vector<char> bytes;
    struct stat status {};
    status.st_mode = S_IFREG | 0644;
    status.st_mtime = 1700000000;
    bool ok = true;
    for (std::uint64_t i = 0; ok && i < count; ++i) {
        bytes.clear();
        // Each entry holds 0 to 2047 bytes of text, spread over 100 folders.
        appendText(random, bytes, random() % 2048);
        std::string name = "dir";
        name += std::to_string(i % 100);
        name += "/entry";
        name += std::to_string(i);
        name += ".vmt";
        const zip::ZipFileInfo info = recordFor(name.c_str(), status, zip::ZipMethod::deflate);
        // Every entry is deflated at level 6.
        ok = zip::ZipArchive::openEntryForWriting(archive, &info, 6, false, nullptr) == 0;
        const auto size = static_cast<std::int32_t>(bytes.size());
        // An empty entry skips writeEntryData and is only opened and closed.
        ok = ok && (size == 0 || zip::ZipArchive::writeEntryData(archive, bytes.data(), size) == size);
        ok = zip::ZipArchive::closeEntry(archive) == 0 && ok;
    }
    ok = zip::ZipArchive::close(archive) == 0 && ok;
    ok = zip::ZipStream::close(file) == 0 && ok;
    zip::ZipArchive::destroy(&archive);
    zip::ZipStream::destroy(&file);
    return ok ? 0 : 1;
}

}  // namespace

// Each mode needs its exact argument count; std::stoull and std::stoi throw on a value that is not
// a number, which ends the program.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "make-small") {
        return makeSmall(args[1], std::stoull(args[2]));
    }
    if (args.size() == 4 && args[0] == "make-large") {
        return makeLarge(args[1], std::stoull(args[2]), std::stoull(args[3]));
    }
    if (args.size() == 5 && args[0] == "write") {
        // Method and level are passed on as given, narrowed to 16 bits.
        return writeArchive(args[1], args[2], static_cast<std::uint16_t>(std::stoul(args[3])),
                            static_cast<std::int16_t>(std::stoi(args[4])));
    }
    if (args.size() == 2 && args[0] == "read") {
        return readArchive(args[1]);
    }
    if (args.size() == 3 && args[0] == "make-many") {
        return makeMany(args[1], std::stoull(args[2]));
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/zip_engine_bench.cpp\n");
    return 2;
}

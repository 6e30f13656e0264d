#include "sound_tools/command_line.h"

#include "sound_tools/sentence_copy.h"
#include "sound_tools/sound_cache.h"

#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void printUsage()
{
    std::cout << "source_wispmoth v1, by Quenmarde\nUsage: \n\tcopy_valve_data [source directory] "
                 "[destination directory]\n"
              << "\tbuild_sound_cache [source directory]" << std::endl;
}

// Regular files of the tree, relative to its root, in walk order. Collected before
// anything is rewritten so that temporary files made on the way are never visited.
std::vector<fs::path> regularFilesUnder(const fs::path& root)
{
    std::vector<fs::path> files;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
        // Follows symbolic links; the type the walk already read is used when it is final.
        if (item.is_regular_file())
            files.push_back(item.path().lexically_relative(root));
    }
    return files;
}

} // namespace

bool equalsIgnoringAsciiCase(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (asciiLower(left[i]) != asciiLower(right[i]))
            return false;
    }
    return true;
}

std::string quotedPathText(const fs::path& path)
{
    std::ostringstream out;
    out << std::quoted(path.string());
    return out.str();
}

int CopyValveData(const fs::path& source, const fs::path& destination)
{
    std::cout << quotedPathText(source) << std::endl;
    std::cout << quotedPathText(destination) << std::endl;
    for (const fs::path& relative : regularFilesUnder(destination)) {
        fs::path candidate = source / relative;
        const char* word = "SKIP";
        if (fs::exists(candidate))
            word = TransplantSentenceData(candidate, destination / relative) ? "SUCCESS" : "FAILED";
        std::cout << " - " << relative.string() << " [" << word << "]" << std::endl;
    }
    return 0;
}

int RunSourceWispmoth(int argc, const char* const* argv)
{
    if (argc < 2) {
        printUsage();
        return -1;
    }
    std::string_view command = argv[1];
    if (equalsIgnoringAsciiCase(command, "copy_valve_data")) {
        if (argc < 4)
            return -1;
        return CopyValveData(fs::absolute(argv[2]), fs::absolute(argv[3]));
    }
    if (equalsIgnoringAsciiCase(command, "build_sound_cache")) {
        // Normalised first, so that "x/sound/../y" cannot pick a "sound" it has left.
        fs::path directory = argc >= 3 ? fs::absolute(argv[2]) : fs::current_path();
        return BuildSoundCache(directory.lexically_normal());
    }
    return -1;
}

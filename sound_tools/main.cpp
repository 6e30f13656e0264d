#include "sound_tools/command_line.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    try {
        return RunSourceWispmoth(argc, argv);
    } catch (const std::exception& error) {
        // A filesystem error ends the run with one line that names it, not an abort.
        std::cout.flush();
        std::cerr << "Error: " << error.what() << std::endl;
        return -1;
    } catch (...) {
        std::cout.flush();
        std::cerr << "Error: unknown failure" << std::endl;
        return -1;
    }
}

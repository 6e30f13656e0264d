#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "survivor_converter/console_pause.h"
#include "survivor_converter/converter.h"

int main(int argc, char** argv) {
    // Full buffering with a small buffer; every message flushes itself. Must come before any
    // output. Text passes as bytes, so names in any encoding print as typed.
    static char outputBuffer[1000];
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

    std::vector<std::string> inputs(argv + (argc > 0 ? 1 : 0), argv + argc);
    int exitCode = -1;
    try {
        exitCode = runSurvivorConverter(inputs, std::cout);
    } catch (const std::exception& error) {
        std::cout << "[ERROR] " << error.what() << std::endl;
        return -1;
    }
    if (exitCode == 0) {
        pauseForKeyIfInteractive();
    }
    return exitCode;
}

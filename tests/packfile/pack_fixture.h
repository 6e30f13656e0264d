#pragma once

// A scratch-directory test that writes a hand-built pack fixture into a file of its own.

#include <string>
#include <string_view>

#include "tests/support/pack_test_helpers.h"

namespace pack_test {

class PackFixtureTest : public ScratchDirTest {
protected:
    // Writes the bytes to a file of that name in the scratch directory; its path.
    std::string writeFileIn(std::string_view name, const Bytes& bytes) {
        writeFile(root / name, bytes);
        return pathIn(name);
    }
};

} // namespace pack_test

#pragma once

// A scratch-directory test that writes hand-built pack fixtures into files of their own, and
// checks a table of fixtures that open or not.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"

namespace pack_test {

class PackFixtureTest : public ScratchDirTest {
protected:
    // Writes the bytes to a file of that name in the scratch directory; its path.
    std::string writeFileIn(std::string_view name, const Bytes& bytes) {
        writeFile(root / name, bytes);
        return pathIn(name);
    }

    struct OpenCase {
        const char* name;
        Bytes bytes;
        bool opens;
        std::size_t entries = 0;
    };
    using Opener = std::function<std::unique_ptr<packfile::PackFile>(const std::string& path)>;

    // Opens each case from a file named fileName: it opens or not as the case says, and an open
    // pack lists that many entries, none of them under an empty path.
    void expectOpenCases(std::string_view fileName, const std::vector<OpenCase>& cases, const Opener& open) {
        for (const OpenCase& c : cases) {
            auto pack = open(writeFileIn(fileName, c.bytes));
            ASSERT_EQ(pack != nullptr, c.opens) << c.name;
            if (pack) {
                EXPECT_EQ(pack->entryCount(), c.entries) << c.name;
                EXPECT_FALSE(pack->containsEntry("")) << c.name;
            }
        }
    }
};

} // namespace pack_test

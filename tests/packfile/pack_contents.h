#pragma once

// A pack's contents read whole, for comparing what a pack holds with what was put in it.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"

namespace pack_test {

using Contents = std::map<std::string, Bytes>;

// Every entry of the pack by path, each read whole (a failed read is a test failure).
inline Contents contentsOf(const packfile::PackFile& pack) {
    Contents seen;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry&) {
        const auto data = pack.readEntry(path);
        EXPECT_TRUE(data) << path;
        seen[path] = data.value_or(Bytes{});
    });
    return seen;
}

} // namespace pack_test

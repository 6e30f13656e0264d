#pragma once

// Support shared by the test programs: a per-test scratch directory, byte conversions, whole-file
// access, and a byte builder for hand-made fixtures (values in either byte order, NUL-terminated
// and fixed-width texts). The allocation cap lives beside it in allocation_cap.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace pack_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

inline Bytes bytesOf(std::string_view text) {
    Bytes out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<std::byte>(text[i]);
    }
    return out;
}

inline std::string textOf(const Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Deterministic, non-repeating-looking content of any size.
inline Bytes patternBytes(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::byte>(state >> 24);
    }
    return out;
}

inline Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytesOf(text);
}

inline void writeFile(const fs::path& path, const Bytes& bytes) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory per test, removed afterwards (ctest runs the programs in parallel).
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        root = fs::temp_directory_path() / ("hfn_test_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string rootText() const { return root.string(); }
    std::string pathIn(std::string_view name) const { return (root / name).string(); }

    fs::path root;
};

// Builds fixture files field by field. Values are little-endian unless the method says "be".
class ByteBuilder {
public:
    ByteBuilder& u8(std::uint8_t v) { return put(v, 1); }
    ByteBuilder& u16(std::uint16_t v) { return put(v, 2); }
    ByteBuilder& u32(std::uint32_t v) { return put(v, 4); }
    ByteBuilder& u64(std::uint64_t v) { return put(v, 8); }
    ByteBuilder& u16be(std::uint16_t v) { return putBigEndian(v, 2); }
    ByteBuilder& u32be(std::uint32_t v) { return putBigEndian(v, 4); }
    ByteBuilder& u64be(std::uint64_t v) { return putBigEndian(v, 8); }
    // The text and one NUL.
    ByteBuilder& text(std::string_view s) {
        chars(s);
        bytes.push_back(std::byte{0});
        return *this;
    }
    // The text's bytes alone, no NUL.
    ByteBuilder& chars(std::string_view s) {
        for (char c : s) {
            bytes.push_back(static_cast<std::byte>(c));
        }
        return *this;
    }
    // Exactly width bytes: the text cut to width, then NULs.
    ByteBuilder& fixedText(std::string_view s, std::size_t width) {
        chars(s.substr(0, width));
        bytes.insert(bytes.end(), width - std::min(width, s.size()), std::byte{0});
        return *this;
    }
    ByteBuilder& zeros(std::size_t count) {
        bytes.insert(bytes.end(), count, std::byte{0});
        return *this;
    }
    ByteBuilder& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // One VPK entry record (after its name).
    ByteBuilder& record(std::uint32_t crc, std::uint16_t preload, std::uint16_t archive, std::uint32_t offset,
                        std::uint32_t length, const Bytes& preloadBytes = {}) {
        u32(crc).u16(preload).u16(archive).u32(offset).u32(length).u16(0xFFFF);
        return raw(preloadBytes);
    }
    [[nodiscard]] std::size_t size() const { return bytes.size(); }

    Bytes bytes;

private:
    ByteBuilder& put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            bytes.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
        }
        return *this;
    }
    ByteBuilder& putBigEndian(std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            bytes.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
        }
        return *this;
    }
};

// "v2_preload8_archives": the name of a VPK test case by version, preload size and placement.
inline std::string vpkCaseName(std::uint32_t version, std::uint32_t preload, bool inDirectory) {
    // Appended piece by piece: a concatenation chain draws a false -Wrestrict warning from
    // GCC 12 in release builds.
    std::string name = "v";
    name += std::to_string(version);
    name += "_preload";
    name += std::to_string(preload);
    name += inDirectory ? "_directory" : "_archives";
    return name;
}

// A version 1 directory file around a tree and a data section.
inline Bytes versionOneFile(const Bytes& tree, const Bytes& data = {}) {
    ByteBuilder file;
    file.u32(0x55AA1234).u32(1).u32(static_cast<std::uint32_t>(tree.size())).raw(tree).raw(data);
    return file.bytes;
}

}  // namespace pack_test

#pragma once

// Helpers shared by the ZIP engine tests: owning stream handles and memory streams
// over test bytes.

#include "zip/stream.h"
#include "zip/stream_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

namespace zip_test {

using Bytes = std::vector<std::uint8_t>;

// Destroys its stream at the end of the scope.
class StreamHandle {
public:
    explicit StreamHandle(zip::ZipStream* stream = nullptr) : stream_(stream) {}
    ~StreamHandle() { zip::ZipStream::destroy(&stream_); }
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;
    zip::ZipStream* get() const { return stream_; }
    zip::ZipStream** address() { return &stream_; }

private:
    zip::ZipStream* stream_;
};

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A memory stream that reads the given bytes (kept alive by the caller).
inline zip::ZipStream* readingStream(const Bytes& bytes) {
    zip::ZipStream* stream = zip::ZipMemoryStream::create();
    zip::ZipMemoryStream::setBuffer(stream, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    zip::ZipStream::open(stream, nullptr, zip::ZipOpenMode::read);
    return stream;
}

// The stream reads the caller's bytes in place: a temporary would vanish under it.
zip::ZipStream* readingStream(Bytes&& bytes) = delete;

// A growable memory stream opened for writing.
inline zip::ZipStream* writingStream() {
    zip::ZipStream* stream = zip::ZipMemoryStream::create();
    zip::ZipStream::open(stream, nullptr, zip::ZipOpenMode::create | zip::ZipOpenMode::write);
    return stream;
}

// Everything a memory stream holds.
inline Bytes contentsOf(zip::ZipStream* stream) {
    std::uint8_t* data = nullptr;
    std::int32_t used = 0;
    zip::ZipMemoryStream::data(stream, &data);
    zip::ZipMemoryStream::size(stream, &used);
    return Bytes(data, data + used);
}

// Deterministic bytes that look random.
inline Bytes patternBytes(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ScratchDirectory {
public:
    ScratchDirectory() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("zip_test_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace zip_test

#pragma once

// Helpers shared by the ZIP engine tests: owning stream handles and memory streams
// over test bytes.

#include "zip/stream.h"
#include "tests/support/pack_test_helpers.h"
#include "zip/stream_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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

inline Bytes fromBytes(const pack_test::Bytes& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return Bytes(data, data + bytes.size());
}

// Deterministic bytes that look random.
inline Bytes patternBytes(std::size_t size, std::uint32_t seed) { return fromBytes(pack_test::patternBytes(size, seed)); }

namespace fs = std::filesystem;

// A fresh directory per test (root, pathIn), from the shared test support.
using ScratchTest = pack_test::ScratchDirTest;

inline Bytes readFile(const fs::path& path) { return fromBytes(pack_test::readFile(path)); }

inline void writeFile(const fs::path& path, const Bytes& bytes) {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    pack_test::writeFile(path, pack_test::Bytes(data, data + bytes.size()));
}

} // namespace zip_test

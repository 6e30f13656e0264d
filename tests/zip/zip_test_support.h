#pragma once

// Helpers shared by the ZIP engine tests: owning stream handles, memory streams over
// test bytes, and little-endian values inside them.

#include "zip/stream.h"
#include "tests/support/pack_test_helpers.h"
#include "zip/stream_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Little-endian values inside test bytes, for reading records and damaging fixtures.
inline std::uint16_t u16At(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline std::uint32_t u32At(const Bytes& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline void putLittleEndian(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline void putU16(Bytes& bytes, std::size_t at, std::uint16_t value) { putLittleEndian(bytes, at, value, 2); }
inline void putU32(Bytes& bytes, std::size_t at, std::uint32_t value) { putLittleEndian(bytes, at, value, 4); }
inline void putU64(Bytes& bytes, std::size_t at, std::uint64_t value) { putLittleEndian(bytes, at, value, 8); }

// Where the first central header of an archive starts (the only one, in a one-entry
// archive); the size of the bytes when there is none.
inline std::size_t centralHeaderAt(const Bytes& archive) {
    const Bytes signature = {0x50, 0x4b, 0x01, 0x02};
    return static_cast<std::size_t>(std::search(archive.begin(), archive.end(), signature.begin(), signature.end()) -
                                    archive.begin());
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

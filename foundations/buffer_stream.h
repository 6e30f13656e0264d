#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ios>
#include <span>
#include <string>
#include <vector>

// Value types the stream reads and writes at its position.
template <typename T>
concept BufferStreamValue =
    std::same_as<T, std::uint8_t> || std::same_as<T, char> || std::same_as<T, std::uint32_t>;

// Bounds-checked reader and writer over a byte buffer owned by someone else. Every access
// past the end throws std::overflow_error, so a parser can run straight through a buffer
// and treat the exception as the end of its input. A stream over a caller's string or
// vector can be growable: a write past the end then enlarges the container.
class BufferStream {
public:
    // Called with the stream and the size it needs; must make the buffer at least that
    // large and return its (possibly moved) first byte.
    using ResizeCallback = std::function<std::byte*(BufferStream*, std::uint64_t)>;

    BufferStream(std::byte* data, std::uint64_t size, ResizeCallback callback);
    BufferStream(std::byte* data, std::uint64_t size);
    explicit BufferStream(std::span<std::byte> bytes);
    // Read-only use: writing through this stream is not allowed.
    explicit BufferStream(const std::vector<std::byte>& bytes);
    // The container must outlive the stream; growth may move its storage.
    BufferStream(std::string& text, bool resizable);
    BufferStream(std::vector<std::byte>& bytes, bool resizable);

    std::byte* data() const { return data_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return position_; }

    // 4-byte values are stored big-endian when set; off after construction.
    bool bigEndian() const { return bigEndian_; }
    void setBigEndian(bool value) { bigEndian_ = value; }

    BufferStream& read(std::uint8_t& value);
    BufferStream& read(char& value);
    BufferStream& read(std::uint32_t& value);

    template <BufferStreamValue T>
    T read() {
        T value{};
        read(value);
        return value;
    }

    std::vector<std::byte> readBytes(std::uint64_t count);
    BufferStream& readBytes(std::vector<std::byte>& out, std::uint64_t count);
    // A view into the buffer, no copy; valid until the buffer grows or goes away.
    std::span<std::byte> readSpan(std::uint64_t count);

    char peek();
    // The byte that seek(offset, dir) would reach; the position is left where it was.
    char peek(std::int64_t offset, std::ios::seekdir dir);

    BufferStream& skip(std::uint64_t count);
    // With end, the offset counts back from the end: seek(1, end) lands on the last byte.
    BufferStream& seek(std::int64_t offset, std::ios::seekdir dir);

    BufferStream& write(char value);
    BufferStream& write(std::uint32_t value);

    // Sets the size through the resize callback; false (nothing changed) without one.
    bool resize(std::uint64_t newSize);

private:
    std::uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }
    void requireReadable(std::uint64_t count) const;
    std::byte* prepareWrite(std::uint64_t count);

    std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    ResizeCallback resizeCallback_;
    bool bigEndian_ = false;
};

#pragma once

// Fixed-width values in a chosen byte order, independent of the host: loading from and storing
// into raw bytes, appending to a byte vector, fixed-width NUL-padded text fields, and a small
// writer that builds records from them.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Reverses the bytes of one value in place (byte i becomes byte sizeof(T) - 1 - i).
// One-byte values are left as they are, so generic stream code may call it for any width.
template <typename T>
    requires std::is_trivially_copyable_v<T> &&
             (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)
void swapBytes(T& value) {
    if constexpr (sizeof(T) > 1) {
        std::array<unsigned char, sizeof(T)> bytes{};
        std::memcpy(bytes.data(), &value, sizeof(T));
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char held = bytes[i];
            bytes[i] = bytes[sizeof(T) - 1 - i];
            bytes[sizeof(T) - 1 - i] = held;
        }
        std::memcpy(&value, bytes.data(), sizeof(T));
    }
}

// Integers (and enumerations over them) of one to eight bytes.
template <typename T>
concept FixedWidthValue =
    (std::integral<T> || std::is_enum_v<T>) && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

namespace byte_order_detail {

template <FixedWidthValue T>
constexpr std::uint64_t widen(T value) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<std::underlying_type_t<T>>>(value));
    } else {
        return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
    }
}

template <FixedWidthValue T>
constexpr T narrow(std::uint64_t wide) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(static_cast<std::make_unsigned_t<std::underlying_type_t<T>>>(wide));
    } else {
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(wide));
    }
}

} // namespace byte_order_detail

template <FixedWidthValue T>
[[nodiscard]] constexpr T loadLittleEndian(const std::byte* bytes) {
    std::uint64_t wide = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        wide |= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(bytes[i])) << (8 * i);
    }
    return byte_order_detail::narrow<T>(wide);
}

template <FixedWidthValue T>
[[nodiscard]] constexpr T loadBigEndian(const std::byte* bytes) {
    std::uint64_t wide = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        wide = (wide << 8) | std::to_integer<std::uint8_t>(bytes[i]);
    }
    return byte_order_detail::narrow<T>(wide);
}

template <FixedWidthValue T>
constexpr void storeLittleEndian(std::byte* bytes, T value) {
    const std::uint64_t wide = byte_order_detail::widen(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::byte>((wide >> (8 * i)) & 0xFF);
    }
}

template <FixedWidthValue T>
constexpr void storeBigEndian(std::byte* bytes, T value) {
    const std::uint64_t wide = byte_order_detail::widen(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::byte>((wide >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
    }
}

template <FixedWidthValue T>
void appendLittleEndian(std::vector<std::byte>& out, T value) {
    std::array<std::byte, sizeof(T)> bytes{};
    storeLittleEndian(bytes.data(), value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <FixedWidthValue T>
void appendBigEndian(std::vector<std::byte>& out, T value) {
    std::array<std::byte, sizeof(T)> bytes{};
    storeBigEndian(bytes.data(), value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Exactly width bytes: the text cut to width, then NULs. A text of width bytes or more keeps no
// terminating NUL; fields that need one are declared a byte wider by their format.
inline void appendFixedText(std::vector<std::byte>& out, std::string_view text, std::size_t width) {
    const std::size_t kept = text.size() < width ? text.size() : width;
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    out.insert(out.end(), bytes, bytes + kept);
    out.insert(out.end(), width - kept, std::byte{0});
}

// The text followed by one NUL.
inline void appendTerminatedText(std::vector<std::byte>& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    out.insert(out.end(), bytes, bytes + text.size());
    out.push_back(std::byte{0});
}

// A growing byte buffer written field by field: the records of a bake, a header, an extra field.
//
//     ByteWriter head;
//     head.fixedText("PACK", 4).put<std::uint32_t>(directoryOffset).put<std::uint32_t>(directorySize);
class ByteWriter {
public:
    template <FixedWidthValue T>
    ByteWriter& put(T value) {
        appendLittleEndian(out, value);
        return *this;
    }
    template <FixedWidthValue T>
    ByteWriter& putBigEndian(T value) {
        appendBigEndian(out, value);
        return *this;
    }
    // Exactly width bytes: the text cut to width, then NULs.
    ByteWriter& fixedText(std::string_view text, std::size_t width) {
        appendFixedText(out, text, width);
        return *this;
    }
    // The text and one NUL.
    ByteWriter& text(std::string_view text) {
        appendTerminatedText(out, text);
        return *this;
    }
    ByteWriter& bytes(std::span<const std::byte> data) {
        out.insert(out.end(), data.begin(), data.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t count) {
        out.insert(out.end(), count, std::byte{0});
        return *this;
    }
    // NULs up to the next multiple of alignment (nothing when already there or alignment is 0).
    ByteWriter& alignTo(std::size_t alignment) {
        if (alignment > 1 && out.size() % alignment != 0) {
            zeros(alignment - out.size() % alignment);
        }
        return *this;
    }
    // Overwrites a value already written at offset (a count or size known only later).
    template <FixedWidthValue T>
    void patch(std::size_t offset, T value) {
        storeLittleEndian(out.data() + offset, value);
    }

    [[nodiscard]] std::size_t size() const { return out.size(); }
    [[nodiscard]] const std::vector<std::byte>& data() const { return out; }
    [[nodiscard]] std::vector<std::byte> take() { return std::move(out); }

private:
    std::vector<std::byte> out;
};

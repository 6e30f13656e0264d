#pragma once

// Binary file stream used by every pack format: fixed-width reads and writes in either
// byte order over one std::fstream, whose input and output sides share one file position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundations/byte_order.h"

enum class FileStreamFlags : std::uint8_t {
    None = 0,
    Read = 1,
    Write = 2,
    Append = 4,
    Truncate = 8,
    CreateIfMissing = 16,
};

constexpr FileStreamFlags operator|(FileStreamFlags a, FileStreamFlags b) {
    return static_cast<FileStreamFlags>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

constexpr FileStreamFlags operator&(FileStreamFlags a, FileStreamFlags b) {
    return static_cast<FileStreamFlags>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}

constexpr FileStreamFlags& operator|=(FileStreamFlags& a, FileStreamFlags b) {
    return a = a | b;
}

constexpr bool hasFlag(FileStreamFlags flags, FileStreamFlags flag) {
    return (flags & flag) != FileStreamFlags::None;
}

namespace file_stream_detail {

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct IsSpan : std::false_type {};
template <typename T, std::size_t E>
struct IsSpan<std::span<T, E>> : std::true_type {};

template <typename T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::byte, N>> : std::true_type {};

} // namespace file_stream_detail

// A single value that is byte-swapped in big-endian mode: integers, enums and floats of
// 1, 2, 4 or 8 bytes.
template <typename T>
concept StreamValue = (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::byte>) &&
                      (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <typename T>
concept StreamByteArray = file_stream_detail::IsByteArray<T>::value;

// std::array of values other than bytes: written element by element in big-endian mode.
template <typename T>
concept StreamValueArray = file_stream_detail::IsStdArray<T>::value && !StreamByteArray<T> &&
                           StreamValue<typename T::value_type>;

// A plain fixed-size structure (a format's header or directory record). Its fields cannot be
// swapped one by one, so records are refused in big-endian mode.
template <typename T>
concept StreamRecord = std::is_class_v<T> && std::is_trivially_copyable_v<T> && !StreamByteArray<T> &&
                       !StreamValueArray<T> && !file_stream_detail::IsSpan<T>::value;

class FileStream {
public:
    FileStream(const std::filesystem::path& path, FileStreamFlags flags);

    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    FileStream(FileStream&&) = default;
    FileStream& operator=(FileStream&&) = default;

    // Stream state, as the standard stream reports it.
    [[nodiscard]] bool good() const { return stream.good(); }
    [[nodiscard]] bool fail() const { return stream.fail(); }
    [[nodiscard]] bool bad() const { return stream.bad(); }
    [[nodiscard]] bool eof() const { return stream.eof(); }
    [[nodiscard]] bool isOpen() const { return stream.is_open(); }
    explicit operator bool() const { return !stream.fail(); }
    bool operator!() const { return stream.fail(); }
    void clear() { stream.clear(); }
    FileStream& flush();
    // Closes the file; a failure to write out buffered bytes sets the fail state.
    void close();
    // Ends a write: flushes and closes, true only when every write, the flush and the close
    // succeeded (write errors often surface only when the buffered bytes go out).
    [[nodiscard]] bool finishWriting();

    void setBigEndian(bool enabled) { bigEndian = enabled; }
    [[nodiscard]] bool isBigEndian() const { return bigEndian; }

    // ---- reading ----

    template <StreamValue T>
    FileStream& read(T& value) {
        // A value cut short by the end of the file is no value: the destination keeps what it had.
        T incoming{};
        if (readRaw(&incoming, sizeof(T))) {
            if (bigEndian) {
                swapBytes(incoming);
            }
            value = incoming;
        }
        return *this;
    }

    template <StreamByteArray T>
    FileStream& read(T& bytes) {
        readRaw(bytes.data(), bytes.size());
        return *this;
    }

    template <StreamRecord T>
    FileStream& read(T& record) {
        readRaw(&record, sizeof(T));
        throwIfSwapNeededForRecord();
        return *this;
    }

    template <typename T>
        requires StreamValue<T> || StreamByteArray<T> || StreamRecord<T>
    [[nodiscard]] T read() {
        T value{};
        read(value);
        return value;
    }

    FileStream& read(std::byte* data, std::uint64_t size);

    [[nodiscard]] std::vector<std::byte> readBytes(std::uint64_t n);
    FileStream& readBytes(std::vector<std::byte>& out, std::uint64_t n);

    [[nodiscard]] std::string readString(std::uint64_t n, bool stopAtNul = true);
    FileStream& readString(std::string& out, std::uint64_t n, bool stopAtNul = true);

    [[nodiscard]] std::string readNulTerminatedString();
    FileStream& readNulTerminatedString(std::string& out);

    template <typename T = std::byte>
        requires(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)
    FileStream& skip(std::uint64_t n) {
        if (n != 0) {
            skipBytes(n, sizeof(T));
        }
        return *this;
    }

    FileStream& seekIn(std::uint64_t offset, std::ios::seekdir dir = std::ios::beg);
    [[nodiscard]] std::uint64_t tellIn();

    // ---- writing ----

    template <StreamValue T>
    FileStream& write(const T& value) {
        T outgoing = value;
        if (bigEndian) {
            swapBytes(outgoing);
        }
        writeRaw(&outgoing, sizeof(T));
        return *this;
    }

    template <StreamValueArray T>
    FileStream& write(const T& values) {
        return writeValues(std::span<const typename T::value_type>(values.data(), values.size()));
    }

    template <StreamValue T, std::size_t E>
    FileStream& write(std::span<T, E> values) {
        return writeValues(std::span<const std::remove_const_t<T>>(values.data(), values.size()));
    }

    template <StreamValue T>
        requires(!std::is_same_v<T, std::byte>)
    FileStream& write(const std::vector<T>& values) {
        return writeValues(std::span<const T>(values.data(), values.size()));
    }

    template <StreamByteArray T>
    FileStream& write(const T& bytes) {
        return write(bytes.data(), bytes.size());
    }

    FileStream& write(const std::vector<std::byte>& bytes) { return write(bytes.data(), bytes.size()); }
    FileStream& write(std::span<const std::byte> bytes) { return write(bytes.data(), bytes.size()); }
    FileStream& write(std::span<std::byte> bytes) { return write(bytes.data(), bytes.size()); }
    FileStream& write(const std::byte* data, std::uint64_t size);

    template <StreamRecord T>
    FileStream& write(const T& record) {
        throwIfSwapNeededForRecord();
        writeRaw(&record, sizeof(T));
        return *this;
    }

    template <StreamRecord T, std::size_t E>
    FileStream& write(std::span<T, E> records) {
        throwIfSwapNeededForRecord();
        if (!records.empty()) {
            writeRaw(records.data(), records.size_bytes());
        }
        return *this;
    }

    template <StreamRecord T>
    FileStream& write(const std::vector<T>& records) {
        return write(std::span<const T>(records.data(), records.size()));
    }

    FileStream& writeString(const std::string& text, bool addNul = true, std::uint64_t length = 0);
    FileStream& writeString(std::string_view text, bool addNul = true, std::uint64_t length = 0);
    // A string literal would otherwise fit both forms above equally well.
    FileStream& writeString(const char* text, bool addNul = true, std::uint64_t length = 0) {
        return writeString(std::string_view(text), addNul, length);
    }

    template <typename T = std::byte>
        requires(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)
    FileStream& pad(std::uint64_t n) {
        writeZeros(n * sizeof(T));
        return *this;
    }

    FileStream& seekOut(std::uint64_t offset, std::ios::seekdir dir = std::ios::beg);
    [[nodiscard]] std::uint64_t tellOut();

private:
    // True when all size bytes arrived.
    bool readRaw(void* data, std::uint64_t size);
    void writeRaw(const void* data, std::uint64_t size);
    void writeZeros(std::uint64_t count);
    void throwIfSwapNeededForRecord() const;
    std::uint64_t bytesLeftToRead();
    void skipBytes(std::uint64_t count, std::uint64_t width);

    template <StreamValue T>
    FileStream& writeValues(std::span<const T> values) {
        if (values.empty()) {
            return *this;
        }
        if (bigEndian && sizeof(T) > 1) {
            for (const T& value : values) {
                write(value);
            }
        } else {
            writeRaw(values.data(), values.size_bytes());
        }
        return *this;
    }

    std::fstream stream;
    bool useExceptions = true;
    bool bigEndian = false;
};

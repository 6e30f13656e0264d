#pragma once

// Bounded reading of records from untrusted bytes. A reader knows how many bytes there are
// before it reads any; nothing it does allocates or loops beyond them, whatever sizes or counts
// the bytes claim. No read throws: a read that runs past the end gives zeros (an empty text,
// fewer bytes) and sets pastEnd(), which stays set. A count-driven loop is written
//
//     for (std::uint64_t i = 0; i < count && !in.pastEnd(); ++i) { ... }
//
// and reserves at most in.recordsThatFit(count, recordSize), never the count itself.
//
// ByteCursor reads bytes in memory; packfile's FileRecordReader reads a file with the same
// methods.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/byte_order.h"

class BoundedReader {
public:
    // Texts longer than this are cut (the rest up to their NUL is skipped), so that one
    // unterminated name cannot claim the whole file.
    static constexpr std::uint64_t defaultTextLimit = 64 * 1024;

    virtual ~BoundedReader() = default;

    // One little-endian value; 0 past the end.
    template <FixedWidthValue T>
    T read() {
        if (const std::byte* at = heldAt(sizeof(T))) {
            return loadLittleEndian<T>(at);
        }
        std::byte bytes[sizeof(T)]{};
        return copyOut(bytes, sizeof(T)) ? loadLittleEndian<T>(bytes) : T{};
    }

    // One big-endian value; 0 past the end.
    template <FixedWidthValue T>
    T readBigEndian() {
        if (const std::byte* at = heldAt(sizeof(T))) {
            return loadBigEndian<T>(at);
        }
        std::byte bytes[sizeof(T)]{};
        return copyOut(bytes, sizeof(T)) ? loadBigEndian<T>(bytes) : T{};
    }

    // Reads expected.size() bytes; true when they are those bytes.
    bool magic(std::string_view expected);

    // A field of width bytes holding a text up to its first NUL (the whole field when none).
    std::string fixedText(std::uint64_t width);

    // A NUL-terminated text; the NUL is consumed. At most maxLength bytes are kept. A text cut by
    // the end of the data is returned as far as it goes, and sets pastEnd().
    std::string text(std::uint64_t maxLength = defaultTextLimit);

    // Up to count bytes: only as many as there really are (fewer sets pastEnd()).
    std::vector<std::byte> bytes(std::uint64_t count);
    // Fills out; false (and pastEnd()) when there were not enough bytes, the rest then zeros.
    bool readInto(std::span<std::byte> out);

    // Moves forward; moving beyond the end sets pastEnd().
    void skip(std::uint64_t count);
    // Moves to an absolute position; a later read there past the end sets pastEnd().
    void seek(std::uint64_t offset) { cursor = offset; }

    [[nodiscard]] std::uint64_t position() const { return cursor; }
    [[nodiscard]] std::uint64_t size() const { return total; }
    [[nodiscard]] std::uint64_t remaining() const { return cursor < total ? total - cursor : 0; }
    [[nodiscard]] bool pastEnd() const { return past; }

    // How many of count records of recordSize bytes the remaining bytes can hold: the most a
    // loop over a count from the data may reserve. A record size of 0 counts as 1.
    [[nodiscard]] std::uint64_t recordsThatFit(std::uint64_t count, std::uint64_t recordSize) const;

protected:
    explicit BoundedReader(std::uint64_t size) : total(size) {}
    // A reader whose bytes all lie in memory from held on: values are taken from there
    // directly, without asking for a window.
    BoundedReader(std::uint64_t size, const std::byte* bytes) : total(size), held(bytes) {}
    BoundedReader(const BoundedReader&) = default;
    BoundedReader& operator=(const BoundedReader&) = default;

    // At least one and at most wanted bytes starting at offset (< size()); empty only when the
    // bytes cannot be read (an I/O error), which the reader treats as the end.
    virtual std::span<const std::byte> window(std::uint64_t offset, std::uint64_t wanted) = 0;

private:
    // Copies count bytes from the position and moves past them; what is not there reads as zeros.
    bool copyOut(std::byte* out, std::uint64_t count);

    // Where count bytes at the position lie in memory, moving past them; null when the bytes
    // are not held or not all there (copyOut then answers as always).
    const std::byte* heldAt(std::uint64_t count) {
        if (held == nullptr || cursor > total || total - cursor < count) {
            return nullptr;
        }
        const std::byte* at = held + cursor;
        cursor += count;
        return at;
    }

    std::uint64_t total;
    std::uint64_t cursor = 0;
    bool past = false;
    const std::byte* held = nullptr;
};

// A bounded reader over bytes held in memory (which must outlive it).
class ByteCursor final : public BoundedReader {
public:
    explicit ByteCursor(std::span<const std::byte> data) : BoundedReader(data.size(), data.data()), data(data) {}

    // The bytes from the position to the end, without moving.
    [[nodiscard]] std::span<const std::byte> rest() const;
    // Up to count bytes as a view, moving past them (fewer sets pastEnd()).
    std::span<const std::byte> view(std::uint64_t count);

private:
    std::span<const std::byte> window(std::uint64_t offset, std::uint64_t wanted) override;

    std::span<const std::byte> data;
};

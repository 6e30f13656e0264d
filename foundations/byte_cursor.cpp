/*
 * Implements BoundedReader's reads on top of the virtual window, which may hand back fewer bytes
 * than asked, so copyOut and text loop until they are satisfied or an empty window marks the end.
 * A shortfall sets the sticky past flag instead of throwing, and the cursor still advances by the
 * full amount asked, saturating at UINT64_MAX. ByteCursor supplies window as a subspan of its
 * in-memory data.
 */
#include "foundations/byte_cursor.h"

#include <algorithm>
#include <cstring>

bool BoundedReader::copyOut(std::byte* out, std::uint64_t count) {
    while (count > 0) {
        const std::span<const std::byte> available = cursor < total ? window(cursor, count) : std::span<const std::byte>{};
        if (available.empty()) {
            std::memset(out, 0, count);
            // Trace: with total 10 and cursor 8, copyOut of 4 copies 2 bytes, then gets no window,
            // zeroes the last 2 and leaves the cursor at 12.
            cursor = cursor + count < cursor ? UINT64_MAX : cursor + count;
            past = true;
            return false;
        }
        std::memcpy(out, available.data(), available.size());
        out += available.size();
        cursor += available.size();
        count -= available.size();
    }
    return true;
}

bool BoundedReader::magic(std::string_view expected) {
    std::string found(expected.size(), '\0');
    copyOut(reinterpret_cast<std::byte*>(found.data()), found.size());
    return found == expected;
}

std::string BoundedReader::fixedText(std::uint64_t width) {
    // Only what is there is allocated; a field cut by the end reads as far as it goes.
    std::vector<std::byte> field = bytes(width);
    if (field.empty()) {
        return {};
    }
    const auto* chars = reinterpret_cast<const char*>(field.data());
    const void* nul = std::memchr(chars, 0, field.size());
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : field.size();
    return std::string(chars, length);
}

std::string BoundedReader::text(std::uint64_t maxLength) {
    std::string result;
    for (;;) {
        const std::span<const std::byte> available =
            cursor < total ? window(cursor, total - cursor) : std::span<const std::byte>{};
        if (available.empty()) {
            past = true;
            return result;
        }
        const auto* chars = reinterpret_cast<const char*>(available.data());
        const void* nul = std::memchr(chars, 0, available.size());
        const std::size_t length =
            nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : available.size();
        if (result.size() < maxLength) {
            result.append(chars, std::min<std::uint64_t>(length, maxLength - result.size()));
        }
        // The cursor passes the whole text even when only maxLength bytes were kept: with
        // maxLength 3, "abcdef" plus NUL yields "abc" and moves 7 bytes.
        cursor += length;
        if (nul) {
            ++cursor;
            return result;
        }
    }
}

std::vector<std::byte> BoundedReader::bytes(std::uint64_t count) {
    // The allocation is capped by what remains, so a huge claimed count allocates nothing beyond
    // the data; the skip then moves past the missing part and sets pastEnd().
    std::vector<std::byte> out(std::min(count, remaining()));
    copyOut(out.data(), out.size());
    if (out.size() < count) {
        skip(count - out.size());
    }
    return out;
}

bool BoundedReader::readInto(std::span<std::byte> out) {
    return copyOut(out.data(), out.size());
}

void BoundedReader::skip(std::uint64_t count) {
    if (count > remaining()) {
        past = true;
    }
    cursor = cursor + count < cursor ? UINT64_MAX : cursor + count;
}

std::uint64_t BoundedReader::recordsThatFit(std::uint64_t count, std::uint64_t recordSize) const {
    // With 100 bytes left, a count of 1000 and 12-byte records, this gives 8.
    return std::min(count, remaining() / std::max<std::uint64_t>(recordSize, 1));
}

std::span<const std::byte> ByteCursor::rest() const {
    // A seek may leave the position beyond the data; the min then yields an empty span instead of
    // an out-of-range subspan.
    return data.subspan(std::min<std::uint64_t>(position(), data.size()));
}

std::span<const std::byte> ByteCursor::view(std::uint64_t count) {
    const std::span<const std::byte> taken = rest().first(std::min<std::uint64_t>(count, remaining()));
    skip(count);
    return taken;
}

std::span<const std::byte> ByteCursor::window(std::uint64_t offset, std::uint64_t wanted) {
    return data.subspan(offset, std::min<std::uint64_t>(wanted, data.size() - offset));
}

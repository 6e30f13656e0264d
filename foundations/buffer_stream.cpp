/*
 * Implements BufferStream's reads, writes and seeks over a borrowed byte buffer, checking each
 * access against the current size and reporting failures as std::overflow_error. Reads pass
 * through requireReadable; writes pass through prepareWrite, which, like resize, may grow the
 * buffer by calling the resize callback and then records the exact size needed. For string and
 * vector sources that callback comes from makeContainerCallback, which enlarges the caller's
 * container geometrically. Growth may move the storage, so data_ is replaced after every callback,
 * and a span from readSpan must not be kept across a write or resize.
 */
#include "foundations/buffer_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "foundations/byte_order.h"

namespace {

const char* const readOutOfBounds = "Attempted to read value out of buffer bounds!";
const char* const writeOutOfBounds = "Attempted to write value out of buffer bounds!";

// Grows a caller's container geometrically (never shrinking it) so that repeated small
// writes do not reallocate every time; the stream itself tracks the exact size.
template <typename Container>
BufferStream::ResizeCallback makeContainerCallback(Container& container) {
    // needed is the stream's new exact size; the container ends up at least that large and
    // possibly larger. From size 0 with needed 5, capacity steps 1, 2, 4, 8, so the container
    // becomes 8 bytes while the stream reports 5.
    return [&container](BufferStream*, std::uint64_t needed) -> std::byte* {
        if (needed > container.max_size())
            throw std::length_error("BufferStream: buffer too large");
        const std::uint64_t limit = container.max_size();
        std::uint64_t capacity = container.size();
        while (capacity < needed)
            capacity = capacity == 0 ? 1 : std::min(capacity * 2, limit);
        if (container.size() < capacity)
            container.resize(static_cast<typename Container::size_type>(capacity));
        return reinterpret_cast<std::byte*>(container.data());
    };
}

} // namespace

BufferStream::BufferStream(std::byte* data, std::uint64_t size, ResizeCallback callback)
    : data_(data), size_(size), resizeCallback_(std::move(callback)) {}

BufferStream::BufferStream(std::byte* data, std::uint64_t size) : data_(data), size_(size) {}

BufferStream::BufferStream(std::span<std::byte> bytes) : BufferStream(bytes.data(), bytes.size()) {}

BufferStream::BufferStream(const std::vector<std::byte>& bytes)
    : BufferStream(const_cast<std::byte*>(bytes.data()), bytes.size()) {}

BufferStream::BufferStream(std::string& text, bool resizable)
    : BufferStream(reinterpret_cast<std::byte*>(text.data()), text.size(),
                   resizable ? makeContainerCallback(text) : ResizeCallback{}) {}

BufferStream::BufferStream(std::vector<std::byte>& bytes, bool resizable)
    : BufferStream(bytes.data(), bytes.size(), resizable ? makeContainerCallback(bytes) : ResizeCallback{}) {}

// Compared against what remains rather than summed with the position, so a huge count
// cannot wrap around and pass.
void BufferStream::requireReadable(std::uint64_t count) const {
    // A count of 0 always passes, even when a shrinking resize has left the position beyond the
    // size, because remaining() then reports 0.
    if (count > remaining())
        throw std::overflow_error(readOutOfBounds);
}

BufferStream& BufferStream::read(std::uint8_t& value) {
    requireReadable(1);
    value = static_cast<std::uint8_t>(data_[position_]);
    ++position_;
    return *this;
}

BufferStream& BufferStream::read(char& value) {
    requireReadable(1);
    value = static_cast<char>(data_[position_]);
    ++position_;
    return *this;
}

BufferStream& BufferStream::read(std::uint32_t& value) {
    requireReadable(4);
    // The four bytes are copied as they lie and reversed only when bigEndian_ is set.
    std::memcpy(&value, data_ + position_, 4);
    if (bigEndian_)
        swapBytes(value);
    position_ += 4;
    return *this;
}

std::vector<std::byte> BufferStream::readBytes(std::uint64_t count) {
    std::vector<std::byte> out;
    readBytes(out, count);
    return out;
}

BufferStream& BufferStream::readBytes(std::vector<std::byte>& out, std::uint64_t count) {
    // Cleared before the bounds check, so a read that throws leaves out empty rather than holding
    // older contents.
    out.clear();
    requireReadable(count);
    if (count == 0)
        return *this;
    out.assign(data_ + position_, data_ + position_ + count);
    position_ += count;
    return *this;
}

std::span<std::byte> BufferStream::readSpan(std::uint64_t count) {
    requireReadable(count);
    // A zero count returns an empty span without touching data_, which may be null for an empty
    // buffer.
    if (count == 0)
        return {};
    std::span<std::byte> view(data_ + position_, static_cast<std::size_t>(count));
    position_ += count;
    return view;
}

char BufferStream::peek() {
    requireReadable(1);
    return static_cast<char>(data_[position_]);
}

char BufferStream::peek(std::int64_t offset, std::ios::seekdir dir) {
    // seek throws before it changes the position, so only the peek itself needs the restore below.
    const std::uint64_t saved = position_;
    seek(offset, dir);
    try {
        const char value = peek();
        position_ = saved;
        return value;
    } catch (...) {
        // A failed peek is still a peek: leave the stream where the caller had it.
        position_ = saved;
        throw;
    }
}

BufferStream& BufferStream::skip(std::uint64_t count) {
    requireReadable(count);
    position_ += count;
    return *this;
}

BufferStream& BufferStream::seek(std::int64_t offset, std::ios::seekdir dir) {
    // Magnitude of a possibly negative offset, computed without signed overflow.
    const auto magnitude = offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
    if (dir == std::ios::beg) {
        // Landing exactly on size_ is allowed: the position may sit at the end, and the next read
        // there throws.
        if (offset < 0 || magnitude > size_)
            throw std::overflow_error(readOutOfBounds);
        position_ = magnitude;
    } else if (dir == std::ios::cur) {
        if (offset < 0) {
            if (magnitude > position_)
                throw std::overflow_error(readOutOfBounds);
            position_ -= magnitude;
        } else {
            requireReadable(magnitude);
            position_ += magnitude;
        }
    } else if (dir == std::ios::end) {
        if (offset < 0 || magnitude > size_)
            throw std::overflow_error(readOutOfBounds);
        // seek(0, end) puts the position at size_.
        position_ = size_ - magnitude;
    }
    return *this;
}

// Makes room for count bytes at the position, growing through the callback when there is
// one; answers where to store them.
std::byte* BufferStream::prepareWrite(std::uint64_t count) {
    if (count > remaining()) {
        // Without a callback a write never grows the buffer; the second test rejects a position
        // plus count that would wrap past 2^64.
        if (!resizeCallback_ || position_ > std::numeric_limits<std::uint64_t>::max() - count)
            throw std::overflow_error(writeOutOfBounds);
        const std::uint64_t needed = position_ + count;
        data_ = resizeCallback_(this, needed);
        // size_ becomes exactly position plus count even when the callback made the container
        // bigger: at position 8 with size 10, writing four bytes sets size_ to 12.
        size_ = needed;
    }
    return data_ + position_;
}

BufferStream& BufferStream::write(char value) {
    *prepareWrite(1) = static_cast<std::byte>(value);
    ++position_;
    return *this;
}

BufferStream& BufferStream::write(std::uint32_t value) {
    // The swap works on the local copy before prepareWrite, so a throw leaves the buffer
    // untouched.
    if (bigEndian_)
        swapBytes(value);
    std::memcpy(prepareWrite(4), &value, 4);
    position_ += 4;
    return *this;
}

bool BufferStream::resize(std::uint64_t newSize) {
    if (!resizeCallback_)
        return false;
    // newSize may be smaller than the position; reads then throw, and writes grow the buffer again
    // through the callback.
    data_ = resizeCallback_(this, newSize);
    size_ = newSize;
    return true;
}

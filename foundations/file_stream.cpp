#include "foundations/file_stream.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace {

std::ios::openmode openModeFor(FileStreamFlags flags) {
    std::ios::openmode mode = std::ios::binary;
    if (hasFlag(flags, FileStreamFlags::Read)) {
        mode |= std::ios::in;
    }
    if (hasFlag(flags, FileStreamFlags::Write)) {
        mode |= std::ios::out;
    }
    if (hasFlag(flags, FileStreamFlags::Append)) {
        mode |= std::ios::out | std::ios::app;
    }
    if (hasFlag(flags, FileStreamFlags::Truncate)) {
        mode |= std::ios::out | std::ios::trunc;
    }
    return mode;
}

// Makes the parent directories and an empty file, so that an update open (in|out) works on a
// new path too. Failures are left for the real open to report.
void createEmptyFileIfMissing(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error) && !error) {
        return;
    }
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && !std::filesystem::exists(parent, error)) {
        std::filesystem::create_directories(parent, error);
    }
    std::ofstream create(path, std::ios::out | std::ios::trunc | std::ios::binary);
}

// Text fields reserve no more than this up front; a longer field grows as its bytes arrive.
constexpr std::uint64_t maxStringReserve = 64 * 1024;

// Above this, a count that reaches past the end of the file is treated as damage rather than
// padded out with zeros.
constexpr std::uint64_t largeCount = 64 * 1024 * 1024;

} // namespace

FileStream::FileStream(const std::filesystem::path& path, FileStreamFlags flags) {
    if (hasFlag(flags, FileStreamFlags::CreateIfMissing)) {
        createEmptyFileIfMissing(path);
    }
    // A directory opens "successfully" for reading on Linux and then fails every read; treat it
    // as unopenable, as Windows does.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        stream.setstate(std::ios::failbit);
        return;
    }
    stream.open(path, openModeFor(flags));
}

FileStream& FileStream::flush() {
    stream.flush();
    return *this;
}

void FileStream::close() {
    if (stream.is_open()) {
        stream.close();
    }
}

bool FileStream::finishWriting() {
    stream.flush();
    const bool written = !stream.fail();
    close();
    return written && !stream.fail();
}

bool FileStream::readRaw(void* data, std::uint64_t size) {
    if (size == 0) {
        return true;
    }
    stream.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    return static_cast<std::uint64_t>(stream.gcount()) == size && !stream.fail();
}

void FileStream::writeRaw(const void* data, std::uint64_t size) {
    if (size == 0) {
        return;
    }
    stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void FileStream::writeZeros(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        stream.put('\0');
    }
}

void FileStream::throwIfSwapNeededForRecord() const {
    if (bigEndian && useExceptions) {
        throw std::invalid_argument("Cannot change endianness of complex types!");
    }
}

FileStream& FileStream::read(std::byte* data, std::uint64_t size) {
    readRaw(data, size);
    return *this;
}

std::vector<std::byte> FileStream::readBytes(std::uint64_t n) {
    std::vector<std::byte> out;
    readBytes(out, n);
    return out;
}

FileStream& FileStream::readBytes(std::vector<std::byte>& out, std::uint64_t n) {
    out.clear();
    if (n == 0) {
        return *this;
    }
    // A count from a damaged or hostile header must not turn into a giant zero-filled buffer:
    // a large read that the file cannot satisfy fails at once with nothing allocated.
    if (n > largeCount && n > bytesLeftToRead()) {
        stream.setstate(std::ios::failbit);
        return *this;
    }
    out.resize(n);
    readRaw(out.data(), n);
    return *this;
}

std::uint64_t FileStream::bytesLeftToRead() {
    if (stream.fail()) {
        return 0;
    }
    const std::streampos here = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::streampos end = stream.tellg();
    stream.seekg(here);
    if (here == std::streampos(-1) || end == std::streampos(-1) || end < here) {
        return 0;
    }
    return static_cast<std::uint64_t>(static_cast<std::streamoff>(end - here));
}

std::string FileStream::readString(std::uint64_t n, bool stopAtNul) {
    std::string out;
    readString(out, n, stopAtNul);
    return out;
}

FileStream& FileStream::readString(std::string& out, std::uint64_t n, bool stopAtNul) {
    out.clear();
    out.reserve(std::min(n, maxStringReserve));
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto got = stream.get();
        if (got == std::fstream::traits_type::eof()) {
            // Nothing more can be read: the rest of the field counts as NULs, appended in one go
            // (unless the count is so large that it can only come from damage).
            if (!stopAtNul && n - i <= largeCount) {
                out.append(n - i, '\0');
            }
            break;
        }
        const char byte = std::fstream::traits_type::to_char_type(got);
        if (byte == '\0' && stopAtNul) {
            skip(n - i - 1);
            break;
        }
        out.push_back(byte);
    }
    return *this;
}

std::string FileStream::readNulTerminatedString() {
    std::string out;
    readNulTerminatedString(out);
    return out;
}

FileStream& FileStream::readNulTerminatedString(std::string& out) {
    out.clear();
    for (;;) {
        const auto got = stream.get();
        if (got == std::fstream::traits_type::eof()) {
            break;
        }
        const char byte = std::fstream::traits_type::to_char_type(got);
        if (byte == '\0') {
            break;
        }
        out.push_back(byte);
    }
    return *this;
}

void FileStream::skipBytes(std::uint64_t count, std::uint64_t width) {
    // A count from a damaged header must not wrap into a backward move.
    constexpr auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
    if (count > maxOffset / width) {
        stream.setstate(std::ios::failbit);
        return;
    }
    stream.seekg(static_cast<std::streamoff>(count * width), std::ios::cur);
}

FileStream& FileStream::seekIn(std::uint64_t offset, std::ios::seekdir dir) {
    auto signedOffset = static_cast<std::streamoff>(offset);
    if (dir == std::ios::end) {
        signedOffset = -signedOffset;
    }
    stream.seekg(signedOffset, dir);
    return *this;
}

std::uint64_t FileStream::tellIn() {
    return static_cast<std::uint64_t>(static_cast<std::streamoff>(stream.tellg()));
}

FileStream& FileStream::write(const std::byte* data, std::uint64_t size) {
    writeRaw(data, size);
    return *this;
}

FileStream& FileStream::writeString(const std::string& text, bool addNul, std::uint64_t length) {
    return writeString(std::string_view(text), addNul, length);
}

FileStream& FileStream::writeString(std::string_view text, bool addNul, std::uint64_t length) {
    const bool endsInNul = !text.empty() && text.back() == '\0';
    const std::uint64_t count =
        length != 0 ? length : (addNul ? 1 : 0) + text.size() - (endsInNul ? 1 : 0);
    for (std::uint64_t i = 0; i < count; ++i) {
        stream.put(i < text.size() ? text[i] : '\0');
    }
    return *this;
}

FileStream& FileStream::seekOut(std::uint64_t offset, std::ios::seekdir dir) {
    auto signedOffset = static_cast<std::streamoff>(offset);
    if (dir == std::ios::end) {
        signedOffset = -signedOffset;
    }
    stream.seekp(signedOffset, dir);
    return *this;
}

std::uint64_t FileStream::tellOut() {
    return static_cast<std::uint64_t>(static_cast<std::streamoff>(stream.tellp()));
}

/*
 * Whole-file loads and saves over FileStream: each call opens its own stream, moves to the start
 * offset or to zero, and moves all the bytes at once. The loads let the stream close when it
 * leaves scope, while the saves end through finishWriting, so a failed flush or close turns into
 * false.
 */
#include "foundations/file_io.h"

#include "foundations/file_stream.h"

std::vector<std::byte> loadFileBytes(const std::filesystem::path& path, std::size_t startOffset) {
    FileStream stream(path, FileStreamFlags::Read);
    if (stream.fail() || stream.bad()) {
        return {};
    }
    stream.seekIn(startOffset, std::ios::beg);
    const std::uintmax_t size = std::filesystem::file_size(path);
    // An offset past the end would make the length wrap around to a huge allocation.
    if (startOffset >= size) {
        return {};
    }
    std::vector<std::byte> bytes(static_cast<std::size_t>(size - startOffset));
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

std::vector<std::byte> loadFileBytes(const std::filesystem::path& path, bool& existed, std::size_t startOffset) {
    std::vector<std::byte> bytes = loadFileBytes(path, startOffset);
    // Short-circuit: exists is asked only for an empty result, so an existing empty file, or one
    // read from an offset at its end, still reports true.
    existed = !bytes.empty() || std::filesystem::exists(path);
    return bytes;
}

std::string loadFileText(const std::filesystem::path& path, std::size_t startOffset) {
    FileStream stream(path, FileStreamFlags::Read);
    if (stream.fail() || stream.bad()) {
        return {};
    }
    stream.seekIn(startOffset, std::ios::beg);
    return stream.readNulTerminatedString();
}

std::string loadFileText(const std::filesystem::path& path, bool& existed, std::size_t startOffset) {
    std::string text = loadFileText(path, startOffset);
    existed = !text.empty() || std::filesystem::exists(path);
    return text;
}

bool saveFileBytes(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    // Truncate alone gives an out|trunc open mode, so no Write flag is needed.
    FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
    if (stream.fail() || stream.bad()) {
        return false;
    }
    stream.seekOut(0, std::ios::beg);
    stream.write(bytes);
    return stream.finishWriting();
}

bool saveFileText(const std::filesystem::path& path, std::string_view text) {
    FileStream stream(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
    if (stream.fail() || stream.bad()) {
        return false;
    }
    stream.seekOut(0, std::ios::beg);
    stream.writeString(text, false, 0);
    return stream.finishWriting();
}

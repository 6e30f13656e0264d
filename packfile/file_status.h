#pragma once

// Small file-status helpers shared by the staged-file and swap-journal units.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundations/checksums.h"

namespace packfile::file_status {

// The directory a file is in, "." for a bare name.
inline std::filesystem::path directoryOf(const std::filesystem::path& path) {
    std::filesystem::path directory = path.parent_path();
    return directory.empty() ? std::filesystem::path(".") : directory;
}

// The file at path as lstat sees it; nothing when there is none (or it cannot be asked).
inline std::optional<struct stat> statusOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

inline bool isSameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes a descriptor when dropped.
struct DescriptorCloser {
    int descriptor;
    ~DescriptorCloser() { ::close(descriptor); }
};

// The CRC (crc64Update) of every byte of the file open at descriptor, read from its start to its
// end without moving its offset; nothing when a read fails.
inline std::optional<std::uint64_t> checksumOfOpenFile(int descriptor) {
    std::vector<std::byte> block(1024 * 1024);
    std::uint64_t checksum = 0;
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(descriptor, block.data(), block.size(), at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return checksum;
        }
        checksum = crc64Update(checksum, std::span(block.data(), static_cast<std::size_t>(got)));
        at += got;
    }
}

}  // namespace packfile::file_status

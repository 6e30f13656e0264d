#include "sound_tools/temporary_file.h"

#include "sound_tools/sentence_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

std::string randomHex(std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device source;
    std::string text;
    while (text.size() < length) {
        unsigned int bits = source();
        for (int i = 0; i < 8 && text.size() < length; ++i, bits >>= 4)
            text.push_back(digits[bits & 15u]);
    }
    return text;
}

} // namespace

std::optional<TemporaryFile> CreateTemporaryFileBeside(const std::filesystem::path& target)
{
    // O_EXCL never opens what is already there, a planted link included; another name is
    // tried when one is taken.
    constexpr int attempts = 64;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::filesystem::path candidate = target;
        candidate.replace_filename(target.filename().string() + "." + randomHex(12) + kRewriteSuffix);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return TemporaryFile{candidate, fd};
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

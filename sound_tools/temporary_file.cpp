#include "sound_tools/temporary_file.h"

#include "sound_tools/sentence_copy.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field 22 of /proc/<pid>/stat, the process's start time; empty when there is no such process.
std::string processStartTime(const std::string& processId)
{
    const std::string stat = readSmallFile("/proc/" + processId + "/stat");
    std::size_t position = stat.rfind(')');
    if (position == std::string::npos)
        return {};
    // The fields after the name start with field 3.
    ++position;
    for (int field = 3; field <= 22; ++field) {
        position = stat.find_first_not_of(' ', position);
        if (position == std::string::npos)
            return {};
        const std::size_t end = std::min(stat.find(' ', position), stat.size());
        if (field == 22)
            return stat.substr(position, end - position);
        position = end;
    }
    return {};
}

std::string bootId()
{
    const std::string id = readSmallFile("/proc/sys/kernel/random/boot_id");
    return id.substr(0, id.find('-'));
}

bool allOf(std::string_view text, std::string_view characters)
{
    return !text.empty() && text.find_first_not_of(characters) == std::string_view::npos;
}

// Who made a temporary file: "<pid>-<start time>-<boot>". The process id alone could
// meanwhile belong to another program.
struct Owner {
    std::string processId;
    std::string startTime;
    std::string boot;

    std::string text() const { return processId + "-" + startTime + "-" + boot; }
    bool hasEnded(const Owner& self) const
    {
        return boot != self.boot || processStartTime(processId) != startTime;
    }
};

// This process; nothing when /proc cannot tell (its files are then named without an owner
// that could be told apart, and nothing is removed).
std::optional<Owner> thisProcess()
{
    Owner self{std::to_string(::getpid()), processStartTime("self"), bootId()};
    if (self.startTime.empty() || !allOf(self.boot, "0123456789abcdef"))
        return std::nullopt;
    return self;
}

// The owner named by a temporary file of the target ("<target>.<owner>.<random>_wisp_tmp");
// nothing for any other name.
std::optional<Owner> ownerOfTemporaryName(std::string_view name, std::string_view targetName)
{
    const std::string_view suffix = kRewriteSuffix;
    if (name.size() <= targetName.size() + 1 + suffix.size() || !name.starts_with(targetName)
        || name[targetName.size()] != '.' || !name.ends_with(suffix))
        return std::nullopt;
    std::string_view middle = name.substr(targetName.size() + 1);
    middle.remove_suffix(suffix.size());
    const std::size_t dot = middle.rfind('.');
    if (dot == std::string_view::npos || !allOf(middle.substr(dot + 1), "0123456789abcdef"))
        return std::nullopt;
    middle = middle.substr(0, dot);
    const std::size_t first = middle.find('-');
    const std::size_t second = first == std::string_view::npos ? first : middle.find('-', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    Owner owner{std::string(middle.substr(0, first)), std::string(middle.substr(first + 1, second - first - 1)),
        std::string(middle.substr(second + 1))};
    if (!allOf(owner.processId, "0123456789") || !allOf(owner.startTime, "0123456789")
        || !allOf(owner.boot, "0123456789abcdef"))
        return std::nullopt;
    return owner;
}

// A run that was killed could not remove its temporary file. Those of the same target whose
// process has ended go now; a run still writing elsewhere keeps its own.
void removeTemporaryFilesOfEndedRuns(const fs::path& target, const Owner& self)
{
    const std::string targetName = target.filename().string();
    fs::path directory = target.parent_path();
    if (directory.empty())
        directory = ".";
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const auto owner = ownerOfTemporaryName(it->path().filename().string(), targetName);
        if (owner && owner->hasEnded(self) && it->symlink_status(error).type() == fs::file_type::regular)
            stale.push_back(it->path());
    }
    for (const fs::path& path : stale)
        fs::remove(path, error);
}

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
    const std::optional<Owner> self = thisProcess();
    if (self)
        removeTemporaryFilesOfEndedRuns(target, *self);
    const std::string owner = self ? self->text() : std::to_string(::getpid()) + "-0-0";
    // O_EXCL never opens what is already there, a planted link included; another name is
    // tried when one is taken.
    constexpr int attempts = 64;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::filesystem::path candidate = target;
        candidate.replace_filename(target.filename().string() + "." + owner + "." + randomHex(12) + kRewriteSuffix);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return TemporaryFile{candidate, fd};
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

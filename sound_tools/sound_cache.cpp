#include "sound_tools/sound_cache.h"

#include "foundations/replaced_file_attributes.h"
#include "sound_tools/temporary_file.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFmtChunkId = riffId("fmt ");
constexpr std::uint32_t kDataChunkId = riffId("data");
constexpr std::uint32_t kCueChunkId = riffId("cue ");
constexpr std::uint32_t kSamplerChunkId = riffId("smpl");
constexpr std::uint32_t kMaxFmtChunkSize = 1024;

const char* const kCacheFileName = "sound.cache";

std::uint16_t u16At(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t u32At(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
        | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void appendU32(std::string& out, std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
        static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    out.append(bytes, sizeof bytes);
}

bool endsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

enum class SoundKind { Other, Wave, Mp3 };

// Decided by the last four bytes of the name, compared exactly (X.WAV is not a WAV). The
// endings hold no separator, so the whole path's ending is the file name's.
SoundKind soundKindOf(std::string_view path)
{
    if (endsWith(path, ".wav"))
        return SoundKind::Wave;
    if (endsWith(path, ".mp3"))
        return SoundKind::Mp3;
    return SoundKind::Other;
}

// Reads a file through one window of its bytes, filled by a positioned read only when a
// read leaves it. A WAV's headers usually lie in its first few KiB, so most files cost an
// open, a status query, one read and a close. Behaves as the stdio reader does: only regular
// files open, a short read copies what there is and moves on by that much.
//
// The walk hands out the files of one folder after another, so the reader holds the folder
// of the last file open and opens the next file of that folder by its name alone: the system
// then looks up one name instead of every folder of the path again.
class WindowedReadBinary final : public IFileReadBinary {
public:
    WindowedReadBinary() = default;
    WindowedReadBinary(const WindowedReadBinary&) = delete;
    WindowedReadBinary& operator=(const WindowedReadBinary&) = delete;
    ~WindowedReadBinary()
    {
        if (fd >= 0)
            ::close(fd);
        if (folderFd >= 0)
            ::close(folderFd);
    }

    BinaryFileHandle Open(const char* fileName) override
    {
        fd = openInFolder(fileName);
        if (fd < 0)
            return 0;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            fd = -1;
            return 0;
        }
        fileSize = info.st_size;
        position = 0;
        windowStart = 0;
        windowLength = 0;
        return kHandle;
    }

    int Read(void* buffer, std::size_t n, BinaryFileHandle) override
    {
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t copied = 0;
        while (copied < n) {
            if (position < windowStart || position >= windowStart + static_cast<std::int64_t>(windowLength)) {
                if (!fill(position))
                    break;
            }
            const std::size_t offset = static_cast<std::size_t>(position - windowStart);
            const std::size_t take = std::min(n - copied, windowLength - offset);
            std::memcpy(out + copied, window.data() + offset, take);
            copied += take;
            position += static_cast<std::int64_t>(take);
        }
        return copied == n ? 1 : 0;
    }

    int Close(BinaryFileHandle handle) override
    {
        if (handle == 0 || fd < 0)
            return 0;
        const int result = ::close(fd);
        fd = -1;
        return result;
    }

    int Seek(BinaryFileHandle, std::int64_t target) override
    {
        if (target < 0)
            return -1;
        position = target;
        return 0;
    }

    std::int64_t Tell(BinaryFileHandle) override { return position; }
    std::int64_t Size(BinaryFileHandle handle) override { return handle == 0 ? 0 : fileSize; }

    // The length of the file last opened, from its status at opening.
    std::int64_t OpenedFileSize() const { return fileSize; }

private:
    static constexpr BinaryFileHandle kHandle = 1;

    // Opens fileName for reading, through the held folder when the file lies in it.
    int openInFolder(const char* fileName)
    {
        constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
        const std::string_view path(fileName);
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos || slash + 1 == path.size())
            return ::open(fileName, flags);
        const std::string_view folder = path.substr(0, slash == 0 ? 1 : slash);
        if (folderFd < 0 || folder != heldFolder) {
            if (folderFd >= 0)
                ::close(folderFd);
            heldFolder.assign(folder);
            folderFd = ::open(heldFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folderFd < 0)
                return ::open(fileName, flags);
        }
        return ::openat(folderFd, fileName + slash + 1, flags);
    }

    bool fill(std::int64_t at)
    {
        windowStart = at;
        windowLength = 0;
        ssize_t got;
        do {
            got = ::pread(fd, window.data(), window.size(), static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        windowLength = static_cast<std::size_t>(got);
        return true;
    }

    std::array<unsigned char, 4096> window{};
    int fd = -1;
    int folderFd = -1;
    std::string heldFolder;
    std::int64_t fileSize = 0;
    std::int64_t position = 0;
    std::int64_t windowStart = 0;
    std::size_t windowLength = 0;
};

SoundCacheEntry readMp3Info(const fs::path& file)
{
    SoundCacheEntry entry;
    entry.format = kDefaultMp3Format;
    TagLib::FileRef reference(file.c_str(), true, TagLib::AudioProperties::Fast);
    // TagLib may hand out properties for a file without a single audio frame; their
    // rate of 0 means it could not read the file, which keeps the default rate.
    if (!reference.isNull() && reference.audioProperties() && reference.audioProperties()->sampleRate() > 0)
        entry.format = packMp3Format(static_cast<std::uint32_t>(reference.audioProperties()->sampleRate()));
    entry.dataSize = static_cast<std::uint32_t>(fs::file_size(file));
    return entry;
}

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

// Writes through a temporary file beside the target and one rename, so that a failed write
// never leaves a damaged or missing index behind. The temporary name is unique and created
// new, so neither a second run nor a link planted in the tree can get in the way.
bool replaceFileContents(const fs::path& target, const std::string& bytes, std::string& failure)
{
    std::optional<TemporaryFile> temporary = CreateTemporaryFileBeside(target);
    if (!temporary) {
        failure = errnoText(errno);
        return false;
    }
    int writeError = 0;
    for (std::size_t written = 0; written < bytes.size() && writeError == 0;) {
        ssize_t n = ::write(temporary->descriptor, bytes.data() + written, bytes.size() - written);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            writeError = errno;
    }
    // A sound.cache rewritten keeps the old one's mode and, where this user may set them, its
    // owner and group; a new one gets the runner's default mode.
    if (writeError == 0)
        keepAttributesOfReplacedOrDefault(temporary->descriptor, target);
    if (::close(temporary->descriptor) != 0 && writeError == 0)
        writeError = errno;
    std::error_code error;
    if (writeError == 0) {
        fs::rename(temporary->path, target, error);
        if (error)
            writeError = error.value();
    }
    if (writeError != 0) {
        failure = errnoText(writeError);
        fs::remove(temporary->path, error);
        return false;
    }
    return true;
}

} // namespace

std::uint32_t packWaveFormat(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
    std::uint16_t bitsPerSample)
{
    std::uint32_t bits = bitsPerSample & 0x1Fu;
    std::uint32_t channelBits = channels & 3u;
    std::uint32_t bytesPerFrame = ((channelBits * bits) & 0x38u) >> 3;
    if (bytesPerFrame == 0)
        bytesPerFrame = 1;
    return kWaveFormatType | bits << 2 | channelBits << 7 | bytesPerFrame << 9 | (formatTag & 3u) << 12
        | (sampleRate & 0x1FFFFu) << 14;
}

std::uint32_t packMp3Format(std::uint32_t sampleRate)
{
    return (sampleRate & 0x1FFFFu) << 14 | kMp3FormatType;
}

std::uint32_t bytesPerFrameOf(std::uint32_t format)
{
    std::uint32_t bytesPerFrame = (format >> 9) & 7u;
    return bytesPerFrame == 0 ? 1 : bytesPerFrame;
}

void ReadCueLoopStart(RiffChunkIterator& chunk, std::uint32_t& loopStart)
{
    std::uint32_t count = chunk.ReadU32();
    if (static_cast<std::int32_t>(count) <= 0)
        return;
    unsigned char cuePoint[24] = {}; // a short read leaves the missing bytes 0
    chunk.Read(cuePoint, sizeof cuePoint);
    loopStart = u32At(cuePoint + 20);
}

void ReadSamplerLoopStart(RiffChunkIterator& chunk, std::uint32_t& loopStart)
{
    // 36-byte sampler header and the first 24-byte loop.
    unsigned char sampler[60] = {};
    chunk.Read(sampler, sizeof sampler);
    std::uint32_t loopCount = u32At(sampler + 28);
    std::uint32_t firstLoopType = u32At(sampler + 40);
    if (loopCount != 0 && firstLoopType == 0)
        loopStart = u32At(sampler + 44);
}

namespace {

bool readWaveInfoThrough(IFileReadBinary& io, const fs::path& file, SoundCacheEntry& entry)
{
    RiffReader reader(file.c_str(), io);
    RiffChunkIterator chunk(reader, reader.Size());

    unsigned char fmt[kMaxFmtChunkSize] = {};
    bool foundFormat = false;
    for (; chunk.IsValid(); chunk.Next()) {
        if (chunk.Id() != kFmtChunkId || chunk.Size() > kMaxFmtChunkSize)
            continue;
        std::memset(fmt, 0, sizeof fmt);
        chunk.ReadData(fmt);
        if (u16At(fmt) != 0) {
            foundFormat = true;
            break;
        }
    }
    if (!foundFormat)
        return false;

    std::uint16_t formatTag = u16At(fmt);
    entry.format = packWaveFormat(formatTag, u16At(fmt + 2), u32At(fmt + 4), u16At(fmt + 14));
    entry.flags = 0;
    if ((formatTag & 3) != 1)
        std::cout << "Error: wave codec unsupported.\n";
    entry.loopStart = kNoLoop;

    while (chunk.Next()) {
        switch (chunk.Id()) {
        case kDataChunkId:
            entry.dataOffset = static_cast<std::uint32_t>(chunk.Position() + 8);
            entry.dataSize = chunk.Size();
            entry.sampleFrames = entry.dataSize / bytesPerFrameOf(entry.format);
            break;
        case kCueChunkId:
            ReadCueLoopStart(chunk, entry.loopStart);
            break;
        case kSamplerChunkId:
            ReadSamplerLoopStart(chunk, entry.loopStart);
            break;
        case kSentenceChunkId:
            std::cout << "Error: File has sentence, this feature is not currently supported!\n";
            break;
        default:
            break;
        }
    }
    return true;
}

// One scanned file: its entry and the file size its record stores.
struct ScannedSound {
    SoundCacheEntry entry;
    std::uint32_t fileSize = 0;
};

void appendRecord(std::string& out, std::string& record, const std::string& key, std::uint32_t fileSize,
    const SoundCacheEntry& entry)
{
    record.clear();
    record += "sound/";
    record += key;
    record += '\0';
    appendU32(record, fileSize);
    appendU32(record, entry.format);
    record += static_cast<char>(entry.flags);
    appendU32(record, entry.dataOffset);
    appendU32(record, entry.dataSize);
    appendU32(record, entry.loopStart);
    appendU32(record, entry.sampleFrames);
    appendU32(out, static_cast<std::uint32_t>(record.size()));
    out += record;
}

void appendHeader(std::string& out, std::size_t entryCount)
{
    appendU32(out, 2);
    appendU32(out, 3);
    appendU32(out, 0);
    appendU32(out, static_cast<std::uint32_t>(entryCount));
}

// The walk names each file below the root as root / relative, so the relative path is the
// text after the root and its separator; anything else takes the general route.
std::string relativeKey(const fs::path& path, const fs::path& root)
{
    const std::string& text = path.native();
    const std::string& prefix = root.native();
    if (text.size() > prefix.size() + 1 && text.compare(0, prefix.size(), prefix) == 0
        && text[prefix.size()] == fs::path::preferred_separator && prefix.back() != fs::path::preferred_separator)
        return text.substr(prefix.size() + 1);
    return path.lexically_relative(root).string();
}

} // namespace

bool ReadWaveInfo(fs::path file, SoundCacheEntry& entry)
{
    WindowedReadBinary io;
    return readWaveInfoThrough(io, file, entry);
}

std::optional<fs::path> findSoundRoot(const fs::path& directory)
{
    fs::path root;
    for (const fs::path& component : directory) {
        root /= component;
        if (component == "sound")
            return root;
    }
    return std::nullopt;
}

int BuildSoundCache(fs::path directory)
{
    std::optional<fs::path> soundRoot = findSoundRoot(directory);
    if (!soundRoot)
        return -1;

    // Each file is named on standard output before it is read. The names go out in the
    // stream's own blocks; anything written to standard error flushes them first (the error
    // stream is tied to it), and so does the program on its way out.
    // By relative path (native separators); std::string orders bytes as unsigned.
    std::map<std::string, ScannedSound> index;
    WindowedReadBinary waveReader;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(*soundRoot)) {
        // Follows symbolic links; the type the walk already read is used when it is final.
        if (!item.is_regular_file())
            continue;
        SoundKind kind = soundKindOf(item.path().native());
        if (kind == SoundKind::Other)
            continue;
        std::string relative = relativeKey(item.path(), *soundRoot);
        std::cout << relative << '\n';

        ScannedSound scanned;
        if (kind == SoundKind::Wave) {
            if (!readWaveInfoThrough(waveReader, item.path(), scanned.entry))
                continue;
            // The size as the open file reported it: no second query by name.
            scanned.fileSize = static_cast<std::uint32_t>(waveReader.OpenedFileSize());
        } else {
            scanned.entry = readMp3Info(item.path());
            scanned.fileSize = scanned.entry.dataSize;
        }
        index.insert_or_assign(std::move(relative), scanned);
    }

    if (index.empty())
        return 0; // an existing index stays as it was

    std::string bytes;
    appendHeader(bytes, index.size());
    std::string record;
    for (const auto& [key, scanned] : index)
        appendRecord(bytes, record, key, scanned.fileSize, scanned.entry);

    fs::path target = *soundRoot / kCacheFileName;
    std::string failure;
    if (!replaceFileContents(target, bytes, failure)) {
        std::cerr << "Error: cannot write " << target.string() << ": " << failure << std::endl;
        return -1;
    }
    return 0;
}

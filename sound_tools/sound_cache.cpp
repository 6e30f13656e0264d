#include "sound_tools/sound_cache.h"

#include "sound_tools/temporary_file.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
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

// Decided by the last four bytes of the name, compared exactly (X.WAV is not a WAV).
SoundKind soundKindOf(const fs::path& relative)
{
    std::string name = relative.filename().generic_string();
    if (endsWith(name, ".wav"))
        return SoundKind::Wave;
    if (endsWith(name, ".mp3"))
        return SoundKind::Mp3;
    return SoundKind::Other;
}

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

bool ReadWaveInfo(fs::path file, SoundCacheEntry& entry)
{
    RiffReader reader(file.c_str(), stdioReadBinary);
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
        std::cout << "Error: wave codec unsupported." << std::endl;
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
            std::cout << "Error: File has sentence, this feature is not currently supported!" << std::endl;
            break;
        default:
            break;
        }
    }
    return true;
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

std::string encodeSoundCache(const SoundCacheIndex& index, const fs::path& soundRoot)
{
    std::string out;
    appendU32(out, 2);
    appendU32(out, 3);
    appendU32(out, 0);
    appendU32(out, static_cast<std::uint32_t>(index.size()));
    std::string record;
    for (const auto& [key, entry] : index) {
        // A WAV's size is taken now; an MP3 already holds its size in dataSize.
        std::uint32_t fileSize = (entry.format & 3) == kMp3FormatType
            ? entry.dataSize
            : static_cast<std::uint32_t>(fs::file_size(soundRoot / key));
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
    return out;
}

int BuildSoundCache(fs::path directory)
{
    std::optional<fs::path> soundRoot = findSoundRoot(directory);
    if (!soundRoot)
        return -1;

    SoundCacheIndex index;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(*soundRoot)) {
        // Follows symbolic links; the type the walk already read is used when it is final.
        if (!item.is_regular_file())
            continue;
        fs::path relative = item.path().lexically_relative(*soundRoot);
        SoundKind kind = soundKindOf(relative);
        if (kind == SoundKind::Other)
            continue;
        std::cout << relative.string() << std::endl;

        SoundCacheEntry entry;
        if (kind == SoundKind::Wave) {
            if (!ReadWaveInfo(item.path(), entry))
                continue;
        } else {
            entry = readMp3Info(item.path());
        }
        index.insert_or_assign(relative.string(), entry);
    }

    if (index.empty())
        return 0; // an existing index stays as it was

    fs::path target = *soundRoot / kCacheFileName;
    std::string bytes = encodeSoundCache(index, *soundRoot);
    std::string failure;
    if (!replaceFileContents(target, bytes, failure)) {
        std::cerr << "Error: cannot write " << target.string() << ": " << failure << std::endl;
        return -1;
    }
    return 0;
}

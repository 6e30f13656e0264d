#include "sound_tools/sentence_copy.h"

#include "foundations/replaced_file_attributes.h"
#include "sound_tools/riff.h"
#include "sound_tools/temporary_file.h"

#include <optional>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

std::vector<std::byte> ReadSentenceChunk(const std::string& fileName, IFileReadBinary& io)
{
    RiffReader reader(fileName.c_str(), io);
    for (RiffChunkIterator chunk(reader, reader.Size()); chunk.IsValid(); chunk.Next()) {
        if (chunk.Id() != kSentenceChunkId)
            continue;
        if (chunk.Size() == 0 || !chunk.PayloadInRange())
            return {};
        std::vector<std::byte> data(chunk.Size());
        if (chunk.ReadData(data.data()) != 1)
            return {};
        return data;
    }
    return {};
}

namespace {

// Writes the destination's chunks other than "VDAT", then the new sentence chunk,
// into the temporary file. False when the destination could not be read whole or
// any write failed.
bool writeRewrittenCopy(const fs::path& destination, const fs::path& temporary,
    const std::vector<std::byte>& sentence, IFileReadBinary& readIo, IFileWriteBinary& writeIo)
{
    RiffReader reader(destination.c_str(), readIo);
    if (!reader.IsRiff() || reader.FormType() != kWaveId)
        return false;

    RiffWriter writer(temporary.c_str(), writeIo);
    if (!writer.IsOpen())
        return false;

    RiffChunkWriter chunkWriter(writer);
    RiffChunkIterator chunk(reader, reader.Size());
    for (; chunk.IsValid(); chunk.Next()) {
        // A chunk running past the end of the file would be copied with bytes
        // that are not there: refuse the file rather than alter it.
        if (!chunk.PayloadInRange())
            return false;
        if (chunk.Id() == kSentenceChunkId)
            continue;
        chunkWriter.Begin(chunk.Id());
        if (!chunkWriter.CopyChunk(chunk))
            return false;
        chunkWriter.End();
    }
    // Stopped at an out-of-range header: the chunks after it would be lost.
    if (!chunk.ReachedEnd())
        return false;

    chunkWriter.Begin(kSentenceChunkId);
    chunkWriter.Write(sentence.data(), sentence.size());
    chunkWriter.End();
    return writer.Close();
}

} // namespace

bool TransplantSentenceData(fs::path source, fs::path destination, IFileReadBinary& reader,
    IFileWriteBinary& writer)
{
    std::vector<std::byte> sentence = ReadSentenceChunk(source.string(), reader);
    if (sentence.empty())
        return false;

    // The temporary name is made unique and taken here, exclusively; the writer then only
    // opens the empty file that is already ours. The descriptor it was made with stays open
    // until the rename, for the destination's attributes.
    std::optional<TemporaryFile> reserved = CreateTemporaryFileBeside(destination);
    if (!reserved)
        return false;
    struct CloseOnReturn {
        int descriptor;
        ~CloseOnReturn() { ::close(descriptor); }
    } made{reserved->descriptor};
    const fs::path temporary = reserved->path;

    bool written = writeRewrittenCopy(destination, temporary, sentence, reader, writer);
    std::error_code ignored;
    if (!written) {
        fs::remove(temporary, ignored);
        return false;
    }
    // The rewritten file keeps the destination's mode and, where this user may set them, its
    // owner and group, as a rewrite in place would.
    keepAttributesOfReplacedOrDefault(made.descriptor, destination);
    // One rename replaces the destination: there is never a moment without it.
    std::error_code renameError;
    fs::rename(temporary, destination, renameError);
    if (renameError) {
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

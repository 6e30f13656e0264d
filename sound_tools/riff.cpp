/*
 * Reads and writes RIFF files through the byte-file interfaces. RiffReader opens a file, checks
 * its header and takes the payload size from the real file length. A RiffChunkIterator built right
 * after it walks the chunk headers, seeking from one to the next. RiffWriter writes a header with
 * a zero size and patches it on Close, and RiffChunkWriter appends chunks through it, patching
 * each size in End and padding odd ends. Write, seek and close failures are kept in the
 * RiffWriter's failed flag.
 */
#include "sound_tools/riff.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace {

std::uint32_t decodeU32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
        | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::array<unsigned char, 4> encodeU32(std::uint32_t value)
{
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

// A u32 whose bytes could not be read stays 0 (a short read may fill part of it).
std::uint32_t readU32Or0(IFileReadBinary& io, BinaryFileHandle handle)
{
    unsigned char bytes[4] = {};
    io.Read(bytes, sizeof bytes, handle);
    return decodeU32(bytes);
}

// "RIFF", the size field and the form type, four bytes each.
constexpr std::int64_t kRiffHeaderSize = 12;
constexpr std::int64_t kChunkHeaderSize = 8;
constexpr std::size_t kCopyBlockSize = 64 * 1024;

} // namespace

RiffReader::RiffReader(const char* fileName, IFileReadBinary& io)
    : io(&io)
{
    handle = io.Open(fileName);
    if (handle == 0)
        return;
    // The handle stays open on this path, so IsOpen is true while IsRiff is false; the destructor
    // still closes it.
    if (readU32Or0(io, handle) != kRiffId) {
        std::printf("Not a RIFF File [%s]\n", fileName);
        return;
    }
    readU32Or0(io, handle); // the header's own size field is not trusted
    formType = readU32Or0(io, handle);
    std::int64_t fileLength = io.Size(handle);
    if (fileLength < kRiffHeaderSize) {
        formType = 0; // truncated header: nothing to walk
        return;
    }
    // E.g. a 100-byte file gives Size 88, whatever the header claims.
    size = fileLength - kRiffHeaderSize;
    isRiff = true;
}

RiffReader::~RiffReader()
{
    io->Close(handle);
}

std::uint32_t RiffReader::ReadU32()
{
    return handle ? readU32Or0(*io, handle) : 0;
}

int RiffReader::Read(void* buffer, std::size_t n)
{
    return handle ? io->Read(buffer, n, handle) : 0;
}

std::int64_t RiffReader::Tell()
{
    return handle ? io->Tell(handle) : 0;
}

int RiffReader::Seek(std::int64_t position)
{
    return handle ? io->Seek(handle, position) : -1;
}

// The walk starts at the reader's current position, which must be the first chunk header, as it is
// right after the reader's constructor.
RiffChunkIterator::RiffChunkIterator(RiffReader& reader, std::int64_t length)
    : reader(&reader)
    , length(length)
{
    // Also covers a failed open, a non-RIFF file and a cut header, as each leaves Size at 0.
    if (reader.Size() <= 0) {
        reachedEnd = true; // nothing after the header: an empty, complete walk
        return;
    }
    start = reader.Tell();
    ReadHeader();
}

void RiffChunkIterator::ReadHeader()
{
    position = reader->Tell();
    id = reader->ReadU32();
    chunkSize = reader->ReadU32();
}

bool RiffChunkIterator::Next()
{
    if (!IsValid())
        return false;
    // Header, payload and one pad byte after an odd payload. 64-bit, so it always advances.
    std::int64_t next = position + kChunkHeaderSize + chunkSize + (chunkSize & 1);
    // A header that starts at or past the end of the range is never read.
    if (next < start + length) {
        reader->Seek(next);
        ReadHeader();
        return IsValid();
    }
    // kEndOfWalk makes IsValid false; reachedEnd tells this stop from one at an oversized header,
    // where it stays false.
    chunkSize = kEndOfWalk;
    reachedEnd = true;
    return false;
}

bool RiffChunkIterator::PayloadInRange() const
{
    // The pad byte is not counted: with start 12 and length 88, a 2-byte chunk at 90 ends exactly
    // at 100 and is in range.
    return IsValid() && position + kChunkHeaderSize + chunkSize <= start + length;
}

int RiffChunkIterator::ReadData(void* buffer)
{
    return reader->Read(buffer, chunkSize);
}

int RiffChunkIterator::Read(void* buffer, std::size_t n)
{
    return reader->Read(buffer, n);
}

std::uint32_t RiffChunkIterator::ReadU32()
{
    return reader->ReadU32();
}

RiffWriter::RiffWriter(const char* fileName, IFileWriteBinary& io)
    : io(&io)
{
    handle = io.Create(fileName);
    if (handle == 0)
        return;
    WriteU32(kRiffId);
    sizeFieldPosition = Tell();
    WriteU32(0);
    WriteU32(kWaveId);
}

RiffWriter::~RiffWriter()
{
    Close();
}

bool RiffWriter::Close()
{
    if (handle == 0)
        return false;
    // The RIFF size leaves out the id and the size field, hence minus 8: a 44-byte file gets 36.
    // An override takes the end position's place in that sum.
    std::int64_t riffSize = (sizeOverride ? sizeOverrideValue : Tell()) - 8;
    if (riffSize < 0 || riffSize > 0xFFFFFFFF)
        failed = true;
    Seek(sizeFieldPosition);
    WriteU32(static_cast<std::uint32_t>(riffSize));
    if (io->Close(handle) != 0)
        failed = true;
    handle = 0;
    return !failed;
}

void RiffWriter::SetSizeOverride(std::int64_t value)
{
    sizeOverride = true;
    sizeOverrideValue = value;
}

bool RiffWriter::WriteU32(std::uint32_t value)
{
    auto bytes = encodeU32(value);
    return Write(bytes.data(), bytes.size());
}

bool RiffWriter::Write(const void* buffer, std::size_t n)
{
    if (handle == 0)
        return false;
    if (io->Write(buffer, n, handle) != n) {
        failed = true;
        return false;
    }
    return true;
}

std::int64_t RiffWriter::Tell()
{
    if (handle == 0)
        return 0;
    std::int64_t position = io->Tell(handle);
    if (position < 0) {
        failed = true;
        return 0;
    }
    return position;
}

void RiffWriter::Seek(std::int64_t position)
{
    if (handle != 0 && io->Seek(handle, position) != 0)
        failed = true;
}

RiffChunkWriter::RiffChunkWriter(RiffWriter& writer)
    : writer(&writer)
{
    if (writer.IsOpen())
        start = nextPosition = writer.Tell();
}

void RiffChunkWriter::Begin(std::uint32_t chunkId)
{
    // Writes a zero size for End to patch.
    chunkStart = Tell();
    WriteU32(chunkId);
    WriteU32(0);
}

void RiffChunkWriter::End()
{
    // End without a matching Begin, or on a writer with no file, does nothing.
    if (!writer->IsOpen() || chunkStart < 0)
        return;
    std::int64_t end = Tell();
    // E.g. chunkStart 12 and end 25 give a 5-byte payload.
    std::int64_t payloadSize = end - chunkStart - kChunkHeaderSize;
    if (payloadSize < 0 || payloadSize > 0xFFFFFFFF)
        writer->MarkFailed();
    // The pad goes out before seeking back, so it lands after the payload and the next chunk
    // starts at the even nextPosition.
    finishAt(end);
    Seek(chunkStart + 4);
    WriteU32(static_cast<std::uint32_t>(payloadSize));
    Seek(nextPosition);
    chunkStart = -1;
}

void RiffChunkWriter::finishAt(std::int64_t end)
{
    // Parity is that of the file offset, which matches the payload's parity as long as the chunk
    // began at an even offset.
    nextPosition = end + (end & 1);
    if (end & 1) {
        const unsigned char pad = 0;
        Write(&pad, 1);
    }
}

bool RiffChunkWriter::CopyChunk(RiffChunkIterator& iterator)
{
    std::uint32_t remaining = iterator.Size();
    if (remaining == 0)
        return true;
    // At most 64 KiB however large the chunk; 150000 bytes go as 65536, 65536 and 18928.
    std::vector<unsigned char> block(std::min<std::size_t>(remaining, kCopyBlockSize));
    while (remaining > 0) {
        std::size_t n = std::min<std::size_t>(remaining, block.size());
        if (iterator.Read(block.data(), n) != 1)
            return false;
        if (!Write(block.data(), n))
            return false;
        remaining -= static_cast<std::uint32_t>(n);
    }
    return true;
}

void RiffChunkWriter::WriteChunk(std::uint32_t chunkId, const void* data, std::uint32_t dataSize)
{
    if (!writer->IsOpen())
        return;
    id = chunkId;
    chunkSize = dataSize;
    WriteU32(chunkId);
    WriteU32(dataSize);
    Write(data, dataSize);
    finishAt(Tell());
    Seek(nextPosition);
    chunkStart = -1;
}

bool RiffChunkWriter::Write(const void* buffer, std::size_t n)
{
    return writer->Write(buffer, n);
}

bool RiffChunkWriter::WriteU32(std::uint32_t value)
{
    return writer->WriteU32(value);
}

void RiffChunkWriter::Seek(std::int64_t position)
{
    writer->Seek(position);
}

std::int64_t RiffChunkWriter::Tell()
{
    return writer->Tell();
}

void RiffChunkWriter::SetSizeOverride(std::int64_t value)
{
    writer->SetSizeOverride(value);
}

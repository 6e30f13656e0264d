#pragma once
// RIFF/WAVE reading and writing over the byte-file interfaces.
//
// All numbers in RIFF headers are little-endian u32; chunk ids are four ASCII
// characters read as one u32. File positions are 64-bit.

#include "sound_tools/file_binary_io.h"

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t riffId(const char (&text)[5])
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0]))
        | static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8
        | static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16
        | static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

inline constexpr std::uint32_t kRiffId = riffId("RIFF");
inline constexpr std::uint32_t kWaveId = riffId("WAVE");
inline constexpr std::uint32_t kSentenceChunkId = riffId("VDAT");

// Chunk sizes at or above this end a walk: no sound file has such a chunk, and
// it keeps a hostile size from driving any allocation.
inline constexpr std::uint32_t kMaxChunkSize = 0x10000000;

// Opens a file and checks its RIFF header. Owns its handle.
class RiffReader {
public:
    RiffReader(const char* fileName, IFileReadBinary& io);
    ~RiffReader();
    RiffReader(const RiffReader&) = delete;
    RiffReader& operator=(const RiffReader&) = delete;

    bool IsOpen() const { return handle != 0; }
    // Opened, begins with "RIFF" and holds the whole 12-byte header.
    bool IsRiff() const { return isRiff; }
    std::uint32_t FormType() const { return formType; }
    // Bytes after the 12-byte header (the real file length decides, not the header).
    std::int64_t Size() const { return size; }

    std::uint32_t ReadU32();
    int Read(void* buffer, std::size_t n);
    std::int64_t Tell();
    int Seek(std::int64_t position);

private:
    IFileReadBinary* io;
    BinaryFileHandle handle = 0;
    std::uint32_t formType = 0;
    std::int64_t size = 0;
    bool isRiff = false;
};

// Cursor over the chunks of one RiffReader. The walk ends at the end of the walked
// range or at the first header whose size is kMaxChunkSize or more.
class RiffChunkIterator {
public:
    static constexpr std::uint32_t kEndOfWalk = 0xFFFFFFFF;

    RiffChunkIterator(RiffReader& reader, std::int64_t length);

    bool IsValid() const { return chunkSize < kMaxChunkSize; }
    bool Next();
    void ReadHeader();
    void Invalidate() { chunkSize = kEndOfWalk; }

    std::uint32_t Id() const { return id; }
    std::uint32_t Size() const { return chunkSize; }
    std::int64_t Position() const { return position; }

    // True once the walk has run to the end of its range; false while walking and
    // when it stopped at an out-of-range header (the rest of the file unseen).
    bool ReachedEnd() const { return reachedEnd; }
    // The current chunk's header and declared payload lie inside the walked range.
    bool PayloadInRange() const;

    // Reads Size() bytes from the current file position (the payload, right after a
    // header read). The buffer must hold Size() bytes. 1 when all were read.
    int ReadData(void* buffer);
    int Read(void* buffer, std::size_t n);
    // 0 when nothing could be read.
    std::uint32_t ReadU32();

private:
    RiffReader* reader;
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::uint32_t id = 0;
    std::uint32_t chunkSize = kEndOfWalk;
    std::int64_t position = 0;
    bool reachedEnd = false;
};

// Creates a RIFF/WAVE file and fixes its size on Close (or destruction). Owns its
// handle. Every operation does nothing without a file; a failed write, seek or close
// is remembered so that callers can refuse to use a half-written file.
class RiffWriter {
public:
    RiffWriter(const char* fileName, IFileWriteBinary& io);
    ~RiffWriter();
    RiffWriter(const RiffWriter&) = delete;
    RiffWriter& operator=(const RiffWriter&) = delete;

    bool IsOpen() const { return handle != 0; }
    bool Failed() const { return failed; }
    void MarkFailed() { failed = true; }

    // Writes the RIFF size and closes. True when the file was created and every
    // write, seek and the close succeeded.
    bool Close();

    void SetSizeOverride(std::int64_t value);
    bool WriteU32(std::uint32_t value);
    bool Write(const void* buffer, std::size_t n);
    std::int64_t Tell();
    void Seek(std::int64_t position);

private:
    IFileWriteBinary* io;
    BinaryFileHandle handle = 0;
    std::int64_t sizeFieldPosition = 0;
    bool sizeOverride = false;
    std::int64_t sizeOverrideValue = 0;
    bool failed = false;
};

// Appends chunks through one RiffWriter: id, u32 payload size, payload and a zero
// pad byte after an odd payload.
class RiffChunkWriter {
public:
    explicit RiffChunkWriter(RiffWriter& writer);

    void Begin(std::uint32_t chunkId);
    void End();
    // Copies the iterator's current payload (read from the reader's current
    // position) in bounded blocks. False when a read or a write failed.
    bool CopyChunk(RiffChunkIterator& iterator);
    void WriteChunk(std::uint32_t chunkId, const void* data, std::uint32_t dataSize);

    bool Write(const void* buffer, std::size_t n);
    bool WriteU32(std::uint32_t value);
    void Seek(std::int64_t position);
    std::int64_t Tell();
    void SetSizeOverride(std::int64_t value);

private:
    void finishAt(std::int64_t end);

    RiffWriter* writer;
    std::int64_t start = 0;
    std::uint32_t id = 0;
    std::uint32_t chunkSize = 0;
    std::int64_t nextPosition = 0;
    std::int64_t chunkStart = -1;
};

#pragma once

// The stream layer of the ZIP engine. Every byte the engine moves passes through a
// ZipStream: a plain record that starts with its operation table and the stream
// beneath it. Streams stack (codec on raw on file or memory); each kind keeps its
// own fields after the common two and a static ZipStreamOps table.
//
// Results follow one convention throughout the engine: 0 or a count on success, a
// negative ZipError code on failure.

#include <cstddef>
#include <cstdint>
#include <new>

namespace zip {

struct ZipError {
    enum Code : std::int32_t {
        ok = 0,
        streamFailure = -1,
        dataError = -3,
        outOfMemory = -4,
        bufferError = -5,
        endOfList = -100,
        endOfStream = -101,
        badArgument = -102,
        badFormat = -103,
        internal = -104,
        crcMismatch = -105,
        notFound = -107,
        unsupported = -109,
        openFailed = -111,
        closeFailed = -112,
        seekFailed = -113,
        tellFailed = -114,
        readFailed = -115,
        writeFailed = -116,
        symlinkFailed = -118,
    };
};

// Open-mode bits, shared by streams, archives and writers.
struct ZipOpenMode {
    enum Bits : std::int32_t {
        read = 1,
        write = 2,
        append = 4,
        create = 8,
    };
};

// Numbers of the 64-bit stream properties (slots getProperty and setProperty).
struct ZipStreamProperty {
    enum Number : std::int32_t {
        bytesIn = 1,
        bytesInLimit = 2,
        bytesOut = 3,
        bytesOutLimit = 4,
        headerSize = 5,
        footerSize = 6,
        diskSize = 7,
        diskNumber = 8,
        compressionLevel = 9,
        compressionMethod = 10,
        windowBits = 11,
        workerThreads = 12,
        // Set only: how many numbered disks a split set has, as its end record tells.
        // Reading opens none numbered at or past it.
        numberedDisks = 13,
    };
};

struct ZipStreamOps;

struct ZipStream {
    const ZipStreamOps* ops;
    ZipStream* base;

    using ReadFunction = std::int32_t (*)(ZipStream*, void*, std::int32_t);
    using WriteFunction = std::int32_t (*)(ZipStream*, const void*, std::int32_t);

    // Dispatch: a missing stream, table or slot answers a code, never a crash.
    static std::int32_t open(ZipStream* stream, const char* path, std::int32_t mode);
    static std::int32_t isOpen(ZipStream* stream);
    static std::int32_t read(ZipStream* stream, void* buffer, std::int32_t size);
    static std::int32_t write(ZipStream* stream, const void* buffer, std::int32_t size);
    static std::int64_t tell(ZipStream* stream);
    static std::int32_t seek(ZipStream* stream, std::int64_t offset, std::int32_t origin);
    static std::int32_t close(ZipStream* stream);
    static std::int32_t error(ZipStream* stream);
    static std::int32_t getProperty(ZipStream* stream, std::int32_t property, std::int64_t* value);
    static std::int32_t setProperty(ZipStream* stream, std::int32_t property, std::int64_t value);
    static ZipStream* create(const ZipStreamOps* table);
    static std::int32_t destroy(ZipStream** handle);
    static std::int32_t attachBase(ZipStream* stream, ZipStream* base);
    static const ZipStreamOps* operations(ZipStream* stream);

    // Little-endian values. A short read leaves the output 0 and answers
    // streamFailure when the stream reports an error, endOfStream otherwise.
    static std::int32_t readValue(ZipStream* stream, std::uint64_t* value, std::int32_t byteCount);
    static std::int32_t readUInt8(ZipStream* stream, std::uint8_t* value);
    static std::int32_t readUInt16(ZipStream* stream, std::uint16_t* value);
    static std::int32_t readUInt32(ZipStream* stream, std::uint32_t* value);
    static std::int32_t readUInt64(ZipStream* stream, std::uint64_t* value);
    static std::int32_t readInt64(ZipStream* stream, std::int64_t* value);
    // A value with bits above byteCount bytes is written as byteCount bytes of 0xFF.
    static std::int32_t writeValue(ZipStream* stream, std::uint64_t value, std::int32_t byteCount);
    static std::int32_t writeUInt8(ZipStream* stream, std::uint8_t value);
    static std::int32_t writeUInt16(ZipStream* stream, std::uint16_t value);
    static std::int32_t writeUInt32(ZipStream* stream, std::uint32_t value);
    static std::int32_t writeUInt64(ZipStream* stream, std::uint64_t value);
    static std::int32_t writeInt64(ZipStream* stream, std::int64_t value);

    // Copies exactly count bytes in chunks of at most copyChunk bytes.
    static std::int32_t copyBytes(ZipStream* target, ZipStream* source, std::int64_t count,
                                  WriteFunction writeFunction = &ZipStream::write,
                                  ReadFunction readFunction = &ZipStream::read);
    // Copies until the source's read gives 0.
    static std::int32_t copyRemaining(ZipStream* target, ZipStream* source,
                                      WriteFunction writeFunction = &ZipStream::write,
                                      ReadFunction readFunction = &ZipStream::read);

    // Pattern search around the current position (pattern at most maxPattern bytes).
    // On a match the stream stands at the match and its absolute position is given.
    static std::int32_t findBackward(ZipStream* stream, const void* pattern, std::int32_t length,
                                     std::int64_t maxDistance, std::int64_t* position);
    static std::int32_t findForward(ZipStream* stream, const void* pattern, std::int32_t length,
                                    std::int64_t maxDistance, std::int64_t* position);

    static constexpr std::int32_t copyChunk = 16384;
    static constexpr std::int32_t maxPattern = 1023;
    static constexpr std::int32_t searchBlock = 1024;
};

struct ZipStreamOps {
    std::int32_t (*open)(ZipStream* stream, const char* path, std::int32_t mode);
    std::int32_t (*isOpen)(ZipStream* stream);
    std::int32_t (*read)(ZipStream* stream, void* buffer, std::int32_t size);
    std::int32_t (*write)(ZipStream* stream, const void* buffer, std::int32_t size);
    std::int64_t (*tell)(ZipStream* stream);
    std::int32_t (*seek)(ZipStream* stream, std::int64_t offset, std::int32_t origin);
    std::int32_t (*close)(ZipStream* stream);
    std::int32_t (*error)(ZipStream* stream);
    ZipStream* (*create)();
    void (*destroy)(ZipStream** handle);
    std::int32_t (*getProperty)(ZipStream* stream, std::int32_t property, std::int64_t* value);
    std::int32_t (*setProperty)(ZipStream* stream, std::int32_t property, std::int64_t value);
    void* reserved[3];
};

// Pass-through stream that counts bytes; every entry reads and writes through one.
struct ZipRawStream {
    static const ZipStreamOps* operations();
    static ZipStream* create();
    // Makes a raw stream as it was created (no base, no counts, no limit), so that one
    // serves entry after entry.
    static std::int32_t reset(ZipStream* stream);
};

// Seek origins.
inline constexpr std::int32_t zipSeekSet = 0;
inline constexpr std::int32_t zipSeekCurrent = 1;
inline constexpr std::int32_t zipSeekEnd = 2;

// Engine allocations go through these so that a test's allocation cap sees them.
// zipAllocate gives zero-filled memory or null.
void* zipAllocate(std::size_t size) noexcept;
void zipFree(void* memory) noexcept;

// Creates a zero-filled stream record of a kind and sets its table; null when memory
// is exhausted. Kind must start with ZipStream.
template <class Kind>
ZipStream* zipCreateStreamRecord(const ZipStreamOps* table) noexcept {
    void* memory = zipAllocate(sizeof(Kind));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* record = new (memory) Kind{};
    record->ops = table;
    return record;
}

template <class Kind>
void zipDestroyStreamRecord(ZipStream** handle) noexcept {
    if (handle == nullptr || *handle == nullptr) {
        return;
    }
    auto* record = static_cast<Kind*>(*handle);
    record->~Kind();
    zipFree(record);
    *handle = nullptr;
}

} // namespace zip

#pragma once
// Small byte-file interfaces the RIFF classes work through, and their C stdio
// implementations. A handle is an opaque pointer-sized value; 0 means "no file".

#include <cstddef>
#include <cstdint>

using BinaryFileHandle = std::uintptr_t;

class IFileReadBinary {
public:
    // 0 when the file cannot be opened (or is not a regular file).
    virtual BinaryFileHandle Open(const char* fileName) = 0;
    // 1 when all n bytes were read, else 0.
    virtual int Read(void* buffer, std::size_t n, BinaryFileHandle handle) = 0;
    // A 0 handle is ignored.
    virtual int Close(BinaryFileHandle handle) = 0;
    // 0 on success.
    virtual int Seek(BinaryFileHandle handle, std::int64_t position) = 0;
    virtual std::int64_t Tell(BinaryFileHandle handle) = 0;
    // File length in bytes; 0 for a 0 handle.
    virtual std::int64_t Size(BinaryFileHandle handle) = 0;

protected:
    ~IFileReadBinary() = default;
};

class IFileWriteBinary {
public:
    // 0 when the file cannot be created.
    virtual BinaryFileHandle Create(const char* fileName) = 0;
    // Number of bytes written.
    virtual std::size_t Write(const void* buffer, std::size_t n, BinaryFileHandle handle) = 0;
    // 0 on success; the handle must not be 0.
    virtual int Close(BinaryFileHandle handle) = 0;
    // 0 on success.
    virtual int Seek(BinaryFileHandle handle, std::int64_t position) = 0;
    virtual std::int64_t Tell(BinaryFileHandle handle) = 0;

protected:
    ~IFileWriteBinary() = default;
};

class StdIOReadBinary final : public IFileReadBinary {
public:
    BinaryFileHandle Open(const char* fileName) override;
    int Read(void* buffer, std::size_t n, BinaryFileHandle handle) override;
    int Close(BinaryFileHandle handle) override;
    int Seek(BinaryFileHandle handle, std::int64_t position) override;
    std::int64_t Tell(BinaryFileHandle handle) override;
    std::int64_t Size(BinaryFileHandle handle) override;
};

class StdIOWriteBinary final : public IFileWriteBinary {
public:
    BinaryFileHandle Create(const char* fileName) override;
    std::size_t Write(const void* buffer, std::size_t n, BinaryFileHandle handle) override;
    int Close(BinaryFileHandle handle) override;
    int Seek(BinaryFileHandle handle, std::int64_t position) override;
    std::int64_t Tell(BinaryFileHandle handle) override;
};

// The one instance of each, shared by every RIFF object of the program.
extern StdIOReadBinary stdioReadBinary;
extern StdIOWriteBinary stdioWriteBinary;

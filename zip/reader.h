/*
 * Declares ZipReader as a plain struct whose operations are all static functions that take the
 * reader first and mostly return int32 status codes, with results such as the comment, the entry
 * info or the raw flag coming back through out-parameters. The fields keep one reader's state
 * between those calls: the archive handle and four stream pointers, the current entry's info,
 * filter and password settings, and four callbacks, each stored beside the user-data pointer that
 * its setter receives with it. create returns a reader by pointer, and destroy takes the address
 * of that pointer.
 */
#pragma once

// The reader: a ZipArchive opened for reading from a disk path, memory or a stream.
// It walks entries (optionally only those matching a wildcard), decodes an entry into
// a buffer, a stream or a file, saves a whole archive below a directory without ever
// writing outside it, undoes a zipped central directory, and reports progress.
// Damaged directories are rebuilt by default.

#include "zip/archive.h"

namespace zip {

struct ZipReader {
    using OverwriteCallback = std::int32_t (*)(ZipReader* reader, void* userData, ZipFileInfo* info, const char* path);
    using PasswordCallback = std::int32_t (*)(ZipReader* reader, void* userData, ZipFileInfo* info, char* password,
                                              std::int32_t size);
    using ProgressCallback = std::int32_t (*)(ZipReader* reader, void* userData, ZipFileInfo* info,
                                              std::int64_t position);
    using EntryCallback = std::int32_t (*)(ZipReader* reader, void* userData, ZipFileInfo* info, const char* path);
    // Where pumped bytes go: a stream or the caller's own target.
    using SinkWrite = std::int32_t (*)(void* target, const void* bytes, std::int32_t size);

    ZipArchive* archiveHandle;
    ZipStream* fileStream;
    ZipStream* bufferedStream;
    ZipStream* splitStream;
    ZipStream* memoryStream;
    // entryInfo gives out a pointer of this type through its ZipFileInfo** out-parameter.
    ZipFileInfo* currentInfo;
    const char* pattern;
    std::uint8_t patternIgnoreCase;
    const char* password;
    OverwriteCallback overwriteCallback;
    void* overwriteUserData;
    PasswordCallback passwordCallback;
    void* passwordUserData;
    ProgressCallback progressCallback;
    void* progressUserData;
    EntryCallback entryCallback;
    void* entryUserData;
    // setProgressInterval's parameter is in milliseconds.
    std::int32_t progressInterval;
    std::uint8_t raw;
    // At 65535 bytes held inline, this buffer makes a ZipReader a large object, which create hands
    // out by pointer rather than by value.
    std::uint8_t copyBuffer[65535];
    // setEncoding fills this from a code page number.
    std::int32_t encoding;
    std::uint8_t zippedDirectory;
    std::uint8_t recover;
    const char* saveRoot;
    // Entries a save refused because they would have led outside its directory.
    std::int64_t refusedEntries;

    // Must stay equal to copyBuffer's length, which is written as a literal in its own declaration
    // rather than through this constant.
    static constexpr std::int32_t copyBufferSize = 65535;
    static constexpr std::int32_t passwordSize = 120;
    static constexpr std::uint16_t keyedFieldId = 0x1A51;

    static ZipReader* create();
    static void destroy(ZipReader** handle);
    static std::int32_t open(ZipReader* reader, ZipStream* stream);
    static std::int32_t openFile(ZipReader* reader, const char* path);
    // The byte count is a signed 32-bit value, so a buffer opened this way holds at most INT32_MAX
    // bytes.
    static std::int32_t openBuffer(ZipReader* reader, const void* bytes, std::int32_t count, bool copy);
    static std::int32_t openFileInMemory(ZipReader* reader, const char* path);
    static std::int32_t close(ZipReader* reader);
    static std::int32_t isOpen(ZipReader* reader);
    static std::int32_t archive(ZipReader* reader, ZipArchive** archive);

    static void setEncoding(ZipReader* reader, std::int32_t codePage);
    static void setEntryCallback(ZipReader* reader, void* userData, EntryCallback callback);
    static void setOverwriteCallback(ZipReader* reader, void* userData, OverwriteCallback callback);
    static void setPassword(ZipReader* reader, const char* password);
    static void setPasswordCallback(ZipReader* reader, void* userData, PasswordCallback callback);
    static void setPattern(ZipReader* reader, const char* pattern, bool ignoreCase);
    static void setProgressCallback(ZipReader* reader, void* userData, ProgressCallback callback);
    static void setProgressInterval(ZipReader* reader, std::int32_t milliseconds);
    static void setRaw(ZipReader* reader, bool raw);
    static std::int32_t setRecover(ZipReader* reader, bool recover);
    static std::int32_t comment(ZipReader* reader, const char** text);
    static std::int32_t isRaw(ZipReader* reader, std::uint8_t* raw);
    static std::int32_t isDirectoryZipped(ZipReader* reader, std::uint8_t* zipped);

    static std::int32_t moveToFirstEntry(ZipReader* reader);
    static std::int32_t moveToNextEntry(ZipReader* reader);
    static std::int32_t findEntry(ZipReader* reader, const char* name, bool ignoreCase);
    // Unlike the other members, this takes the archive and an untyped reader pointer rather than a
    // ZipReader*, so a caller passes the reader cast to void*.
    static std::int32_t entryMatchesPattern(ZipArchive* archive, void* reader, ZipFileInfo* info);
    static std::int32_t entryInfo(ZipReader* reader, ZipFileInfo** info);
    static std::int32_t isEntryDirectory(ZipReader* reader);
    static std::int32_t openEntry(ZipReader* reader);
    // The count and the returned value are 32-bit, so one call moves at most INT32_MAX bytes.
    static std::int32_t readEntryData(ZipReader* reader, void* buffer, std::int32_t count);
    static std::int32_t closeEntry(ZipReader* reader);
    // target is passed untouched to writeFunction's first parameter; writeStream has the SinkWrite
    // shape, so a ZipStream* can serve as the target.
    static std::int32_t pumpChunk(ZipReader* reader, void* target, SinkWrite writeFunction);
    static std::int32_t pumpEntryData(ZipReader* reader, void* target, SinkWrite writeFunction);
    static std::int32_t entryBufferLength(ZipReader* reader);
    static std::int32_t saveEntryToBuffer(ZipReader* reader, void* buffer, std::int32_t count);
    static std::int32_t saveEntryToFile(ZipReader* reader, const char* path);
    static std::int32_t saveAllEntries(ZipReader* reader, const char* destination);
    // The kind and the length come back through the two out-parameters, and keyedFieldValue then
    // takes that kind and a buffer of the caller's size.
    static std::int32_t firstKeyedField(ZipReader* reader, std::uint16_t* kind, std::uint16_t* length);
    static std::int32_t keyedFieldValue(ZipReader* reader, std::uint16_t kind, void* buffer, std::int32_t size);
    static std::int32_t unzipDirectory(ZipReader* reader);

    // SinkWrite over a ZipStream.
    static std::int32_t writeStream(void* stream, const void* bytes, std::int32_t size);
};

} // namespace zip

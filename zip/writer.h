#pragma once

// The writer: a ZipArchive opened for writing plus per-writer settings (method, level,
// callbacks, link handling, raw mode, a zipped central directory). It adds whole
// entries from a memory buffer, a stream, a disk file or a directory tree, pumps
// their bytes through one buffer with paced progress reports, and on close stamps the
// archive's version made by and comment.

#include "zip/archive.h"

namespace zip {

struct ZipReader;

struct ZipWriter {
    using OverwriteCallback = std::int32_t (*)(ZipWriter* writer, void* userData, const char* path);
    using PasswordCallback = std::int32_t (*)(ZipWriter* writer, void* userData, ZipFileInfo* info, char* password,
                                              std::int32_t size);
    using ProgressCallback = std::int32_t (*)(ZipWriter* writer, void* userData, ZipFileInfo* info,
                                              std::int64_t position);
    using EntryCallback = std::int32_t (*)(ZipWriter* writer, void* userData, ZipFileInfo* info);
    // Where pumped bytes come from: a stream, an archive's entry, or the caller's own.
    using SourceRead = std::int32_t (*)(void* source, void* buffer, std::int32_t size);

    ZipArchive* archiveHandle;
    ZipStream* fileStream;
    ZipStream* bufferedStream;
    ZipStream* splitStream;
    ZipStream* memoryStream;
    ZipFileInfo currentInfo;
    OverwriteCallback overwriteCallback;
    void* overwriteUserData;
    PasswordCallback passwordCallback;
    void* passwordUserData;
    ProgressCallback progressCallback;
    void* progressUserData;
    std::int32_t progressInterval;
    EntryCallback entryCallback;
    void* entryUserData;
    const char* password;
    const char* comment;
    std::uint16_t compressionMethod;
    std::int16_t compressionLevel;
    std::uint8_t followLinks;
    std::uint8_t storeLinks;
    std::uint8_t zipCentralDirectory;
    std::uint8_t aes;
    std::uint8_t raw;
    // Some local header of the archive, written now or found by an append, hides its
    // name: only a zipped directory tells the names then, so the close zips it.
    std::uint8_t localNamesHidden;
    // The file an archive opened in memory is written back to at close.
    char* memoryPath;
    // The file openFile appends to: cut at close where the new end record ends.
    char* appendPath;
    // What an in-place append writes over: the bytes from where its new entries begin
    // (appendStart) to the old end of the file, that is the old directory, end records
    // and comment. A session that does not close whole puts them back, so that the file
    // is as it was before the append. Null when nothing is kept.
    ZipStream* appendTail;
    std::int64_t appendStart;
    std::uint8_t copyBuffer[65535];

    static constexpr std::uint16_t versionMadeByStamp = 2623; // host 10, version 6.3
    static constexpr std::int32_t copyBufferSize = 65535;
    static constexpr std::int32_t passwordSize = 120;

    static ZipWriter* create();
    static void destroy(ZipWriter** handle);
    static std::int32_t open(ZipWriter* writer, ZipStream* stream, bool append);
    static std::int32_t openArchive(ZipWriter* writer, ZipStream* stream, std::int32_t mode);
    static std::int32_t openFile(ZipWriter* writer, const char* path, std::int64_t diskSize, bool append);
    static std::int32_t openFileInMemory(ZipWriter* writer, const char* path);
    static std::int32_t close(ZipWriter* writer);
    static std::int32_t isOpen(ZipWriter* writer);
    static std::int32_t archive(ZipWriter* writer, ZipArchive** archive);

    static void setCompressionMethod(ZipWriter* writer, std::uint16_t method);
    static void setCompressionLevel(ZipWriter* writer, std::int16_t level);
    static void setAes(ZipWriter* writer, bool aes);
    static void setComment(ZipWriter* writer, const char* comment);
    static void setEntryCallback(ZipWriter* writer, void* userData, EntryCallback callback);
    static void setFollowLinks(ZipWriter* writer, bool followLinks);
    static void setOverwriteCallback(ZipWriter* writer, void* userData, OverwriteCallback callback);
    static void setPassword(ZipWriter* writer, const char* password);
    static void setPasswordCallback(ZipWriter* writer, void* userData, PasswordCallback callback);
    static void setProgressCallback(ZipWriter* writer, void* userData, ProgressCallback callback);
    static void setProgressInterval(ZipWriter* writer, std::int32_t milliseconds);
    static void setRaw(ZipWriter* writer, bool raw);
    static void setStoreLinks(ZipWriter* writer, bool storeLinks);
    static void setCompressCentralDirectory(ZipWriter* writer, bool compress);
    static std::int32_t isFollowingLinks(ZipWriter* writer, std::uint8_t* followLinks);
    static std::int32_t isRaw(ZipWriter* writer, std::uint8_t* raw);

    static std::int32_t openEntry(ZipWriter* writer, const ZipFileInfo* info);
    static std::int32_t writeEntryData(ZipWriter* writer, const void* bytes, std::int32_t count);
    static std::int32_t closeEntry(ZipWriter* writer);
    static std::int32_t pumpChunk(ZipWriter* writer, void* source, SourceRead readFunction);
    static std::int32_t pumpEntryData(ZipWriter* writer, void* source, SourceRead readFunction);
    static std::int32_t addFromStream(ZipWriter* writer, void* source, SourceRead readFunction,
                                      const ZipFileInfo* info);
    static std::int32_t addBuffer(ZipWriter* writer, const void* bytes, std::int32_t count, const ZipFileInfo* info);
    static std::int32_t addFile(ZipWriter* writer, const char* path, const char* nameInArchive);
    static std::int32_t addPath(ZipWriter* writer, const char* path, const char* rootPath, bool includePath,
                                bool recursive);
    static std::int32_t copyFromReader(ZipWriter* writer, ZipReader* reader);
    static std::int32_t compressCentralDirectory(ZipWriter* writer);

    // SourceRead over a ZipStream.
    static std::int32_t readStream(void* stream, void* buffer, std::int32_t size);
};

} // namespace zip

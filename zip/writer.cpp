#include "zip/writer.h"

#include "foundations/byte_order.h"
#include "zip/layer_support.h"
#include "zip/os.h"
#include "zip/path.h"
#include "zip/reader.h"
#include "zip/stream_file.h"
#include "zip/stream_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace zip {
namespace {

constexpr std::int32_t modeCreate = ZipOpenMode::read | ZipOpenMode::write | ZipOpenMode::create;
constexpr std::int32_t modeAppend = ZipOpenMode::read | ZipOpenMode::write | ZipOpenMode::append;
constexpr const char* zippedDirectoryName = "__cdcd__";

void reportProgress(ZipWriter* writer, std::int64_t total) {
    if (writer->progressCallback != nullptr) {
        writer->progressCallback(writer, writer->progressUserData, &writer->currentInfo, total);
    }
}

char* copyText(const char* text) {
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(zipAllocate(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
    }
    return copy;
}

// A new memory stream holding what the source holds, positioned at its end.
std::int32_t copyMemoryStream(ZipStream* source, ZipStream** copy) {
    std::uint8_t* bytes = nullptr;
    std::int32_t size = 0;
    ZipMemoryStream::data(source, &bytes);
    ZipMemoryStream::size(source, &size);
    *copy = ZipMemoryStream::create();
    if (*copy == nullptr) {
        return ZipError::outOfMemory;
    }
    ZipMemoryStream::setGrowStep(*copy, std::max(size, 1));
    if (ZipStream::open(*copy, nullptr, ZipOpenMode::create | ZipOpenMode::write) != ZipError::ok ||
        (size > 0 && ZipStream::write(*copy, bytes, size) != size)) {
        ZipStream::destroy(copy);
        return ZipError::outOfMemory;
    }
    return ZipError::ok;
}

// Drops the first `start` bytes of a memory stream, keeping what follows them at its
// front, and leaves the stream at its end.
void keepOnlyHeadersFrom(ZipStream* memory, std::int32_t start) {
    std::uint8_t* bytes = nullptr;
    std::int32_t used = 0;
    ZipMemoryStream::data(memory, &bytes);
    ZipMemoryStream::size(memory, &used);
    const std::int32_t kept = used - start;
    if (kept > 0) {
        std::memmove(bytes, bytes + start, static_cast<std::size_t>(kept));
    }
    ZipMemoryStream::setSize(memory, std::max(kept, 0));
    ZipStream::seek(memory, 0, zipSeekEnd);
}

// The archive an in-memory writer built goes back to its file whole or not at all, up
// to where its end record ends: an archive that became shorter (a shorter comment or
// directory) leaves the old bytes behind it in memory, and they must not follow.
std::int32_t writeMemoryBack(ZipStream* memory, const char* path, std::int64_t end) {
    std::uint8_t* bytes = nullptr;
    std::int32_t used = 0;
    if (ZipMemoryStream::data(memory, &bytes) != ZipError::ok || ZipMemoryStream::size(memory, &used) != ZipError::ok ||
        end < 0 || end > used) {
        return ZipError::writeFailed;
    }
    return osReplaceFile(path, bytes, end);
}

bool isDirectoryPath(const char* path) { return osIsDirectory(path) == ZipError::ok; }
bool isLinkPath(const char* path) { return osIsSymlink(path) == ZipError::ok; }

// The directories being listed, innermost first, by their resolved paths: a followed
// link that leads back into one of them would list it without end.
struct ListingChain {
    std::string realPath;
    const ListingChain* outer;
};

std::int32_t addListing(ZipWriter* writer, const char* directory, const char* pattern, const char* root,
                        bool includePath, bool recursive, const ListingChain* chain);
std::int32_t addPathWithin(ZipWriter* writer, const char* path, const char* rootPath, bool includePath, bool recursive,
                           const ListingChain* chain);

// What an append learns of an archive whose directory is zipped.
struct ZippedDirectoryToAppend {
    ZipStream* directory = nullptr; // the unzipped directory; null when it is not zipped
    std::int64_t count = 0;
    // An entry in it hides its local name: those headers stay as they are, so the
    // directory must stay zipped.
    bool hidesLocalNames = false;
    // The last local header of its entries (-1 when it has none), and whether they all
    // lie on the first disk.
    std::int64_t lastHeaderOffset = -1;
    bool allOnFirstDisk = true;
};

void surveyEntries(ZipReader* reader, ZippedDirectoryToAppend& zipped) {
    ZipFileInfo* info = nullptr;
    for (std::int32_t walk = ZipReader::moveToFirstEntry(reader); walk == ZipError::ok;
         walk = ZipReader::moveToNextEntry(reader)) {
        if (ZipReader::entryInfo(reader, &info) != ZipError::ok) {
            continue;
        }
        zipped.hidesLocalNames = zipped.hidesLocalNames || (info->flags & flagMaskedLocal) != 0;
        zipped.lastHeaderOffset = std::max(zipped.lastHeaderOffset, info->headerOffset);
        zipped.allOnFirstDisk = zipped.allOnFirstDisk && info->diskNumber == 0;
    }
}

// Opens the zipped directory's entry in the writer's method. The writer's level is
// whatever its caller set last, for an entry of perhaps another method; one that this
// method refuses (a zstd level of 19 under deflate) fails the codec's open before a byte
// is written, and the method's own default level takes its place.
std::int32_t openDirectoryEntry(ZipWriter* writer, const ZipFileInfo* info) {
    std::int32_t result = ZipWriter::openEntry(writer, info);
    if (result == ZipError::openFailed) {
        // The entry callback has seen (and may have changed) the record once already: the
        // second open takes the record as it left it, without telling it again.
        const ZipFileInfo seen = writer->currentInfo;
        const std::int16_t callersLevel = writer->compressionLevel;
        const ZipWriter::EntryCallback callback = writer->entryCallback;
        writer->compressionLevel = -1;
        writer->entryCallback = nullptr;
        result = ZipWriter::openEntry(writer, &seen);
        writer->compressionLevel = callersLevel;
        writer->entryCallback = callback;
    }
    return result;
}

// An archive whose directory is zipped shows, as its directory, the one header of
// "__cdcd__"; an append that went on from that header would hide the entries inside
// it. The real directory is read here the way the reader undoes a zipped one. Gives a
// null directory when the archive's directory is not zipped (or cannot be read, which
// the append's own open then answers for). A zipped directory that does not decode is
// refused: going on from the directory as it stands would bury it under the new one.
std::int32_t unzipDirectoryToAppend(ZipStream* stream, ZippedDirectoryToAppend& zipped) {
    ZipReader* reader = ZipReader::create();
    if (reader == nullptr) {
        return ZipError::outOfMemory;
    }
    ZipReader::setRecover(reader, false);
    std::int32_t result = ZipReader::open(reader, stream);
    std::uint8_t isZipped = 0;
    ZipArchive* archive = nullptr;
    ZipStream* unzipped = nullptr;
    if (result != ZipError::ok || ZipReader::isDirectoryZipped(reader, &isZipped) != ZipError::ok ||
        ZipReader::archive(reader, &archive) != ZipError::ok) {
        result = ZipError::ok;
    } else if (isZipped == 0) {
        ZipFileInfo* first = nullptr;
        std::uint16_t fieldSize = 0;
        if (ZipReader::entryInfo(reader, &first) == ZipError::ok && std::strcmp(first->name, zippedDirectoryName) == 0 &&
            findExtraFieldInBuffer(first->extra, first->extraLength, extraZippedDirectory, &fieldSize) == ZipError::ok) {
            result = ZipError::badFormat;
        }
    } else if (ZipArchive::centralDirectoryStream(archive, &unzipped) == ZipError::ok) {
        result = copyMemoryStream(unzipped, &zipped.directory);
        ZipArchive::entryCount(archive, &zipped.count);
        surveyEntries(reader, zipped);
    }
    ZipReader::destroy(&reader);
    // Reading may have left a split stream on another disk than the one it starts on.
    ZipStream::setProperty(stream, ZipStreamProperty::diskNumber, -1);
    return result;
}

// The old zipped directory is the "__cdcd__" entry together with its one central
// header. An append that cuts the file where its new end record ends writes its new
// entries from that entry's local header, so that no byte of the old directory stays
// behind them (other tools reject an archive that begins with such stale bytes). Only
// when that header lies behind the local header of every entry the directory names,
// on the one disk of an archive that is not split, and a local header is really there;
// otherwise the new entries go where the open put them, behind the old entry. The plain
// directory must hold that one header alone: an entry another tool appended behind the
// old one is not in the zipped directory, and its bytes would be written over. Nor when
// an old local header hides its name: the old entry is then the only record of that
// name and size until the new directory is written, and an append killed before that
// would leave entries that even a rebuild from the local headers cannot name.
void startAtZippedDirectoryEntry(ZipArchive* archive, ZipStream* stream, const ZippedDirectoryToAppend& zipped) {
    std::int64_t diskSize = 0;
    std::int64_t plainCount = 0;
    if (zipped.hidesLocalNames || archive->directoryDisk != 0 || !zipped.allOnFirstDisk ||
        ZipArchive::entryCount(archive, &plainCount) != ZipError::ok || plainCount != 1 ||
        (ZipStream::getProperty(stream, ZipStreamProperty::diskSize, &diskSize) == ZipError::ok && diskSize > 0)) {
        return;
    }
    std::uint8_t* bytes = nullptr;
    std::int32_t used = 0;
    ZipMemoryStream::data(archive->directoryMemory, &bytes);
    ZipMemoryStream::size(archive->directoryMemory, &used);
    ZipFileInfo entry{};
    const std::int64_t position = ZipStream::tell(stream);
    if (parseEntryHeader(bytes, used, false, &entry, archive->centralNames, archive->archiveXzpVersion) !=
            ZipError::ok ||
        std::strcmp(entry.name, zippedDirectoryName) != 0 || entry.diskNumber != 0 ||
        entry.headerOffset <= zipped.lastHeaderOffset || position < 0 ||
        entry.headerOffset >= position - archive->offsetShift) {
        return;
    }
    const std::int64_t start = entry.headerOffset + archive->offsetShift;
    std::uint32_t signature = 0;
    const bool found = ZipStream::seek(stream, start, zipSeekSet) == ZipError::ok &&
                       ZipStream::readUInt32(stream, &signature) == ZipError::ok &&
                       signature == localHeaderSignature;
    ZipStream::seek(stream, found ? start : position, zipSeekSet);
}

// Puts the unzipped directory in place of the one header of "__cdcd__" that the append
// loaded; the close then writes, or zips, the old entries' headers with the new ones.
void useUnzippedDirectory(ZipArchive* archive, ZipStream** directory, std::int64_t count) {
    std::swap(archive->directoryMemory, *directory);
    archive->directoryStream = archive->directoryMemory;
    ZipArchive::setEntryCount(archive, count);
}

// Opens the writer's archive on the stream. An append that cuts the file where its
// new end record ends may write over the old zipped directory's entry.
std::int32_t openWriterArchive(ZipWriter* writer, ZipStream* stream, std::int32_t mode, bool cutAtClose) {
    if (writer->archiveHandle != nullptr) {
        ZipWriter::close(writer); // an archive still open is finished, not dropped
    }
    ZippedDirectoryToAppend zipped;
    if ((mode & ZipOpenMode::append) != 0) {
        if (const std::int32_t result = unzipDirectoryToAppend(stream, zipped); result != ZipError::ok) {
            ZipWriter::close(writer);
            return result;
        }
    }
    writer->localNamesHidden = zipped.hidesLocalNames ? 1 : 0;
    writer->archiveHandle = ZipArchive::create();
    if (writer->archiveHandle == nullptr) {
        layer_detail::closeAndDestroy(&zipped.directory);
        return ZipError::outOfMemory;
    }
    const std::int32_t result = ZipArchive::open(writer->archiveHandle, stream, mode);
    if (result != ZipError::ok) {
        ZipWriter::close(writer);
    } else if (zipped.directory != nullptr) {
        if (cutAtClose) {
            startAtZippedDirectoryEntry(writer->archiveHandle, stream, zipped);
        }
        useUnzippedDirectory(writer->archiveHandle, &zipped.directory, zipped.count);
    }
    layer_detail::closeAndDestroy(&zipped.directory);
    return result;
}

// Keeps what an in-place append writes over, from where its new entries begin to the
// old end of the file, for the close to put back if the session fails.
std::int32_t keepAppendTail(ZipWriter* writer) {
    ZipStream* stream = writer->splitStream;
    const std::int64_t start = ZipStream::tell(stream);
    std::int32_t result = start < 0 ? static_cast<std::int32_t>(start) : ZipStream::seek(stream, 0, zipSeekEnd);
    const std::int64_t end = result == ZipError::ok ? ZipStream::tell(stream) : -1;
    if (result == ZipError::ok) {
        result = end < start ? ZipError::seekFailed
                 : end - start > ZipMemoryStream::sizeLimit ? ZipError::outOfMemory
                                                            : ZipError::ok;
    }
    if (result == ZipError::ok) {
        writer->appendTail = ZipMemoryStream::create();
        result = writer->appendTail == nullptr ? ZipError::outOfMemory : ZipError::ok;
    }
    if (result == ZipError::ok) {
        ZipMemoryStream::setGrowStep(writer->appendTail, static_cast<std::int32_t>(std::max<std::int64_t>(end - start, 1)));
        result = ZipStream::open(writer->appendTail, nullptr, ZipOpenMode::create | ZipOpenMode::write);
    }
    if (result == ZipError::ok) {
        result = ZipStream::seek(stream, start, zipSeekSet);
    }
    if (result == ZipError::ok) {
        result = ZipStream::copyBytes(writer->appendTail, stream, end - start);
    }
    if (result == ZipError::ok) {
        result = ZipStream::seek(stream, start, zipSeekSet);
    }
    writer->appendStart = start;
    return result;
}

// Puts back what a failed in-place append wrote over: the file ends as it was. The
// failure that brought this about stays the close's answer.
void restoreAppendTail(ZipWriter* writer) {
    std::uint8_t* bytes = nullptr;
    std::int32_t size = 0;
    if (ZipMemoryStream::data(writer->appendTail, &bytes) == ZipError::ok &&
        ZipMemoryStream::size(writer->appendTail, &size) == ZipError::ok) {
        osRestoreFileTail(writer->appendPath, writer->appendStart, bytes, size);
    }
}

// The file a path names, links followed: an archive opened in memory through a link
// goes back to the file the link names, as openFile writes through it; replacing the
// link itself would leave that file unchanged.
char* resolvedPathCopy(const char* path, std::int32_t* result) {
    constexpr std::int32_t room = 4097; // the longest path the system resolves, and its end
    std::string resolved(room, '\0');
    *result = osRealPath(path, resolved.data(), room);
    return *result == ZipError::ok ? copyText(resolved.c_str()) : nullptr;
}

} // namespace

// ---- Life cycle -----------------------------------------------------------------------

ZipWriter* ZipWriter::create() {
    void* memory = zipAllocate(sizeof(ZipWriter));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* writer = new (memory) ZipWriter{};
    writer->compressionMethod = ZipMethod::deflate;
    writer->compressionLevel = 9;
    writer->progressInterval = 1000;
    return writer;
}

void ZipWriter::destroy(ZipWriter** handle) {
    if (handle == nullptr || *handle == nullptr) {
        return;
    }
    close(*handle);
    (*handle)->~ZipWriter();
    zipFree(*handle);
    *handle = nullptr;
}

std::int32_t ZipWriter::open(ZipWriter* writer, ZipStream* stream, bool append) {
    if (writer == nullptr) {
        return ZipError::badArgument;
    }
    const std::int32_t mode = ZipOpenMode::write | (append ? ZipOpenMode::append : ZipOpenMode::create);
    return openArchive(writer, stream, mode);
}

std::int32_t ZipWriter::openArchive(ZipWriter* writer, ZipStream* stream, std::int32_t mode) {
    if (writer == nullptr) {
        return ZipError::badArgument;
    }
    // The caller's stream is not cut at close: the new entries go behind the old ones.
    return openWriterArchive(writer, stream, mode, false);
}

std::int32_t ZipWriter::openFile(ZipWriter* writer, const char* path, std::int64_t diskSize, bool append) {
    if (writer == nullptr || path == nullptr) {
        return ZipError::badArgument;
    }
    close(writer);
    // A disk must hold the first disk's marker and a local header; smaller disks make
    // sets no reader can follow.
    if (diskSize < 0 || (diskSize > 0 && diskSize < ZipArchive::smallestDiskSize)) {
        return ZipError::badArgument;
    }
    std::int32_t mode = modeCreate;
    if (osPathExists(path) != ZipError::ok) {
        std::string directory(path);
        if (directory.find_first_of("/\\") != std::string::npos) {
            directory.resize(std::min<std::size_t>(directory.size(), 319));
            pathRemoveFileName(directory.data());
            directory.resize(std::strlen(directory.c_str()));
            if (!directory.empty() && osIsDirectory(directory.c_str()) != ZipError::ok) {
                pathMakeDirectories(directory.c_str());
            }
        }
    } else if (append) {
        mode = modeAppend;
    } else if (writer->overwriteCallback != nullptr) {
        const std::int32_t decision = writer->overwriteCallback(writer, writer->overwriteUserData, path);
        if (decision == ZipError::internal) {
            return ZipError::ok;
        }
        mode = decision != 0 ? modeAppend : modeCreate;
    }
    std::int32_t result =
        layer_detail::createFileChain(&writer->fileStream, &writer->bufferedStream, &writer->splitStream);
    if (result == ZipError::ok) {
        ZipStream::setProperty(writer->splitStream, ZipStreamProperty::diskSize, diskSize);
        result = ZipStream::open(writer->splitStream, path, mode);
    }
    if (result == ZipError::ok && mode == modeAppend) {
        writer->appendPath = copyText(path);
        result = writer->appendPath == nullptr ? ZipError::outOfMemory : ZipError::ok;
    }
    if (result != ZipError::ok) {
        close(writer);
        return result;
    }
    result = openWriterArchive(writer, writer->splitStream, mode, mode == modeAppend);
    // A split set keeps its directory on a last disk that the close writes anew; only
    // a one-file archive is put back if the append fails.
    ZipArchive* archive = writer->archiveHandle;
    if (result == ZipError::ok && mode == modeAppend && archive->directoryDisk == 0 && diskSize == 0) {
        result = keepAppendTail(writer);
        if (result != ZipError::ok) {
            // Nothing was written yet, and the close must not write either.
            archive->openMode &= ~ZipOpenMode::write;
            close(writer);
        }
    }
    return result;
}

std::int32_t ZipWriter::openFileInMemory(ZipWriter* writer, const char* path) {
    if (writer == nullptr || path == nullptr) {
        return ZipError::badArgument;
    }
    close(writer);
    if (const std::int32_t result = layer_detail::loadFileIntoMemory(path, &writer->memoryStream);
        result != ZipError::ok) {
        return result;
    }
    std::int32_t result = ZipError::ok;
    writer->memoryPath = resolvedPathCopy(path, &result);
    if (writer->memoryPath == nullptr) {
        close(writer);
        return result != ZipError::ok ? result : ZipError::outOfMemory;
    }
    result = openWriterArchive(writer, writer->memoryStream, ZipOpenMode::write | ZipOpenMode::append, true);
    if (result != ZipError::ok) {
        close(writer);
    }
    return result;
}

std::int32_t ZipWriter::close(ZipWriter* writer) {
    if (writer == nullptr) {
        return ZipError::badArgument;
    }
    std::int32_t result = ZipError::ok;
    // Where the archive's last end record ends: an append may leave the archive
    // shorter than it was (a shorter comment, a directory that compresses smaller),
    // and the file must end there, or the old end record behind it still wins.
    std::int64_t end = -1;
    if (writer->archiveHandle != nullptr) {
        ZipArchive::setVersionMadeBy(writer->archiveHandle, versionMadeByStamp);
        if (writer->comment != nullptr) {
            ZipArchive::setComment(writer->archiveHandle, writer->comment);
        }
        // An archive whose open failed wrote nothing, and nothing of it goes to a file.
        const bool opened = (writer->archiveHandle->openMode & ZipOpenMode::write) != 0;
        // A plain directory over local headers that hide their names is one no other
        // reader accepts (the names differ), so such an archive keeps its directory
        // zipped whatever the setting. A zipped directory that could not be written
        // whole fails the close, so that an in-place append puts the file back.
        if (opened && (writer->zipCentralDirectory != 0 || writer->localNamesHidden != 0)) {
            result = compressCentralDirectory(writer);
        }
        const std::int32_t archiveClosed = ZipArchive::close(writer->archiveHandle);
        if (result == ZipError::ok) {
            result = archiveClosed;
        }
        ZipArchive::destroy(&writer->archiveHandle);
        ZipStream* written = writer->memoryStream != nullptr ? writer->memoryStream
                             : writer->appendPath != nullptr ? writer->splitStream
                                                              : nullptr;
        if (result == ZipError::ok && opened && written != nullptr) {
            end = ZipStream::tell(written);
            result = end < 0 ? static_cast<std::int32_t>(end) : ZipError::ok;
        }
        // Without this the entries added to an archive opened in memory vanish with
        // the memory while the close reports success.
        if (writer->memoryStream != nullptr && writer->memoryPath != nullptr && result == ZipError::ok && opened) {
            result = writeMemoryBack(writer->memoryStream, writer->memoryPath, end);
        }
    }
    const std::int32_t closed =
        layer_detail::releaseFileChain(&writer->fileStream, &writer->bufferedStream, &writer->splitStream);
    if (result == ZipError::ok) {
        result = closed;
    }
    // The end record is on the last disk, the file with the path's own name.
    if (result == ZipError::ok && writer->appendPath != nullptr && end >= 0) {
        result = osTruncateFile(writer->appendPath, end);
    }
    if (result != ZipError::ok && writer->appendTail != nullptr) {
        restoreAppendTail(writer);
    }
    ZipStream::destroy(&writer->appendTail);
    writer->appendStart = 0;
    ZipStream::destroy(&writer->memoryStream);
    zipFree(writer->memoryPath);
    writer->memoryPath = nullptr;
    zipFree(writer->appendPath);
    writer->appendPath = nullptr;
    writer->localNamesHidden = 0;
    return result;
}

std::int32_t ZipWriter::isOpen(ZipWriter* writer) {
    return writer != nullptr && writer->archiveHandle != nullptr ? ZipError::ok : ZipError::badArgument;
}

std::int32_t ZipWriter::archive(ZipWriter* writer, ZipArchive** archive) {
    if (writer == nullptr || archive == nullptr) {
        return ZipError::badArgument;
    }
    *archive = writer->archiveHandle;
    return writer->archiveHandle == nullptr ? ZipError::notFound : ZipError::ok;
}

// ---- Settings -------------------------------------------------------------------------

void ZipWriter::setCompressionMethod(ZipWriter* writer, std::uint16_t method) {
    layer_detail::setField(writer, &ZipWriter::compressionMethod, method);
}

void ZipWriter::setCompressionLevel(ZipWriter* writer, std::int16_t level) {
    layer_detail::setField(writer, &ZipWriter::compressionLevel, level);
}

void ZipWriter::setAes(ZipWriter* writer, bool aes) { layer_detail::setField(writer, &ZipWriter::aes, aes ? 1 : 0); }

void ZipWriter::setComment(ZipWriter* writer, const char* comment) {
    layer_detail::setField(writer, &ZipWriter::comment, comment);
}

void ZipWriter::setEntryCallback(ZipWriter* writer, void* userData, EntryCallback callback) {
    layer_detail::setField(writer, &ZipWriter::entryCallback, callback);
    layer_detail::setField(writer, &ZipWriter::entryUserData, userData);
}

void ZipWriter::setFollowLinks(ZipWriter* writer, bool followLinks) {
    layer_detail::setField(writer, &ZipWriter::followLinks, followLinks ? 1 : 0);
}

void ZipWriter::setOverwriteCallback(ZipWriter* writer, void* userData, OverwriteCallback callback) {
    layer_detail::setField(writer, &ZipWriter::overwriteCallback, callback);
    layer_detail::setField(writer, &ZipWriter::overwriteUserData, userData);
}

void ZipWriter::setPassword(ZipWriter* writer, const char* password) {
    layer_detail::setField(writer, &ZipWriter::password, password);
}

void ZipWriter::setPasswordCallback(ZipWriter* writer, void* userData, PasswordCallback callback) {
    layer_detail::setField(writer, &ZipWriter::passwordCallback, callback);
    layer_detail::setField(writer, &ZipWriter::passwordUserData, userData);
}

void ZipWriter::setProgressCallback(ZipWriter* writer, void* userData, ProgressCallback callback) {
    layer_detail::setField(writer, &ZipWriter::progressCallback, callback);
    layer_detail::setField(writer, &ZipWriter::progressUserData, userData);
}

void ZipWriter::setProgressInterval(ZipWriter* writer, std::int32_t milliseconds) {
    layer_detail::setField(writer, &ZipWriter::progressInterval, milliseconds);
}

void ZipWriter::setRaw(ZipWriter* writer, bool raw) { layer_detail::setField(writer, &ZipWriter::raw, raw ? 1 : 0); }

void ZipWriter::setStoreLinks(ZipWriter* writer, bool storeLinks) {
    layer_detail::setField(writer, &ZipWriter::storeLinks, storeLinks ? 1 : 0);
}

void ZipWriter::setCompressCentralDirectory(ZipWriter* writer, bool compress) {
    layer_detail::setField(writer, &ZipWriter::zipCentralDirectory, compress ? 1 : 0);
}

std::int32_t ZipWriter::isFollowingLinks(ZipWriter* writer, std::uint8_t* followLinks) {
    if (writer == nullptr || followLinks == nullptr) {
        return ZipError::badArgument;
    }
    *followLinks = writer->followLinks;
    return ZipError::ok;
}

std::int32_t ZipWriter::isRaw(ZipWriter* writer, std::uint8_t* raw) {
    if (writer == nullptr || raw == nullptr) {
        return ZipError::badArgument;
    }
    *raw = writer->raw;
    return ZipError::ok;
}

// ---- Entries --------------------------------------------------------------------------

std::int32_t ZipWriter::openEntry(ZipWriter* writer, const ZipFileInfo* info) {
    if (writer == nullptr || writer->archiveHandle == nullptr || info == nullptr) {
        return ZipError::badArgument;
    }
    writer->currentInfo = *info;
    if (writer->entryCallback != nullptr) {
        writer->entryCallback(writer, writer->entryUserData, &writer->currentInfo);
    }
    // Encryption is not written here: an entry that asks for it is refused rather
    // than stored in the clear under an encryption mark.
    if (writer->currentInfo.aesVersion != 0) {
        return ZipError::unsupported;
    }
    const char* password = writer->password;
    char asked[passwordSize] = {};
    if (password == nullptr && (writer->currentInfo.flags & flagEncrypted) != 0 &&
        writer->passwordCallback != nullptr) {
        writer->passwordCallback(writer, writer->passwordUserData, &writer->currentInfo, asked, passwordSize);
        password = asked;
    }
    const std::int32_t result = ZipArchive::openEntryForWriting(writer->archiveHandle, &writer->currentInfo,
                                                                writer->compressionLevel, writer->raw != 0, password);
    if (result == ZipError::ok && (writer->currentInfo.flags & flagMaskedLocal) != 0) {
        writer->localNamesHidden = 1;
    }
    return result;
}

std::int32_t ZipWriter::writeEntryData(ZipWriter* writer, const void* bytes, std::int32_t count) {
    if (writer == nullptr || writer->archiveHandle == nullptr) {
        return ZipError::badArgument;
    }
    return ZipArchive::writeEntryData(writer->archiveHandle, bytes, count);
}

std::int32_t ZipWriter::closeEntry(ZipWriter* writer) {
    if (writer == nullptr || writer->archiveHandle == nullptr) {
        return ZipError::badArgument;
    }
    if (writer->raw != 0) {
        return ZipArchive::closeEntryRaw(writer->archiveHandle, writer->currentInfo.uncompressedSize,
                                         writer->currentInfo.crc32);
    }
    return ZipArchive::closeEntry(writer->archiveHandle);
}

std::int32_t ZipWriter::readStream(void* stream, void* buffer, std::int32_t size) {
    return ZipStream::read(static_cast<ZipStream*>(stream), buffer, size);
}

std::int32_t ZipWriter::pumpChunk(ZipWriter* writer, void* source, SourceRead readFunction) {
    if (writer == nullptr || writer->archiveHandle == nullptr || readFunction == nullptr ||
        ZipArchive::isEntryOpen(writer->archiveHandle) != ZipError::ok) {
        return ZipError::badArgument;
    }
    const std::int32_t got = readFunction(source, writer->copyBuffer, copyBufferSize);
    if (got == 0) {
        return ZipError::endOfStream;
    }
    if (got < 0) {
        return got;
    }
    const std::int32_t written = writeEntryData(writer, writer->copyBuffer, got);
    if (written < 0) {
        return written;
    }
    return written == got ? got : ZipError::writeFailed;
}

std::int32_t ZipWriter::pumpEntryData(ZipWriter* writer, void* source, SourceRead readFunction) {
    if (writer == nullptr) {
        return ZipError::badArgument;
    }
    return layer_detail::pumpWithProgress(
        writer->progressInterval, [&] { return pumpChunk(writer, source, readFunction); },
        [&](std::int64_t total) { reportProgress(writer, total); });
}

std::int32_t ZipWriter::addFromStream(ZipWriter* writer, void* source, SourceRead readFunction,
                                      const ZipFileInfo* info) {
    if (writer == nullptr || writer->archiveHandle == nullptr || info == nullptr) {
        return ZipError::badArgument;
    }
    std::int32_t result = openEntry(writer, info);
    if (result == ZipError::ok && source != nullptr &&
        isDirectoryAttribute(info->externalAttributes, info->versionMadeBy) != ZipError::ok) {
        result = pumpEntryData(writer, source, readFunction);
    }
    if (result == ZipError::ok) {
        result = closeEntry(writer);
    }
    return result;
}

// An empty vector's data is null: a null buffer of length 0 is an empty entry.
std::int32_t ZipWriter::addBuffer(ZipWriter* writer, const void* bytes, std::int32_t count, const ZipFileInfo* info) {
    if (writer == nullptr || writer->archiveHandle == nullptr || count < 0 || (bytes == nullptr && count > 0)) {
        return ZipError::badArgument;
    }
    static const std::uint8_t nothing = 0;
    ZipStream* memory = ZipMemoryStream::create();
    if (memory == nullptr) {
        return ZipError::streamFailure;
    }
    ZipMemoryStream::setBuffer(memory, bytes == nullptr ? &nothing : bytes, count);
    std::int32_t result = ZipStream::open(memory, nullptr, ZipOpenMode::read);
    if (result == ZipError::ok) {
        result = addFromStream(writer, memory, &readStream, info);
    }
    ZipStream::destroy(&memory);
    return result;
}

std::int32_t ZipWriter::addFile(ZipWriter* writer, const char* path, const char* nameInArchive) {
    if (writer == nullptr || writer->archiveHandle == nullptr || path == nullptr) {
        return ZipError::badArgument;
    }
    const char* name = nameInArchive;
    if (name == nullptr) {
        if (const std::int32_t result = pathFindFileName(path, &name); result != ZipError::ok) {
            return result;
        }
    }
    while (isSlash(*name)) {
        ++name;
    }
    ZipFileInfo info{};
    info.versionMadeBy = versionMadeByStamp;
    info.method = writer->compressionMethod;
    info.flags = writer->zipCentralDirectory != 0 ? (flagUtf8 | flagMaskedLocal) : flagUtf8;
    if (writer->aes != 0) {
        info.aesVersion = 1;
    }
    info.name = name;
    info.uncompressedSize = osGetFileSize(path);
    std::int64_t modification = 0;
    osGetFileTimes(path, &modification, &info.accessTime, &info.creationTime);
    info.dosDate = unixTimeToDosDate(static_cast<std::time_t>(modification));
    std::uint32_t attributes = 0;
    if (osGetFileAttributes(path, &attributes) == ZipError::ok) {
        info.externalAttributes = attributes;
    }
    const bool link = isLinkPath(path);
    char target[1024] = {};
    if (writer->storeLinks != 0 && link) {
        if (const std::int32_t result = osReadSymlink(path, target, sizeof target); result != ZipError::ok) {
            return result;
        }
        info.linkName = target;
        info.uncompressedSize = 0;
        return addFromStream(writer, nullptr, nullptr, &info);
    }
    if (link) {
        // Followed: the entry describes what the link points to.
        info.externalAttributes &= ~attributeReparsePoint;
        if (isDirectoryPath(path)) {
            info.externalAttributes = (info.externalAttributes & ~attributeNormal) | attributeDirectory;
        } else if (info.externalAttributes == 0) {
            info.externalAttributes = attributeNormal;
        }
    }
    // A directory's name ends with a slash, so every reader sees it as one.
    std::string directoryName;
    if (isDirectoryPath(path)) {
        info.uncompressedSize = 0;
        if (*name != 0 && !isSlash(name[std::strlen(name) - 1])) {
            directoryName = std::string(name) + '/';
            info.name = directoryName.c_str();
        }
        return addFromStream(writer, nullptr, nullptr, &info);
    }
    ZipStream* file = ZipFileStream::create();
    if (file == nullptr) {
        return ZipError::outOfMemory;
    }
    std::int32_t result = ZipStream::open(file, path, ZipOpenMode::read);
    if (result == ZipError::ok) {
        result = addFromStream(writer, file, &readStream, &info);
        ZipStream::close(file);
    }
    ZipStream::destroy(&file);
    return result;
}

std::int32_t ZipWriter::addPath(ZipWriter* writer, const char* path, const char* rootPath, bool includePath,
                                bool recursive) {
    return addPathWithin(writer, path, rootPath, includePath, recursive, nullptr);
}

namespace {

std::int32_t addPathWithin(ZipWriter* writer, const char* path, const char* rootPath, bool includePath, bool recursive,
                           const ListingChain* chain) {
    if (writer == nullptr || path == nullptr) {
        return ZipError::badArgument;
    }
    if (std::strchr(path, '*') != nullptr && osPathExists(path) != ZipError::ok) {
        std::string directory(path, std::min<std::size_t>(std::strlen(path), 1023));
        const char* pattern = nullptr;
        if (pathFindFileName(path, &pattern) != ZipError::ok) {
            pattern = path;
            directory.assign(1, '.');
        } else {
            pathRemoveFileName(directory.data());
            directory.resize(std::strlen(directory.c_str()));
            if (directory.empty()) {
                directory.assign(1, isSlash(*path) ? *path : '.');
            }
        }
        return addListing(writer, directory.c_str(), pattern, directory.c_str(), includePath, recursive, chain);
    }
    const char* root = rootPath != nullptr ? rootPath : path;
    const bool directory = isDirectoryPath(path);
    const bool link = isLinkPath(path);
    std::string name;
    if (includePath) {
        name = path;
    } else if (!directory && std::strcmp(path, root) == 0) {
        const char* fileName = nullptr;
        name = pathFindFileName(path, &fileName) == ZipError::ok ? fileName : path;
    } else if (std::strlen(path) > std::strlen(root)) {
        name = path + std::strlen(root);
    }
    if (link && writer->followLinks == 0 && writer->storeLinks == 0) {
        return ZipError::ok;
    }
    std::int32_t result = ZipError::ok;
    if (!name.empty()) {
        result = ZipWriter::addFile(writer, path, name.c_str());
    }
    if (!directory || result != ZipError::ok || (link && writer->storeLinks != 0)) {
        return result;
    }
    return addListing(writer, path, nullptr, root, includePath, recursive, chain);
}

std::int32_t addListing(ZipWriter* writer, const char* directory, const char* pattern, const char* root,
                        bool includePath, bool recursive, const ListingChain* chain) {
    char real[4096];
    ListingChain here{osRealPath(directory, real, sizeof real) == ZipError::ok ? real : directory, chain};
    for (const ListingChain* outer = chain; outer != nullptr; outer = outer->outer) {
        if (outer->realPath == here.realPath) {
            return ZipError::ok;
        }
    }
    OsDirectoryListing* listing = osOpenDirectory(directory);
    if (listing == nullptr) {
        return ZipError::notFound;
    }
    // Names in a fixed order, so that the same tree gives the same archive.
    std::vector<std::string> names;
    while (const char* name = osReadDirectory(listing)) {
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            names.emplace_back(name);
        }
    }
    osCloseDirectory(listing);
    std::sort(names.begin(), names.end());
    std::int32_t result = ZipError::ok;
    for (const std::string& name : names) {
        char joined[1024];
        std::snprintf(joined, sizeof joined, "%s", directory);
        pathCombine(joined, name.c_str(), sizeof joined);
        const bool isDirectory = isDirectoryPath(joined) && !(isLinkPath(joined) && writer->storeLinks != 0);
        if ((recursive || !isDirectory) &&
            (pattern == nullptr || pathMatchesWildcard(name.c_str(), pattern, true) == ZipError::ok)) {
            result = addPathWithin(writer, joined, root, includePath, recursive, &here);
            if (result != ZipError::ok) {
                break;
            }
        }
    }
    return result;
}

std::int32_t readArchiveEntry(void* archive, void* buffer, std::int32_t size) {
    return ZipArchive::readEntryData(static_cast<ZipArchive*>(archive), buffer, size);
}

} // namespace

std::int32_t ZipWriter::copyFromReader(ZipWriter* writer, ZipReader* reader) {
    if (writer == nullptr || writer->archiveHandle == nullptr || reader == nullptr ||
        ZipReader::isOpen(reader) != ZipError::ok) {
        return ZipError::badArgument;
    }
    ZipFileInfo* info = nullptr;
    ZipArchive* source = nullptr;
    if (ZipReader::entryInfo(reader, &info) != ZipError::ok || ZipReader::archive(reader, &source) != ZipError::ok) {
        return ZipError::badArgument;
    }
    std::int32_t result = ZipArchive::openEntryForReading(source, true, nullptr);
    const std::uint8_t savedRaw = writer->raw;
    writer->raw = 1;
    // The copy gets a local header of this writer's making: it hides its name only as
    // this writer's own entries do, under a directory it zips. The data's method and
    // flags stay the source's.
    ZipFileInfo copied = *info;
    if (writer->zipCentralDirectory == 0) {
        copied.flags &= static_cast<std::uint16_t>(~flagMaskedLocal);
    }
    if (result == ZipError::ok) {
        result = openEntry(writer, &copied);
    }
    if (result == ZipError::ok && ZipArchive::isEntryDirectory(source) != ZipError::ok) {
        result = pumpEntryData(writer, source, &readArchiveEntry);
    }
    if (result == ZipError::ok) {
        std::uint32_t crc = 0;
        std::int64_t compressedSize = 0;
        std::int64_t uncompressedSize = 0;
        result = ZipArchive::finishEntryRead(source, &crc, &compressedSize, &uncompressedSize);
        if (result == ZipError::ok) {
            result = ZipArchive::finishEntryWrite(writer->archiveHandle, crc, compressedSize, uncompressedSize);
        }
    }
    if (ZipArchive::isEntryOpen(writer->archiveHandle) == ZipError::ok) {
        ZipArchive::closeEntry(writer->archiveHandle);
    }
    if (ZipArchive::isEntryOpen(source) == ZipError::ok) {
        ZipArchive::closeEntry(source);
    }
    writer->raw = savedRaw;
    return result;
}

std::int32_t ZipWriter::compressCentralDirectory(ZipWriter* writer) {
    if (writer == nullptr || writer->archiveHandle == nullptr) {
        return ZipError::badArgument;
    }
    ZipStream* directory = nullptr;
    std::int64_t count = 0;
    if (ZipArchive::centralDirectoryStream(writer->archiveHandle, &directory) != ZipError::ok ||
        ZipArchive::entryCount(writer->archiveHandle, &count) != ZipError::ok) {
        return ZipError::notFound;
    }
    std::int32_t size = 0;
    ZipMemoryStream::size(directory, &size);
    std::byte extra[12];
    storeLittleEndian<std::uint16_t>(extra, extraZippedDirectory);
    storeLittleEndian<std::uint16_t>(extra + 2, 8);
    storeLittleEndian<std::uint64_t>(extra + 4, static_cast<std::uint64_t>(count));
    ZipFileInfo info{};
    info.name = zippedDirectoryName;
    info.versionMadeBy = versionMadeByStamp;
    info.method = writer->compressionMethod;
    info.dosDate = unixTimeToDosDate(std::time(nullptr));
    info.uncompressedSize = size;
    info.flags = writer->password != nullptr ? (flagUtf8 | flagEncrypted) : flagUtf8;
    info.extra = reinterpret_cast<const std::uint8_t*>(extra);
    info.extraLength = sizeof extra;
    // The directory's bytes move into a copy first: closing the entry appends to the
    // same memory.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0) {
        std::uint8_t* data = nullptr;
        ZipMemoryStream::data(directory, &data);
        std::memcpy(bytes.data(), data, bytes.size());
    }
    // The directory is the writer's own data: it is compressed here even when the writer
    // takes its entries' data already compressed from its caller.
    const std::uint8_t savedRaw = writer->raw;
    writer->raw = 0;
    const bool entryWasOpen = ZipArchive::isEntryOpen(writer->archiveHandle) == ZipError::ok;
    std::int32_t result = openDirectoryEntry(writer, &info);
    // Refused before a byte of it was written (a local header too large for a disk of a
    // split set, a mark this writer cannot code): the plain directory stays, and the
    // archive's close writes it whole. Only the write of the entry itself is answered.
    if (result != ZipError::ok && result != ZipError::writeFailed && !entryWasOpen) {
        writer->raw = savedRaw;
        return ZipError::ok;
    }
    if (result == ZipError::ok && size > 0) {
        const std::int32_t written = writeEntryData(writer, bytes.data(), size);
        result = written == size ? ZipError::ok : (written < 0 ? written : ZipError::writeFailed);
    }
    // The close puts the entry's central header behind the plain directory, which stays
    // until the entry is whole: a write that fails on the way leaves the archive with
    // every entry listed, not with an empty directory.
    if (result == ZipError::ok) {
        result = ZipStream::seek(directory, size, zipSeekSet);
    }
    if (result == ZipError::ok) {
        result = closeEntry(writer);
    }
    if (result == ZipError::ok) {
        keepOnlyHeadersFrom(directory, size);
        ZipArchive::setEntryCount(writer->archiveHandle, 1);
    } else if (ZipArchive::isEntryOpen(writer->archiveHandle) == ZipError::ok) {
        // Released unclosed: a close would list the broken entry in the directory.
        ZipArchive::releaseEntryStreams(writer->archiveHandle);
    }
    writer->raw = savedRaw;
    return result;
}

} // namespace zip

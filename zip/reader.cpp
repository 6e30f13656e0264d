#include "zip/reader.h"

#include "foundations/byte_order.h"
#include "zip/layer_support.h"
#include "zip/os.h"
#include "zip/path.h"
#include "zip/stream_file.h"
#include "zip/stream_memory.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zip {
namespace {

constexpr const char* zippedDirectoryName = "__cdcd__";
constexpr std::int64_t maxLinkDataSize = 65534;

// A save that would lead outside its directory: refused, counted, and the save of
// the other entries goes on.
constexpr std::int32_t refusedOutside = ZipError::notFound;

void reportProgress(ZipReader* reader, std::int64_t total) {
    if (reader->progressCallback != nullptr) {
        reader->progressCallback(reader, reader->progressUserData, reader->currentInfo, total);
    }
}

void takeCurrentInfo(ZipReader* reader, std::int32_t moveResult) {
    reader->currentInfo = nullptr;
    if (moveResult == ZipError::ok) {
        ZipArchive::entryInfo(reader->archiveHandle, &reader->currentInfo);
    }
}

void closeOpenEntry(ZipReader* reader) {
    if (ZipArchive::isEntryOpen(reader->archiveHandle) == ZipError::ok) {
        ZipArchive::closeEntry(reader->archiveHandle);
    }
}

bool hasSlashAtEnd(const std::string& text) { return !text.empty() && isSlash(text.back()); }

std::string parentOf(const std::string& path) {
    std::string parent = path;
    pathRemoveFileName(parent.data());
    parent.resize(std::strlen(parent.c_str()));
    return parent;
}

std::string realPathOf(const std::string& path) {
    std::string out(4096, '\0');
    if (osRealPath(path.c_str(), out.data(), static_cast<std::int32_t>(out.size())) != ZipError::ok) {
        return {};
    }
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool isWithin(const std::string& path, const std::string& root) {
    if (root == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// Whether writing below `directory` stays inside `root`: the deepest part of the
// directory that exists already is resolved with every link in it (links on disk
// before the save, and links earlier entries made); what does not exist yet is made
// as plain directories.
bool directoryStaysInside(const std::string& directory, const std::string& root) {
    const std::string realRoot = realPathOf(root);
    if (realRoot.empty()) {
        return false;
    }
    std::string existing = directory.empty() ? std::string(".") : directory;
    while (osPathExists(existing.c_str()) != ZipError::ok) {
        const std::string parent = parentOf(existing);
        existing = parent.empty() ? (isSlash(existing[0]) ? "/" : ".") : parent;
        if (existing == "." || existing == "/") {
            break;
        }
    }
    const std::string resolved = realPathOf(existing); // a dangling link gives nothing
    return !resolved.empty() && isWithin(resolved, realRoot);
}

// Whether a link made in `directory` with this target points inside `root`.
bool linkTargetStaysInside(const std::string& directory, const char* target, const std::string& root) {
    if (target == nullptr || *target == 0 || isSlash(*target)) {
        return false;
    }
    const std::string realRoot = realPathOf(root);
    const std::string realDirectory = realPathOf(directory.empty() ? "." : directory);
    if (realRoot.empty() || realDirectory.empty()) {
        return false;
    }
    const std::string combined = realDirectory + "/" + target;
    std::string resolved(combined.size() + 1, '\0');
    if (pathResolve(combined.c_str(), resolved.data(), static_cast<std::int32_t>(resolved.size())) != ZipError::ok) {
        return false;
    }
    resolved.resize(std::strlen(resolved.c_str()));
    while (resolved.size() > 1 && isSlash(resolved.back())) {
        resolved.pop_back();
    }
    return isWithin(resolved, realRoot);
}

std::int32_t readerRead(void* reader, void* buffer, std::int32_t size) {
    return ZipReader::readEntryData(static_cast<ZipReader*>(reader), buffer, size);
}

// A new empty file beside the path under a name of its own.
std::int32_t claimNameBeside(const std::string& path, std::string& temporary) {
    temporary.assign(path.size() + 64, '\0');
    const std::int32_t result =
        osCreateFileBeside(path.c_str(), temporary.data(), static_cast<std::int32_t>(temporary.size()));
    temporary.resize(std::strlen(temporary.c_str()));
    return result;
}

// The entry's data into a new file beside the path, renamed onto it once whole.
std::int32_t saveFileData(ZipReader* reader, const std::string& path) {
    std::string temporary;
    if (const std::int32_t result = claimNameBeside(path, temporary); result != ZipError::ok) {
        return result;
    }
    ZipStream* file = ZipFileStream::create();
    std::int32_t result = file == nullptr ? ZipError::outOfMemory : ZipError::ok;
    if (result == ZipError::ok) {
        result = ZipStream::open(file, temporary.c_str(), ZipOpenMode::write | ZipOpenMode::create);
    }
    if (result == ZipError::ok) {
        result = ZipReader::pumpEntryData(reader, file, &ZipReader::writeStream);
        const std::int32_t closed = ZipStream::close(file);
        if (result == ZipError::ok) {
            result = closed;
        }
    }
    ZipStream::destroy(&file);
    if (result == ZipError::ok) {
        result = osRenameFile(temporary.c_str(), path.c_str());
    }
    if (result != ZipError::ok) {
        osDeleteFile(temporary.c_str());
    }
    return result;
}

// The link target: the record's link name, or the entry's (small) data.
std::int32_t linkTargetOf(ZipReader* reader, std::string& target) {
    const ZipFileInfo* info = reader->currentInfo;
    if (info->linkName != nullptr && *info->linkName != 0) {
        target = info->linkName;
        return ZipError::ok;
    }
    if (info->uncompressedSize > maxLinkDataSize || info->uncompressedSize < 0) {
        return ZipError::badFormat;
    }
    std::string data(static_cast<std::size_t>(info->uncompressedSize), '\0');
    const std::int32_t result =
        ZipReader::saveEntryToBuffer(reader, data.data(), static_cast<std::int32_t>(data.size()));
    if (result != ZipError::ok) {
        return result;
    }
    target = data.c_str();
    return ZipError::ok;
}

// A link is made under a free name beside its path and renamed onto it, so that an
// existing file or link there is replaced, never written through.
std::int32_t makeLink(const std::string& path, const std::string& target) {
    std::string temporary;
    if (const std::int32_t result = claimNameBeside(path, temporary); result != ZipError::ok) {
        return result;
    }
    osDeleteFile(temporary.c_str());
    std::int32_t result = osMakeSymlink(temporary.c_str(), target.c_str());
    if (result == ZipError::ok) {
        result = osRenameFile(temporary.c_str(), path.c_str());
        if (result != ZipError::ok) {
            osDeleteFile(temporary.c_str());
            result = ZipError::symlinkFailed;
        }
    }
    return result;
}

void applyTimesAndAttributes(const ZipFileInfo* info, const std::string& path) {
    osSetFileTimes(path.c_str(), dosDateToUnixTime(info->dosDate), info->accessTime, info->creationTime);
    std::uint32_t attributes = 0;
    if (convertAttributes(static_cast<std::uint8_t>(info->versionMadeBy >> 8), info->externalAttributes,
                          hostWindowsNtfs, &attributes) == ZipError::ok) {
        osSetFileAttributes(path.c_str(), attributes);
    }
}

std::int32_t saveEntry(ZipReader* reader, const char* pathText, bool* refused) {
    *refused = false;
    std::string path(pathText);
    ZipFileInfo* info = reader->currentInfo;
    if (reader->entryCallback != nullptr) {
        reader->entryCallback(reader, reader->entryUserData, info, path.c_str());
    }
    const bool link = ZipArchive::isEntrySymlink(reader->archiveHandle) == ZipError::ok;
    const bool directoryEntry = !link && ZipArchive::isEntryDirectory(reader->archiveHandle) == ZipError::ok;
    const bool contained = reader->saveRoot != nullptr;
    if (directoryEntry) {
        if (contained && !directoryStaysInside(path, reader->saveRoot)) {
            *refused = true;
            return refusedOutside;
        }
        return pathMakeDirectories(path.c_str());
    }
    if (link) {
        while (path.size() > 1 && hasSlashAtEnd(path)) {
            path.pop_back();
        }
    }
    std::string directory = parentOf(path);
    if (contained && !directoryStaysInside(directory, reader->saveRoot)) {
        *refused = true;
        return refusedOutside;
    }
    if (reader->overwriteCallback != nullptr && osPathExists(path.c_str()) == ZipError::ok) {
        if (reader->overwriteCallback(reader, reader->overwriteUserData, info, path.c_str()) != 0) {
            return ZipError::ok;
        }
        osDeleteFile(path.c_str());
    }
    if (!directory.empty() && osIsDirectory(directory.c_str()) != ZipError::ok) {
        if (const std::int32_t result = pathMakeDirectories(directory.c_str()); result != ZipError::ok) {
            return result;
        }
    }
    if (!link) {
        const std::int32_t result = saveFileData(reader, path);
        if (result == ZipError::ok) {
            applyTimesAndAttributes(info, path);
        }
        return result;
    }
    std::string target;
    if (const std::int32_t result = linkTargetOf(reader, target); result != ZipError::ok) {
        return result;
    }
    if (contained && !linkTargetStaysInside(directory, target.c_str(), reader->saveRoot)) {
        *refused = true;
        return refusedOutside;
    }
    return makeLink(path, target);
}

// One extra field of a record: its id, and its data as far as the record holds it.
struct ExtraField {
    std::uint16_t id;
    const std::byte* data;
    std::int32_t size;
};

// Steps to the next extra field; false after the last one.
bool nextExtraField(const ZipFileInfo* info, std::int32_t& offset, ExtraField& field) {
    if (info->extra == nullptr || offset + 4 > info->extraLength) {
        return false;
    }
    const auto* header = reinterpret_cast<const std::byte*>(info->extra + offset);
    const auto declared = loadLittleEndian<std::uint16_t>(header + 2);
    field.id = loadLittleEndian<std::uint16_t>(header);
    field.data = header + 4;
    field.size = std::min<std::int32_t>(declared, info->extraLength - offset - 4);
    offset += 4 + declared;
    return true;
}

// The value of the zipped directory's 0xCDCD field: the entry count its writer recorded.
std::int32_t zippedEntryCount(const ZipFileInfo* info, std::int64_t* count) {
    ExtraField field{};
    for (std::int32_t offset = 0; nextExtraField(info, offset, field);) {
        if (field.id == extraZippedDirectory && field.size >= 8) {
            *count = static_cast<std::int64_t>(loadLittleEndian<std::uint64_t>(field.data));
            return *count >= 0 ? ZipError::ok : ZipError::badFormat;
        }
    }
    return ZipError::notFound;
}

// The current entry ("__cdcd__") decoded into a new memory stream, which is kept only
// when it holds exactly the plain size and CRC-32 the entry's record gives.
std::int32_t decodeZippedDirectory(ZipReader* reader, ZipStream** decoded) {
    const ZipFileInfo record = *reader->currentInfo;
    if (record.uncompressedSize < 0 || record.uncompressedSize > ZipMemoryStream::sizeLimit - 1) {
        return ZipError::badFormat;
    }
    ZipStream* memory = ZipMemoryStream::create();
    std::int32_t result = memory == nullptr ? ZipError::outOfMemory : ZipReader::openEntry(reader);
    if (result == ZipError::ok) {
        result = ZipStream::open(memory, nullptr, ZipOpenMode::create | ZipOpenMode::write);
    }
    std::int64_t total = 0;
    std::uint32_t crc = 0;
    // Read to the decoder's end, so that data running past the recorded size shows.
    while (result == ZipError::ok) {
        // Growth doubles what really arrived, so a size the header claims is never
        // allocated ahead of the data.
        ZipMemoryStream::setGrowStep(
            memory, static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(total, 65536),
                                                                     record.uncompressedSize - total + 1)));
        const std::int32_t got = readerRead(reader, reader->copyBuffer, ZipReader::copyBufferSize);
        if (got <= 0) {
            result = got;
            break;
        }
        if (total + got > record.uncompressedSize) {
            result = ZipError::badFormat;
        } else if (ZipStream::write(memory, reader->copyBuffer, got) != got) {
            result = ZipError::outOfMemory;
        }
        total += got;
        crc = crc32Update(crc, reader->copyBuffer, static_cast<std::size_t>(got));
    }
    if (result == ZipError::ok) {
        result = ZipReader::closeEntry(reader);
    }
    closeOpenEntry(reader);
    if (result == ZipError::ok && (total != record.uncompressedSize || crc != record.crc32)) {
        result = ZipError::crcMismatch;
    }
    if (result != ZipError::ok) {
        ZipStream::destroy(&memory);
    }
    *decoded = memory;
    return result;
}

// The entries a decoded directory really holds. Its 0xCDCD field is only its writer's
// word: a hostile one that says 2^62 (or 0) over three headers would mislead every caller
// that sizes anything by the count.
std::int64_t headersInDirectory(ZipArchive* archive) {
    std::int64_t count = 0;
    for (std::int32_t walk = ZipArchive::moveToFirstEntry(archive); walk == ZipError::ok;
         walk = ZipArchive::moveToNextEntry(archive)) {
        ++count;
    }
    return count;
}

// A directory rebuilt from local headers that hide their names lists those entries under
// the hidden forms alone; the zipped directory that names them may still lie among the
// entries, where an append killed before it wrote its own directory left it (an append
// over such headers goes on behind the old "__cdcd__" entry). The positions of the last few
// such entries, the last in the file last (a hostile file does not get one decode per
// entry it holds); none when every entry is listed under its name.
std::vector<std::int64_t> zippedDirectoriesAmongHiddenNames(ZipArchive* archive) {
    constexpr std::size_t mostKept = 4;
    std::vector<std::int64_t> positions;
    if (archive->directoryRebuilt == 0) {
        return positions;
    }
    bool anyHidden = false;
    ZipFileInfo* info = nullptr;
    for (std::int32_t walk = ZipArchive::moveToFirstEntry(archive); walk == ZipError::ok;
         walk = ZipArchive::moveToNextEntry(archive)) {
        if (ZipArchive::entryInfo(archive, &info) != ZipError::ok) {
            continue;
        }
        anyHidden = anyHidden || (info->flags & flagMaskedLocal) != 0;
        std::int64_t count = 0;
        if (std::strcmp(info->name, zippedDirectoryName) == 0 && zippedEntryCount(info, &count) == ZipError::ok) {
            if (positions.size() == mostKept) {
                positions.erase(positions.begin());
            }
            positions.push_back(ZipArchive::cursor(archive));
        }
    }
    if (!anyHidden) {
        positions.clear();
    }
    return positions;
}

} // namespace

// ---- Life cycle -----------------------------------------------------------------------

ZipReader* ZipReader::create() {
    void* memory = zipAllocate(sizeof(ZipReader));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* reader = new (memory) ZipReader{};
    reader->recover = 1;
    reader->progressInterval = 1000;
    return reader;
}

void ZipReader::destroy(ZipReader** handle) {
    if (handle == nullptr || *handle == nullptr) {
        return;
    }
    close(*handle);
    (*handle)->~ZipReader();
    zipFree(*handle);
    *handle = nullptr;
}

std::int32_t ZipReader::open(ZipReader* reader, ZipStream* stream) {
    if (reader == nullptr) {
        return ZipError::badArgument;
    }
    if (reader->archiveHandle != nullptr) {
        close(reader); // reopened on a caller's stream: the old archive is released
    }
    reader->zippedDirectory = 0;
    reader->archiveHandle = ZipArchive::create();
    if (reader->archiveHandle == nullptr) {
        return ZipError::outOfMemory;
    }
    ZipArchive::setRecoverFlag(reader->archiveHandle, reader->recover != 0);
    const std::int32_t result = ZipArchive::open(reader->archiveHandle, stream, ZipOpenMode::read);
    if (result != ZipError::ok) {
        close(reader);
        return result;
    }
    unzipDirectory(reader);
    return ZipError::ok;
}

std::int32_t ZipReader::openFile(ZipReader* reader, const char* path) {
    if (reader == nullptr || path == nullptr) {
        return ZipError::badArgument;
    }
    close(reader);
    std::int32_t result =
        layer_detail::createFileChain(&reader->fileStream, &reader->bufferedStream, &reader->splitStream);
    if (result == ZipError::ok) {
        result = ZipStream::open(reader->splitStream, path, ZipOpenMode::read);
    }
    if (result != ZipError::ok) {
        close(reader);
        return result;
    }
    return open(reader, reader->splitStream);
}

std::int32_t ZipReader::openBuffer(ZipReader* reader, const void* bytes, std::int32_t count, bool copy) {
    if (reader == nullptr || (bytes == nullptr && count > 0) || count < 0) {
        return ZipError::badArgument;
    }
    close(reader);
    reader->memoryStream = ZipMemoryStream::create();
    if (reader->memoryStream == nullptr) {
        return ZipError::outOfMemory;
    }
    std::int32_t result = ZipError::ok;
    if (copy) {
        ZipMemoryStream::setGrowStep(reader->memoryStream, std::max(count, 1));
        result = ZipStream::open(reader->memoryStream, nullptr, ZipOpenMode::create | ZipOpenMode::write);
        if (result == ZipError::ok && count > 0 && ZipStream::write(reader->memoryStream, bytes, count) != count) {
            result = ZipError::outOfMemory;
        }
        if (result == ZipError::ok) {
            result = ZipStream::seek(reader->memoryStream, 0, zipSeekSet);
        }
    } else {
        static const std::uint8_t nothing = 0;
        ZipMemoryStream::setBuffer(reader->memoryStream, bytes == nullptr ? &nothing : bytes, count);
        result = ZipStream::open(reader->memoryStream, nullptr, ZipOpenMode::read);
    }
    if (result != ZipError::ok) {
        close(reader);
        return result;
    }
    return open(reader, reader->memoryStream);
}

std::int32_t ZipReader::openFileInMemory(ZipReader* reader, const char* path) {
    if (reader == nullptr || path == nullptr) {
        return ZipError::badArgument;
    }
    close(reader);
    if (const std::int32_t result = layer_detail::loadFileIntoMemory(path, &reader->memoryStream);
        result != ZipError::ok) {
        return result;
    }
    return open(reader, reader->memoryStream);
}

std::int32_t ZipReader::close(ZipReader* reader) {
    if (reader == nullptr) {
        return ZipError::badArgument;
    }
    std::int32_t result = ZipError::ok;
    if (reader->archiveHandle != nullptr) {
        result = ZipArchive::close(reader->archiveHandle);
        ZipArchive::destroy(&reader->archiveHandle);
    }
    reader->currentInfo = nullptr;
    layer_detail::releaseFileChain(&reader->fileStream, &reader->bufferedStream, &reader->splitStream);
    layer_detail::closeAndDestroy(&reader->memoryStream);
    return result;
}

std::int32_t ZipReader::isOpen(ZipReader* reader) {
    return reader != nullptr && reader->archiveHandle != nullptr ? ZipError::ok : ZipError::badArgument;
}

std::int32_t ZipReader::archive(ZipReader* reader, ZipArchive** archive) {
    if (reader == nullptr || archive == nullptr) {
        return ZipError::badArgument;
    }
    *archive = reader->archiveHandle;
    return reader->archiveHandle == nullptr ? ZipError::notFound : ZipError::ok;
}

// ---- Settings -------------------------------------------------------------------------

void ZipReader::setEncoding(ZipReader* reader, std::int32_t codePage) {
    layer_detail::setField(reader, &ZipReader::encoding, codePage);
}

void ZipReader::setEntryCallback(ZipReader* reader, void* userData, EntryCallback callback) {
    layer_detail::setField(reader, &ZipReader::entryCallback, callback);
    layer_detail::setField(reader, &ZipReader::entryUserData, userData);
}

void ZipReader::setOverwriteCallback(ZipReader* reader, void* userData, OverwriteCallback callback) {
    layer_detail::setField(reader, &ZipReader::overwriteCallback, callback);
    layer_detail::setField(reader, &ZipReader::overwriteUserData, userData);
}

void ZipReader::setPassword(ZipReader* reader, const char* password) {
    layer_detail::setField(reader, &ZipReader::password, password);
}

void ZipReader::setPasswordCallback(ZipReader* reader, void* userData, PasswordCallback callback) {
    layer_detail::setField(reader, &ZipReader::passwordCallback, callback);
    layer_detail::setField(reader, &ZipReader::passwordUserData, userData);
}

void ZipReader::setPattern(ZipReader* reader, const char* pattern, bool ignoreCase) {
    if (reader != nullptr) {
        reader->pattern = pattern;
        reader->patternIgnoreCase = ignoreCase ? 1 : 0;
    }
}

void ZipReader::setProgressCallback(ZipReader* reader, void* userData, ProgressCallback callback) {
    layer_detail::setField(reader, &ZipReader::progressCallback, callback);
    layer_detail::setField(reader, &ZipReader::progressUserData, userData);
}

void ZipReader::setProgressInterval(ZipReader* reader, std::int32_t milliseconds) {
    layer_detail::setField(reader, &ZipReader::progressInterval, milliseconds);
}

void ZipReader::setRaw(ZipReader* reader, bool raw) { layer_detail::setField(reader, &ZipReader::raw, raw ? 1 : 0); }

std::int32_t ZipReader::setRecover(ZipReader* reader, bool recover) {
    if (reader == nullptr) {
        return ZipError::badArgument;
    }
    reader->recover = recover ? 1 : 0;
    return ZipError::ok;
}

std::int32_t ZipReader::comment(ZipReader* reader, const char** text) {
    if (isOpen(reader) != ZipError::ok || text == nullptr) {
        return ZipError::badArgument;
    }
    return ZipArchive::comment(reader->archiveHandle, text);
}

std::int32_t ZipReader::isRaw(ZipReader* reader, std::uint8_t* raw) {
    if (reader == nullptr || raw == nullptr) {
        return ZipError::badArgument;
    }
    *raw = reader->raw;
    return ZipError::ok;
}

std::int32_t ZipReader::isDirectoryZipped(ZipReader* reader, std::uint8_t* zipped) {
    if (reader == nullptr || zipped == nullptr) {
        return ZipError::badArgument;
    }
    *zipped = reader->zippedDirectory;
    return ZipError::ok;
}

// ---- Entries --------------------------------------------------------------------------

std::int32_t ZipReader::entryMatchesPattern(ZipArchive*, void* reader, ZipFileInfo* info) {
    const auto* self = static_cast<ZipReader*>(reader);
    return pathMatchesWildcard(info->name, self->pattern, self->patternIgnoreCase != 0);
}

namespace {

// A move to the first or the next entry, through the pattern when one is set.
std::int32_t moveEntry(ZipReader* reader, bool first) {
    if (ZipReader::isOpen(reader) != ZipError::ok) {
        return ZipError::badArgument;
    }
    closeOpenEntry(reader);
    ZipArchive* archive = reader->archiveHandle;
    std::int32_t result = ZipError::ok;
    if (reader->pattern != nullptr) {
        result = first ? ZipArchive::findFirstMatch(archive, reader, &ZipReader::entryMatchesPattern)
                       : ZipArchive::findNextMatch(archive, reader, &ZipReader::entryMatchesPattern);
    } else {
        result = first ? ZipArchive::moveToFirstEntry(archive) : ZipArchive::moveToNextEntry(archive);
    }
    takeCurrentInfo(reader, result);
    return result;
}

} // namespace

std::int32_t ZipReader::moveToFirstEntry(ZipReader* reader) { return moveEntry(reader, true); }

std::int32_t ZipReader::moveToNextEntry(ZipReader* reader) { return moveEntry(reader, false); }

std::int32_t ZipReader::findEntry(ZipReader* reader, const char* name, bool ignoreCase) {
    if (isOpen(reader) != ZipError::ok) {
        return ZipError::badArgument;
    }
    closeOpenEntry(reader);
    const std::int32_t result = ZipArchive::findEntry(reader->archiveHandle, name, ignoreCase);
    takeCurrentInfo(reader, result);
    return result;
}

std::int32_t ZipReader::entryInfo(ZipReader* reader, ZipFileInfo** info) {
    if (isOpen(reader) != ZipError::ok || info == nullptr) {
        return ZipError::badArgument;
    }
    *info = reader->currentInfo;
    return reader->currentInfo == nullptr ? ZipError::notFound : ZipError::ok;
}

std::int32_t ZipReader::isEntryDirectory(ZipReader* reader) {
    if (isOpen(reader) != ZipError::ok) {
        return ZipError::badArgument;
    }
    return ZipArchive::isEntryDirectory(reader->archiveHandle);
}

std::int32_t ZipReader::openEntry(ZipReader* reader) {
    if (isOpen(reader) != ZipError::ok || reader->currentInfo == nullptr) {
        return ZipError::badArgument;
    }
    if (ZipArchive::isEntryOpen(reader->archiveHandle) == ZipError::ok) {
        return ZipError::ok;
    }
    const char* password = reader->password;
    char asked[passwordSize] = {};
    if (password == nullptr && (reader->currentInfo->flags & flagEncrypted) != 0 &&
        reader->passwordCallback != nullptr) {
        reader->passwordCallback(reader, reader->passwordUserData, reader->currentInfo, asked, passwordSize);
        password = asked;
    }
    return ZipArchive::openEntryForReading(reader->archiveHandle, reader->raw != 0, password);
}

namespace {

// Whether the open entry has given more plain bytes than its record says it holds. Such
// an entry is damaged as much as one that gives fewer, even when its CRC-32 matches all
// it gave: the record's size is what callers size their buffers and files by.
bool entryRanPastItsSize(ZipReader* reader) {
    ZipStream* codec = nullptr;
    std::int64_t produced = 0;
    return reader->raw == 0 && reader->currentInfo != nullptr &&
           ZipArchive::codecStream(reader->archiveHandle, &codec) == ZipError::ok &&
           ZipStream::getProperty(codec, ZipStreamProperty::bytesOut, &produced) == ZipError::ok &&
           produced > reader->currentInfo->uncompressedSize;
}

// Whether the open entry's plain size is one the rebuilt directory in use could not
// learn: only the entry's lost or hidden data descriptor knew it (or it was past what the
// local header can say), and the rebuild records 0. There is no size to stop at; the
// bytes that still decode are handed out, and the close reports that they are not known
// to be the entry's whole. An entry that really is empty has nothing to hand out, unless
// its data is damaged, which the close reports as well.
bool plainSizeUnknown(ZipReader* reader) {
    const ZipArchive* archive = reader->archiveHandle;
    const ZipFileInfo* info = reader->currentInfo;
    return archive->directoryRebuilt != 0 && reader->zippedDirectory == 0 && info != nullptr &&
           info->uncompressedSize == 0 && info->compressedSize > 0;
}

} // namespace

// A caller that reads to the end and trusts every read takes what it is handed: the read
// that would pass the recorded size fails, and none of its bytes count as handed out.
std::int32_t ZipReader::readEntryData(ZipReader* reader, void* buffer, std::int32_t count) {
    if (isOpen(reader) != ZipError::ok) {
        return ZipError::badArgument;
    }
    const std::int32_t got = ZipArchive::readEntryData(reader->archiveHandle, buffer, count);
    return got > 0 && entryRanPastItsSize(reader) && !plainSizeUnknown(reader) ? ZipError::dataError : got;
}

std::int32_t ZipReader::closeEntry(ZipReader* reader) {
    if (isOpen(reader) != ZipError::ok) {
        return ZipError::badArgument;
    }
    const bool ranPast = entryRanPastItsSize(reader);
    const std::int32_t closed = ZipArchive::closeEntry(reader->archiveHandle);
    return closed == ZipError::ok && ranPast ? ZipError::dataError : closed;
}

std::int32_t ZipReader::writeStream(void* stream, const void* bytes, std::int32_t size) {
    return ZipStream::write(static_cast<ZipStream*>(stream), bytes, size);
}

std::int32_t ZipReader::pumpChunk(ZipReader* reader, void* target, SinkWrite writeFunction) {
    if (isOpen(reader) != ZipError::ok || reader->currentInfo == nullptr || writeFunction == nullptr) {
        return ZipError::badArgument;
    }
    if (const std::int32_t result = openEntry(reader); result != ZipError::ok) {
        return result;
    }
    // Bytes beyond the entry's size never reach the target, nor do those of an entry whose
    // size was lost: a saved file or buffer must be the entry's whole.
    const std::int32_t got = readEntryData(reader, reader->copyBuffer, copyBufferSize);
    if (got > 0 && entryRanPastItsSize(reader)) {
        return ZipError::dataError;
    }
    if (got > 0) {
        const std::int32_t written = writeFunction(target, reader->copyBuffer, got);
        return written == got ? got : (written < 0 ? written : ZipError::writeFailed);
    }
    if (got < 0) {
        // The pump's own end is endOfStream; the same code from a read would end a short
        // entry as if it were whole.
        return got == ZipError::endOfStream ? ZipError::dataError : got;
    }
    const std::int32_t closed = closeEntry(reader);
    return closed != ZipError::ok ? closed : ZipError::endOfStream;
}

std::int32_t ZipReader::pumpEntryData(ZipReader* reader, void* target, SinkWrite writeFunction) {
    if (isOpen(reader) != ZipError::ok) {
        return ZipError::badArgument;
    }
    return layer_detail::pumpWithProgress(
        reader->progressInterval, [&] { return pumpChunk(reader, target, writeFunction); },
        [&](std::int64_t total) { reportProgress(reader, total); });
}

std::int32_t ZipReader::entryBufferLength(ZipReader* reader) {
    if (isOpen(reader) != ZipError::ok || reader->currentInfo == nullptr) {
        return ZipError::badArgument;
    }
    const std::int64_t size = reader->currentInfo->uncompressedSize;
    return size >= 0 && size <= INT32_MAX ? static_cast<std::int32_t>(size) : ZipError::badArgument;
}

std::int32_t ZipReader::saveEntryToBuffer(ZipReader* reader, void* buffer, std::int32_t count) {
    const std::int32_t length = entryBufferLength(reader);
    if (length < 0) {
        return length;
    }
    if (count != length) {
        return ZipError::bufferError;
    }
    if (buffer == nullptr && count > 0) {
        return ZipError::badArgument;
    }
    static std::uint8_t nothing = 0;
    ZipStream* memory = ZipMemoryStream::create();
    if (memory == nullptr) {
        return ZipError::outOfMemory;
    }
    ZipMemoryStream::setBuffer(memory, buffer == nullptr ? &nothing : buffer, count);
    std::int32_t result = ZipStream::open(memory, nullptr, ZipOpenMode::write);
    if (result == ZipError::ok) {
        result = pumpEntryData(reader, memory, &writeStream);
    }
    ZipStream::destroy(&memory);
    return result;
}

std::int32_t ZipReader::saveEntryToFile(ZipReader* reader, const char* path) {
    if (isOpen(reader) != ZipError::ok || reader->currentInfo == nullptr || path == nullptr) {
        return ZipError::badArgument;
    }
    bool refused = false;
    return saveEntry(reader, path, &refused);
}

// Names are resolved ("..", ".", repeated and leading slashes) before they are
// joined to the destination, and every write is checked against the destination as
// it stands on disk; entries that would still lead outside it are refused, counted
// in refusedEntries, and the others are saved.
std::int32_t ZipReader::saveAllEntries(ZipReader* reader, const char* destination) {
    if (isOpen(reader) != ZipError::ok || destination == nullptr || *destination == 0) {
        return ZipError::badArgument;
    }
    if (const std::int32_t result = pathMakeDirectories(destination); result != ZipError::ok) {
        return result;
    }
    reader->saveRoot = destination;
    reader->refusedEntries = 0;
    std::int32_t result = moveToFirstEntry(reader);
    while (result == ZipError::ok) {
        const ZipFileInfo* info = reader->currentInfo;
        const std::size_t nameLength = std::strlen(info->name);
        std::string name(info->name);
        if (reader->encoding > 0 && (info->flags & flagUtf8) == 0) {
            char* converted = osToUtf8(info->name, static_cast<std::uint32_t>(reader->encoding));
            if (converted != nullptr) {
                name = converted;
                osFreeUtf8(&converted);
            }
        }
        std::string resolved(4 * std::max(nameLength, name.size()) + 1, '\0');
        result = name.empty() ? ZipError::internal
                              : pathResolve(name.c_str(), resolved.data(), static_cast<std::int32_t>(resolved.size()));
        if (result != ZipError::ok) {
            break;
        }
        resolved.resize(std::strlen(resolved.c_str()));
        pathConvertSlashes(resolved.data(), '/');
        const std::size_t firstNonSlash = resolved.find_first_not_of('/');
        resolved.erase(0, firstNonSlash == std::string::npos ? resolved.size() : firstNonSlash);
        if (resolved.empty()) {
            // Nothing is left of the name but the destination itself: a directory entry
            // names what is there already; anything else cannot be saved there.
            if (ZipArchive::isEntryDirectory(reader->archiveHandle) != ZipError::ok) {
                ++reader->refusedEntries;
            }
        } else {
            std::string target = destination;
            if (!hasSlashAtEnd(target)) {
                target += '/';
            }
            target += resolved;
            bool refused = false;
            result = saveEntry(reader, target.c_str(), &refused);
            if (refused) {
                ++reader->refusedEntries;
                result = ZipError::ok;
            }
            if (result != ZipError::ok) {
                break;
            }
        }
        result = moveToNextEntry(reader);
    }
    reader->saveRoot = nullptr;
    if (result == ZipError::endOfList) {
        result = reader->refusedEntries > 0 ? refusedOutside : ZipError::ok;
    }
    return result;
}

std::int32_t ZipReader::firstKeyedField(ZipReader* reader, std::uint16_t* kind, std::uint16_t* length) {
    if (isOpen(reader) != ZipError::ok || reader->currentInfo == nullptr || kind == nullptr || length == nullptr) {
        return ZipError::badArgument;
    }
    ExtraField field{};
    for (std::int32_t offset = 0; nextExtraField(reader->currentInfo, offset, field);) {
        if (field.id == keyedFieldId && field.size >= 4) {
            *kind = loadLittleEndian<std::uint16_t>(field.data);
            *length = loadLittleEndian<std::uint16_t>(field.data + 2);
            return ZipError::ok;
        }
    }
    return ZipError::notFound;
}

// Values are only copied from what the field really holds, whatever its inner
// length claims.
std::int32_t ZipReader::keyedFieldValue(ZipReader* reader, std::uint16_t kind, void* buffer, std::int32_t size) {
    if (isOpen(reader) != ZipError::ok || reader->currentInfo == nullptr || (buffer == nullptr && size > 0)) {
        return ZipError::badArgument;
    }
    ExtraField field{};
    for (std::int32_t offset = 0; nextExtraField(reader->currentInfo, offset, field);) {
        if (field.id != keyedFieldId || field.size < 4 || loadLittleEndian<std::uint16_t>(field.data) != kind) {
            continue;
        }
        const auto valueLength = loadLittleEndian<std::uint16_t>(field.data + 2);
        if (valueLength <= size && valueLength <= 256) {
            const std::int32_t copied = std::min<std::int32_t>(valueLength, field.size - 4);
            std::memcpy(buffer, field.data + 4, static_cast<std::size_t>(copied));
            return copied == valueLength ? ZipError::ok : ZipError::notFound;
        }
    }
    return ZipError::notFound;
}

std::int32_t ZipReader::unzipDirectory(ZipReader* reader) {
    if (isOpen(reader) != ZipError::ok) {
        return ZipError::badArgument;
    }
    ZipArchive* archive = reader->archiveHandle;
    // The first entry itself, whatever pattern the reader walks by.
    closeOpenEntry(reader);
    std::int32_t result = ZipArchive::moveToFirstEntry(archive);
    takeCurrentInfo(reader, result);
    if (result != ZipError::ok) {
        moveToFirstEntry(reader);
        return result;
    }
    std::vector<std::int64_t> candidates;
    if (std::strcmp(reader->currentInfo->name, zippedDirectoryName) == 0) {
        candidates.push_back(ZipArchive::cursor(archive));
    } else {
        candidates = zippedDirectoriesAmongHiddenNames(archive);
        if (candidates.empty()) {
            moveToFirstEntry(reader);
            return ZipError::ok;
        }
    }
    // The directory in use stays as it is until a zipped one has decoded whole and
    // checked: a damaged one leaves the archive listed as it stands. Of several left in
    // the file, the last holds the most entries; those before it stand in for it when it
    // is damaged.
    std::int64_t recordedCount = 0;
    for (auto position = candidates.rbegin(); position != candidates.rend(); ++position) {
        result = ZipArchive::moveToEntryAt(archive, *position);
        takeCurrentInfo(reader, result);
        if (result == ZipError::ok) {
            result = zippedEntryCount(reader->currentInfo, &recordedCount);
        }
        ZipStream* decoded = nullptr;
        if (result == ZipError::ok) {
            result = decodeZippedDirectory(reader, &decoded);
        }
        if (result == ZipError::ok) {
            result = ZipArchive::swapCentralDirectoryMemory(archive, &decoded);
        }
        layer_detail::closeAndDestroy(&decoded);
        if (result == ZipError::ok) {
            break;
        }
    }
    if (result != ZipError::ok) {
        moveToFirstEntry(reader);
        return result;
    }
    reader->zippedDirectory = 1;
    ZipArchive::setEntryCount(archive, headersInDirectory(archive));
    return moveToFirstEntry(reader);
}

} // namespace zip

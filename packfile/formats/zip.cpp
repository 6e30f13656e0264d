#include "packfile/formats/zip.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "foundations/checksums.h"
#include "packfile/staged_file.h"
#include "packfile/record_reader.h"
#include "zip/archive.h"
#include "zip/os.h"
#include "zip/stream_file.h"
#include "zip/writer.h"

namespace packfile {

namespace {

using zip::ZipArchive;
using zip::ZipError;
using zip::ZipFileInfo;
using zip::ZipOpenMode;
using zip::ZipStream;
using zip::ZipWriter;

// What every entry of a bake records: made on NTFS by version 4.5, sizes and CRC-32 in a data
// descriptor after the data; and names in UTF-8 where they are.
constexpr std::uint16_t bakedVersionMadeBy = 2605;
constexpr std::uint16_t bakedEntryFlags = zip::flagDataDescriptor;

// Whether a name can carry the UTF-8 mark. Names read from older archives may be in another
// code page (437 mostly) and keep their bytes through a bake; marked, they would make a reader
// that trusts the mark refuse the whole archive.
bool isUtf8Name(const std::string& name) {
    char16_t* wide = zip::osToWide(name.c_str(), zip::codePageUtf8);
    const bool utf8 = wide != nullptr;
    zip::osFreeWide(&wide);
    return utf8;
}

// The largest single read handed to the engine.
constexpr std::int32_t readChunk = 1 << 24;
// Before any data has come, no more than this is set aside for an entry whatever its directory
// record claims; the buffer grows only as decoded bytes arrive.
constexpr std::uint64_t initialReadReserve = 1 << 20;

std::uint32_t flagsOf(std::uint16_t method, std::uint16_t level) {
    return (static_cast<std::uint32_t>(method) << 16) | level;
}

std::uint16_t methodOf(std::uint32_t flags) {
    return static_cast<std::uint16_t>(flags >> 16);
}

std::uint16_t levelOf(std::uint32_t flags) {
    return static_cast<std::uint16_t>(flags & 0xFFFF);
}

// The stored bytes of a method the engine decodes can expand this much at most; a directory
// record claiming more than its compressed data can give is damaged. Methods without a known
// bound are read as far as their data really goes.
std::optional<std::uint64_t> plainSizeBound(std::uint16_t method, std::uint64_t compressedSize) {
    switch (method) {
    case zip::ZipMethod::stored:
        return compressedSize;
    case zip::ZipMethod::deflate:
        // Deflate's best case is 258 bytes from one length code and one distance code of a
        // fixed-code block, about 1,032:1; the constant covers the smallest streams.
        return compressedSize > std::numeric_limits<std::uint64_t>::max() / 1040 ? std::numeric_limits<std::uint64_t>::max()
                                                                               : compressedSize * 1040 + 1024;
    default:
        return std::nullopt;
    }
}

// Reads the open entry's plain bytes into a buffer that grows as they arrive, up to length.
// False when the data ends before length, runs past it, or a read fails.
bool readWholeEntry(ZipArchive* archive, std::uint64_t length, std::vector<std::byte>& data) {
    data.resize(static_cast<std::size_t>(std::min(length, initialReadReserve)));
    std::uint64_t filled = 0;
    while (filled < length) {
        if (filled == data.size()) {
            data.resize(static_cast<std::size_t>(std::min(length, std::max<std::uint64_t>(data.size() * 2, 4096))));
        }
        const auto wanted = static_cast<std::int32_t>(std::min<std::uint64_t>(data.size() - filled, readChunk));
        const std::int32_t got = ZipArchive::readEntryData(archive, data.data() + filled, wanted);
        if (got <= 0) {
            return false;
        }
        filled += static_cast<std::uint64_t>(got);
    }
    // An entry that decodes to more than its record says is damaged as much as a short one.
    std::byte beyond[1];
    return length == 0 || ZipArchive::readEntryData(archive, beyond, 1) == 0;
}

// Engine handles that are closed and destroyed however a bake ends.
struct WriterHandles {
    ZipStream* stream = nullptr;
    bool streamOpen = false;
    ZipWriter* writer = nullptr;

    ~WriterHandles() {
        ZipWriter::destroy(&writer);
        if (streamOpen) {
            ZipStream::close(stream);
        }
        ZipStream::destroy(&stream);
    }
};

// Hands a byte span to the writer's pump.
struct SpanSource {
    const std::byte* next;
    std::size_t left;

    static std::int32_t read(void* source, void* buffer, std::int32_t size) {
        auto* self = static_cast<SpanSource*>(source);
        const std::size_t count = std::min(self->left, static_cast<std::size_t>(std::max(size, 0)));
        if (count > 0) {
            std::memcpy(buffer, self->next, count);
        }
        self->next += count;
        self->left -= count;
        return static_cast<std::int32_t>(count);
    }
};

// Puts a finished staging archive in its target's place so that the step can be taken back
// until the new archive is known to open: where the system can swap the two files, the old one
// waits under the staging name (and goes with it); otherwise a second name keeps the old
// target's file while the new one is renamed over it.
class ArchiveReplacement {
public:
    explicit ArchiveReplacement(StagedFile& staged) : staged(staged) {}

    // False, with the target untouched, when the new archive cannot be put in place. The new
    // archive takes the old one's attributes (StagedFile::takeAttributesOfTarget).
    bool put() {
        const std::string& target = staged.targetPath();
        const std::string& staging = staged.stagingPath();
        std::error_code error;
        if (std::filesystem::is_directory(target, error)) {
            return false;
        }
        staged.takeAttributesOfTarget();
#ifdef RENAME_EXCHANGE
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            how = How::Swapped;
            return true;
        }
#endif
        targetExisted = std::filesystem::exists(target, error);
        if (targetExisted) {
            backup.emplace(target);
            if (!backup->becomeSecondNameOf(target)) {
                backup.reset();
            }
        }
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            backup.reset();
            return false;
        }
        how = How::Renamed;
        return true;
    }

    // Puts the target's old file back (or removes a target that was not there before); the
    // new archive ends under the staging name, which is removed with it. False when the old
    // file is lost (no swap and no second name were possible).
    bool takeBack() {
        const std::string& target = staged.targetPath();
        const std::string& staging = staged.stagingPath();
        switch (how) {
        case How::Swapped:
#ifdef RENAME_EXCHANGE
            return ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
#else
            return false;
#endif
        case How::Renamed:
            // Without a second name the old file is gone: the new archive at least stays.
            if ((targetExisted && !backup) || ::rename(target.c_str(), staging.c_str()) != 0) {
                return false;
            }
            if (backup) {
                return ::rename(backup->stagingPath().c_str(), target.c_str()) == 0;
            }
            return true;
        case How::NotYet:
            return true;
        }
        return false;
    }

private:
    enum class How { NotYet, Swapped, Renamed };

    StagedFile& staged;
    std::optional<StagedFile> backup;
    bool targetExisted = false;
    How how = How::NotYet;
};

} // namespace

ZIP::ZIP(const std::string& fullFilePath) : PackFile(fullFilePath) {}

ZIP::~ZIP() {
    closeZip();
}

// ---- Engine handles ----

bool ZIP::openZip(const std::string& path) {
    closeZip();
    zipStream = zip::ZipFileStream::create();
    if (zipStream == nullptr) {
        return false;
    }
    if (ZipStream::open(zipStream, path.c_str(), ZipOpenMode::read) != ZipError::ok) {
        ZipStream::destroy(&zipStream);
        return false;
    }
    streamOpen = true;
    zipArchive = ZipArchive::create();
    if (zipArchive == nullptr) {
        return false;
    }
    if (ZipArchive::open(zipArchive, zipStream, ZipOpenMode::read) != ZipError::ok) {
        ZipArchive::destroy(&zipArchive);
        return false;
    }
    archiveOpen = true;
    return true;
}

void ZIP::closeZip() {
    if (archiveOpen) {
        ZipArchive::close(zipArchive);
    }
    ZipArchive::destroy(&zipArchive);
    if (streamOpen) {
        ZipStream::close(zipStream);
    }
    ZipStream::destroy(&zipStream);
    archiveOpen = false;
    streamOpen = false;
}

// ---- Open and create ----

std::unique_ptr<PackFile> ZIP::open(const std::string& path, const EntryVisitor& callback) {
    if (!std::filesystem::exists(path)) {
        return nullptr;
    }
    // The engine's file stream would wait on a FIFO for a writer; only regular files are archives.
    if (!regularFileSize(path)) {
        return nullptr;
    }
    std::unique_ptr<ZIP> zip(new ZIP(path));
    if (!zip->openZip(zip->fullFilePath)) {
        return nullptr;
    }
    zip->readDirectory(callback);
    return zip;
}

void ZIP::readDirectory(const EntryVisitor& callback) {
    // A damaged header ends the walk with the entries read so far.
    for (std::int32_t result = ZipArchive::moveToFirstEntry(zipArchive); result == ZipError::ok;
         result = ZipArchive::moveToNextEntry(zipArchive)) {
        if (ZipArchive::isEntryDirectory(zipArchive) == ZipError::ok) {
            continue;
        }
        ZipFileInfo* info = nullptr;
        if (ZipArchive::entryInfo(zipArchive, &info) != ZipError::ok) {
            break;
        }
        Entry entry = makeBlankEntry();
        entry.flags = flagsOf(info->method, 0);
        entry.length = static_cast<std::uint64_t>(info->uncompressedSize);
        entry.compressedLength = static_cast<std::uint64_t>(info->compressedSize);
        entry.crc32 = info->crc32;
        entry.offset = static_cast<std::uint64_t>(ZipArchive::cursor(zipArchive));
        insertOpenedEntry(info->name, std::move(entry), callback);
    }
}

std::unique_ptr<PackFile> ZIP::create(const std::string& path) {
    // An end-of-central-directory record and nothing else.
    StagedOutput out(path);
    out.writeValue(zip::endRecordSignature);
    const std::byte rest[18]{};
    out.write(rest, sizeof rest);
    if (!out.commit()) {
        return nullptr;
    }
    return open(path);
}

// ---- Reading ----

std::optional<std::vector<std::byte>> ZIP::readEntry(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    if (!archiveOpen) {
        return std::nullopt;
    }
    return readArchivedEntry(*entry);
}

std::optional<std::vector<std::byte>> ZIP::readArchivedEntry(const Entry& entry) const {
    if (ZipArchive::moveToEntryAt(zipArchive, static_cast<std::int64_t>(entry.offset)) != ZipError::ok) {
        return std::nullopt;
    }
    ZipFileInfo* info = nullptr;
    if (ZipArchive::entryInfo(zipArchive, &info) != ZipError::ok || (info->flags & zip::flagEncrypted) != 0 ||
        info->uncompressedSize < 0 || info->compressedSize < 0) {
        return std::nullopt;
    }
    const auto length = static_cast<std::uint64_t>(info->uncompressedSize);
    const auto bound = plainSizeBound(info->method, static_cast<std::uint64_t>(info->compressedSize));
    if ((bound && length > *bound) || length > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    const std::uint32_t recordedCrc = info->crc32;
    if (ZipArchive::openEntryForReading(zipArchive, false, nullptr) != ZipError::ok) {
        return std::nullopt;
    }
    std::vector<std::byte> data;
    bool whole = false;
    try {
        whole = readWholeEntry(zipArchive, length, data);
    } catch (const std::bad_alloc&) {
        whole = false;
    }
    const std::uint32_t crc = zipArchive->entryCrc;
    const bool closed = ZipArchive::closeEntry(zipArchive) == ZipError::ok;
    if (!whole || !closed || crc != recordedCrc) {
        return std::nullopt;
    }
    return data;
}

std::vector<std::string> ZIP::verifyEntryChecksums() const {
    return verifyEntryChecksumsUsingCRC32();
}

bool ZIP::isReadOnly() const {
    if (!archiveOpen) {
        return false;
    }
    std::uint8_t version = 0;
    return ZipArchive::xzpVersion(zipArchive, &version) == ZipError::ok && (version == 2 || version == 3);
}

EntryAttribute ZIP::supportedEntryAttributes() const {
    return EntryAttribute::Length | EntryAttribute::Crc32;
}

// ---- Entry methods and levels ----

void ZIP::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                           EntryOptions options) {
    const auto method = static_cast<std::uint16_t>(options.compressionType == -1 ? 0 : options.compressionType);
    entry.flags = flagsOf(method, static_cast<std::uint16_t>(options.compressionStrength));
    entry.length = data.size();
    entry.compressedLength = 0;
    entry.crc32 = crc32Of(data);
}

Entry* ZIP::bakedEntry(const std::string& path) {
    const auto found = bakedEntryMap.find(normalizeEntryPath(path));
    return found == bakedEntryMap.end() ? nullptr : &found->second;
}

std::uint32_t ZIP::bakedFlags(const std::string& path) const {
    const auto found = bakedEntryMap.find(normalizeEntryPath(path));
    return found == bakedEntryMap.end() ? 0 : found->second.flags;
}

std::uint16_t ZIP::entryCompressionType(const std::string& path) const {
    return methodOf(bakedFlags(path));
}

std::uint16_t ZIP::entryCompressionStrength(const std::string& path) const {
    return levelOf(bakedFlags(path));
}

void ZIP::setEntryCompressionType(const std::string& path, std::int16_t type) {
    if (Entry* entry = bakedEntry(path)) {
        entry->flags = flagsOf(static_cast<std::uint16_t>(type), levelOf(entry->flags));
    }
}

void ZIP::setEntryCompressionStrength(const std::string& path, std::int16_t strength) {
    if (Entry* entry = bakedEntry(path)) {
        entry->flags = flagsOf(methodOf(entry->flags), static_cast<std::uint16_t>(strength));
    }
}

// ---- Bake ----

bool ZIP::bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) {
    const std::string outDir = resolveBakeDirectory(outputDir);
    std::error_code error;
    std::filesystem::create_directories(outDir.empty() ? std::string("/") : outDir, error);

    // Every entry in record order, read one at a time while the new archive is written.
    std::vector<BakeItem> items = planEntriesForBake();

    // Written through the descriptor the staging file was made with, never by its name: a link
    // put there once it is made would otherwise be written through. A name that no longer holds
    // that file (a link or another file put there) is not moved into place.
    StagedFile staged(outDir + "/" + fileName());
    if (!bakeTempZip(staged.stagingDescriptor(), options, items) || !staged.holdsStagingFile()) {
        return false;
    }

    // The old archive is closed only now, and comes back if the new one cannot take its place.
    const std::string oldPath = fullFilePath;
    closeZip();
    ArchiveReplacement replacement(staged);
    if (!replacement.put()) {
        openZip(oldPath);
        return false;
    }
    if (!openZip(staged.targetPath()) || !readBakedFields(items)) {
        closeZip();
        if (replacement.takeBack()) {
            openZip(oldPath);
        }
        return false;
    }
    finishBake(items, outDir, callback);
    return true;
}

bool ZIP::bakeTempZip(int tempDescriptor, BakeOptions options, std::vector<BakeItem>& items) {
    WriterHandles handles;
    handles.stream = zip::ZipFileStream::create();
    if (handles.stream == nullptr) {
        return false;
    }
    // The stream closes its own duplicate, whose close reports a delayed write error.
    const int handle = tempDescriptor < 0 ? -1 : ::fcntl(tempDescriptor, F_DUPFD_CLOEXEC, 0);
    constexpr std::int32_t mode = ZipOpenMode::write | ZipOpenMode::create;
    if (handle < 0 || zip::ZipFileStream::openHandle(handles.stream, handle, mode) != ZipError::ok) {
        return false;
    }
    handles.streamOpen = true;
    handles.writer = ZipWriter::create();
    if (handles.writer == nullptr || ZipWriter::open(handles.writer, handles.stream, false) != ZipError::ok) {
        return false;
    }

    // One date for every entry of the bake.
    const std::uint32_t date = zip::unixTimeToDosDate(std::time(nullptr));
    for (BakeItem& item : items) {
        const Entry& entry = *item.entry;
        // An entry that cannot be read whole fails the bake: written without it, the new archive
        // would lose it while the bake reported success.
        const auto data = readBakeData(item);
        if (!data) {
            return false;
        }

        std::uint16_t method = 0;
        std::int16_t level = 0;
        if (options.compressionType != -1) {
            method = static_cast<std::uint16_t>(options.compressionType);
            level = options.compressionStrength;
        } else {
            method = methodOf(entry.flags);
            level = static_cast<std::int16_t>(levelOf(entry.flags));
            if (level == 0) {
                level = options.compressionStrength;
            }
        }
        ZipWriter::setCompressionMethod(handles.writer, method);
        ZipWriter::setCompressionLevel(handles.writer, level);

        ZipFileInfo info{};
        info.name = item.path.c_str();
        info.nameLength = static_cast<std::uint16_t>(item.path.size());
        info.versionMadeBy = bakedVersionMadeBy;
        info.flags = isUtf8Name(item.path) ? bakedEntryFlags | zip::flagUtf8 : bakedEntryFlags;
        info.method = method;
        info.dosDate = date;
        info.crc32 = entry.crc32;
        info.compressedSize = static_cast<std::int64_t>(entry.compressedLength);
        info.uncompressedSize = static_cast<std::int64_t>(data->size());
        SpanSource source{data->data(), data->size()};
        if (ZipWriter::addFromStream(handles.writer, &source, &SpanSource::read, &info) != ZipError::ok) {
            return false;
        }
        item.planned.length = data->size();
    }

    const std::int32_t closed = ZipWriter::close(handles.writer);
    ZipWriter::destroy(&handles.writer);
    handles.streamOpen = false;
    const std::int32_t streamClosed = ZipStream::close(handles.stream);
    return closed == ZipError::ok && streamClosed == ZipError::ok;
}

bool ZIP::readBakedFields(std::vector<BakeItem>& items) {
    std::unordered_map<std::string_view, BakeItem*> byName;
    byName.reserve(items.size());
    for (BakeItem& item : items) {
        byName.emplace(item.path, &item);
    }
    std::size_t found = 0;
    for (std::int32_t result = ZipArchive::moveToFirstEntry(zipArchive); result == ZipError::ok;
         result = ZipArchive::moveToNextEntry(zipArchive)) {
        ZipFileInfo* info = nullptr;
        if (ZipArchive::entryInfo(zipArchive, &info) != ZipError::ok) {
            return false;
        }
        const auto item = byName.find(std::string_view(info->name));
        if (item == byName.end()) {
            return false;
        }
        Entry& planned = item->second->planned;
        planned.length = static_cast<std::uint64_t>(info->uncompressedSize);
        planned.compressedLength = static_cast<std::uint64_t>(info->compressedSize);
        planned.crc32 = info->crc32;
        planned.offset = static_cast<std::uint64_t>(ZipArchive::cursor(zipArchive));
        ++found;
    }
    return found == items.size();
}

} // namespace packfile

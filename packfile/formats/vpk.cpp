#include "packfile/formats/vpk.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "foundations/byte_order.h"
#include "foundations/checksums.h"
#include "foundations/file_io.h"
#include "foundations/file_stream.h"
#include "foundations/strings.h"
#include "packfile/bake_support.h"
#include "packfile/formats/record_reader.h"
#include "packfile/formats/vpk_detail.h"

namespace packfile {

// ---------------------------------------------------------------------------------------------
// Tree names
// ---------------------------------------------------------------------------------------------

namespace vpk_detail {

std::string joinTreeName(std::string_view extension, std::string_view directory, std::string_view name) {
    std::string path;
    if (directory != rootDirectory && !directory.empty()) {
        path.append(directory);
        path.push_back('/');
    }
    path.append(name);
    if (extension != noExtension) {
        path.push_back('.');
        path.append(extension);
    }
    return path;
}

std::optional<TreeName> splitTreeName(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view directory = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (file.empty()) {
        return std::nullopt;
    }

    TreeName tree;
    tree.directory = directory.empty() ? std::string(rootDirectory) : std::string(directory);
    const std::size_t dot = file.rfind('.');
    const bool hasExtension = file != "." && file != ".." && dot != std::string_view::npos && dot != 0;
    const std::string_view extension = hasExtension ? file.substr(dot + 1) : std::string_view{};
    if (extension.empty() || extension == noExtension) {
        // Stored whole: the tree has no way to write an empty (or blank) extension.
        tree.extension = std::string(noExtension);
        tree.name = std::string(file);
    } else {
        tree.extension = std::string(extension);
        tree.name = std::string(file.substr(0, dot));
    }

    // A root spelled "/" or " " would read back as no directory at all.
    if (joinTreeName(tree.extension, tree.directory, tree.name) != path) {
        return std::nullopt;
    }
    return tree;
}

}  // namespace vpk_detail

namespace {

using vpk_detail::splitTreeName;
using vpk_detail::TreeName;

constexpr std::uint64_t copyChunkSize = 1024 * 1024;

struct FlavourStrings {
    std::uint32_t signature;
    std::string_view archiveExtension;  // ".vpk"
    std::string_view directorySuffix;   // "_dir"
};

constexpr FlavourStrings vpkStrings{VPK_SIGNATURE, ".vpk", "_dir"};
constexpr FlavourStrings fpxStrings{FPX_SIGNATURE, ".fpx", "_fdr"};

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equalsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Incremental MD5 (the one-shot routine would need the whole directory file in memory).
class Md5Stream {
public:
    void update(const std::byte* data, std::uint64_t size) {
        if (size > 0) {
            md5.Update(reinterpret_cast<const CryptoPP::byte*>(data), static_cast<std::size_t>(size));
        }
    }
    std::array<std::byte, 16> finish() {
        std::array<std::byte, 16> digest{};
        md5.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
        return digest;
    }

private:
    CryptoPP::Weak::MD5 md5;
};

// Where the bytes after an entry's preload part come from during a bake.
struct DataSource {
    enum class Kind { Nothing, FileRange, Buffer };
    Kind kind = Kind::Nothing;
    std::string filePath;
    std::uint64_t fileOffset = 0;
    const std::vector<std::byte>* buffer = nullptr;
    std::uint64_t length = 0;
};

// Streams sources in chunks, keeping the last file open: the directory-stored data of a pack
// is read entry after entry from one file.
class SourceCopier {
public:
    template <typename Sink>
    bool copy(const DataSource& source, Sink&& sink) {
        switch (source.kind) {
        case DataSource::Kind::Nothing:
            return true;
        case DataSource::Kind::Buffer:
            if (source.buffer->size() != source.length) {
                return false;
            }
            return sink(source.buffer->data(), source.length);
        case DataSource::Kind::FileRange:
            break;
        }
        if (!openFile(source.filePath) || !rangeWithin(source.fileOffset, source.length, openSize)) {
            return false;
        }
        stream->clear();
        stream->seekIn(source.fileOffset);
        std::uint64_t left = source.length;
        while (left > 0) {
            const std::uint64_t take = std::min(left, copyChunkSize);
            scratch.resize(take);
            stream->read(scratch.data(), take);
            if (stream->fail() || !sink(scratch.data(), take)) {
                return false;
            }
            left -= take;
        }
        return true;
    }

private:
    bool openFile(const std::string& path) {
        if (stream && openPath == path) {
            return true;
        }
        stream.reset();
        const auto size = regularFileSize(path);
        if (!size) {
            return false;
        }
        stream.emplace(path, FileStreamFlags::Read);
        if (stream->fail()) {
            stream.reset();
            return false;
        }
        openPath = path;
        openSize = *size;
        return true;
    }

    std::optional<FileStream> stream;
    std::string openPath;
    std::uint64_t openSize = 0;
    std::vector<std::byte> scratch;
};

// One entry as the bake will write it. Nothing is changed on the entry itself until the new
// file is in place, so a failed bake leaves the pack as it was.
struct PlannedEntry {
    const std::string* path = nullptr;
    Entry* entry = nullptr;
    TreeName name;
    std::uint32_t archiveIndex = 0;
    std::uint64_t offset = 0;
    std::uint64_t storedLength = 0;  // bytes after the preload part
    DataSource source;                // the bytes to write, when they move
};

// Byte ranges in use per archive. Ranges may overlap or nest (entries sharing their data).
class OccupiedRanges {
public:
    void add(std::uint32_t archive, std::uint64_t offset, std::uint64_t length) {
        if (length > 0) {
            Archive& held = archives[archive];
            held.ends.emplace(offset, offset + length);
            held.longest = std::max(held.longest, length);
        }
    }

    [[nodiscard]] bool overlaps(std::uint32_t archive, std::uint64_t offset, std::uint64_t length) const {
        const auto found = archives.find(archive);
        if (length == 0 || found == archives.end()) {
            return false;
        }
        const Archive& held = found->second;
        // Every range that starts before our end, back to the first that cannot reach us.
        for (auto range = held.ends.lower_bound(offset + length); range != held.ends.begin();) {
            --range;
            if (range->second > offset) {
                return true;
            }
            if (range->first + held.longest <= offset) {
                break;
            }
        }
        return false;
    }

private:
    struct Archive {
        std::multimap<std::uint64_t, std::uint64_t> ends;  // start -> end
        std::uint64_t longest = 0;
    };
    std::map<std::uint32_t, Archive> archives;
};

bool isSupportedVersion(std::uint32_t version) {
    return version == 0 || version == 1 || version == 2 || version == 54;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Object, names and accessors
// ---------------------------------------------------------------------------------------------

VPK::VPK(std::string fullFilePath, Flavour flavour) : PackFile(std::move(fullFilePath)), flavour(flavour) {}

bool isFPX(const PackFile& pack) {
    const auto* vpk = dynamic_cast<const VPK*>(&pack);
    return vpk != nullptr && vpk->isFpxFlavour();
}

std::string stripVpkDirectorySuffix(const std::string& name, bool fpx) {
    const FlavourStrings& strings = fpx ? fpxStrings : vpkStrings;
    std::string result = name;
    if (endsWithIgnoreCase(result, strings.archiveExtension)) {
        result.resize(result.size() - strings.archiveExtension.size());
    }
    if (endsWithIgnoreCase(result, strings.directorySuffix)) {
        result.resize(result.size() - strings.directorySuffix.size());
    }
    return result;
}

std::string VPK::archiveFilePath(const std::string& base, std::uint32_t index) const {
    const FlavourStrings& strings = isFpxFlavour() ? fpxStrings : vpkStrings;
    std::string path = base + "_" + padDecimal(index, 3, '0') + std::string(strings.archiveExtension);
    toForwardSlashes(path, false, true);
    return path;
}

std::uint32_t VPK::headerSize() const {
    return hasExtendedHeader() ? sizeof(VpkHeader) + sizeof(VpkExtendedHeader) : sizeof(VpkHeader);
}

bool VPK::hasExtendedHeader() const {
    return header.version == 2 || header.version == 54;
}

std::uint64_t VPK::dataSectionOffset() const {
    // Version 0 keeps the absolute end of its tree in treeSize: headerless files have no other
    // record of where their data begins.
    if (header.version == 0) {
        return header.treeSize;
    }
    return static_cast<std::uint64_t>(headerSize()) + header.treeSize;
}

std::optional<std::uint64_t> VPK::storedDataLength(const Entry& entry) const {
    const std::uint64_t preload = entry.extraData.size();
    // Version 54 entries carry a stored length that covers their preload bytes.
    const std::uint64_t whole =
        (header.version == 54 && entry.compressedLength != 0) ? entry.compressedLength : entry.length;
    if (whole < preload) {
        return std::nullopt;
    }
    return whole - preload;
}

void VPK::setVersion(std::uint32_t newVersion) {
    if (!isSupportedVersion(newVersion) || isFpxFlavour() || newVersion == header.version) {
        return;
    }
    header.version = newVersion;
    extendedHeader = {};
    treeChecksum = {};
    archiveMd5SectionChecksum = {};
    wholeFileChecksum = {};
    publicKey.clear();
    signature.clear();
    archiveMd5Records.clear();
}

std::string VPK::truncatedFileStem() const {
    std::string stem = fileStem();
    const std::string_view suffix = isFpxFlavour() ? fpxStrings.directorySuffix : vpkStrings.directorySuffix;
    // Any letter case: the archive names must come out the same for PAK01_DIR.VPK as for
    // pak01_dir.vpk, in reading and in writing.
    if (stem.size() >= suffix.size() && endsWithIgnoreCase(stem, suffix)) {
        stem.resize(stem.size() - suffix.size());
    }
    return stem;
}

EntryAttribute VPK::supportedEntryAttributes() const {
    return EntryAttribute::ArchiveIndex | EntryAttribute::Length | EntryAttribute::Crc32 |
           EntryAttribute::PreloadData;
}

VPK::operator std::string() const {
    return PackFile::operator std::string() + " | Version v" + std::to_string(header.version);
}

bool VPK::hasEntryChecksums() const {
    return true;
}

std::vector<std::string> VPK::verifyEntryChecksums() const {
    return verifyEntryChecksumsUsingCRC32();
}

bool VPK::hasPackFileChecksum() const {
    return hasExtendedHeader();
}

// ---------------------------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------------------------

std::unique_ptr<PackFile> VPK::open(const std::string& path, const EntryVisitor& callback) {
    return openWithArchiveRedirect(path, callback, "_%d%d%d.vpk", "_dir.vpk", &VPK::readDirectoryFile);
}

std::unique_ptr<PackFile> VPK::openWithArchiveRedirect(
    const std::string& path, const EntryVisitor& callback, std::string_view archivePattern,
    std::string_view dirSuffix, std::unique_ptr<PackFile> (*reader)(const std::string&, const EntryVisitor&)) {
    constexpr std::size_t archiveSuffixLength = 8;  // "_000.vpk"
    if (path.size() >= archiveSuffixLength) {
        const std::string_view tail = std::string_view(path).substr(path.size() - archiveSuffixLength);
        if (matchesPattern(tail, archivePattern)) {
            const std::string dirPath = path.substr(0, path.size() - archiveSuffixLength) + std::string(dirSuffix);
            if (std::filesystem::exists(dirPath)) {
                if (auto pack = reader(dirPath, callback)) {
                    return pack;
                }
            }
        }
    }
    return reader(path, callback);
}

std::optional<std::uint64_t> VPK::readTree(FileRecordReader& in, std::uint64_t start, const EntryVisitor& callback) {
    // Strings end at the end of the file and values there read as zeros, so a damaged tree ends
    // the walk instead of making it loop or allocate beyond the file's size.
    in.seek(start);
    const bool hasCompressedLength = header.version == 54;
    std::int64_t highestArchive = -1;

    for (;;) {
        const std::string extension = in.text();
        if (extension.empty()) {
            break;
        }
        for (;;) {
            const std::string directory = in.text();
            if (directory.empty()) {
                break;
            }
            for (;;) {
                const std::string name = in.text();
                if (name.empty()) {
                    break;
                }
                Entry entry = makeBlankEntry();
                entry.crc32 = in.read<std::uint32_t>();
                const auto preloadCount = in.read<std::uint16_t>();
                entry.archiveIndex = in.read<std::uint16_t>();
                entry.offset = in.read<std::uint32_t>();
                entry.length = in.read<std::uint32_t>();
                if (hasCompressedLength) {
                    entry.compressedLength = in.read<std::uint32_t>();
                }
                if (in.read<std::uint16_t>() != VPK_ENTRY_TERMINATOR) {
                    return std::nullopt;
                }
                if (preloadCount > 0) {
                    entry.extraData.resize(preloadCount);
                    in.readInto(entry.extraData);
                    entry.length += preloadCount;
                }
                if (entry.archiveIndex != VPK_DIRECTORY_ARCHIVE_INDEX) {
                    highestArchive = std::max<std::int64_t>(highestArchive, entry.archiveIndex);
                }
                insertOpenedEntry(vpk_detail::joinTreeName(extension, directory, name), std::move(entry), callback);
            }
        }
    }
    numArchives = static_cast<std::int32_t>(std::max<std::int64_t>(highestArchive, numArchives) + 1);
    // Past the end the position counts the missing bytes as read, as zeros.
    return in.position();
}

std::unique_ptr<PackFile> VPK::readDirectoryFile(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    std::unique_ptr<VPK> pack(new VPK(path));
    const std::uint64_t fileSize = in->size();
    pack->header.signature = in->read<std::uint32_t>();
    pack->header.version = in->read<std::uint32_t>();
    pack->header.treeSize = in->read<std::uint32_t>();

    if (pack->header.signature != VPK_SIGNATURE) {
        // Headerless version 0: the tree's last three bytes are its terminating NULs.
        in->seek(fileSize >= 3 ? fileSize - 3 : 0);
        if (in->read<std::uint8_t>() != 0 || in->read<std::uint8_t>() != 0 || in->read<std::uint8_t>() != 0) {
            return nullptr;
        }
        // Nine zero bytes is an empty pack of the other ".vpk" format.
        if (fileSize == 9) {
            return nullptr;
        }
        pack->header = {VPK_SIGNATURE, 0, 0};
        if (fileSize < sizeof(VpkHeader)) {
            // Too short to hold a single entry.
            pack->numArchives = 0;
            return pack;
        }
        const auto treeEnd = pack->readTree(*in, 0, callback);
        if (!treeEnd || !fitsIn32Bits(*treeEnd)) {
            return nullptr;
        }
        pack->header.treeSize = static_cast<std::uint32_t>(*treeEnd);
        return pack;
    }

    if (pack->hasExtendedHeader()) {
        pack->extendedHeader.fileDataSectionSize = in->read<std::uint32_t>();
        pack->extendedHeader.archiveMd5SectionSize = in->read<std::uint32_t>();
        pack->extendedHeader.otherMd5SectionSize = in->read<std::uint32_t>();
        pack->extendedHeader.signatureSectionSize = in->read<std::uint32_t>();
    } else if (pack->header.version != 0 && pack->header.version != 1) {
        return nullptr;
    }

    const auto treeEnd = pack->readTree(*in, pack->headerSize(), callback);
    if (!treeEnd) {
        return nullptr;
    }
    if (pack->header.version == 0) {
        // A version-0 file that still carries a header: its data follows the tree.
        if (!fitsIn32Bits(*treeEnd)) {
            return nullptr;
        }
        pack->header.treeSize = static_cast<std::uint32_t>(*treeEnd);
        return pack;
    }
    if (!pack->hasExtendedHeader() || pack->readSections(*in, *treeEnd)) {
        return pack;
    }
    return nullptr;
}

bool VPK::readSections(FileRecordReader& in, std::uint64_t treeEnd) {
    // Sizes come from the file, so each is checked against what the file really holds before
    // anything is allocated for it; a file cut inside a section it announces is refused.
    const VpkExtendedHeader& sections = extendedHeader;
    if (sections.archiveMd5SectionSize % sizeof(VpkArchiveMd5Record) != 0) {
        return false;
    }
    in.seek(treeEnd + sections.fileDataSectionSize);
    const std::uint64_t recordCount = sections.archiveMd5SectionSize / sizeof(VpkArchiveMd5Record);
    if (in.recordsThatFit(recordCount, sizeof(VpkArchiveMd5Record)) < recordCount) {
        return false;
    }
    archiveMd5Records.resize(recordCount);
    for (VpkArchiveMd5Record& record : archiveMd5Records) {
        record.archiveIndex = in.read<std::uint32_t>();
        record.offset = in.read<std::uint32_t>();
        record.length = in.read<std::uint32_t>();
        in.readInto(record.checksum);
    }
    if (sections.otherMd5SectionSize != 48) {
        return true;
    }
    in.readInto(treeChecksum);
    in.readInto(archiveMd5SectionChecksum);
    in.readInto(wholeFileChecksum);
    if (in.pastEnd()) {
        return false;
    }
    if (sections.signatureSectionSize == 0) {
        return true;
    }
    const auto keySize = in.read<std::uint32_t>();
    if (in.pastEnd()) {
        return false;
    }
    if (sections.signatureSectionSize == 20 && keySize == VPK_SIGNATURE) {
        return true;
    }
    if (keySize > in.remaining()) {
        return false;
    }
    publicKey = in.bytes(keySize);
    const auto signatureSize = in.read<std::uint32_t>();
    if (in.pastEnd() || signatureSize > in.remaining()) {
        return false;
    }
    signature = in.bytes(signatureSize);
    return true;
}

std::unique_ptr<PackFile> VPK::create(const std::string& path, std::uint32_t version) {
    if (!isSupportedVersion(version)) {
        return nullptr;
    }
    ByteWriter empty;
    if (version != 0) {
        empty.put(VPK_SIGNATURE).put(version).put(std::uint32_t{1});
        if (version == 2 || version == 54) {
            empty.zeros(sizeof(VpkExtendedHeader));
        }
    }
    empty.put(std::uint8_t{0});
    if (!saveFileBytes(path, empty.data())) {
        return nullptr;
    }
    return open(path);
}

// ---------------------------------------------------------------------------------------------
// Reading entry data
// ---------------------------------------------------------------------------------------------

std::optional<std::vector<std::byte>> VPK::readEntry(const std::string& path) const {
    const Entry* entry = findEntry(path, true);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        if (!entry->unbakedDataIsBuffer) {
            // A disk file is the whole entry; its first bytes were only copied as preload.
            bool existed = false;
            std::vector<std::byte> bytes = loadFileBytes(std::get<std::string>(entry->unbakedData), existed);
            if (!existed) {
                return std::nullopt;
            }
            return bytes;
        }
        const auto& held = std::get<std::vector<std::byte>>(entry->unbakedData);
        std::vector<std::byte> bytes;
        bytes.reserve(entry->extraData.size() + held.size());
        bytes.insert(bytes.end(), entry->extraData.begin(), entry->extraData.end());
        bytes.insert(bytes.end(), held.begin(), held.end());
        return bytes;
    }

    const auto stored = storedDataLength(*entry);
    if (!stored) {
        return std::nullopt;
    }
    if (*stored == 0) {
        return entry->extraData;
    }
    // Sizes from the tree are trusted only as far as the file really reaches. The files stay
    // open between reads: one descriptor for the directory file and one per archive.
    if (entry->archiveIndex == VPK_DIRECTORY_ARCHIVE_INDEX) {
        return readStoredRange(fullFilePath, dataSectionOffset() + entry->offset, *stored, entry->extraData);
    }
    return readStoredRange(archiveFilePath(truncatedFilePath(), entry->archiveIndex), entry->offset, *stored,
                           entry->extraData);
}

// ---------------------------------------------------------------------------------------------
// Adding and removing
// ---------------------------------------------------------------------------------------------

bool VPK::acceptsEntryPath(const std::string& normalizedPath) const {
    return PackFile::acceptsEntryPath(normalizedPath) && splitTreeName(normalizedPath).has_value();
}

void VPK::addEntryInternal(Entry& entry, const std::string& /*path*/, std::vector<std::byte>& data,
                           EntryOptions options) {
    const bool v54 = header.version == 54;
    const std::uint16_t preloadRequested = v54 ? 0 : options.preloadBytes;

    entry.crc32 = crc32Of(data);
    entry.length = data.size();
    entry.flags = 0;
    entry.offset = 0;
    entry.archiveIndex =
        options.saveToDirectory ? VPK_DIRECTORY_ARCHIVE_INDEX : static_cast<std::uint32_t>(std::max(numArchives, 0));

    if (!options.saveToDirectory && !freedRanges.empty() && !v54) {
        // Best fit: the range leaving the smallest rest; the first of equals wins.
        auto best = freedRanges.end();
        for (auto range = freedRanges.begin(); range != freedRanges.end(); ++range) {
            if (range->length >= entry.length && (best == freedRanges.end() || range->length < best->length)) {
                best = range;
            }
        }
        if (best != freedRanges.end()) {
            const VpkFreedRange taken = *best;
            freedRanges.erase(best);
            entry.flags = VPK_FLAG_REUSING_FREED_RANGE;
            entry.offset = taken.offset;
            entry.archiveIndex = taken.archiveIndex;
            if (taken.length > entry.length) {
                freedRanges.push_back({taken.offset + entry.length, taken.length - entry.length, taken.archiveIndex});
            }
        }
    }

    if (preloadRequested > 0) {
        const std::size_t count =
            std::min<std::size_t>({preloadRequested, data.size(), static_cast<std::size_t>(VPK_MAX_PRELOAD_BYTES)});
        entry.extraData.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
    }

    if (!options.saveToDirectory && (entry.flags & VPK_FLAG_REUSING_FREED_RANGE) == 0) {
        entry.offset = currentArchiveSize;
        const std::uint64_t filled = static_cast<std::uint64_t>(currentArchiveSize) + data.size();
        if (filled > archiveSizeLimitBytes) {
            numArchives = std::max(numArchives, 0) + 1;
            currentArchiveSize = 0;
        } else {
            currentArchiveSize = static_cast<std::uint32_t>(filled);
        }
    }
}

void VPK::recordFreedRange(const Entry& entry) {
    freedRanges.push_back({entry.offset, storedDataLength(entry).value_or(0), entry.archiveIndex});
}

bool VPK::removeEntry(const std::string& path) {
    const std::optional<Entry> entry = lookupEntry(path, true);
    if (entry && (!entry->unbaked || (entry->flags & VPK_FLAG_REUSING_FREED_RANGE) != 0)) {
        recordFreedRange(*entry);
    }
    return PackFile::removeEntry(path);
}

std::size_t VPK::removeDirectory(const std::string& dir) {
    std::string prefix = normalizeEntryPath(dir);
    if (!prefix.empty()) {
        prefix.push_back('/');
    }
    forEachEntry(
        [&](const std::string& path, const Entry& entry) {
            if (path.starts_with(prefix) &&
                (!entry.unbaked || (entry.flags & VPK_FLAG_REUSING_FREED_RANGE) != 0)) {
                recordFreedRange(entry);
            }
        },
        true);
    return PackFile::removeDirectory(dir);
}

// ---------------------------------------------------------------------------------------------
// Bake
// ---------------------------------------------------------------------------------------------

bool VPK::bake(const std::string& outputDir, BakeOptions options, const EntryVisitor& callback) {
    const std::string outDir = resolveBakeDirectory(outputDir);
    const std::string outPath = outDir + "/" + fileName();
    const std::string outArchiveBase = outDir + "/" + truncatedFileStem();
    const std::string oldArchiveBase = truncatedFilePath();
    const std::uint32_t version = header.version;
    const bool v54 = version == 54;

    // 1. Every entry with its tree name. A path both baked and added keeps the baked entry
    //    (that is what the commit keeps), so the added one is not written.
    auto collected = collectEntriesForBake();
    std::vector<PlannedEntry> planned;
    planned.reserve(collected.size());
    for (auto& [path, entry] : collected) {
        if (entry->unbaked && bakedEntryMap.contains(path)) {
            continue;
        }
        auto name = splitTreeName(path);
        if (!name) {
            return false;
        }
        PlannedEntry item;
        item.path = &path;
        item.entry = entry;
        item.name = std::move(*name);
        item.archiveIndex = entry->archiveIndex;
        item.offset = entry->offset;
        planned.push_back(std::move(item));
    }

    // 2. Group by extension, then directory; ordered maps, so the same entries give the same bytes.
    std::map<std::string_view, std::map<std::string_view, std::vector<PlannedEntry*>>> groups;
    for (PlannedEntry& item : planned) {
        groups[item.name.extension][item.name.directory].push_back(&item);
    }
    std::vector<PlannedEntry*> treeOrder;
    treeOrder.reserve(planned.size());
    for (auto& [extension, directories] : groups) {
        for (auto& [directory, items] : directories) {
            treeOrder.insert(treeOrder.end(), items.begin(), items.end());
        }
    }

    // 3. Data already in the directory file moves to the front of the new data section.
    std::vector<PlannedEntry*> dataSectionOrder;
    std::uint64_t dataSectionSize = 0;
    const auto oldDirectorySize = regularFileSize(fullFilePath);
    for (PlannedEntry& item : planned) {
        if (item.entry->unbaked) {
            continue;
        }
        const auto stored = storedDataLength(*item.entry);
        if (!stored) {
            return false;
        }
        item.storedLength = *stored;
        if (item.entry->archiveIndex != VPK_DIRECTORY_ARCHIVE_INDEX || *stored == 0) {
            continue;
        }
        const std::uint64_t oldOffset = dataSectionOffset() + item.entry->offset;
        if (!oldDirectorySize || !rangeWithin(oldOffset, *stored, *oldDirectorySize)) {
            return false;  // its data is not there to carry over
        }
        item.source = {DataSource::Kind::FileRange, fullFilePath, oldOffset, nullptr, *stored};
        item.offset = dataSectionSize;
        dataSectionSize += *stored;
        dataSectionOrder.push_back(&item);
    }

    // 4. Archives go along when the pack moves to another directory. Every archive a baked
    //    entry names is copied, not just those counted when the pack was opened.
    if (!outputDir.empty()) {
        std::int64_t archivesToCopy = numArchives;
        for (const PlannedEntry& item : planned) {
            if (!item.entry->unbaked && item.entry->archiveIndex != VPK_DIRECTORY_ARCHIVE_INDEX) {
                archivesToCopy = std::max<std::int64_t>(archivesToCopy, item.entry->archiveIndex + 1);
            }
        }
        for (std::int64_t i = 0; i < archivesToCopy; ++i) {
            const std::string source = archiveFilePath(oldArchiveBase, static_cast<std::uint32_t>(i));
            const std::string target = archiveFilePath(outArchiveBase, static_cast<std::uint32_t>(i));
            std::error_code error;
            if (!std::filesystem::exists(source, error) || source == target || isSameFile(source, target)) {
                continue;
            }
            std::filesystem::create_directories(outDir.empty() ? std::string("/") : outDir, error);
            std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
            if (error) {
                return false;
            }
        }
    }

    // 5. Place the new entries: directory data after the carried-over data, archive data at the
    //    end of its archive (or in the freed range it was given).
    std::map<std::uint32_t, std::uint64_t> archiveEnds;
    std::map<std::uint32_t, std::vector<PlannedEntry*>> archiveWrites;
    auto appendToArchive = [&](PlannedEntry* item, std::uint32_t archiveIndex) {
        item->archiveIndex = archiveIndex;
        auto end = archiveEnds.find(archiveIndex);
        if (end == archiveEnds.end()) {
            const auto size = regularFileSize(archiveFilePath(outArchiveBase, archiveIndex));
            end = archiveEnds.emplace(archiveIndex, size.value_or(0)).first;
        }
        item->offset = end->second;
        end->second += item->storedLength;
        archiveWrites[archiveIndex].push_back(item);
    };
    // Bytes that kept entries still use. A freed range is written over only where nothing kept
    // lies: entries that shared their data with a removed one, or a range given back twice,
    // would otherwise be overwritten.
    OccupiedRanges occupied;
    for (const PlannedEntry& item : planned) {
        if (!item.entry->unbaked && item.entry->archiveIndex != VPK_DIRECTORY_ARCHIVE_INDEX) {
            occupied.add(item.entry->archiveIndex, item.entry->offset, item.storedLength);
        }
    }
    for (PlannedEntry* item : treeOrder) {
        Entry& entry = *item->entry;
        if (!entry.unbaked) {
            continue;
        }
        const std::uint64_t preload = entry.extraData.size();
        if (entry.length < preload) {
            return false;
        }
        const std::uint64_t stored = entry.length - preload;
        item->storedLength = stored;
        if (entry.unbakedDataIsBuffer) {
            const auto* bytes = std::get_if<std::vector<std::byte>>(&entry.unbakedData);
            if (bytes == nullptr || bytes->size() != stored) {
                return false;
            }
            item->source = {DataSource::Kind::Buffer, {}, 0, bytes, stored};
        } else {
            // The record was made from the file as it was when added; a file that has gone or
            // changed size since would leave the record pointing at other data.
            const auto* diskPath = std::get_if<std::string>(&entry.unbakedData);
            const auto size = diskPath ? regularFileSize(*diskPath) : std::nullopt;
            if (!size || *size != entry.length) {
                return false;
            }
            item->source = {DataSource::Kind::FileRange, *diskPath, preload, nullptr, stored};
        }

        if (stored == 0 && !v54) {
            item->archiveIndex = VPK_DIRECTORY_ARCHIVE_INDEX;
            item->offset = dataSectionSize;
            item->source = {};
        } else if (entry.archiveIndex == VPK_DIRECTORY_ARCHIVE_INDEX) {
            item->archiveIndex = VPK_DIRECTORY_ARCHIVE_INDEX;
            item->offset = dataSectionSize;
            dataSectionSize += stored;
            dataSectionOrder.push_back(item);
        } else if ((entry.flags & VPK_FLAG_REUSING_FREED_RANGE) != 0 &&
                   !occupied.overlaps(entry.archiveIndex, entry.offset, stored)) {
            item->archiveIndex = entry.archiveIndex;
            item->offset = entry.offset;
            occupied.add(entry.archiveIndex, entry.offset, stored);
            archiveWrites[item->archiveIndex].push_back(item);
        } else {
            appendToArchive(item, entry.archiveIndex);
        }
    }

    // 6. Every number must fit its 32-bit field; nothing is cut silently.
    for (const PlannedEntry& item : planned) {
        if (!fitsIn32Bits(item.offset) || !fitsIn32Bits(item.storedLength) ||
            item.entry->extraData.size() > 0xFFFF || (v54 && !fitsIn32Bits(item.entry->compressedLength))) {
            return false;
        }
    }
    if (!fitsIn32Bits(dataSectionSize)) {
        return false;
    }

    // 7. The tree.
    std::vector<std::byte> tree;
    for (auto& [extension, directories] : groups) {
        appendTerminatedText(tree, extension);
        for (auto& [directory, items] : directories) {
            appendTerminatedText(tree, directory);
            for (const PlannedEntry* item : items) {
                const Entry& entry = *item->entry;
                appendTerminatedText(tree, item->name.name);
                appendLittleEndian(tree, entry.crc32);
                appendLittleEndian(tree, static_cast<std::uint16_t>(entry.extraData.size()));
                appendLittleEndian(tree, static_cast<std::uint16_t>(item->archiveIndex));
                appendLittleEndian(tree, static_cast<std::uint32_t>(item->offset));
                appendLittleEndian(tree, static_cast<std::uint32_t>(item->storedLength));
                if (v54) {
                    // Written back as read: it already covers the preload bytes.
                    appendLittleEndian(tree, static_cast<std::uint32_t>(entry.compressedLength));
                }
                appendLittleEndian(tree, VPK_ENTRY_TERMINATOR);
                tree.insert(tree.end(), entry.extraData.begin(), entry.extraData.end());
            }
            tree.push_back(std::byte{0});
        }
        tree.push_back(std::byte{0});
    }
    tree.push_back(std::byte{0});
    const std::uint64_t treeStart = version == 0 ? 0 : headerSize();
    if (!fitsIn32Bits(tree.size()) || !fitsIn32Bits(treeStart + tree.size())) {
        return false;
    }

    SourceCopier copier;

    // 8. Checksum sections (versions 2 and 54), computed before anything is written.
    const bool withSections = version == 2 || version == 54;
    std::vector<VpkArchiveMd5Record> newRecords;
    if (withSections && options.generateArchiveMd5s) {
        std::vector<const PlannedEntry*> byPath;
        byPath.reserve(planned.size());
        for (const PlannedEntry& item : planned) {
            byPath.push_back(&item);
        }
        std::sort(byPath.begin(), byPath.end(),
                  [](const PlannedEntry* a, const PlannedEntry* b) { return *a->path < *b->path; });
        for (const PlannedEntry* item : byPath) {
            DataSource source = item->source;
            if (source.kind == DataSource::Kind::Nothing && item->storedLength > 0) {
                // Data that stays where it is, in an archive.
                source = {DataSource::Kind::FileRange, archiveFilePath(oldArchiveBase, item->archiveIndex),
                          item->offset, nullptr, item->storedLength};
            }
            Md5Stream md5;
            md5.update(item->entry->extraData.data(), item->entry->extraData.size());
            const bool read = copier.copy(source, [&](const std::byte* data, std::uint64_t size) {
                md5.update(data, size);
                return true;
            });
            if (!read) {
                continue;  // unreadable data gets no record
            }
            newRecords.push_back({item->archiveIndex, static_cast<std::uint32_t>(item->offset),
                                  static_cast<std::uint32_t>(item->storedLength), md5.finish()});
        }
        if (!fitsIn32Bits(newRecords.size() * sizeof(VpkArchiveMd5Record))) {
            return false;
        }
    }

    const VpkHeader newHeader{isFpxFlavour() ? FPX_SIGNATURE : VPK_SIGNATURE, version,
                              static_cast<std::uint32_t>(tree.size())};
    VpkExtendedHeader newSections{};
    std::array<std::byte, 16> newTreeChecksum{};
    std::array<std::byte, 16> newRecordsChecksum{};
    std::array<std::byte, 16> newWholeFileChecksum{};
    const auto* recordBytes = reinterpret_cast<const std::byte*>(newRecords.data());
    const std::uint64_t recordByteCount = newRecords.size() * sizeof(VpkArchiveMd5Record);
    if (withSections) {
        newSections = {static_cast<std::uint32_t>(dataSectionSize), static_cast<std::uint32_t>(recordByteCount), 48,
                       0};
        newTreeChecksum = md5Of(tree);
        newRecordsChecksum = md5Of(std::span<const std::byte>(recordBytes, recordByteCount));
    }

    // 9. The directory file, written beside the old one and moved into place only when whole.
    StagedFile staged(outPath);
    {
        // The staging file is new and empty: opening it for update instead of truncating it
        // spares ext4 the flush it starts on closing a file that was truncated to nothing.
        FileStream out(staged.stagingPath(),
                       FileStreamFlags::Read | FileStreamFlags::Write | FileStreamFlags::CreateIfMissing);
        if (out.fail()) {
            return false;
        }
        Md5Stream wholeFile;
        auto put = [&](const std::byte* data, std::uint64_t size) {
            out.write(data, size);
            if (withSections) {
                wholeFile.update(data, size);
            }
            return !out.fail();
        };
        if (version != 0) {
            std::vector<std::byte> headerBytes;
            appendLittleEndian(headerBytes, newHeader.signature);
            appendLittleEndian(headerBytes, newHeader.version);
            appendLittleEndian(headerBytes, newHeader.treeSize);
            if (withSections) {
                appendLittleEndian(headerBytes, newSections.fileDataSectionSize);
                appendLittleEndian(headerBytes, newSections.archiveMd5SectionSize);
                appendLittleEndian(headerBytes, newSections.otherMd5SectionSize);
                appendLittleEndian(headerBytes, newSections.signatureSectionSize);
            }
            if (!put(headerBytes.data(), headerBytes.size())) {
                return false;
            }
        }
        if (!put(tree.data(), tree.size())) {
            return false;
        }
        for (const PlannedEntry* item : dataSectionOrder) {
            if (!copier.copy(item->source, put)) {
                return false;
            }
        }
        if (version == 0 && dataSectionSize > 0) {
            // A headerless file is recognised by the three NULs that end its tree; ending the
            // data the same way keeps a pack with directory-stored data openable.
            const std::array<std::byte, 3> end{};
            if (!put(end.data(), end.size())) {
                return false;
            }
        }
        if (withSections) {
            if (!put(recordBytes, recordByteCount) || !put(newTreeChecksum.data(), newTreeChecksum.size()) ||
                !put(newRecordsChecksum.data(), newRecordsChecksum.size())) {
                return false;
            }
            newWholeFileChecksum = wholeFile.finish();
            out.write(newWholeFileChecksum);
        }
        if (!out.finishWriting()) {
            return false;
        }
    }

    // 10. Archive data. Appended bytes are harmless to the old directory file should a later
    //     step fail; it never names them.
    for (auto& [archiveIndex, items] : archiveWrites) {
        FileStream out(archiveFilePath(outArchiveBase, archiveIndex),
                       FileStreamFlags::Read | FileStreamFlags::Write | FileStreamFlags::CreateIfMissing);
        if (out.fail()) {
            return false;
        }
        for (const PlannedEntry* item : items) {
            out.seekOut(item->offset);
            const bool written = copier.copy(item->source, [&](const std::byte* data, std::uint64_t size) {
                out.write(data, size);
                return !out.fail();
            });
            if (!written) {
                return false;
            }
        }
        if (!out.finishWriting()) {
            return false;
        }
    }

    if (!replaceWithStagedFile(staged)) {
        return false;
    }

    // 11. The new file is in place: the pack now describes it.
    for (PlannedEntry& item : planned) {
        item.entry->archiveIndex = item.archiveIndex;
        item.entry->offset = item.offset;
        if (item.entry->unbaked) {
            item.entry->flags = 0;
        }
    }
    header = newHeader;
    if (withSections) {
        extendedHeader = newSections;
        treeChecksum = newTreeChecksum;
        archiveMd5SectionChecksum = newRecordsChecksum;
        wholeFileChecksum = newWholeFileChecksum;
        archiveMd5Records = std::move(newRecords);
        publicKey.clear();
        signature.clear();
    }
    if (callback) {
        for (const PlannedEntry* item : treeOrder) {
            callback(*item->path, *item->entry);
        }
    }
    commitUnbakedEntries();
    relocateAfterBake(outDir);
    return true;
}

}  // namespace packfile

#include "packfile/formats/vpk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <utility>

#include "foundations/byte_order.h"
#include "foundations/checksums.h"
#include "foundations/file_io.h"
#include "foundations/strings.h"
#include "packfile/staged_file.h"
#include "packfile/swap_journal.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"
#include "packfile/formats/vpk_detail.h"
#include "packfile/formats/vpk_vtmb.h"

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

// Where a headerless file's data ends, counted from the tree's end: the furthest byte that a
// record storing its data there names. Records of no stored bytes name no byte.
std::uint64_t headerlessDataEnd(const std::vector<std::pair<std::string, Entry>>& records) {
    std::uint64_t dataEnd = 0;
    for (const auto& [path, entry] : records) {
        const std::uint64_t stored = entry.length - entry.extraData.size();
        if (entry.archiveIndex == VPK_DIRECTORY_ARCHIVE_INDEX && stored > 0) {
            dataEnd = std::max(dataEnd, entry.offset + stored);
        }
    }
    return dataEnd;
}

// Whether a headerless file is the tree and the data its records place after it. It is when
// those make up the whole file, or three NULs after them do (the bake adds them so that the file
// still ends the way a tree does, which is how a headerless file is told), or the data is cut
// short (listed, as with a header, its entries in archives still read). Bytes after the data
// (padding another tool wrote) are passed over too, unless the file is laid out as a
// numbered-set archive under another name: such an archive (data, directory, a tail ending in
// zeros) may begin with something that reads as a tree.
bool isHeaderlessDirectoryFile(const std::string& path, std::uint64_t treeEnd,
                               const std::vector<std::pair<std::string, Entry>>& records, std::uint64_t fileSize) {
    const std::uint64_t dataEnd = treeEnd + headerlessDataEnd(records);
    constexpr std::uint64_t closingNuls = 3;
    if (fileSize <= dataEnd || (dataEnd > treeEnd && fileSize == dataEnd + closingNuls)) {
        return true;
    }
    return !VPK_VTMB::hasSetArchiveLayout(path);
}

bool isSupportedVersion(std::uint32_t version) {
    return version == 0 || version == 1 || version == 2 || version == 54;
}

// The stem the archives are named after: the directory file's stem without its suffix.
std::string archiveStemOf(const std::string& directoryFileName, bool fpx) {
    std::string stem = std::filesystem::path(directoryFileName).stem().string();
    const std::string_view suffix = fpx ? fpxStrings.directorySuffix : vpkStrings.directorySuffix;
    // Any letter case: the archive names must come out the same for PAK01_DIR.VPK as for
    // pak01_dir.vpk, in reading and in writing.
    if (stem.size() >= suffix.size() && endsWithIgnoreCase(stem, suffix)) {
        stem.resize(stem.size() - suffix.size());
    }
    return stem;
}

}  // namespace

namespace vpk_detail {

std::string swapJournalPath(const std::string& directoryFilePath) {
    return directoryFilePath + ".swap";
}

std::string bakeLockPath(const std::string& directoryFilePath, bool fpx) {
    const std::filesystem::path path(directoryFilePath);
    const std::string_view extension = (fpx ? fpxStrings : vpkStrings).archiveExtension;
    return (path.parent_path() / (archiveStemOf(path.filename().string(), fpx) + std::string(extension) + ".lock"))
        .string();
}

namespace {

// The directory file's name and its numbered archives' names ("<stem>_" + three or more digits).
std::function<bool(std::string_view)> fileOfThePack(const std::string& directoryFilePath, bool fpx) {
    const FlavourStrings& strings = fpx ? fpxStrings : vpkStrings;
    std::string directoryFileName = std::filesystem::path(directoryFilePath).filename().string();
    std::string stem = archiveStemOf(directoryFileName, fpx);
    return [directoryFileName = std::move(directoryFileName), stem = std::move(stem),
            extension = strings.archiveExtension](std::string_view name) {
        if (name == directoryFileName) {
            return true;
        }
        if (!name.starts_with(stem + "_") || !name.ends_with(extension)) {
            return false;
        }
        const std::string_view digits =
            name.substr(stem.size() + 1, name.size() - stem.size() - 1 - extension.size());
        return digits.size() >= 3 && allDigits(digits);
    };
}

}  // namespace

bool finishInterruptedSwap(const std::string& directoryFilePath, bool fpx) {
    return packfile::finishInterruptedSwap(swapJournalPath(directoryFilePath), fileOfThePack(directoryFilePath, fpx));
}

bool recoverInterruptedBakes(const std::string& directoryFilePath, bool fpx) {
    if (!finishInterruptedSwap(directoryFilePath, fpx)) {
        return false;
    }
    // Only now: the staging files a journal names are the new pack until its swap is finished.
    const auto isFileOfThePack = fileOfThePack(directoryFilePath, fpx);
    const std::string journalName = std::filesystem::path(swapJournalPath(directoryFilePath)).filename().string();
    const std::string directory = std::filesystem::path(directoryFilePath).parent_path().string();
    removeStaleStagingFilesIn(directory.empty() ? "." : directory, [&](std::string_view target) {
        return target == journalName || isFileOfThePack(target);
    });
    return true;
}

}  // namespace vpk_detail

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
    return archiveStemOf(fileName(), isFpxFlavour());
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
    // A bake stopped while putting its files in place reads as neither the old pack nor the new
    // one until that is finished; one that cannot be finished is not read at all.
    const bool fpx = dirSuffix.ends_with(fpxStrings.archiveExtension);
    if (path.size() >= archiveSuffixLength) {
        const std::string_view tail = std::string_view(path).substr(path.size() - archiveSuffixLength);
        if (matchesPattern(tail, archivePattern)) {
            const std::string dirPath = path.substr(0, path.size() - archiveSuffixLength) + std::string(dirSuffix);
            if (!vpk_detail::finishInterruptedSwap(dirPath, fpx)) {
                return nullptr;
            }
            // One that cannot be looked at (a link that loops) is not there.
            std::error_code unseen;
            if (std::filesystem::exists(dirPath, unseen)) {
                if (auto pack = reader(dirPath, callback)) {
                    return pack;
                }
            }
        }
    }
    if (!vpk_detail::finishInterruptedSwap(path, fpx)) {
        return nullptr;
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
    // The other ".vpk" format's archives begin with the bytes of the first file they store, which
    // may pass for a tree or even be a whole directory file: an archive laid out as a numbered
    // set's is read as one, by that format. A tail that names no record is no such sign.
    if (VPK_VTMB::isSetArchive(path)) {
        return nullptr;
    }
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    std::unique_ptr<VPK> pack(new VPK(path));
    // Every pack returned notes which file its tree was read from.
    const auto opened = [&] {
        pack->treeOnDisk = pack->treeOnDiskIn(*in);
        return std::move(pack);
    };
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
            return opened();
        }
        // The callback hears of the entries only once the file is known to be a tree.
        std::vector<std::pair<std::string, Entry>> records;
        const auto treeEnd = pack->readTree(*in, 0, [&](const std::string& entryPath, const Entry& entry) {
            records.emplace_back(entryPath, entry);
        });
        // Without a header, a file of a header's size or more is taken for a tree only when the
        // tree names an entry (an empty tree is the single NUL that create writes) and the file
        // is that tree with its data: bytes of another kind may begin with something that reads
        // as a tree.
        if (!treeEnd || records.empty() || !fitsIn32Bits(*treeEnd) ||
            !isHeaderlessDirectoryFile(path, *treeEnd, records, fileSize)) {
            return nullptr;
        }
        pack->header.treeSize = static_cast<std::uint32_t>(*treeEnd);
        if (callback) {
            for (const auto& [entryPath, entry] : records) {
                callback(entryPath, entry);
            }
        }
        return opened();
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
        return opened();
    }
    if (!pack->hasExtendedHeader() || pack->readSections(*in, *treeEnd)) {
        return opened();
    }
    return nullptr;
}

namespace {

// Mixes bytes into a digest (FNV-1a over eight bytes at a time), only ever compared with another
// taken the same way. Taken on every open, so plain integer work: a millisecond and a half for a
// tree of 200,000 entries, where the CRC routine (vector code) slowed such an open by half.
std::uint64_t digestUpdate(std::uint64_t digest, std::span<const std::byte> bytes) {
    constexpr std::uint64_t prime = 0x100000001b3ull;
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= bytes.size(); at += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, sizeof(word));
        digest = (digest ^ word) * prime;
    }
    for (; at < bytes.size(); ++at) {
        digest = (digest ^ std::to_integer<std::uint64_t>(bytes[at])) * prime;
    }
    return digest;
}

}  // namespace

std::optional<VPK::TreeOnDisk> VPK::treeOnDiskIn(const FileRecordReader& in) const {
    const auto file = in.fileId();
    TreeOnDisk tree{file.value_or(FileId{}), dataSectionOffset(), 0xcbf29ce484222325ull};
    // A small block: a tree is read once more on every open.
    std::array<std::byte, 64 * 1024> block;
    const auto mixIn = [&](std::span<const std::byte> bytes) { tree.digest = digestUpdate(tree.digest, bytes); };
    if (!file || !in.forEachBlock(0, tree.length, mixIn, block)) {
        return std::nullopt;
    }
    return tree;
}

void VPK::noteTreeOnDisk() {
    const auto in = FileRecordReader::open(fullFilePath);
    treeOnDisk = in ? treeOnDiskIn(*in) : std::nullopt;
}

bool VPK::treeStillOnDisk() const {
    const auto now = fileIdAt(fullFilePath);
    if (!treeOnDisk || !now || *now == treeOnDisk->file) {
        return true;
    }
    const auto in = FileRecordReader::open(fullFilePath);
    const auto tree = in ? treeOnDiskIn(*in) : std::nullopt;
    return tree && tree->length == treeOnDisk->length && tree->digest == treeOnDisk->digest;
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
    entry.crc32 = crc32Of(data);
    const std::size_t preload = placeNewEntry(entry, data.size(), data, options);
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(preload));
}

bool VPK::addDiskEntryInternal(Entry& entry, const std::string& path, const std::string& diskPath,
                               EntryOptions options) {
    const auto length = regularFileSize(diskPath);
    if (!length) {
        // Not a regular file: added as a whole read would add it.
        return PackFile::addDiskEntryInternal(entry, path, diskPath, options);
    }
    const std::uint64_t wanted = header.version == 54 ? 0
                                                       : std::min<std::uint64_t>({options.preloadBytes,
                                                                                 VPK_MAX_PRELOAD_BYTES, *length});
    std::vector<std::byte> head;
    if (wanted > 0) {
        auto read = readFileRange(diskPath, 0, wanted);
        if (!read) {
            return PackFile::addDiskEntryInternal(entry, path, diskPath, options);
        }
        head = std::move(*read);
    }
    entry.crc32 = 0;  // taken by the bake from the bytes it copies
    placeNewEntry(entry, *length, head, options);
    return true;
}

std::size_t VPK::placeNewEntry(Entry& entry, std::uint64_t length, std::span<const std::byte> head,
                               EntryOptions options) {
    const bool v54 = header.version == 54;
    const std::uint16_t preloadRequested = v54 ? 0 : options.preloadBytes;

    entry.length = length;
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

    std::size_t preload = 0;
    if (preloadRequested > 0) {
        preload = static_cast<std::size_t>(std::min<std::uint64_t>(
            {preloadRequested, length, static_cast<std::uint64_t>(VPK_MAX_PRELOAD_BYTES)}));
        entry.extraData.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(preload));
    }

    if (!options.saveToDirectory && (entry.flags & VPK_FLAG_REUSING_FREED_RANGE) == 0) {
        entry.offset = currentArchiveSize;
        const std::uint64_t filled = static_cast<std::uint64_t>(currentArchiveSize) + (length - preload);
        if (filled > archiveSizeLimitBytes) {
            numArchives = std::max(numArchives, 0) + 1;
            currentArchiveSize = 0;
        } else {
            currentArchiveSize = static_cast<std::uint32_t>(filled);
        }
    }
    return preload;
}

void VPK::recordFreedRange(const Entry& entry) {
    const VpkFreedRange range{entry.offset, storedDataLength(entry).value_or(0), entry.archiveIndex};
    freedRanges.push_back(range);
    if (!entry.unbaked) {
        rangesNamedOnDisk.push_back(range);
    }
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

}  // namespace packfile

#include "packfile/formats/oo7.h"

#include <algorithm>
#include <utility>

#include "foundations/checksums.h"
#include "packfile/zlib_oneshot.h"

// Layout, little-endian:
//
//   offset  width  field
//   0       4      major version, 1
//   4       4      minor version, 1 or 3
//   8       ...    root directory record
//   minor 3: the data of every file in listing order, then a u32 checksum
//   size and, when it is 16, the MD5 of bytes 8 up to the first data byte.
//
// Directory record: u32 name length L, L name bytes, u32 subdirectory count
// S, (minor 3) 4 bytes skipped, file records each starting with a non-zero
// u32 name length and ended by a u32 0, then S directory records.
// File record: u32 name length F, F name bytes, u8 compressed flag, u32
// length, u32 compressed length (used when the flag is set), (minor 1) the
// stored data.

namespace packfile {

namespace {

// Real trees are a few levels deep; a hostile file must not exhaust the stack.
constexpr int maxDirectoryDepth = 64;

struct ListedFile {
    std::string path;
    std::uint64_t storedSize = 0;
    // The first record of a path owns the entry; a repeated path only takes
    // its own data's room in the listing.
    bool ownsEntry = false;
};

// Names are taken as the bytes they are, NULs included.
std::string nameOf(FileRecordReader& in, std::uint32_t length) {
    const std::vector<std::byte> bytes = in.bytes(length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace

// Walks the directory tree depth first. Any record that claims more bytes than
// remain, or a read past the end, stops the whole walk: what was listed before
// stays.
class OO7::TreeReader {
public:
    TreeReader(OO7& pack, FileRecordReader& in, const EntryVisitor& visitor)
        : pack(pack), in(in), visitor(visitor) {}

    void readDirectory(const std::string& parentPath, bool root, int depth) {
        if (stopped || depth > maxDirectoryDepth) {
            stopped = true;
            return;
        }
        const std::uint32_t nameLength = in.read<std::uint32_t>();
        if (nameLength > in.remaining()) {
            stopped = true;
            return;
        }
        const std::string name = nameOf(in, nameLength);
        const std::string directoryPath = root ? std::string() : parentPath + "/" + name;
        const std::uint32_t subdirectoryCount = in.read<std::uint32_t>();
        if (pack.minorVersion == 3) {
            in.skip(4);
        }
        if (in.pastEnd()) {
            stopped = true;
            return;
        }
        while (readFile(directoryPath)) {
        }
        for (std::uint32_t i = 0; i < subdirectoryCount && !stopped; ++i) {
            readDirectory(directoryPath, false, depth + 1);
        }
    }

    // Minor 3: the data follows the tree in listing order, from start.
    void placeData(std::uint64_t start) {
        std::uint64_t position = start;
        pack.treeEnd = start;
        for (const ListedFile& file : listed) {
            if (file.ownsEntry) {
                pack.bakedEntryMap.at(file.path).offset = position;
            }
            position += file.storedSize;
        }
        in.seek(position);
    }

    bool stopped = false;

private:
    // One file record; false at the end of the list or when the walk stops.
    bool readFile(const std::string& directoryPath) {
        const std::uint32_t nameLength = in.read<std::uint32_t>();
        if (in.pastEnd()) {
            stopped = true;
            return false;
        }
        if (nameLength == 0) {
            return false;
        }
        if (nameLength > in.remaining()) {
            stopped = true;
            return false;
        }
        Entry entry = makeBlankEntry();
        const std::string path = pack.normalizeEntryPath(directoryPath + "/" + nameOf(in, nameLength));
        const bool compressed = in.read<std::uint8_t>() != 0;
        entry.length = in.read<std::uint32_t>();
        const std::uint32_t compressedLength = in.read<std::uint32_t>();
        if (compressed) {
            entry.compressedLength = compressedLength;
        }
        // Minor 1 keeps a compressed file's compressed length of bytes after its
        // record (none when that is 0); minor 3 lists it by its stored size.
        const std::uint64_t storedSize =
            pack.minorVersion == 1 ? (compressed ? compressedLength : entry.length) : storedSizeOf(entry);
        if (in.pastEnd() || storedSize > in.remaining()) {
            stopped = true;
            return false;
        }
        const bool ownsEntry = pack.findEntry(path, false) == nullptr;
        if (pack.minorVersion == 1) {
            entry.offset = in.position();
            in.skip(storedSize);
        } else {
            listed.push_back({path, storedSize, ownsEntry});
        }
        pack.insertOpenedEntry(path, std::move(entry), visitor);
        return true;
    }

    OO7& pack;
    FileRecordReader& in;
    const EntryVisitor& visitor;
    std::vector<ListedFile> listed;
};

OO7::OO7(const std::string& fullFilePath) : PackFileReadOnly(fullFilePath) {}

std::unique_ptr<PackFile> OO7::open(const std::string& path, const EntryVisitor& visitor) {
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    std::unique_ptr<OO7> pack(new OO7(path));
    pack->majorVersion = in->read<std::uint32_t>();
    pack->minorVersion = in->read<std::uint32_t>();
    if (in->pastEnd() || pack->majorVersion != 1 || (pack->minorVersion != 1 && pack->minorVersion != 3)) {
        return nullptr;
    }

    TreeReader tree(*pack, *in, visitor);
    tree.readDirectory(std::string(), true, 0);
    if (pack->minorVersion == 3 && tree.stopped) {
        // The tree is damaged, so where its data begins is unknown: place it
        // at the end of the file, where it reads as nothing, not as the
        // wrong bytes.
        tree.placeData(in->size());
    } else if (pack->minorVersion == 3) {
        tree.placeData(in->position());
        const std::uint32_t checksumSize = in->read<std::uint32_t>();
        if (checksumSize == 16) {
            const std::vector<std::byte> digest = in->bytes(16);
            if (digest.size() == 16) {
                std::copy(digest.begin(), digest.end(), pack->checksum.begin());
                pack->hasChecksum = true;
            }
        }
    }
    return pack;
}

std::optional<std::vector<std::byte>> OO7::readEntry(const std::string& path) const {
    return readZlibEntryFromPackFile(path);
}

bool OO7::verifyPackFileChecksum() const {
    if (!hasChecksum || bakedEntries().empty()) {
        return true;
    }
    const auto tree = readStoredRange(fullFilePath, 8, treeEnd - 8);
    if (!tree) {
        return false;
    }
    return md5Of(*tree) == checksum;
}

EntryAttribute OO7::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

OO7::operator std::string() const {
    return PackFileReadOnly::operator std::string() + " | Version v" + std::to_string(majorVersion) + "." +
           std::to_string(minorVersion);
}

} // namespace packfile

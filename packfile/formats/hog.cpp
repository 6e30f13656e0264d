#include "packfile/formats/hog.h"

#include <filesystem>
#include <system_error>

#include "foundations/file_stream.h"

namespace packfile {

namespace {

constexpr std::uint64_t nameFieldSize = 13;
constexpr std::uint64_t recordHeadSize = nameFieldSize + 4;

} // namespace

HOG::HOG(const std::string& fullFilePath) : PackFileReadOnly(fullFilePath) {}

std::unique_ptr<PackFile> HOG::open(const std::string& path, const EntryVisitor& callback) {
    if (!std::filesystem::exists(path)) {
        return nullptr;
    }
    std::unique_ptr<HOG> hog(new HOG(path));
    FileStream stream(hog->fullFilePath, FileStreamFlags::Read);
    if (!stream) {
        return nullptr;
    }
    if (stream.readString(3, true) != "DHF") {
        return nullptr;
    }

    // No directory and no count: the records run to the end of the file.
    // Each one moves the position forward by at least its 17-byte head.
    std::uint64_t recordStart = 3;
    for (;;) {
        Entry entry = makeBlankEntry();
        stream.seekIn(recordStart);
        const std::string name = stream.readString(nameFieldSize, true);
        if (stream.fail() || stream.bad()) {
            break;
        }
        std::uint32_t length = 0;
        stream.read(length);
        entry.length = length;
        entry.offset = recordStart + recordHeadSize;
        hog->insertOpenedEntry(name, std::move(entry), callback);
        if (stream.fail()) {
            break;
        }
        recordStart += recordHeadSize + length;
    }
    return hog;
}

std::optional<std::vector<std::byte>> HOG::readEntry(const std::string& path) const {
    const auto entry = lookupEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    if (entry->length == 0) {
        return std::vector<std::byte>{};
    }
    // A record whose length runs past the end of the file holds no whole
    // file: answer nothing rather than a buffer padded with zeros.
    std::error_code error;
    const std::uint64_t fileSize = std::filesystem::file_size(fullFilePath, error);
    if (error || entry->offset > fileSize || entry->length > fileSize - entry->offset) {
        return std::nullopt;
    }
    FileStream stream(fullFilePath, FileStreamFlags::Read);
    if (!stream) {
        return std::nullopt;
    }
    stream.seekIn(entry->offset);
    std::vector<std::byte> data = stream.readBytes(entry->length);
    if (stream.fail()) {
        return std::nullopt;
    }
    return data;
}

EntryAttribute HOG::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

} // namespace packfile

#include "packfile/formats/hog.h"

#include "packfile/record_reader.h"

namespace packfile {

namespace {

constexpr std::uint64_t nameFieldSize = 13;

} // namespace

HOG::HOG(const std::string& fullFilePath) : PackFileReadOnly(fullFilePath) {}

std::unique_ptr<PackFile> HOG::open(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in || !in->magic("DHF")) {
        return nullptr;
    }
    std::unique_ptr<HOG> hog(new HOG(path));

    // No directory and no count: the records run to the end of the file. Each one moves the
    // position forward by at least its 17-byte head. A record whose name field is cut by the end
    // is no record; one whose length field is cut still names its (empty) entry.
    for (;;) {
        const std::string name = in->fixedText(nameFieldSize);
        if (in->pastEnd()) {
            break;
        }
        Entry entry = makeBlankEntry();
        entry.length = in->read<std::uint32_t>();
        entry.offset = in->position();
        const std::uint64_t length = entry.length;
        hog->insertOpenedEntry(name, std::move(entry), callback);
        if (in->pastEnd()) {
            break;
        }
        in->skip(length);
    }
    return hog;
}

std::optional<std::vector<std::byte>> HOG::readEntry(const std::string& path) const {
    // An empty record reads as empty even when the file ends inside its length field.
    if (const Entry* entry = findEntry(path); entry && !entry->unbaked && entry->length == 0) {
        return std::vector<std::byte>{};
    }
    // A record whose length runs past the end of the file holds no whole file: it answers
    // nothing rather than a buffer padded with zeros.
    return readEntryFromPackFile(path);
}

EntryAttribute HOG::supportedEntryAttributes() const {
    return EntryAttribute::Length;
}

} // namespace packfile

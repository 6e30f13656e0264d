#include "packfile/formats/fpx.h"

#include "foundations/byte_order.h"
#include "foundations/file_io.h"

namespace packfile {

FPX::FPX(std::string fullFilePath) : VPK(std::move(fullFilePath), Flavour::Fpx) {}

std::unique_ptr<PackFile> FPX::open(const std::string& path, const EntryVisitor& callback) {
    return openWithArchiveRedirect(path, callback, "_%d%d%d.fpx", "_fdr.fpx", &FPX::readDirectoryFile);
}

std::unique_ptr<PackFile> FPX::readDirectoryFile(const std::string& path, const EntryVisitor& callback) {
    auto in = FileRecordReader::open(path);
    if (!in) {
        return nullptr;
    }
    std::unique_ptr<FPX> pack(new FPX(path));
    pack->header.signature = in->read<std::uint32_t>();
    pack->header.version = in->read<std::uint32_t>();
    pack->header.treeSize = in->read<std::uint32_t>();
    if (in->pastEnd() || pack->header.signature != FPX_SIGNATURE || pack->header.version != FPX_VERSION) {
        return nullptr;
    }
    // No second header and no sections after the data: the tree is all there is to read.
    if (!pack->readTree(*in, sizeof(VpkHeader), callback)) {
        return nullptr;
    }
    return pack;
}

std::unique_ptr<PackFile> FPX::create(const std::string& path) {
    // Header with a tree of one byte: the empty tree's terminating NUL.
    ByteWriter empty;
    empty.put(FPX_SIGNATURE).put(FPX_VERSION).put(std::uint32_t{1}).put(std::uint8_t{0});
    if (!saveFileBytes(path, empty.data())) {
        return nullptr;
    }
    return open(path);
}

} // namespace packfile

#include "packfile/formats/fpx.h"

#include <filesystem>
#include <system_error>

#include "foundations/file_stream.h"

namespace packfile {

FPX::FPX(std::string fullFilePath) : VPK(std::move(fullFilePath), Flavour::Fpx) {}

std::unique_ptr<PackFile> FPX::open(const std::string& path, const EntryVisitor& callback) {
    return openWithArchiveRedirect(path, callback, "_%d%d%d.fpx", "_fdr.fpx", &FPX::readDirectoryFile);
}

std::unique_ptr<PackFile> FPX::readDirectoryFile(const std::string& path, const EntryVisitor& callback) {
    if (!std::filesystem::exists(path)) {
        return nullptr;
    }
    std::unique_ptr<FPX> pack(new FPX(path));
    std::error_code error;
    if (!std::filesystem::is_regular_file(pack->fullFilePath, error)) {
        return nullptr;
    }
    const std::uint64_t fileSize = std::filesystem::file_size(pack->fullFilePath, error);
    if (error) {
        return nullptr;
    }
    FileStream stream(pack->fullFilePath, FileStreamFlags::Read);
    if (stream.fail()) {
        return nullptr;
    }
    stream.read(pack->header.signature);
    stream.read(pack->header.version);
    stream.read(pack->header.treeSize);
    if (stream.fail() || pack->header.signature != FPX_SIGNATURE || pack->header.version != FPX_VERSION) {
        return nullptr;
    }
    // No second header and no sections after the data: the tree is all there is to read.
    if (!pack->readTree(stream, fileSize, sizeof(VpkHeader), callback)) {
        return nullptr;
    }
    return pack;
}

std::unique_ptr<PackFile> FPX::create(const std::string& path) {
    {
        FileStream out(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
        if (out.fail()) {
            return nullptr;
        }
        // Header with a tree of one byte: the empty tree's terminating NUL.
        out.write(FPX_SIGNATURE).write(FPX_VERSION).write(std::uint32_t{1});
        out.write(std::uint8_t{0});
        out.close();
        if (out.fail()) {
            return nullptr;
        }
    }
    return open(path);
}

} // namespace packfile

// ".007" packs: the recursive directory tree of both layouts, zlib entries and the tree checksum.

#include "foundations/checksums.h"
#include "fuzz/pack_target.h"
#include "packfile/formats/oo7.h"
#include "packfile/zlib_oneshot.h"

namespace {

struct File {
    std::string name;
    std::string data;
    bool compressed = false;
};

// A root holding files and one subdirectory "sub" holding more files.
fuzz::Bytes buildOo7(std::uint32_t minor, const std::vector<File>& rootFiles, const std::vector<File>& subFiles) {
    fuzz::ByteBuilder tree;
    fuzz::ByteBuilder data;
    // Writes one directory: the name's length and bytes, the count of subdirectories, an extra
    // zero field in minor 3, each file's record, then a zero count that ends its file list.
    auto directory = [&](std::string_view name, const std::vector<File>& files, std::uint32_t subdirectories) {
        tree.u32(static_cast<std::uint32_t>(name.size())).raw(name).u32(subdirectories);
        if (minor == 3) {
            tree.u32(0);
        }
        for (const File& file : files) {
            const fuzz::Bytes plain = fuzz::bytesOf(file.data);
            // The deflate result is dereferenced without a check, so the seeds depend on
            // compression succeeding.
            const fuzz::Bytes stored = file.compressed ? *packfile::deflateZlib(plain, 9) : plain;
            // In minor 1 the stored bytes follow each record inside the tree; in the other layout
            // they go to a separate data block after the tree.
            tree.u32(static_cast<std::uint32_t>(file.name.size())).raw(file.name).u8(file.compressed ? 1 : 0);
            tree.u32(static_cast<std::uint32_t>(plain.size())).u32(static_cast<std::uint32_t>(stored.size()));
            (minor == 1 ? tree : data).raw(stored);
        }
        tree.u32(0);
    };
    // The root declares one subdirectory, and "sub" is written directly after the root's file
    // list.
    directory("", rootFiles, 1);
    directory("sub", subFiles, 0);
    fuzz::ByteBuilder file;
    // Two u32 header fields (1 and the minor version), then the tree, then the data block, which
    // stays empty in minor 1.
    file.u32(1).u32(minor).raw(tree.bytes).raw(data.bytes);
    if (minor == 3) {
        // Minor 3 ends with a length of 16 and the MD5 of the tree bytes alone, not of the data.
        const auto digest = md5Of(tree.bytes);
        file.u32(16).raw(digest);
    }
    return file.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    // 300 identical bytes compress well, so this entry's stored size is smaller than its plain
    // size.
    const std::vector<File> root{{"a.txt", "first file"}, {"Packed.bin", std::string(300, 'z'), true}};
    const std::vector<File> sub{{"b.txt", "second"}, {"empty", ""}};
    return {{"minor1", buildOo7(1, root, sub)}, {"minor3", buildOo7(3, root, sub)}};
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.007", [](const std::string& path) { return packfile::OO7::open(path); }, makeSeeds);
    return t;
}

// GCF cache files: block entries, fragmentation map, directory with parents, checksum map and
// data blocks holding stored, encrypted and compressed files. The key request answers a
// fixed key.

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <zlib.h>

#include <array>

#include "foundations/checksums.h"
#include "fuzz/pack_target.h"
#include "packfile/formats/gcf.h"

namespace {

constexpr std::uint32_t blockSize = 8192;
constexpr std::uint32_t noParent = 0xFFFFFFFF;

const std::array<std::byte, 16>& seedKey() {
    // The key bytes are 0x21 up to 0x30; the same key encrypts the seeds and is answered to the
    // key request on open.
    static const std::array<std::byte, 16> key = [] {
        std::array<std::byte, 16> k{};
        for (std::size_t i = 0; i < k.size(); ++i) {
            k[i] = static_cast<std::byte>(0x21 + i);
        }
        return k;
    }();
    return key;
}

fuzz::Bytes encrypt(fuzz::Bytes data) {
    const std::array<CryptoPP::byte, 16> iv{};
    // AES in CFB mode with a zero IV works in place and, as a stream mode, keeps the length, so an
    // encrypted file's stored bytes are as long as its plain bytes.
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cipher(reinterpret_cast<const CryptoPP::byte*>(seedKey().data()),
                                                         seedKey().size(), iv.data());
    auto* bytes = reinterpret_cast<CryptoPP::byte*>(data.data());
    cipher.ProcessData(bytes, bytes, data.size());
    return data;
}

// One chunk record (sizes, then the encrypted zlib stream), padded to the file's length.
fuzz::Bytes chunkRecord(const fuzz::Bytes& plain) {
    // compressBound gives room for the worst case; compress2 then sets size to the real compressed
    // length, and the buffer is cut to it.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    fuzz::Bytes packed(size);
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
              static_cast<uLong>(plain.size()), 9);
    packed.resize(size);
    fuzz::ByteBuilder record;
    record.u32(static_cast<std::uint32_t>(size)).u32(static_cast<std::uint32_t>(plain.size())).raw(encrypt(packed));
    // For the seed text repeated 60 times (2520 bytes), the record is shorter than the plain text,
    // so zero bytes pad it up to 2520.
    record.bytes.resize(std::max(record.bytes.size(), plain.size()));
    return record.bytes;
}

// One directory entry: plain is the content as read back, used for its size and checksums, and
// stored is what goes into its blocks.
struct Item {
    std::string name;
    std::uint32_t parent;
    bool isFile;
    fuzz::Bytes plain;
    fuzz::Bytes stored;
    std::uint32_t mode; // block entry mode code: 0 stored, 2 compressed, 4 encrypted
};

fuzz::Bytes buildGcf(const std::vector<Item>& items) {
    // Each file takes the next blocks, chained through the fragmentation map.
    std::vector<std::uint32_t> firstBlock(items.size(), 0);
    std::vector<std::uint32_t> next;
    fuzz::Bytes blocks;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const fuzz::Bytes& stored = items[i].stored;
        // Block count rounds up: the 9000-byte Level.bsp takes (9000 + 8191) / 8192 = 2 blocks,
        // chained as next[0] = 1 and next[1] = 0xFFFFFFFF; an empty file or directory takes none.
        const auto count = static_cast<std::uint32_t>((stored.size() + blockSize - 1) / blockSize);
        firstBlock[i] = static_cast<std::uint32_t>(next.size());
        for (std::uint32_t b = 0; b < count; ++b) {
            next.push_back(b + 1 < count ? static_cast<std::uint32_t>(next.size() + 1) : 0xFFFFFFFF);
        }
        blocks.insert(blocks.end(), stored.begin(), stored.end());
        blocks.resize(next.size() * std::size_t{blockSize});
    }
    const auto blockCount = static_cast<std::uint32_t>(next.size());

    fuzz::ByteBuilder w;
    w.u32(1).u32(1).u32(6).u32(220).u32(1).u32(0).u32(0).u32(0).u32(blockSize).u32(blockCount).u32(0);
    // This header ends with the sum of the seven words before it.
    w.u32(blockCount).u32(blockSize).u32(0).u32(0).u32(0).u32(0).u32(0).u32(blockCount + blockSize);
    std::uint32_t used = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Only files with stored bytes get a block entry, naming their first block and their item
        // index; zero entries pad the table to one per block, so the first seed has three used
        // entries out of four.
        if (items[i].isFile && !items[i].stored.empty()) {
            w.u32(0x8000 | items[i].mode).u32(0).u32(0).u32(firstBlock[i]).u32(0).u32(0).u32(static_cast<std::uint32_t>(i));
            ++used;
        }
    }
    for (; used < blockCount; ++used) {
        w.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    }
    w.u32(blockCount).u32(0).u32(0xFFFF).u32(blockCount + 0xFFFF);
    for (const std::uint32_t n : next) {
        w.u32(n);
    }

    fuzz::ByteBuilder names;
    std::vector<std::uint32_t> nameOffsets;
    for (const Item& item : items) {
        nameOffsets.push_back(static_cast<std::uint32_t>(names.bytes.size()));
        names.text(item.name);
    }
    const auto count = static_cast<std::uint32_t>(items.size());
    // Word 3 is the item count and word 6 the byte length of header, entries and names: 14 words,
    // 28 bytes per item and the names, so the first seed gives 56 + 168 + 48 = 272.
    for (std::uint32_t word = 0; word < 14; ++word) {
        w.u32(word == 3 ? count : word == 6 ? 56 + 28 * count + static_cast<std::uint32_t>(names.bytes.size()) : 0);
    }
    std::vector<std::uint32_t> sums;
    fuzz::ByteBuilder map;
    std::uint32_t files = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Item& item = items[i];
        // The third word counts files only, in order, so it is each file's place in the checksum
        // map built below.
        w.u32(nameOffsets[i]).u32(static_cast<std::uint32_t>(item.plain.size())).u32(item.isFile ? files : 0);
        w.u32(item.isFile ? 0x4000 : 0).u32(item.parent).u32(0).u32(0);
        if (item.isFile) {
            ++files;
            const std::span<const std::byte> plain(item.plain);
            // Per file the map holds its number of 32 KiB pieces and the index of its first sum;
            // the empty file gets 0 pieces and the current sum count.
            map.u32(static_cast<std::uint32_t>((plain.size() + 0x7FFF) / 0x8000)).u32(static_cast<std::uint32_t>(sums.size()));
            for (std::size_t start = 0; start < plain.size(); start += 0x8000) {
                const auto piece = plain.subspan(start, std::min<std::size_t>(0x8000, plain.size() - start));
                // Each piece's value is its CRC-32 XORed with its Adler-32.
                sums.push_back(crc32Of(piece) ^ adler32Of(piece));
            }
        }
    }
    w.raw(names.bytes).u32(0).u32(0);
    for (std::uint32_t i = 0; i < count; ++i) {
        w.u32(i);
    }
    w.u32(0).u32(16 + static_cast<std::uint32_t>(map.bytes.size() + 4 * sums.size()));
    w.u32(0x14893721).u32(1).u32(files).u32(static_cast<std::uint32_t>(sums.size())).raw(map.bytes);
    for (const std::uint32_t sum : sums) {
        w.u32(sum);
    }
    // The offset points just past the six-word header written next, where the blocks begin.
    const auto firstBlockOffset = static_cast<std::uint32_t>(w.bytes.size()) + 24;
    w.u32(blockCount).u32(blockSize).u32(0).u32(firstBlockOffset).u32(0).u32(0);
    w.raw(blocks);
    const auto size = static_cast<std::uint32_t>(w.bytes.size());
    // The eighth header word, first written as 0, now gets the whole file's size in bytes 28 to
    // 31, little-endian.
    for (int i = 0; i < 4; ++i) {
        w.bytes[28 + i] = static_cast<std::byte>((size >> (8 * i)) & 0xFF);
    }
    return w.bytes;
}

std::vector<fuzz::Seed> makeSeeds() {
    const fuzz::Bytes text = fuzz::bytesOf("fog over the harbour, bells on the buoys; ");
    fuzz::Bytes repeated;
    for (int i = 0; i < 60; ++i) {
        repeated.insert(repeated.end(), text.begin(), text.end());
    }
    const fuzz::Bytes level = fuzz::bytesOf(std::string(9000, 'L'));
    return {
        {"stored_encrypted_compressed",
         buildGcf({{"", noParent, false, {}, {}, 0},
                   {"maps", 0, false, {}, {}, 0},
                   {"Level.bsp", 1, true, level, level, 0},
                   {"secret.dat", 0, true, text, encrypt(text), 4},
                   {"packed.txt", 1, true, repeated, chunkRecord(repeated), 2},
                   {"empty.txt", 0, true, {}, {}, 0}})},
        {"stored_only", buildGcf({{"", noParent, false, {}, {}, 0}, {"a.txt", 0, true, text, text, 0}})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t = packTarget(
        "fuzz.gcf",
        [](const std::string& path) {
            // Whatever the request, the callback answers seedKey, the key the seeds were encrypted
            // with.
            return packfile::GCF::open(path, nullptr, [](packfile::PackFile*, packfile::OpenProperty) {
                return fuzz::Bytes(seedKey().begin(), seedKey().end());
            });
        },
        makeSeeds);
    return t;
}

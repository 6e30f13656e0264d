/*
 * Keeps the cache's items in a vector whose index 0 is the root directory. directory, file and
 * compressedFile append to it and return the new index, which later calls pass as parent. build
 * walks the items once to place their stored bytes in blocks, then writes each section in file
 * order, recording where each starts in offsets and filling in the file length last. Public fields
 * such as headerWords, appId, extraBlocks, trimLastBlock and key can be changed before build.
 * putU32 and getU32 read and patch little-endian words in the result.
 */
#pragma once

// Builds cache files for the tests from the layout alone: header, block
// entries, fragmentation map, directory with its name table and map,
// checksum map and data blocks, with every size and sum consistent. Files
// are stored, encrypted (AES-128-CFB, each 0x8000-byte piece from a zero IV)
// or held as encrypted zlib chunk records. The offsets of the sections are
// kept so tests can damage exactly one field.

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundations/checksums.h"
#include "tests/support/pack_test_helpers.h"

namespace gcf_test {

using pack_test::Bytes;

constexpr std::uint32_t blockSize = 8192;
// Length of each independently encrypted piece and of each checksummed piece, and the alignment of
// chunk records.
constexpr std::uint32_t pieceSize = 0x8000;
// Parent of the root item, and the default for an Item before one is given.
constexpr std::uint32_t noParent = 0xFFFFFFFF;

enum class Storage { Stored, Compressed, Encrypted };

// Sixteen bytes stepping by 7 from 0x10, giving the builder and the tests one fixed key.
inline std::array<std::byte, 16> testKey() {
    std::array<std::byte, 16> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::byte>(0x10 + 7 * i);
    }
    return key;
}

// A new cipher per call restarts CFB from the zero IV, which is what makes each piece in
// encryptPieces independent of the others.
inline Bytes cfbEncrypt(const std::array<std::byte, 16>& key, const Bytes& plain) {
    const std::array<CryptoPP::byte, 16> iv{};
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cipher(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                                         key.size(), iv.data());
    // CFB needs no padding, so the output is exactly as long as the input.
    Bytes out(plain.size());
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                       reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    return out;
}

// Every 0x8000-byte piece encrypted on its own.
inline Bytes encryptPieces(const std::array<std::byte, 16>& key, const Bytes& plain) {
    Bytes out;
    // The last piece may be shorter: 40000 bytes give pieces of 32,768 and 7,232.
    for (std::size_t start = 0; start < plain.size(); start += pieceSize) {
        const Bytes piece(plain.begin() + static_cast<std::ptrdiff_t>(start),
                          plain.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(start + pieceSize, plain.size())));
        const Bytes sealed = cfbEncrypt(key, piece);
        out.insert(out.end(), sealed.begin(), sealed.end());
    }
    return out;
}

inline Bytes zlibCompress(const Bytes& plain, int level) {
    // compressBound gives the worst-case size; compress2 replaces size with the number of bytes
    // written, and the resize trims the buffer to the stream.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(size);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
              static_cast<uLong>(plain.size()), level);
    out.resize(size);
    return out;
}

inline std::uint32_t pieceChecksum(const Bytes& piece) {
    // Empty pieces sum to 0; otherwise the CRC-32 and Adler-32 of the plain bytes are combined by
    // XOR, and these values fill the checksum map.
    return piece.empty() ? 0 : (crc32Of(piece) ^ adler32Of(piece));
}

class GcfBuilder {
public:
    struct Item {
        std::string name;
        // Index of the parent item; noParent only for the root.
        std::uint32_t parent = noParent;
        bool isFile = false;
        // Uncompressed contents; their length is the size written in the directory and the basis
        // of the checksums.
        Bytes plain;
        Storage storage = Storage::Stored;
        // Bytes as they lie in the data blocks (records for compressed files).
        Bytes stored;
        // How many block entries the file's data is split over.
        std::uint32_t pieces = 1;
    };

    // Offsets of the sections in the last built file.
    struct Offsets {
        // The header is 11 words (44 bytes) and the block entry header 8 words (32 bytes), so
        // block entries start at 76; build overwrites every field.
        std::size_t blockEntryHeader = 44;
        std::size_t blockEntries = 76;
        std::size_t fragmentationMapHeader = 0;
        std::size_t fragmentationMap = 0;
        std::size_t directoryHeader = 0;
        std::size_t directoryEntries = 0;
        std::size_t checksumMapHeader = 0;
        std::size_t checksums = 0;
        std::size_t dataBlocks = 0;
    };

    // Item 0 is the unnamed root directory, whose index is root below.
    GcfBuilder() { items.push_back({"", noParent, false, {}, Storage::Stored, {}, 1}); }

    static constexpr std::uint32_t root = 0;

    // Returns the index to pass as parent; a directory has no data and gets no blocks.
    std::uint32_t directory(const std::string& name, std::uint32_t parent = root) {
        items.push_back({name, parent, false, {}, Storage::Stored, {}, 1});
        return static_cast<std::uint32_t>(items.size() - 1);
    }

    std::uint32_t file(const std::string& name, const Bytes& plain, Storage storage = Storage::Stored,
                       std::uint32_t parent = root, std::uint32_t pieces = 1) {
        // Only Encrypted and Stored fill stored here, so a file added with Storage::Compressed has
        // no stored bytes and gets no blocks; compressedFile builds them.
        Item item{name, parent, true, plain, storage, {}, pieces};
        if (storage == Storage::Encrypted) {
            item.stored = encryptPieces(key, plain);
        } else if (storage == Storage::Stored) {
            item.stored = plain;
        }
        items.push_back(item);
        return static_cast<std::uint32_t>(items.size() - 1);
    }

    // A compressed file from its chunk records: each record compresses the
    // given slice of the plain data (at the level given for it, 9 when none)
    // and starts at the next 0x8000 boundary.
    // The stored bytes are padded to the file's length, as the reader
    // gathers exactly that many.
    std::uint32_t compressedFile(const std::string& name, const Bytes& plain, const std::vector<std::size_t>& slices,
                                 const std::vector<int>& levels = {}, std::uint32_t parent = root) {
        Bytes stored;
        std::size_t taken = 0;
        // The slices must add up to at most plain.size(), or part would be taken past its end.
        for (std::size_t i = 0; i < slices.size(); ++i) {
            const std::size_t slice = slices[i];
            const int level = i < levels.size() ? levels[i] : 9;
            // Rounds up to a multiple of 0x8000: 0 stays 0, and a first record of 20,000 bytes
            // moves the second record to 32,768.
            stored.resize((stored.size() + pieceSize - 1) / pieceSize * pieceSize);
            const Bytes part(plain.begin() + static_cast<std::ptrdiff_t>(taken),
                             plain.begin() + static_cast<std::ptrdiff_t>(taken + slice));
            taken += slice;
            const Bytes sealed = cfbEncrypt(key, zlibCompress(part, level));
            pack_test::ByteBuilder record;
            // A record is the encrypted length, then the plain length, then the zlib stream
            // encrypted with AES-CFB from a zero IV.
            record.u32(static_cast<std::uint32_t>(sealed.size())).u32(static_cast<std::uint32_t>(part.size()));
            record.raw(sealed);
            stored.insert(stored.end(), record.bytes.begin(), record.bytes.end());
        }
        // Records that compress below the plain length are zero-padded up to it.
        if (stored.size() < plain.size()) {
            stored.resize(plain.size());
        }
        // A compressed file is always one piece, so it gets a single block entry.
        items.push_back({name, parent, true, plain, Storage::Compressed, stored, 1});
        return static_cast<std::uint32_t>(items.size() - 1);
    }

    Bytes build() {
        // Data blocks: every file's stored bytes, in 8,192-byte blocks. The
        // blocks of a file are handed out from the end backwards, so chains
        // really go through the fragmentation map.
        struct Piece {
            std::uint32_t item;
            std::uint32_t fileOffset;
            std::uint32_t firstBlock;
            std::uint32_t mode;
        };
        // One block per started 8 KiB of stored bytes across all items (10,000 bytes take 2), plus
        // extraBlocks, and never fewer than one, so an empty cache still has a block.
        std::uint32_t totalBlocks = 0;
        for (const Item& item : items) {
            totalBlocks += static_cast<std::uint32_t>((item.stored.size() + blockSize - 1) / blockSize);
        }
        totalBlocks = std::max<std::uint32_t>(totalBlocks + extraBlocks, 1);
        std::vector<Bytes> blocks(totalBlocks, Bytes(blockSize));
        // totalBlocks marks the end of a chain; a block left at it is either the last of its piece
        // or unused.
        std::vector<std::uint32_t> nextBlock(totalBlocks, totalBlocks);
        std::vector<Piece> pieces;
        // Blocks are taken downward from the top, so the first file added owns the highest block
        // indices.
        std::uint32_t freeFromTop = totalBlocks;
        std::size_t lastBlockUsed = 0;
        for (std::uint32_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            // Directories and empty files get no blocks and no block entry.
            const std::uint32_t count = static_cast<std::uint32_t>((item.stored.size() + blockSize - 1) / blockSize);
            if (!item.isFile || count == 0) {
                continue;
            }
            // Blocks per piece, rounded up: 4 blocks over 2 pieces gives 2 each, and a new block
            // entry starts at every perPiece-th block.
            const std::uint32_t perPiece = (count + item.pieces - 1) / item.pieces;
            std::uint32_t previous = totalBlocks;
            for (std::uint32_t b = 0; b < count; ++b) {
                const std::uint32_t index = --freeFromTop;
                const std::size_t start = std::size_t{b} * blockSize;
                // Block totalBlocks - 1 is the last block in the file; lastBlockUsed keeps how
                // much of it holds data, for trimLastBlock.
                if (index == totalBlocks - 1) {
                    lastBlockUsed = std::min<std::size_t>(blockSize, item.stored.size() - start);
                }
                std::copy(item.stored.begin() + static_cast<std::ptrdiff_t>(start),
                          item.stored.begin() + static_cast<std::ptrdiff_t>(std::min(start + blockSize, item.stored.size())),
                          blocks[index].begin());
                // The first block of a piece opens a block entry at its file offset with its mode:
                // 0 stored, 2 compressed, 4 encrypted. Every other block is linked from the block
                // before it.
                if (b % perPiece == 0) {
                    const std::uint32_t mode = item.storage == Storage::Stored ? 0
                                               : item.storage == Storage::Compressed ? 2
                                                                                     : 4;
                    pieces.push_back({i, static_cast<std::uint32_t>(start), index, mode});
                } else {
                    // Links run from each block to the next lower index, e.g. 17 to 16, so file
                    // order runs against block order.
                    nextBlock[previous] = index;
                }
                previous = index;
            }
        }
        // Later pieces first in the table, so the reader has to sort them.
        std::reverse(pieces.begin(), pieces.end());

        pack_test::ByteBuilder out;
        // Byte offset of the eighth header word; it holds 0 until the final length is known after
        // any trimming.
        const std::uint32_t fileSizeAt = 28;
        // Eleven words: the three fixed words, app id, app version, three zeros (the last of them
        // is the size at 28), block size, the block count at byte 36, and a zero.
        out.u32(headerWords[0]).u32(headerWords[1]).u32(headerWords[2]).u32(appId).u32(appVersion).u32(0).u32(0);
        out.u32(0).u32(blockSize).u32(totalBlocks).u32(0);

        offsets.blockEntryHeader = out.size();
        // The block count and six more words, followed by the 32-bit sum of all seven as a
        // checksum at +28.
        const std::array<std::uint32_t, 6> blockHeaderWords{blockSize, 0, 7, 0, 3, 0};
        std::uint32_t sum = totalBlocks;
        out.u32(totalBlocks);
        for (const std::uint32_t word : blockHeaderWords) {
            out.u32(word);
            sum += word;
        }
        out.u32(sum);

        offsets.blockEntries = out.size();
        // One 28-byte entry per block. Entries in use hold 0x8000 with the mode, the file offset,
        // the first block and the item index; the rest are all zero.
        for (std::uint32_t b = 0; b < totalBlocks; ++b) {
            if (b < pieces.size()) {
                const Piece& piece = pieces[b];
                out.u32(0x8000 | piece.mode).u32(piece.fileOffset).u32(0).u32(piece.firstBlock);
                out.u32(0).u32(0).u32(piece.item);
            } else {
                out.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
            }
        }

        offsets.fragmentationMapHeader = out.size();
        // Block count, 0 and 0xFFFF, then their sum as a checksum at +12.
        out.u32(totalBlocks).u32(0).u32(0xFFFF).u32(totalBlocks + 0xFFFF);
        offsets.fragmentationMap = out.size();
        // One next-block word per block, in block order.
        for (const std::uint32_t next : nextBlock) {
            out.u32(next);
        }

        // Directory with its name table.
        pack_test::ByteBuilder names;
        std::vector<std::uint32_t> nameOffsets;
        for (const Item& item : items) {
            nameOffsets.push_back(static_cast<std::uint32_t>(names.size()));
            // Each name's offset into the name table; the root's empty name comes first, at offset
            // 0.
            names.text(item.name);
        }
        const auto itemCount = static_cast<std::uint32_t>(items.size());
        // Counts the 56-byte header, 28 bytes per entry and the name table.
        const std::uint32_t directorySize = 56 + 28 * itemCount + static_cast<std::uint32_t>(names.size());
        offsets.directoryHeader = out.size();
        for (std::uint32_t w = 0; w < 14; ++w) {
            // Fourteen words, all zero except the item count at +12 and directorySize at +24.
            out.u32(w == 3 ? itemCount : w == 6 ? directorySize : 0);
        }
        offsets.directoryEntries = out.size();
        std::uint32_t fileNumber = 0;
        for (std::uint32_t i = 0; i < itemCount; ++i) {
            const Item& item = items[i];
            out.u32(nameOffsets[i]).u32(static_cast<std::uint32_t>(item.plain.size()));
            // Each file takes the next file number, which indexes the checksum map records;
            // directories get 0 and no 0x4000 flag.
            out.u32(item.isFile ? fileNumber++ : 0).u32(item.isFile ? 0x4000 : 0).u32(item.parent).u32(0).u32(0);
        }
        out.raw(names.bytes);
        // Two zero words, then an identity map from each position to its item index.
        out.u32(0).u32(0);
        for (std::uint32_t i = 0; i < itemCount; ++i) {
            out.u32(i);
        }

        // Checksum map: one record per file, one checksum per piece.
        std::vector<std::uint32_t> sums;
        pack_test::ByteBuilder map;
        for (const Item& item : items) {
            if (!item.isFile) {
                continue;
            }
            // Checksum pieces follow the plain data in 0x8000 steps, whatever the storage; an
            // empty file gets count 0 and no sums.
            const auto count = static_cast<std::uint32_t>((item.plain.size() + pieceSize - 1) / pieceSize);
            // The record names its first checksum by index into the shared table.
            map.u32(count).u32(static_cast<std::uint32_t>(sums.size()));
            for (std::size_t start = 0; start < item.plain.size(); start += pieceSize) {
                sums.push_back(pieceChecksum(Bytes(
                    item.plain.begin() + static_cast<std::ptrdiff_t>(start),
                    item.plain.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(start + pieceSize, item.plain.size())))));
            }
        }
        // Counts the 16-byte map header, the records and the 4-byte sums, but not the two words
        // written just before the header.
        const std::uint32_t checksumSectionSize = 16 + static_cast<std::uint32_t>(map.size()) + 4 * static_cast<std::uint32_t>(sums.size());
        out.u32(0).u32(checksumSectionSize);
        offsets.checksumMapHeader = out.size();
        // Format code and a second word of 1, then the record count (one per file) and the
        // checksum count.
        out.u32(0x14893721).u32(1).u32(fileNumber).u32(static_cast<std::uint32_t>(sums.size()));
        out.raw(map.bytes);
        offsets.checksums = out.size();
        for (const std::uint32_t s : sums) {
            out.u32(s);
        }

        // The blocks begin right after this 24-byte header, so that position is written as the
        // first block's offset.
        const std::uint32_t firstBlock = static_cast<std::uint32_t>(out.size()) + 24;
        out.u32(totalBlocks).u32(blockSize).u32(0).u32(firstBlock).u32(0).u32(0);
        offsets.dataBlocks = out.size();
        for (const Bytes& block : blocks) {
            out.raw(block);
        }

        Bytes file = out.bytes;
        if (trimLastBlock && lastBlockUsed != 0) {
            // Only the bytes read of the last block need to be in the file.
            file.resize(file.size() - blockSize + lastBlockUsed);
        }
        // Written last, so the size word matches the file even after trimming.
        putU32(file, fileSizeAt, static_cast<std::uint32_t>(file.size()));
        return file;
    }

    // Little-endian store with no bounds check; at + 4 must not exceed file.size().
    static void putU32(Bytes& file, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            file[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
        }
    }
    // Little-endian load; same precondition as putU32.
    static std::uint32_t getU32(const Bytes& file, std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= std::to_integer<std::uint32_t>(file[at + i]) << (8 * i);
        }
        return value;
    }

    // The three fixed header words; the third shows as the version in a pack's name string.
    std::array<std::uint32_t, 3> headerWords{1, 1, 6};
    std::uint32_t appId = 220;
    std::uint32_t appVersion = 3;
    // Extra zero blocks added to the count; they take the lowest indices, since files are placed
    // from the top.
    std::uint32_t extraBlocks = 0;
    // Ends the file where the data of the last block ends, for small fixtures.
    bool trimLastBlock = false;
    // Used when file() and compressedFile() are called, so changing it later leaves items already
    // added encrypted with the old key.
    std::array<std::byte, 16> key = testKey();
    std::vector<Item> items;
    Offsets offsets;
};

}  // namespace gcf_test

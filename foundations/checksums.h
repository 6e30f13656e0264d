#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One width-32 CRC definition. The polynomial is in normal (not reflected) form,
// without its top bit.
struct CrcParameters {
    std::uint32_t polynomial = 0;
    std::uint32_t initialValue = 0;
    std::uint32_t finalXor = 0;
    bool reflectInput = false;
    bool reflectOutput = false;
};

struct CrcLookupTable;

// Generic table-driven CRC. Build one CrcLookupTable per parameter set, then call
// Crc::checksum with it as often as needed.
namespace Crc {

// The low bitCount bits of value in reverse order; higher bits are dropped.
std::uint32_t reflectBits(std::uint32_t value, std::uint16_t bitCount);

// Reference bit-by-bit remainder; the lookup table is built from it.
std::uint32_t remainderBitwise(const std::byte* data, std::size_t size, const CrcParameters& parameters,
                               std::uint32_t remainder);

std::uint32_t updateWithTable(const std::byte* data, std::size_t size, const CrcLookupTable& table,
                              std::uint32_t remainder);

std::uint32_t finish(std::uint32_t remainder, std::uint32_t finalXor, bool reflect);

std::uint32_t checksum(const std::byte* data, std::size_t size, const CrcLookupTable& table);

// The standard CRC-32 parameter set (reflected 0x04C11DB7, init and final xor 0xFFFFFFFF).
const CrcParameters& crc32Parameters();

} // namespace Crc

struct CrcLookupTable {
    CrcParameters parameters;
    std::array<std::uint32_t, 256> entries{};

    explicit CrcLookupTable(const CrcParameters& params);

    // Recomputes all 256 entries from the held parameters.
    void rebuild();
};

// Standard CRC-32 (the value zlib, ZIP and PNG use).
std::uint32_t crc32Of(std::span<const std::byte> data);

// Continues a standard CRC-32 over more bytes: start from 0, feed the pieces in order, and
// the result equals crc32Of of their concatenation.
std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::byte> data);

// Continues a 64-bit CRC (the ECMA-182 polynomial, reflected) over more bytes, as crc32Update
// does: a fingerprint of a file's bytes that two different files share only by a rare accident.
std::uint64_t crc64Update(std::uint64_t crc, std::span<const std::byte> data);

std::array<std::byte, 16> md5Of(std::span<const std::byte> data);

// Adler-32 with both sums starting from 0 rather than 1 (the GCF flavour).
// A null data pointer gives 1, as zlib's adler32 does.
std::uint32_t adler32Of(std::span<const std::byte> data);

// Decodes hex digits (either case) in pairs; every other character is skipped, the text
// ends at its first NUL, and an odd digit left at the end is dropped.
std::vector<std::byte> hexToBytes(std::string_view text);

// Lower-case hex, two digits per byte.
std::string bytesToHex(std::span<const std::byte> data);

/*
 * Computes CRCs with arbitrary 32-bit parameters, the fixed CRC-32 and CRC-64, Adler-32, and hex
 * text for digests. A CrcLookupTable is filled by running remainderBitwise over each single byte.
 * checksum then feeds the data through updateWithTable from the initial value and applies finish.
 * The fixed CRC-32 and CRC-64 routines call the ISA-L library directly, and updateWithTable sends
 * the reflected CRC-32 polynomial down that same path instead of using its table.
 */
#include "foundations/checksums.h"

#include <algorithm>

#include <isa-l/crc.h>
#include <isa-l/crc64.h>

namespace Crc {

std::uint32_t reflectBits(std::uint32_t value, std::uint16_t bitCount) {
    std::uint32_t result = 0;
    for (std::uint32_t i = 0; i < bitCount; ++i) {
        // Bit i of the input becomes bit bitCount - 1 - i, so reflectBits(0b0011, 4) gives 0b1100;
        // bits above bitCount are dropped.
        result = (result << 1) | (value & 1u);
        value >>= 1;
    }
    return result;
}

std::uint32_t remainderBitwise(const std::byte* data, std::size_t size, const CrcParameters& parameters,
                               std::uint32_t remainder) {
    if (parameters.reflectInput) {
        // In reflected order each byte enters at the low end and the remainder shifts right, so
        // the polynomial is reversed to match; the other branch puts the byte in the top eight
        // bits and shifts left.
        const std::uint32_t polynomial = reflectBits(parameters.polynomial, 32);
        for (std::size_t i = 0; i < size; ++i) {
            remainder ^= static_cast<std::uint32_t>(data[i]);
            for (int bit = 0; bit < 8; ++bit)
                remainder = (remainder & 1u) ? (remainder >> 1) ^ polynomial : remainder >> 1;
        }
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            remainder ^= static_cast<std::uint32_t>(data[i]) << 24;
            for (int bit = 0; bit < 8; ++bit)
                remainder = (remainder & 0x80000000u) ? (remainder << 1) ^ parameters.polynomial : remainder << 1;
        }
    }
    return remainder;
}

std::uint32_t updateWithTable(const std::byte* data, std::size_t size, const CrcLookupTable& table,
                              std::uint32_t remainder) {
    // The reflected 0x04C11DB7 remainder is the complement of a running standard CRC-32,
    // whatever the start and final values, so the vectorised routine serves it.
    if (table.parameters.reflectInput && table.parameters.polynomial == crc32Parameters().polynomial)
        return ~crc32Update(~remainder, std::span<const std::byte>(data, size));
    const auto& entries = table.entries;
    if (table.parameters.reflectInput) {
        for (std::size_t i = 0; i < size; ++i)
            remainder = (remainder >> 8) ^ entries[(remainder ^ static_cast<std::uint32_t>(data[i])) & 0xFFu];
    } else {
        for (std::size_t i = 0; i < size; ++i)
            remainder = (remainder << 8) ^ entries[((remainder >> 24) ^ static_cast<std::uint32_t>(data[i])) & 0xFFu];
    }
    return remainder;
}

std::uint32_t finish(std::uint32_t remainder, std::uint32_t finalXor, bool reflect) {
    // finalXor is applied after any reversal.
    return (reflect ? reflectBits(remainder, 32) : remainder) ^ finalXor;
}

std::uint32_t checksum(const std::byte* data, std::size_t size, const CrcLookupTable& table) {
    const CrcParameters& p = table.parameters;
    const std::uint32_t remainder = updateWithTable(data, size, table, p.initialValue);
    // The table already works in the input's bit order, so only a differing output order
    // needs a final reversal.
    return finish(remainder, p.finalXor, p.reflectInput != p.reflectOutput);
}

const CrcParameters& crc32Parameters() {
    // The standard CRC-32: the starting value and the final XOR are both all ones, and input and
    // output are both reflected.
    static const CrcParameters parameters{0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu, true, true};
    return parameters;
}

} // namespace Crc

CrcLookupTable::CrcLookupTable(const CrcParameters& params) : parameters(params) { rebuild(); }

void CrcLookupTable::rebuild() {
    for (std::uint32_t b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::byte>(b);
        // Each entry is the remainder of one byte from a zero start, which is the step the table
        // loops apply a byte at a time.
        entries[b] = Crc::remainderBitwise(&byte, 1, parameters, 0);
    }
}

std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::byte> data) {
    // An empty span returns crc unchanged without calling into the library.
    if (data.empty())
        return crc;
    // The routine only reads the buffer; its signature merely lacks the const.
    auto* bytes = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(data.data()));
    return crc32_gzip_refl(crc, bytes, data.size());
}

// Starts from 0; passing an earlier result to crc32Update continues over more data.
std::uint32_t crc32Of(std::span<const std::byte> data) { return crc32Update(0, data); }

std::uint64_t crc64Update(std::uint64_t crc, std::span<const std::byte> data) {
    if (data.empty())
        return crc;
    return crc64_ecma_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::uint32_t adler32Of(std::span<const std::byte> data) {
    constexpr std::uint32_t modulus = 65521;
    // Largest run whose sums cannot overflow 32 bits before reduction.
    constexpr std::size_t maxRun = 5552;
    // A span with no storage returns 1 at once, while an empty span that has storage runs no loop
    // and returns 0.
    if (data.data() == nullptr)
        return 1;

    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    const std::byte* p = data.data();
    std::size_t remaining = data.size();
    while (remaining > 0) {
        std::size_t run = std::min(remaining, maxRun);
        remaining -= run;
        // The inner loop handles 16 bytes per pass; the loop after it takes the rest of the run,
        // fewer than 16 bytes.
        for (; run >= 16; run -= 16) {
            for (int i = 0; i < 16; ++i) {
                s1 += static_cast<std::uint32_t>(p[i]);
                s2 += s1;
            }
            p += 16;
        }
        for (; run > 0; --run) {
            s1 += static_cast<std::uint32_t>(*p++);
            s2 += s1;
        }
        // Reducing after every run keeps both sums below 65521 as the next run starts.
        s1 %= modulus;
        s2 %= modulus;
    }
    // s2 goes in the high 16 bits and s1 in the low 16.
    return (s2 << 16) | s1;
}

std::string bytesToHex(std::span<const std::byte> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (std::byte b : data) {
        const auto value = static_cast<unsigned>(b);
        // High nibble first, in lowercase: a byte 0x3A becomes "3a", so the text is twice as long
        // as the input.
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0xFu]);
    }
    return text;
}

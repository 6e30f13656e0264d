// The checksum routines that lean on the cryptography library, in a file of their own: a
// program that only needs CRC-32 then does not load that library at start-up.
#include "foundations/checksums.h"

#include <algorithm>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

std::array<std::byte, 16> md5Of(std::span<const std::byte> data) {
    CryptoPP::Weak1::MD5 md5;
    md5.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    std::array<std::byte, 16> digest{};
    md5.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    return digest;
}

std::vector<std::byte> hexToBytes(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);

    std::string decoded;
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(), true,
                                  new CryptoPP::HexDecoder(new CryptoPP::StringSink(decoded)));
    std::vector<std::byte> bytes(decoded.size());
    std::transform(decoded.begin(), decoded.end(), bytes.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return bytes;
}


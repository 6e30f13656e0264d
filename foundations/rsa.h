#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

// RSA keys travel as DER bytes: a private key as PKCS #8 PrivateKeyInfo, a public key as
// X.509 SubjectPublicKeyInfo. Signatures are RSASSA-PKCS1-v1_5 over SHA-256.

// A new key pair with public exponent 17, as upper-case hex of the DER encodings:
// (private key text, public key text). A size the library cannot make a key of (under 16
// bits) throws CryptoPP::InvalidArgument: that is a caller's mistake, not input.
std::pair<std::string, std::string> makeRsaKeyPair(std::uint16_t modulusBits);

// The signature (as long as the modulus), or empty when the key cannot be used: keys come
// from files on disk, so a malformed, truncated, wrong-type or too-short key is an answer,
// not a crash.
std::vector<std::byte> rsaSignSha256(std::span<const std::byte> data, std::span<const std::byte> privateKeyDer);

// True only when the signature is valid for the data under the key; any unusable key or
// signature answers false.
bool rsaVerifySha256(std::span<const std::byte> data, std::span<const std::byte> publicKeyDer,
                     std::span<const std::byte> signature);

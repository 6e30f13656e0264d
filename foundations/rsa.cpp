/*
 * Makes RSA key pairs and signs or verifies data with RSASSA-PKCS1-v1_5 over SHA-256 through
 * Crypto++. Key generation hex-encodes both DER halves through derToHex. Signing and verifying
 * load raw DER bytes, refuse a modulus over maxModulusBits, run the library's key validation, and
 * turn any CryptoPP::Exception into an empty signature or false, so key or signature input never
 * throws to the caller.
 */
#include "foundations/rsa.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace {

using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer;
using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier;

// Keys come from pack files; a hostile modulus of many thousand bits would only buy a
// very slow exponentiation. No real signing key comes near this.
constexpr unsigned maxModulusBits = 16384;

const CryptoPP::byte* bytePointer(std::span<const std::byte> bytes) {
    return reinterpret_cast<const CryptoPP::byte*>(bytes.data());
}

// CopyTo leaves the queue unchanged; MessageEnd flushes the encoder so the last hex digits reach
// text before it is returned.
std::string derToHex(const CryptoPP::ByteQueue& der) {
    std::string text;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(text));
    der.CopyTo(encoder);
    encoder.MessageEnd();
    return text;
}

} // namespace

std::pair<std::string, std::string> makeRsaKeyPair(std::uint16_t modulusBits) {
    CryptoPP::AutoSeededRandomPool rng;
    // The OAEP scheme only carries the keys here; nothing is encrypted with them.
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Decryptor decryptor;
    // Draws a fresh modulus of modulusBits bits with exponent 17 from the auto-seeded pool; the
    // encryptor below is built from this private key and so carries its public half.
    decryptor.AccessKey().Initialize(rng, modulusBits, CryptoPP::Integer(17));
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Encryptor encryptor(decryptor);

    CryptoPP::ByteQueue privateDer;
    decryptor.AccessKey().Save(privateDer);
    CryptoPP::ByteQueue publicDer;
    encryptor.AccessKey().Save(publicDer);
    return {derToHex(privateDer), derToHex(publicDer)};
}

std::vector<std::byte> rsaSignSha256(std::span<const std::byte> data, std::span<const std::byte> privateKeyDer) {
    try {
        CryptoPP::AutoSeededRandomPool rng;
        Signer signer;
        CryptoPP::ArraySource keySource(bytePointer(privateKeyDer), privateKeyDer.size(), true);
        signer.AccessKey().Load(keySource);
        const auto& key = signer.GetKey();
        // The size test comes first so that, through the short-circuit, a too-large modulus is
        // refused before Validate spends time on it.
        if (key.GetModulus().BitCount() > maxModulusBits || !key.Validate(rng, 1))
            return {};

        // Sized for the longest possible signature, then cut to the length SignMessage reports.
        std::vector<std::byte> signature(signer.MaxSignatureLength());
        const std::size_t length = signer.SignMessage(rng, bytePointer(data), data.size(),
                                                      reinterpret_cast<CryptoPP::byte*>(signature.data()));
        signature.resize(length);
        return signature;
    } catch (const CryptoPP::Exception&) {
        // Undecodable, inconsistent or too short for a SHA-256 encoding.
        return {};
    }
}

bool rsaVerifySha256(std::span<const std::byte> data, std::span<const std::byte> publicKeyDer,
                     std::span<const std::byte> signature) {
    try {
        CryptoPP::RSAFunction key;
        CryptoPP::ArraySource keySource(bytePointer(publicKeyDer), publicKeyDer.size(), true);
        key.Load(keySource);
        CryptoPP::AutoSeededRandomPool rng;
        if (key.GetModulus().BitCount() > maxModulusBits || !key.Validate(rng, 0))
            return false;

        Verifier verifier(key);
        // A signature must be exactly as long as the modulus in bytes, 256 for a 2048-bit key; any
        // other length is refused without verifying.
        if (signature.size() != verifier.SignatureLength())
            return false;
        return verifier.VerifyMessage(bytePointer(data), data.size(), bytePointer(signature), signature.size());
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

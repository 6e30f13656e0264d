/*
 * Checks RSA key-pair generation and SHA-256 signing and verification. Keys come back as
 * upper-case hex of DER encodings, signatures are as long as the modulus, and verification rejects
 * any change to its inputs. Interoperability is tested both ways by running the openssl command in
 * a fresh temporary directory: OpenSSL must read our keys and verify our signatures, and our code
 * must verify, and reproduce byte for byte, OpenSSL's. The remaining tests feed empty, foreign,
 * truncated, corrupted and degenerate keys and expect an empty signature or false.
 */
#include "foundations/rsa.h"

#include "foundations/checksums.h"

#include <gtest/gtest.h>

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Copies each char as one byte, giving text.size() bytes with no terminator.
std::vector<std::byte> bytesOf(std::string_view text) {
    std::vector<std::byte> out;
    for (char c : text)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

// A fatal assertion in a void helper returns only from the helper, so the calling test goes on and
// a failed write shows up later as a mismatch.
void writeFile(const fs::path& path, std::span<const std::byte> data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::vector<std::byte> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a file that cannot be opened reads as nothing and gives an empty
    // vector.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytesOf(text);
}

struct CommandResult {
    int status;
    std::string output;  // standard output and standard error together
};

// Standard error is merged into the pipe so openssl's complaints appear in assertion messages.
// status stays -1 if popen fails; otherwise it is pclose's wait status, which is 0 only for a
// normal exit with code 0.
CommandResult run(const std::string& command) {
    CommandResult result{-1, ""};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> chunk{};
    // fread returns 0 at end of stream or on error, which ends the loop.
    while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe))
        result.output.append(chunk.data(), n);
    result.status = pclose(pipe);
    return result;
}

// DER-encodes a Crypto++ key object through a ByteQueue, so tests can build keys from chosen
// numbers and pass them as bytes.
std::vector<std::byte> derOf(const CryptoPP::ASN1Object& key) {
    CryptoPP::ByteQueue queue;
    key.DEREncode(queue);
    std::vector<std::byte> der(queue.CurrentSize());
    queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
    return der;
}

// One 1024-bit pair made here, shared by the tests of this program (making keys is slow).
struct KeyPair {
    std::string privateText;
    std::string publicText;
    std::vector<std::byte> privateDer;
    std::vector<std::byte> publicDer;
};

const KeyPair& ourKeys() {
    // A function-local static is initialised once, on first use and thread-safely, so tests after
    // the first reuse the pair. The DER copies are decoded from the hex text, because the sign and
    // verify functions take raw bytes.
    static const KeyPair keys = [] {
        auto [privateText, publicText] = makeRsaKeyPair(1024);
        return KeyPair{privateText, publicText, hexToBytes(privateText), hexToBytes(publicText)};
    }();
    return keys;
}

class RsaWithOpenSsl : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rsa_test_XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why the pattern's own buffer is passed;
        // each test gets its own new directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Removal errors are ignored so teardown cannot fail the test.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string path(const char* name) const { return (dir / name).string(); }

    fs::path dir;
};

// Only digits and 'A' to 'F' pass. The cast keeps a negative char out of isdigit, and empty text
// passes, which is why the caller checks emptiness separately.
bool isUpperHex(const std::string& text) {
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F'))
            return false;
    return true;
}

TEST(Rsa, KeyPairIsUpperCaseHexOfUsableKeys) {
    // Hex uses two characters per byte, so its length is even. A 1024-bit modulus gives 128-byte
    // signatures, for empty data too, and a second generation must not repeat the keys.
    const KeyPair& keys = ourKeys();
    for (const std::string* text : {&keys.privateText, &keys.publicText}) {
        EXPECT_FALSE(text->empty());
        EXPECT_EQ(text->size() % 2, 0u);
        EXPECT_TRUE(isUpperHex(*text)) << *text;
    }
    const auto data = bytesOf("signed payload");
    const auto signature = rsaSignSha256(data, keys.privateDer);
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_TRUE(rsaVerifySha256(data, keys.publicDer, signature));
    EXPECT_EQ(rsaSignSha256({}, keys.privateDer).size(), 128u);

    const auto [otherPrivate, otherPublic] = makeRsaKeyPair(1024);
    EXPECT_NE(otherPrivate, keys.privateText);
    EXPECT_NE(otherPublic, keys.publicText);
}

TEST(Rsa, TamperingGivesFalse) {
    const KeyPair& keys = ourKeys();
    const auto data = bytesOf("the directory tree of a pack");
    // Each case below changes exactly one input of a valid check: one flipped data bit, a flipped
    // first or last signature byte, a signature one byte short or long, no signature, or the
    // public key of a fresh pair.
    const auto signature = rsaSignSha256(data, keys.privateDer);
    ASSERT_TRUE(rsaVerifySha256(data, keys.publicDer, signature));

    auto changedData = data;
    changedData[5] ^= std::byte{0x01};
    auto firstByte = signature;
    firstByte.front() ^= std::byte{0x80};
    auto lastByte = signature;
    lastByte.back() ^= std::byte{0x01};
    auto shorter = signature;
    shorter.pop_back();
    auto longer = signature;
    longer.push_back(std::byte{0});
    const auto otherPublic = hexToBytes(makeRsaKeyPair(1024).second);

    const struct {
        const char* name;
        std::vector<std::byte> data;
        std::vector<std::byte> key;
        std::vector<std::byte> signature;
    } cases[] = {
        {"changed data", changedData, keys.publicDer, signature},
        {"first signature byte", data, keys.publicDer, firstByte},
        {"last signature byte", data, keys.publicDer, lastByte},
        {"signature one byte short", data, keys.publicDer, shorter},
        {"signature one byte long", data, keys.publicDer, longer},
        {"empty signature", data, keys.publicDer, {}},
        {"another pair's key", data, otherPublic, signature},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(rsaVerifySha256(c.data, c.key, c.signature)) << c.name;
}

TEST_F(RsaWithOpenSsl, OpenSslReadsOurKeysAndVerifiesOurSignature) {
    // Both keys are written as DER, and openssl must parse each one and report 1024 bits and
    // public exponent 17.
    const KeyPair& keys = ourKeys();
    writeFile(path("private.der"), keys.privateDer);
    writeFile(path("public.der"), keys.publicDer);

    const auto privateInfo = run("openssl pkey -inform DER -in " + path("private.der") + " -noout -text");
    ASSERT_EQ(privateInfo.status, 0) << privateInfo.output;
    EXPECT_NE(privateInfo.output.find("Private-Key: (1024 bit"), std::string::npos) << privateInfo.output;
    EXPECT_NE(privateInfo.output.find("publicExponent: 17 (0x11)"), std::string::npos) << privateInfo.output;

    const auto publicInfo = run("openssl pkey -pubin -inform DER -in " + path("public.der") + " -noout -text");
    ASSERT_EQ(publicInfo.status, 0) << publicInfo.output;
    EXPECT_NE(publicInfo.output.find("Public-Key: (1024 bit)"), std::string::npos) << publicInfo.output;
    EXPECT_NE(publicInfo.output.find("Exponent: 17 (0x11)"), std::string::npos) << publicInfo.output;

    // The public key OpenSSL derives from our private key is our public key.
    const auto derived = run("openssl pkey -inform DER -in " + path("private.der") + " -pubout -outform DER -out " +
                             path("derived.der"));
    ASSERT_EQ(derived.status, 0) << derived.output;
    // Byte equality means our public DER is exactly the encoding openssl writes for the same key.
    EXPECT_EQ(readFile(path("derived.der")), keys.publicDer);

    const auto data = bytesOf("bytes signed here, checked by OpenSSL");
    writeFile(path("data.bin"), data);
    writeFile(path("signature.bin"), rsaSignSha256(data, keys.privateDer));
    const std::string verify = "openssl dgst -sha256 -verify " + path("public.der") +
                               " -keyform DER -signature " + path("signature.bin") + " ";
    // openssl dgst exits 0 and prints "Verified OK" on success; the nonzero status for the
    // tampered file shows the check is not trivially passing.
    const auto accepted = run(verify + path("data.bin"));
    EXPECT_EQ(accepted.status, 0) << accepted.output;
    EXPECT_NE(accepted.output.find("Verified OK"), std::string::npos) << accepted.output;

    auto tampered = data;
    tampered[0] ^= std::byte{0x20};
    writeFile(path("tampered.bin"), tampered);
    EXPECT_NE(run(verify + path("tampered.bin")).status, 0);
}

TEST_F(RsaWithOpenSsl, OpenSslSignatureVerifiesHere) {
    // A 2048-bit key with OpenSSL's usual exponent, so nothing here assumes our own choices.
    const auto made = run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path("key.pem"));
    ASSERT_EQ(made.status, 0) << made.output;
    // pkey writes the traditional form; our keys are PKCS #8.
    ASSERT_EQ(run("openssl pkcs8 -topk8 -nocrypt -in " + path("key.pem") + " -outform DER -out " + path("private.der"))
                  .status,
              0);
    ASSERT_EQ(run("openssl pkey -in " + path("key.pem") + " -pubout -outform DER -out " + path("public.der")).status,
              0);

    const auto data = bytesOf("bytes signed by OpenSSL, checked here");
    writeFile(path("data.bin"), data);
    const auto signed_ = run("openssl dgst -sha256 -sign " + path("key.pem") + " -out " + path("signature.bin") +
                             " " + path("data.bin"));
    ASSERT_EQ(signed_.status, 0) << signed_.output;

    const auto publicDer = readFile(path("public.der"));
    const auto signature = readFile(path("signature.bin"));
    // A 2048-bit modulus gives a 256-byte signature.
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(rsaVerifySha256(data, publicDer, signature));

    // PKCS #1 v1.5 signatures are deterministic: signing with OpenSSL's private key here
    // gives OpenSSL's bytes exactly.
    EXPECT_EQ(rsaSignSha256(data, readFile(path("private.der"))), signature);

    auto tampered = data;
    tampered.back() ^= std::byte{0x01};
    EXPECT_FALSE(rsaVerifySha256(tampered, publicDer, signature));
}

TEST_F(RsaWithOpenSsl, WrongTypeKeysAreRefused) {
    // EC keys in PKCS #8 and public-key DER form are valid encodings of the wrong key type:
    // signing must give empty and verification false.
    ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path("ec.pem")).status, 0);
    ASSERT_EQ(run("openssl pkcs8 -topk8 -nocrypt -in " + path("ec.pem") + " -outform DER -out " + path("ec_private.der"))
                  .status,
              0);
    ASSERT_EQ(run("openssl pkey -in " + path("ec.pem") + " -pubout -outform DER -out " + path("ec_public.der")).status,
              0);
    const auto data = bytesOf("data");
    const auto signature = rsaSignSha256(data, ourKeys().privateDer);
    EXPECT_TRUE(rsaSignSha256(data, readFile(path("ec_private.der"))).empty());
    EXPECT_FALSE(rsaVerifySha256(data, readFile(path("ec_public.der")), signature));
}

// Keys come from pack and key files on disk: whatever their bytes, signing answers empty
// and verification false, and the process carries on.
TEST(Rsa, UnusableKeysAnswerEmptyOrFalse) {
    const KeyPair& keys = ourKeys();
    const auto data = bytesOf("data");
    const auto signature = rsaSignSha256(data, keys.privateDer);
    const auto shortKeys = makeRsaKeyPair(384);  // too short for a SHA-256 PKCS #1 encoding

    // A fixed seed gives the same noise on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::vector<std::byte> noise(300);
    for (auto& b : noise)
        b = static_cast<std::byte>(random());

    const struct {
        const char* name;
        std::vector<std::byte> privateKey;
        std::vector<std::byte> publicKey;
    } cases[] = {
        {"empty", {}, {}},
        {"hex text instead of DER", bytesOf(keys.privateText), bytesOf(keys.publicText)},
        {"the other half of the pair", keys.publicDer, keys.privateDer},
        {"random bytes", noise, noise},
        {"too short a modulus", hexToBytes(shortKeys.first), hexToBytes(shortKeys.second)},
    };
    // Each case passes the same unusable bytes to both calls, except where the two halves of the
    // pair are swapped.
    for (const auto& c : cases) {
        EXPECT_TRUE(rsaSignSha256(data, c.privateKey).empty()) << c.name;
        EXPECT_FALSE(rsaVerifySha256(data, c.publicKey, signature)) << c.name;
    }
}

TEST(Rsa, TruncatedOrCorruptedKeysAnswerEmptyOrFalse) {
    const KeyPair& keys = ourKeys();
    const auto data = bytesOf("data");
    const auto signature = rsaSignSha256(data, keys.privateDer);

    // Every prefix of the public key is tried, starting from empty, and ASSERT stops at the first
    // length that verifies.
    for (std::size_t length = 0; length < keys.publicDer.size(); ++length) {
        const std::span<const std::byte> truncated(keys.publicDer.data(), length);
        ASSERT_FALSE(rsaVerifySha256(data, truncated, signature)) << "public key cut to " << length;
    }
    // The private key is cut at every seventh length to keep the loop short.
    for (std::size_t length = 0; length < keys.privateDer.size(); length += 7) {
        const std::span<const std::byte> truncated(keys.privateDer.data(), length);
        ASSERT_TRUE(rsaSignSha256(data, truncated).empty()) << "private key cut to " << length;
    }
    // Every single-byte corruption of the public key either fails to decode or no longer
    // matches the signature.
    for (std::size_t i = 0; i < keys.publicDer.size(); ++i) {
        auto corrupted = keys.publicDer;
        // XOR with 0x41 changes every byte, whatever its value.
        corrupted[i] ^= std::byte{0x41};
        ASSERT_FALSE(rsaVerifySha256(data, corrupted, signature)) << "byte " << i;
    }
}

TEST(Rsa, DegeneratePublicKeysAnswerFalse) {
    const auto data = bytesOf("data");
    // A 128-byte signature of all 1 bytes is checked against public keys built directly from
    // chosen numbers; every case must verify false.
    const std::vector<std::byte> signature(128, std::byte{1});
    // Beyond any real signing key; with an exponent as large it would take minutes.
    const CryptoPP::Integer hugeModulus = CryptoPP::Integer::Power2(20000) + 1;
    const struct {
        const char* name;
        CryptoPP::Integer n;
        CryptoPP::Integer e;
    } cases[] = {
        {"zero modulus", CryptoPP::Integer::Zero(), CryptoPP::Integer(17)},
        {"modulus one", CryptoPP::Integer::One(), CryptoPP::Integer(17)},
        {"even modulus", CryptoPP::Integer::Power2(1023), CryptoPP::Integer(17)},
        {"exponent one", CryptoPP::Integer::Power2(1023) + 1, CryptoPP::Integer::One()},
        {"exponent above modulus", CryptoPP::Integer::Power2(1023) + 1, CryptoPP::Integer::Power2(1024) + 1},
        {"huge modulus and exponent", hugeModulus, hugeModulus - 2},
    };
    // Each key is initialised from the chosen modulus and exponent, DER-encoded, and passed in as
    // bytes.
    for (const auto& c : cases) {
        CryptoPP::RSAFunction key;
        key.Initialize(c.n, c.e);
        EXPECT_FALSE(rsaVerifySha256(data, derOf(key), signature)) << c.name;
    }
}

} // namespace

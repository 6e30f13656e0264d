/*
 * Checks the MD5 digests and RSA signatures that version-2 VPK directory files carry, comparing
 * them with md5sum and openssl run as shell commands. Layout reads the section sizes from a file's
 * header so a test can find each section, and bakeVersionTwo builds and reopens a pack with data
 * in the directory file and in numbered archives. The tests flip single bytes, sign with generated
 * or hand-made keys, and check verification results and file sizes. They also check that unusable
 * keys and hostile header sizes leave the file as it was. The helpers need a POSIX shell with
 * tail, head, md5sum and openssl, and /proc/self/fd for the open-file check.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundations/checksums.h"
#include "foundations/rsa.h"
#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"
#include "tests/support/allocation_cap.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::VPK;

namespace {

// Output of a shell command (the independent tools: md5sum, openssl).
std::string run(const std::string& command) {
    std::string output;
    // Runs the command through the shell; if popen fails, the empty string is returned, and no
    // expected digest or openssl message matches it.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer{};
    // Reads until fread returns 0, at the end of the output or on error; stderr is captured only
    // where the command redirects it.
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), got);
    }
    ::pclose(pipe);
    return output;
}

std::string md5sumOfRange(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    // tail -c +N counts from 1, hence offset + 1, so offset 0 starts at the first byte; head then
    // keeps length bytes.
    const std::string out = run("tail -c +" + std::to_string(offset + 1) + " '" + path.string() + "' | head -c " +
                                std::to_string(length) + " | md5sum");
    // md5sum prints 32 hex digits and then a file name, so the first 32 characters are the digest.
    return out.substr(0, 32);
}

// Reads a little-endian u32 at a byte offset; bytes.at throws when the four bytes run past the
// end.
std::uint32_t u32At(const Bytes& bytes, std::uint64_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes.at(at + i)) << (8 * i);
    }
    return value;
}

std::string hexAt(const Bytes& bytes, std::uint64_t at, std::uint64_t length) {
    // The span is not bounds-checked, so callers keep at + length within bytes.
    return bytesToHex(std::span<const std::byte>(bytes.data() + at, length));
}

// The layout of a version 2 directory file, read from its headers.
struct Layout {
    // The five sizes a version-2 header stores after its first two fields: the tree, the data, the
    // archive-MD5 records, the other-MD5 section and the signature.
    std::uint64_t treeSize, dataSize, recordsSize, otherSize, signatureSize;
    // Seven u32 header fields take 28 bytes, so the tree starts at 28, and each later section
    // starts where the one before it ends.
    std::uint64_t treeStart() const { return 28; }
    std::uint64_t dataStart() const { return 28 + treeSize; }
    std::uint64_t recordsStart() const { return dataStart() + dataSize; }
    std::uint64_t digestsStart() const { return recordsStart() + recordsSize; }
    std::uint64_t signatureStart() const { return digestsStart() + otherSize; }
};

Layout layoutOf(const Bytes& file) {
    // Header offsets 8 to 24 in steps of 4, skipping the first two u32 fields.
    return {u32At(file, 8), u32At(file, 12), u32At(file, 16), u32At(file, 20), u32At(file, 24)};
}

class VpkSignTest : public ScratchDirTest {
protected:
    // A version 2 pack with data in the directory file and in two archives, baked with
    // archive MD5 records.
    std::unique_ptr<PackFile> bakeVersionTwo(const std::string& name = "pak01_dir.vpk") {
        const auto path = pathIn(name);
        auto pack = VPK::create(path, 2);
        EXPECT_NE(pack, nullptr);
        // With a 1000-byte limit, the entries are split over numbered archives; a test below
        // expects byte 5 of pak01_000.vpk to belong to data/first.bin.
        dynamic_cast<VPK&>(*pack).setArchiveSizeLimit(1000);
        EXPECT_TRUE(pack->addEntry("dir/in_directory.txt", bytesOf("kept in the directory file"), {0, 5, 0, true}));
        EXPECT_TRUE(pack->addEntry("data/first.bin", patternBytes(1500, 1)));
        EXPECT_TRUE(pack->addEntry("data/second.bin", patternBytes(700, 2)));
        // The 16 here matches the stored length of 300 - 16 that expectDigestsMatchMd5sum skips as
        // the preloaded entry.
        EXPECT_TRUE(pack->addEntry("data/preloaded.bin", patternBytes(300, 3), {0, 5, 16, false}));
        packfile::BakeOptions options;
        // Asks the bake for one archive-MD5 record per entry, which are the records the digest
        // checks read.
        options.generateArchiveMd5s = true;
        EXPECT_TRUE(pack->bake("", options, nullptr));
        // The pack is reopened from disk so the tests see the file as written, not the state that
        // was baked.
        return VPK::open(path);
    }

    fs::path dirFile() const { return root / "pak01_dir.vpk"; }
};

TEST_F(VpkSignTest, VersionOneHasNothingToCheckAndCannotBeSigned) {
    auto pack = VPK::create(pathIn("v1_dir.vpk"), 1);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->addEntry("a.txt", bytesOf("abc")));
    ASSERT_TRUE(pack->bake());
    ASSERT_TRUE(VPK::generateKeyPairFiles(pathIn("k")));
    auto& vpk = dynamic_cast<VPK&>(*pack);
    EXPECT_FALSE(vpk.hasPackFileChecksum());
    // With no checksum and no signature, both verify calls return true, since there is nothing to
    // fail.
    EXPECT_TRUE(vpk.verifyPackFileChecksum());
    EXPECT_FALSE(vpk.hasPackFileSignature());
    EXPECT_TRUE(vpk.verifyPackFileSignature());
    const Bytes before = readFile(root / "v1_dir.vpk");
    // Both signing paths refuse a version-1 file, and the file's bytes stay the same.
    EXPECT_FALSE(vpk.sign(pathIn("k.privatekey.vdf")));
    const auto [privateHex, publicHex] = makeRsaKeyPair(1024);
    EXPECT_FALSE(vpk.sign(hexToBytes(privateHex), hexToBytes(publicHex)));
    EXPECT_EQ(readFile(root / "v1_dir.vpk"), before);
}

// Checks every digest of a version 2 directory file against md5sum over the byte ranges
// it covers; returns the number of archive-MD5 records whose range was checked.
int expectDigestsMatchMd5sum(const fs::path& dirFile, std::size_t expectedRecords) {
    const Bytes file = readFile(dirFile);
    const Layout layout = layoutOf(file);
    EXPECT_EQ(layout.otherSize, 48u);
    EXPECT_EQ(layout.signatureSize, 0u);
    EXPECT_EQ(layout.recordsSize, expectedRecords * 28);  // one record per entry
    // With no signature, the other-MD5 section ends the file.
    EXPECT_EQ(layout.signatureStart(), file.size());

    const std::uint64_t digests = layout.digestsStart();
    // The 48-byte other section holds three 16-byte digests: the first covers the tree and the
    // second covers the archive-MD5 records.
    EXPECT_EQ(hexAt(file, digests, 16), md5sumOfRange(dirFile, layout.treeStart(), layout.treeSize));
    EXPECT_EQ(hexAt(file, digests + 16, 16), md5sumOfRange(dirFile, layout.recordsStart(), layout.recordsSize));
    // The third digest covers the file from byte 0 up to itself, the first two digests included,
    // so a change to either of them changes it too.
    EXPECT_EQ(hexAt(file, digests + 32, 16), md5sumOfRange(dirFile, 0, digests + 32));

    // Each record's digest covers the entry's bytes where the record says they lie, in the
    // files just written (entries without preload bytes, whose range is the whole entry).
    int checkedRanges = 0;
    // Each record is 28 bytes: the archive index, offset and length as u32, then a 16-byte MD5.
    for (std::uint64_t at = layout.recordsStart(); at < layout.digestsStart(); at += 28) {
        const std::uint32_t archive = u32At(file, at);
        const std::uint32_t offset = u32At(file, at + 4);
        const std::uint32_t length = u32At(file, at + 8);
        const std::string digest = hexAt(file, at + 12, 16);
        if (length == 300 - 16) {
            continue;  // the preloaded entry's digest also covers its preload bytes
        }
        // Builds the three-digit archive suffix: archive 3 gives "1003", and substr(1) leaves
        // "003".
        const std::string archiveName = std::to_string(1000 + archive).substr(1);
        const fs::path holder = archive == 0x7FFF ? dirFile : dirFile.parent_path() / ("pak01_" + archiveName + ".vpk");
        // Offsets into the directory file count from the start of its data section, and offsets
        // into an archive count from its first byte.
        const std::uint64_t start = archive == 0x7FFF ? layout.dataStart() + offset : offset;
        EXPECT_EQ(digest, md5sumOfRange(holder, start, length)) << holder << " @" << start;
        ++checkedRanges;
    }
    return checkedRanges;
}

TEST_F(VpkSignTest, BakedDigestsAgreeWithMd5sumOverTheSameRanges) {
    auto pack = bakeVersionTwo();
    ASSERT_NE(pack, nullptr);
    EXPECT_TRUE(pack->hasPackFileChecksum());
    EXPECT_TRUE(pack->verifyPackFileChecksum());
    EXPECT_TRUE(pack->verifyEntryChecksums().empty());
    // Four records, one per entry; three ranges are checked, and the preloaded entry is the one
    // skipped.
    EXPECT_EQ(expectDigestsMatchMd5sum(dirFile(), 4), 3);

    // Baked into another directory, with one more entry in the directory file and one in an
    // archive: the records describe the new files, not the old ones.
    ASSERT_TRUE(pack->addEntry("dir/later.txt", bytesOf("added before moving"), {0, 5, 0, true}));
    ASSERT_TRUE(pack->addEntry("data/later.bin", patternBytes(900, 4)));
    packfile::BakeOptions options;
    options.generateArchiveMd5s = true;
    ASSERT_TRUE(pack->bake(pathIn("moved"), options, nullptr));
    EXPECT_TRUE(pack->verifyPackFileChecksum());
    // Six entries now, and the preloaded record is still the only one skipped.
    EXPECT_EQ(expectDigestsMatchMd5sum(root / "moved" / "pak01_dir.vpk", 6), 5);
    // The file is reopened from the new place so the digests are checked as read from disk.
    auto reopened = VPK::open(pathIn("moved/pak01_dir.vpk"));
    ASSERT_NE(reopened, nullptr);
    EXPECT_TRUE(reopened->verifyPackFileChecksum());
    EXPECT_TRUE(reopened->verifyEntryChecksums().empty());
}

TEST_F(VpkSignTest, OneFlippedByteFailsVerification) {
    ASSERT_NE(bakeVersionTwo(), nullptr);
    const Bytes pristine = readFile(dirFile());
    const Layout layout = layoutOf(pristine);
    struct Case {
        const char* name;
        std::uint64_t at;
    };
    // Each offset lies in a range some digest covers or in a digest itself; +13 falls inside the
    // first record's MD5, past its three u32 fields.
    const std::vector<Case> cases = {
        {"tree", layout.treeStart()},
        {"data section", layout.dataStart() + 1},
        {"archive MD5 section", layout.recordsStart() + 13},
        {"tree digest", layout.digestsStart() + 1},
        {"record digest", layout.digestsStart() + 17},
        {"whole-file digest", layout.digestsStart() + 33},
    };
    for (const auto& c : cases) {
        Bytes damaged = pristine;
        // Flipping one bit changes one byte and leaves a file that still opens, so only
        // verification can fail.
        damaged[c.at] ^= std::byte{0x20};
        writeFile(dirFile(), damaged);
        auto pack = VPK::open(dirFile().string());
        ASSERT_NE(pack, nullptr) << c.name;
        EXPECT_FALSE(pack->verifyPackFileChecksum()) << c.name;
    }
    // The file is restored so the archive check below starts from an intact directory file.
    writeFile(dirFile(), pristine);

    // The digests do not cover the numbered archives; their entries' CRCs do.
    const fs::path archive = root / "pak01_000.vpk";
    Bytes archiveBytes = readFile(archive);
    // Byte 5 of archive 000 lies in data/first.bin, so that is the only entry reported.
    archiveBytes[5] ^= std::byte{0x01};
    writeFile(archive, archiveBytes);
    auto pack = VPK::open(dirFile().string());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->verifyEntryChecksums(), std::vector<std::string>{"data/first.bin"});
}

TEST_F(VpkSignTest, KeyFilesHaveTheFixedLayout) {
    ASSERT_TRUE(VPK::generateKeyPairFiles(pathIn("k")));
    const std::string privateText = textOf(readFile(root / "k.privatekey.vdf"));
    const std::string publicText = textOf(readFile(root / "k.publickey.vdf"));

    const std::string privatePrefix = "private_key\n{\n\ttype \"rsa\"\n\trsa_private_key \"";
    // rfind from position 0 can only match at the start, which makes this a prefix test.
    ASSERT_EQ(privateText.rfind(privatePrefix, 0), 0u);
    const std::size_t privateEnd = privateText.find('"', privatePrefix.size());
    const std::string privateHex = privateText.substr(privatePrefix.size(), privateEnd - privatePrefix.size());
    const std::string publicPrefix = "public_key\n{\n\ttype \"rsa\"\n\trsa_public_key \"";
    ASSERT_EQ(publicText.rfind(publicPrefix, 0), 0u);
    const std::string publicHex =
        publicText.substr(publicPrefix.size(), publicText.find('"', publicPrefix.size()) - publicPrefix.size());

    // The private file also holds a copy of the public key, nested after "private_key_encrypted
    // 0".
    EXPECT_EQ(privateText, privatePrefix + privateHex +
                               "\"\n\tprivate_key_encrypted 0\n\tpublic_key\n\t{\n\t\ttype \"rsa\"\n\t\trsa_public_key \"" +
                               publicHex + "\"\n\t}\n}\n");
    EXPECT_EQ(publicText, publicPrefix + publicHex + "\"\n}\n");
    // Five lines: the name, the opening brace, the type, the key and the closing brace.
    EXPECT_EQ(std::count(publicText.begin(), publicText.end(), '\n'), 5);
    for (const std::string& hex : {privateHex, publicHex}) {
        EXPECT_FALSE(hex.empty());
        // Keys are written in upper-case hex only.
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }

    // OpenSSL reads the public key as a 1024-bit RSA key with exponent 17.
    writeFile(root / "pub.der", hexToBytes(publicHex));
    // Parses the DER public key outside this code, with stderr merged so that any failure message
    // shows up in the assertion.
    const std::string described = run("openssl pkey -pubin -inform DER -in '" + (root / "pub.der").string() +
                                      "' -noout -text 2>&1");
    EXPECT_NE(described.find("1024 bit"), std::string::npos) << described;
    EXPECT_NE(described.find("Exponent: 17 (0x11)"), std::string::npos) << described;
}

TEST_F(VpkSignTest, SignedPackVerifiesHereAndInOpenSsl) {
    ASSERT_NE(bakeVersionTwo(), nullptr);
    ASSERT_TRUE(VPK::generateKeyPairFiles(pathIn("k")));
    auto pack = VPK::open(dirFile().string());
    ASSERT_NE(pack, nullptr);
    auto& vpk = dynamic_cast<VPK&>(*pack);
    EXPECT_FALSE(vpk.hasPackFileSignature());
    // Signs with the key file that generateKeyPairFiles wrote above.
    ASSERT_TRUE(vpk.sign(pathIn("k.privatekey.vdf")));
    EXPECT_TRUE(vpk.hasPackFileSignature());
    EXPECT_TRUE(vpk.verifyPackFileSignature());
    EXPECT_TRUE(vpk.verifyPackFileChecksum());

    // The file as another reader sees it.
    auto reopened = VPK::open(dirFile().string());
    ASSERT_NE(reopened, nullptr);
    EXPECT_TRUE(reopened->hasPackFileSignature());
    EXPECT_TRUE(reopened->verifyPackFileSignature());
    EXPECT_TRUE(reopened->verifyPackFileChecksum());
    EXPECT_EQ(reopened->readEntry("data/second.bin"), patternBytes(700, 2));
    auto byExtension = PackFile::open(dirFile().string());
    ASSERT_NE(dynamic_cast<VPK*>(byExtension.get()), nullptr);
    EXPECT_TRUE(byExtension->verifyPackFileSignature());

    // The section the header records is the section at the end of the file, and the
    // signature covers everything before it.
    const Bytes file = readFile(dirFile());
    const Layout layout = layoutOf(file);
    // The signature section is last in the file: its start plus its size is the file size.
    ASSERT_EQ(layout.signatureStart() + layout.signatureSize, file.size());
    const std::uint32_t keySize = u32At(file, layout.signatureStart());
    // The section holds a u32 key length, the DER key, a u32 signature length, and then the
    // signature.
    const std::uint64_t signatureAt = layout.signatureStart() + 4 + keySize;
    const std::uint32_t signatureSize = u32At(file, signatureAt);
    // 128 bytes is one signature from a 1024-bit RSA key, the size of the generated key.
    EXPECT_EQ(signatureSize, 128u);
    // The 8 counts the two u32 length fields.
    EXPECT_EQ(layout.signatureSize, 8u + keySize + signatureSize);
    writeFile(root / "covered.bin", Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(layout.signatureStart())));
    writeFile(root / "key.der", Bytes(file.begin() + static_cast<std::ptrdiff_t>(layout.signatureStart() + 4),
                                      file.begin() + static_cast<std::ptrdiff_t>(layout.signatureStart() + 4 + keySize)));
    writeFile(root / "sig.bin", Bytes(file.begin() + static_cast<std::ptrdiff_t>(signatureAt + 4), file.end()));
    // Passes only if openssl accepts sig.bin as a SHA-256 RSA signature over covered.bin under the
    // key stored in the file.
    const std::string verified =
        run("cd '" + root.string() + "' && openssl pkey -pubin -inform DER -in key.der -out key.pem 2>&1 && "
            "openssl dgst -sha256 -verify key.pem -signature sig.bin covered.bin 2>&1");
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;

    // One changed byte under the signature is caught.
    Bytes damaged = file;
    // A data byte under the signature: the pack still opens, but the signature must no longer
    // verify.
    damaged[layout.dataStart() + 2] ^= std::byte{0x40};
    writeFile(dirFile(), damaged);
    auto tampered = VPK::open(dirFile().string());
    ASSERT_NE(tampered, nullptr);
    EXPECT_FALSE(tampered->verifyPackFileSignature());
}

TEST_F(VpkSignTest, ResigningWithAnotherKeySizeLeavesNoStaleBytes) {
    ASSERT_NE(bakeVersionTwo(), nullptr);
    auto pack = VPK::open(dirFile().string());
    ASSERT_NE(pack, nullptr);
    auto& vpk = dynamic_cast<VPK&>(*pack);
    // This is the size before any signature; each signing must add exactly one section to it,
    // whatever was signed before.
    const std::uint64_t unsignedSize = fs::file_size(dirFile());

    // Going from 2048 to 1024 bits shrinks the section, which would leave bytes of the longer one
    // behind if the file were not cut; the second 1024 re-signs at the same size.
    for (const std::uint16_t bits : {2048, 1024, 1024}) {
        const auto [privateHex, publicHex] = makeRsaKeyPair(bits);
        const Bytes publicKey = hexToBytes(publicHex);
        ASSERT_TRUE(vpk.sign(hexToBytes(privateHex), publicKey)) << bits;
        // The signature takes bits / 8 bytes, 256 for 2048 and 128 for 1024, and the 8 counts the
        // two length fields.
        EXPECT_EQ(fs::file_size(dirFile()), unsignedSize + 8 + publicKey.size() + bits / 8) << bits;
        auto reopened = VPK::open(dirFile().string());
        ASSERT_NE(reopened, nullptr);
        EXPECT_TRUE(reopened->verifyPackFileSignature()) << bits;
        EXPECT_TRUE(reopened->verifyPackFileChecksum()) << bits;
    }
    // A bake drops the signature; the baked pack checks out without one.
    ASSERT_TRUE(pack->bake());
    EXPECT_FALSE(pack->hasPackFileSignature());
    EXPECT_TRUE(pack->verifyPackFileChecksum());
}

// Files of this process that are held open although their name is gone, below dir.
std::vector<std::string> deletedFilesHeldOpenIn(const fs::path& dir) {
    std::vector<std::string> held;
    const std::string marker = " (deleted)";
    // On Linux each link in /proc/self/fd points at an open file, and the target of an unlinked
    // file ends in " (deleted)".
    for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(link.path(), error).string();
        // The trailing "/" stops a sibling directory whose name starts with root's name from
        // matching.
        if (!error && target.starts_with(dir.string() + "/") && target.ends_with(marker)) {
            held.push_back(target);
        }
    }
    return held;
}

// Signing replaces the directory file; the pack must let go of the file it read before, or the
// replaced file's space stays taken for as long as the pack lives.
TEST_F(VpkSignTest, SigningReleasesTheReplacedDirectoryFile) {
    ASSERT_NE(bakeVersionTwo(), nullptr);
    auto pack = VPK::open(dirFile().string());
    ASSERT_NE(pack, nullptr);
    // Reading first makes the pack read the directory file before signing replaces it.
    ASSERT_EQ(pack->readEntry("dir/in_directory.txt"), bytesOf("kept in the directory file"));
    const auto [privateHex, publicHex] = makeRsaKeyPair(1024);
    ASSERT_TRUE(dynamic_cast<VPK&>(*pack).sign(hexToBytes(privateHex), hexToBytes(publicHex)));
    EXPECT_EQ(deletedFilesHeldOpenIn(root), std::vector<std::string>{});
    // After signing, the entry must still read the same bytes from the new file.
    EXPECT_EQ(pack->readEntry("dir/in_directory.txt"), bytesOf("kept in the directory file"));
}

TEST_F(VpkSignTest, UnusableKeysNeverTouchThePack) {
    ASSERT_NE(bakeVersionTwo(), nullptr);
    ASSERT_TRUE(VPK::generateKeyPairFiles(pathIn("k")));
    fs::create_directories(root / "a_directory");
    writeFile(root / "no_private.vdf", bytesOf("private_key\n{\n\tpublic_key\n\t{\n\t\trsa_public_key \"ABCD\"\n\t}\n}\n"));
    writeFile(root / "bad_hex.vdf",
              bytesOf("private_key\n{\n\trsa_private_key \"ZZZZ\"\n\tpublic_key\n\t{\n\t\trsa_public_key \"0102\"\n\t}\n}\n"));
    auto pack = VPK::open(dirFile().string());
    ASSERT_NE(pack, nullptr);
    auto& vpk = dynamic_cast<VPK&>(*pack);
    const Bytes before = readFile(dirFile());

    // A public-key file, a missing path, a directory, a file with no rsa_private_key and one with
    // non-hex text must all fail.
    for (const std::string keyFile : {"k.publickey.vdf", "absent.privatekey.vdf", "a_directory", "no_private.vdf",
                                      "bad_hex.vdf"}) {
        EXPECT_FALSE(vpk.sign(pathIn(keyFile))) << keyFile;
    }
    const auto [privateA, publicA] = makeRsaKeyPair(1024);
    const auto [privateB, publicB] = makeRsaKeyPair(1024);
    Bytes truncatedPrivate = hexToBytes(privateA);
    // Only the first half of the DER private key is kept.
    truncatedPrivate.resize(truncatedPrivate.size() / 2);
    struct Case {
        const char* name;
        Bytes privateKey;
        Bytes publicKey;
    };
    const std::vector<Case> cases = {
        {"keys of two pairs", hexToBytes(privateA), hexToBytes(publicB)},
        {"truncated private key", truncatedPrivate, hexToBytes(publicA)},
        {"public key as private key", hexToBytes(publicA), hexToBytes(publicA)},
        {"garbage public key", hexToBytes(privateA), bytesOf("not a key at all")},
        {"empty keys", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(vpk.sign(c.privateKey, c.publicKey)) << c.name;
    }
    // None of the failed calls wrote anything: the bytes, the absent signature and the checksum
    // are all as before.
    EXPECT_EQ(readFile(dirFile()), before);
    EXPECT_FALSE(vpk.hasPackFileSignature());
    EXPECT_TRUE(vpk.verifyPackFileChecksum());
}

TEST_F(VpkSignTest, KeysFromThePackFileThatCannotBeUsedFailVerification) {
    ASSERT_NE(bakeVersionTwo(), nullptr);
    ASSERT_TRUE(VPK::generateKeyPairFiles(pathIn("k")));
    {
        auto pack = VPK::open(dirFile().string());
        ASSERT_TRUE(dynamic_cast<VPK&>(*pack).sign(pathIn("k.privatekey.vdf")));
    }
    const Bytes signedFile = readFile(dirFile());
    const Layout layout = layoutOf(signedFile);
    // Offsets into the key and the signature follow from the key length stored at the start of the
    // section.
    const std::uint32_t keySize = u32At(signedFile, layout.signatureStart());

    struct Case {
        const char* name;
        std::uint64_t at;
    };
    // +4 is the first key byte, keySize / 2 lands in the middle of the key, and +8 + keySize + 10
    // is inside the signature, past both length fields.
    const std::vector<Case> cases = {
        {"key DER header", layout.signatureStart() + 4},
        {"key modulus", layout.signatureStart() + 4 + keySize / 2},
        {"signature", layout.signatureStart() + 8 + keySize + 10},
    };
    for (const auto& c : cases) {
        Bytes damaged = signedFile;
        // Flips every bit of one byte; the file still opens, and verification must answer false.
        damaged[c.at] ^= std::byte{0xFF};
        writeFile(dirFile(), damaged);
        auto pack = VPK::open(dirFile().string());
        ASSERT_NE(pack, nullptr) << c.name;
        EXPECT_FALSE(pack->verifyPackFileSignature()) << c.name;
    }
}

TEST_F(VpkSignTest, HostileSectionSizesWithinBoundedMemory) {
    // Hand-made version 2 files: an empty tree and second headers whose sizes do not
    // match the file. Each either does not open or answers false, without large allocations.
    // Sizes that stay inside the file can be signed (there is simply no digest to
    // update); sizes past the end cannot, and leave the file as it was.
    struct Case {
        const char* name;
        std::uint32_t dataSize, recordsSize, otherSize, signatureSize;
        Bytes tail;
        bool signable;
    };
    // 48 zero bytes: an other-MD5 section of the full size whose digests match nothing.
    const Bytes digests(48, std::byte{0});
    const std::vector<Case> cases = {
        {"data section past 4 GiB sums", 0xFFFFFFF0, 0, 0, 0, {}, false},
        {"records past the end", 0, 28 * 1000, 48, 0, digests, false},
        {"other section shorter than a digest", 0, 0, 8, 0, Bytes(8, std::byte{0}), true},
        {"no other section", 0, 0, 0, 0, {}, true},
        {"all sizes maximal", 0xFFFFFFFF, 0xFFFFFFE4, 0xFFFFFFFF, 0xFFFFFFFF, digests, false},
    };
    for (const auto& c : cases) {
        ByteBuilder file;
        // A tree size of 1 and the single NUL below give an empty tree at offset 28.
        file.u32(0x55AA1234).u32(2).u32(1).u32(c.dataSize).u32(c.recordsSize).u32(c.otherSize).u32(c.signatureSize);
        file.u8(0).raw(c.tail);
        writeFile(root / "h_dir.vpk", file.bytes);
        const Bytes before = file.bytes;
        // Caps allocations at 16 MiB (16 << 20) while the case runs; anyRefused below reports
        // whether any request went over the cap.
        allocation_cap::Scope cap(16u << 20);
        std::unique_ptr<PackFile> pack;
        ASSERT_NO_THROW(pack = VPK::open(pathIn("h_dir.vpk"))) << c.name;
        if (pack) {
            auto& vpk = dynamic_cast<VPK&>(*pack);
            // No case carries matching digests, so the checksum never verifies.
            EXPECT_FALSE(vpk.verifyPackFileChecksum()) << c.name;
            EXPECT_NO_THROW((void)vpk.verifyPackFileSignature()) << c.name;
            const auto [privateHex, publicHex] = makeRsaKeyPair(1024);
            // Signing succeeds only in the cases marked signable, where the sizes stay inside the
            // file.
            EXPECT_EQ(vpk.sign(hexToBytes(privateHex), hexToBytes(publicHex)), c.signable) << c.name;
        }
        EXPECT_FALSE(cap.anyRefused()) << c.name;
        // A signed file must reopen and verify; an unsigned one must be the same byte for byte as
        // it was written.
        if (c.signable) {
            auto reopened = VPK::open(pathIn("h_dir.vpk"));
            ASSERT_NE(reopened, nullptr) << c.name;
            EXPECT_TRUE(reopened->verifyPackFileSignature()) << c.name;
        } else {
            EXPECT_EQ(readFile(root / "h_dir.vpk"), before) << c.name;
        }
    }
}

}  // namespace

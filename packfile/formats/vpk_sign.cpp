// VPK integrity: the MD5 sections of versions 2 and 54, the RSA signature section,
// signing a baked pack and the key files that signing reads.

// MD5 is what the format stores; the weak-algorithm namespace is where Crypto++ keeps it.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "foundations/byte_order.h"
#include "foundations/checksums.h"
#include "foundations/file_io.h"
#include "foundations/file_stream.h"
#include "foundations/keyvalues.h"
#include "foundations/rsa.h"
#include "packfile/staged_file.h"
#include "packfile/bake_support.h"
#include "packfile/record_reader.h"
#include "packfile/formats/vpk.h"

namespace packfile {

namespace {

using Digest = std::array<std::byte, 16>;

constexpr std::uint64_t otherMd5SectionSizeWithDigests = 48;
constexpr std::uint64_t digestSize = 16;
constexpr std::uint64_t extendedHeaderOffset = sizeof(VpkHeader);

constexpr const char* privateKeyTemplate =
    "private_key\n{\n\ttype \"rsa\"\n\trsa_private_key \"%s\"\n\tprivate_key_encrypted 0\n"
    "\tpublic_key\n\t{\n\t\ttype \"rsa\"\n\t\trsa_public_key \"%s\"\n\t}\n}\n";
constexpr const char* publicKeyTemplate = "public_key\n{\n\ttype \"rsa\"\n\trsa_public_key \"%s\"\n}\n";

// MD5 of a byte range of a file, read in blocks; nothing when the range is not wholly inside it.
std::optional<Digest> md5OfRange(const FileRecordReader& file, std::uint64_t offset, std::uint64_t length) {
    CryptoPP::Weak::MD5 md5;
    const bool read = file.forEachBlock(offset, length, [&md5](std::span<const std::byte> block) {
        md5.Update(reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size());
    });
    if (!read) {
        return std::nullopt;
    }
    Digest digest{};
    md5.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    return digest;
}

std::string formatKeyText(const char* format, const std::string& first, const std::string& second = {}) {
    const int length = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str());
    if (length < 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, first.c_str(), second.c_str());
    text.pop_back();  // the terminating NUL is not part of the file
    return text;
}

bool writeKeyFile(const std::string& path, const std::string& text) {
    FileStream out(path, FileStreamFlags::Truncate | FileStreamFlags::CreateIfMissing);
    if (out.fail()) {
        return false;
    }
    out.writeString(text, false, 0);
    return out.finishWriting();
}

} // namespace

bool VPK::verifyPackFileChecksum() const {
    if (!hasExtendedHeader()) {
        return true;
    }
    const auto file = FileRecordReader::open(fullFilePath);
    if (!file) {
        return false;
    }
    // Sizes come from the file: summed in 64 bits so that none can wrap past another.
    const std::uint64_t treeStart = headerSize();
    const std::uint64_t treeLength = header.treeSize;
    const std::uint64_t archiveMd5Start = treeStart + treeLength + extendedHeader.fileDataSectionSize;
    const std::uint64_t sectionsEnd =
        archiveMd5Start + extendedHeader.archiveMd5SectionSize + extendedHeader.otherMd5SectionSize;

    const auto tree = md5OfRange(*file, treeStart, treeLength);
    if (!tree || *tree != treeChecksum) {
        return false;
    }
    const auto records = md5OfRange(*file, archiveMd5Start, extendedHeader.archiveMd5SectionSize);
    if (!records || *records != archiveMd5SectionChecksum) {
        return false;
    }
    if (sectionsEnd < digestSize) {
        return false;
    }
    const auto whole = md5OfRange(*file, 0, sectionsEnd - digestSize);
    return whole && *whole == wholeFileChecksum;
}

bool VPK::hasPackFileSignature() const {
    return hasExtendedHeader() && !publicKey.empty() && !signature.empty();
}

bool VPK::verifyPackFileSignature() const {
    if (!hasExtendedHeader() || publicKey.empty() || signature.empty()) {
        return true;
    }
    const std::vector<std::byte> bytes = loadFileBytes(fullFilePath);
    const std::uint64_t sectionSize = std::uint64_t{publicKey.size()} + signature.size() + 8;
    if (sectionSize >= bytes.size()) {
        return false;
    }
    const std::span<const std::byte> covered(bytes.data(), bytes.size() - sectionSize);
    return rsaVerifySha256(covered, publicKey, signature);
}

bool VPK::sign(std::span<const std::byte> privateKey, std::span<const std::byte> publicKey) {
    if (!hasExtendedHeader() || privateKey.empty() || publicKey.empty()) {
        return false;
    }

    // The keys must work and belong together before the file is touched. The
    // signature's size is the modulus size, so one trial signature also gives
    // the size of the new section, which the signed header records.
    const std::array<std::byte, 1> probeData{};
    const std::vector<std::byte> probe = rsaSignSha256(probeData, privateKey);
    if (probe.empty() || !rsaVerifySha256(probeData, publicKey, probe)) {
        return false;
    }
    const std::uint64_t newSectionSize = 8 + std::uint64_t{publicKey.size()} + probe.size();
    if (!fitsIn32Bits(newSectionSize)) {
        return false;
    }

    // Sign only what the pack says it holds, and only when the file on disk is
    // the one this object describes (a pack changed since its last bake is not).
    const std::uint64_t sectionsEnd = std::uint64_t{headerSize()} + header.treeSize +
                                      extendedHeader.fileDataSectionSize + extendedHeader.archiveMd5SectionSize +
                                      extendedHeader.otherMd5SectionSize;
    if (sectionsEnd < headerSize()) {
        return false;
    }
    auto read = readFileRange(fullFilePath, 0, sectionsEnd);
    if (!read) {
        return false;
    }
    std::vector<std::byte> bytes = std::move(*read);
    ByteWriter expectedHeaders;
    expectedHeaders.put(header.signature).put(header.version).put(header.treeSize);
    expectedHeaders.put(extendedHeader.fileDataSectionSize).put(extendedHeader.archiveMd5SectionSize);
    expectedHeaders.put(extendedHeader.otherMd5SectionSize);
    if (!std::equal(expectedHeaders.data().begin(), expectedHeaders.data().end(), bytes.begin())) {
        return false;
    }

    // The second header records the new section's size, and the whole-file
    // digest covers the second header, so both change before signing.
    VpkExtendedHeader newSections = extendedHeader;
    newSections.signatureSectionSize = static_cast<std::uint32_t>(newSectionSize);
    storeLittleEndian(bytes.data() + extendedHeaderOffset + 12, newSections.signatureSectionSize);
    Digest newWholeFileChecksum = wholeFileChecksum;
    if (extendedHeader.otherMd5SectionSize == otherMd5SectionSizeWithDigests) {
        const std::uint64_t digestAt = sectionsEnd - digestSize;
        newWholeFileChecksum = md5Of(std::span<const std::byte>(bytes.data(), digestAt));
        std::copy(newWholeFileChecksum.begin(), newWholeFileChecksum.end(), bytes.begin() + digestAt);
    }

    std::vector<std::byte> newSignature = rsaSignSha256(bytes, privateKey);
    if (newSignature.size() != probe.size()) {
        return false;
    }

    // The signed bytes, then the section; the old section and anything after it go.
    appendLittleEndian(bytes, static_cast<std::uint32_t>(publicKey.size()));
    bytes.insert(bytes.end(), publicKey.begin(), publicKey.end());
    appendLittleEndian(bytes, static_cast<std::uint32_t>(newSignature.size()));
    bytes.insert(bytes.end(), newSignature.begin(), newSignature.end());

    StagedOutput out(fullFilePath);
    out.write(bytes);
    if (!out.commit()) {
        return false;
    }
    // The descriptor read before points at the replaced file, which would stay on disk, unseen,
    // for the pack's life; the next read opens the new one.
    dataFiles.closeAll();

    extendedHeader = newSections;
    wholeFileChecksum = newWholeFileChecksum;
    this->publicKey.assign(publicKey.begin(), publicKey.end());
    signature = std::move(newSignature);
    // The tree is that of the file signed, which a later bake of this pack starts from.
    noteTreeOnDisk();
    return true;
}

bool VPK::sign(const std::string& keyFilePath) {
    if (!hasExtendedHeader()) {
        return false;
    }
    const std::filesystem::file_status status = std::filesystem::status(keyFilePath);
    if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
        return false;
    }
    const std::string text = loadFileText(keyFilePath);
    const KeyValuesReader keys(text.data(), text.size(), false);
    const KeyValuesNode& privateKeyNode = keys.child("private_key");
    const std::string_view privateKeyHex = privateKeyNode.child("rsa_private_key").value;
    const std::string_view publicKeyHex = privateKeyNode.child("public_key").child("rsa_public_key").value;
    if (privateKeyHex.empty() || publicKeyHex.empty()) {
        return false;
    }
    return sign(hexToBytes(privateKeyHex), hexToBytes(publicKeyHex));
}

bool VPK::generateKeyPairFiles(const std::string& name) {
    const auto [privateKey, publicKey] = makeRsaKeyPair(1024);
    if (privateKey.empty() || publicKey.empty()) {
        return false;
    }
    const std::string privateText = formatKeyText(privateKeyTemplate, privateKey, publicKey);
    const std::string publicText = formatKeyText(publicKeyTemplate, publicKey);
    if (privateText.empty() || publicText.empty()) {
        return false;
    }
    return writeKeyFile(name + ".privatekey.vdf", privateText) && writeKeyFile(name + ".publickey.vdf", publicText);
}

} // namespace packfile

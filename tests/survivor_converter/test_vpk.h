#pragma once

// A VPK directory-file writer and reader for the tests, written from the file layout alone and
// sharing no code with the pack library, so that the converter's input and output are checked
// by something independent of what produced them.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testvpk {

inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

struct InputEntry {
    std::string path;  // written into the tree as given (case kept)
    std::string data;
    std::size_t preload = 0;  // leading bytes kept in the tree
};

inline void putU16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void putU32(std::string& out, std::uint32_t v) {
    putU16(out, v & 0xFFFF);
    putU16(out, v >> 16);
}

// A version-1 directory file holding every entry's data in its own data section.
inline std::string buildVpk(const std::vector<InputEntry>& entries) {
    // extension -> directory -> list of (name, entry)
    std::map<std::string, std::map<std::string, std::vector<std::pair<std::string, const InputEntry*>>>> tree;
    for (const auto& e : entries) {
        const auto slash = e.path.rfind('/');
        const std::string dir = slash == std::string::npos ? " " : e.path.substr(0, slash);
        const std::string file = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        const auto dot = file.rfind('.');
        const bool hasExt = dot != std::string::npos && dot != 0;
        tree[hasExt ? file.substr(dot + 1) : " "][dir].push_back({hasExt ? file.substr(0, dot) : file, &e});
    }
    std::string treeBytes;
    std::string data;
    for (const auto& [ext, dirs] : tree) {
        treeBytes += ext + '\0';
        for (const auto& [dir, files] : dirs) {
            treeBytes += dir + '\0';
            for (const auto& [name, e] : files) {
                const std::size_t preload = std::min(e->preload, e->data.size());
                treeBytes += name + '\0';
                putU32(treeBytes, crc32(e->data));
                putU16(treeBytes, static_cast<std::uint32_t>(preload));
                putU16(treeBytes, 0x7FFF);
                putU32(treeBytes, static_cast<std::uint32_t>(data.size()));
                putU32(treeBytes, static_cast<std::uint32_t>(e->data.size() - preload));
                putU16(treeBytes, 0xFFFF);
                treeBytes += e->data.substr(0, preload);
                data += e->data.substr(preload);
            }
            treeBytes += '\0';
        }
        treeBytes += '\0';
    }
    treeBytes += '\0';
    std::string file;
    putU32(file, 0x55AA1234u);
    putU32(file, 1);
    putU32(file, static_cast<std::uint32_t>(treeBytes.size()));
    return file + treeBytes + data;
}

struct Record {
    std::uint32_t crc = 0;
    std::uint16_t preloadCount = 0;
    std::uint16_t archive = 0;
    std::uint32_t offset = 0;
    std::uint32_t storedLength = 0;
    std::string data;  // preload bytes followed by the stored bytes
};

struct ParsedVpk {
    std::uint32_t version = 0;
    std::uint32_t treeSize = 0;
    std::size_t dataSectionSize = 0;
    std::map<std::string, Record> entries;  // by path as written in the tree
    std::vector<std::string> duplicates;
};

// Reads a version-1 directory file whose data all lies in the file itself. Throws on anything
// malformed, so a test learns about a broken file at once.
inline ParsedVpk parseVpk(const std::string& file) {
    std::size_t pos = 0;
    auto need = [&](std::size_t n) {
        if (pos > file.size() || file.size() - pos < n) throw std::runtime_error("VPK cut short");
    };
    auto u16 = [&] {
        need(2);
        std::uint32_t v = static_cast<unsigned char>(file[pos]) | static_cast<unsigned char>(file[pos + 1]) << 8;
        pos += 2;
        return static_cast<std::uint16_t>(v);
    };
    auto u32 = [&] {
        std::uint32_t lo = u16();
        return lo | static_cast<std::uint32_t>(u16()) << 16;
    };
    auto str = [&] {
        const auto end = file.find('\0', pos);
        if (end == std::string::npos) throw std::runtime_error("unterminated string");
        std::string s = file.substr(pos, end - pos);
        pos = end + 1;
        return s;
    };
    ParsedVpk vpk;
    if (u32() != 0x55AA1234u) throw std::runtime_error("bad signature");
    vpk.version = u32();
    if (vpk.version != 1) throw std::runtime_error("not version 1");
    vpk.treeSize = u32();
    const std::size_t dataStart = 12 + static_cast<std::size_t>(vpk.treeSize);
    if (dataStart > file.size()) throw std::runtime_error("tree size past the end");
    vpk.dataSectionSize = file.size() - dataStart;
    for (std::string ext = str(); !ext.empty(); ext = str()) {
        for (std::string dir = str(); !dir.empty(); dir = str()) {
            for (std::string name = str(); !name.empty(); name = str()) {
                std::string path = dir == " " ? "" : dir + "/";
                path += name;
                if (ext != " ") path += "." + ext;
                Record r;
                r.crc = u32();
                r.preloadCount = u16();
                r.archive = u16();
                r.offset = u32();
                r.storedLength = u32();
                if (u16() != 0xFFFF) throw std::runtime_error("bad terminator at " + path);
                need(r.preloadCount);
                r.data = file.substr(pos, r.preloadCount);
                pos += r.preloadCount;
                if (r.archive != 0x7FFF) throw std::runtime_error("data outside the directory file: " + path);
                if (static_cast<std::size_t>(r.offset) + r.storedLength > vpk.dataSectionSize)
                    throw std::runtime_error("data past the end: " + path);
                r.data += file.substr(dataStart + r.offset, r.storedLength);
                if (!vpk.entries.emplace(path, r).second) vpk.duplicates.push_back(path);
            }
        }
    }
    if (pos != dataStart) throw std::runtime_error("tree size does not match the tree");
    return vpk;
}

}  // namespace testvpk

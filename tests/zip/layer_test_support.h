#pragma once

// Helpers of the writer, reader and split-disk tests: owning writer and reader
// handles, a plain file record, and running the installed archive tools.

#include "tests/support/tool_run.h"
#include "zip/reader.h"
#include "zip/writer.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zip_test {

// A regular file made on a UNIX host, deflated.
inline zip::ZipFileInfo fileRecord(const char* name) {
    zip::ZipFileInfo info{};
    info.versionMadeBy = zip::hostUnix << 8 | 30;
    info.externalAttributes = 0100644u << 16;
    info.method = zip::ZipMethod::deflate;
    info.dosDate = 0x5A210000;
    info.name = name;
    return info;
}

template <class Handle, Handle* (*create)(), void (*destroy)(Handle**)>
class Owned {
public:
    Owned() : handle_(create()) {}
    ~Owned() { destroy(&handle_); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Handle* get() const { return handle_; }

private:
    Handle* handle_;
};

using WriterHandle = Owned<zip::ZipWriter, &zip::ZipWriter::create, &zip::ZipWriter::destroy>;
using ReaderHandle = Owned<zip::ZipReader, &zip::ZipReader::create, &zip::ZipReader::destroy>;

using pack_test::runTool;
using pack_test::ToolRun;
using pack_test::tabSeparatedListing;
using pack_test::toolInstalled;

// An entry as the reader saves it into a buffer of the length it asks for: the save's
// result, and its bytes (none when the save fails).
struct SavedEntry {
    std::int32_t result = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const SavedEntry&) const = default;
};

// Every entry the open reader lists, each saved on its own, by name.
inline std::map<std::string, SavedEntry> saveEachEntry(zip::ZipReader* reader) {
    std::map<std::string, SavedEntry> out;
    for (std::int32_t walk = zip::ZipReader::moveToFirstEntry(reader); walk == 0;
         walk = zip::ZipReader::moveToNextEntry(reader)) {
        zip::ZipFileInfo* info = nullptr;
        zip::ZipReader::entryInfo(reader, &info);
        SavedEntry saved;
        saved.data.resize(static_cast<std::size_t>(std::max(zip::ZipReader::entryBufferLength(reader), 0)));
        saved.result =
            zip::ZipReader::saveEntryToBuffer(reader, saved.data.data(), static_cast<std::int32_t>(saved.data.size()));
        if (saved.result != 0) {
            saved.data.clear();
        }
        out[info->name] = saved;
    }
    return out;
}

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Every entry as Python's reader sees it (after its own CRC test of all of them):
// name -> bytes in hex. The status is Python's exit status, non-zero when it could not
// read the archive or found a bad entry.
inline std::map<std::string, std::string> pythonEntries(const std::string& path, int* status) {
    static const char* listing = R"(python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: sys.exit("bad entry " + bad)
    for i in z.infolist(): print(i.filename + "\t" + z.read(i).hex())
')";
    const ToolRun python = runTool(std::string(listing) + " '" + path + "'");
    *status = python.status;
    return tabSeparatedListing(python.output);
}

// The same map for entries the test knows.
inline std::map<std::string, std::string> hexEntries(const std::map<std::string, std::vector<std::uint8_t>>& entries) {
    std::map<std::string, std::string> out;
    for (const auto& [name, data] : entries) {
        out[name] = hexOf(data);
    }
    return out;
}

} // namespace zip_test

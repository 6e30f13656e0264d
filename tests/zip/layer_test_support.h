#pragma once

// Helpers of the writer, reader and split-disk tests: owning writer and reader
// handles, a plain file record, and running the installed archive tools.

#include "zip/reader.h"
#include "zip/writer.h"

#include <cstdio>
#include <string>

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

struct ToolRun {
    int status;
    std::string output;
};

inline ToolRun runTool(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string text;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        text.append(buffer, got);
    }
    return {::pclose(pipe), text};
}

inline bool toolInstalled(const char* tool) { return runTool(std::string("command -v ") + tool).status == 0; }

} // namespace zip_test

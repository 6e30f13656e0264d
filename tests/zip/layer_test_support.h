#pragma once

// Helpers of the writer, reader and split-disk tests: owning writer and reader
// handles, a plain file record, and running the installed archive tools.

#include "tests/support/tool_run.h"
#include "zip/reader.h"
#include "zip/writer.h"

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
using pack_test::toolInstalled;

} // namespace zip_test

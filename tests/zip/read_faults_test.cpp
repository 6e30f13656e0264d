// Reads that must not pass for success: entries cut short, for every method and every way the
// reader saves them.

#include "zip/reader.h"

#include "archive_support.h"
#include "layer_test_support.h"
#include "zip/writer.h"

#include "tests/support/pack_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zip;
using namespace zip_test;

namespace {

constexpr std::size_t shortEntrySize = 200000;

struct MethodCase {
    const char* name;
    std::uint16_t method;
};

const MethodCase everyMethod[] = {
    {"stored", ZipMethod::stored}, {"deflate", ZipMethod::deflate}, {"bzip2", ZipMethod::bzip2},
    {"lzma", ZipMethod::lzma},     {"zstd", ZipMethod::zstd},       {"xz", ZipMethod::xz},
    {"ppmd", ZipMethod::ppmd},
};

// Text with a random tail, so that every coder has real work to do on either half.
Bytes shortEntryData() {
    Bytes data = textLike(shortEntrySize / 2, 7);
    const Bytes tail = patternBytes(shortEntrySize - data.size(), 8);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// One entry "cut.bin" by the method, sizes in its local header (no data descriptor), so that a
// directory rebuilt from the local headers still knows the entry's full size.
Bytes oneEntryArchive(std::uint16_t method, const Bytes& data) {
    ZipWriter* writer = ZipWriter::create();
    StreamHandle memory(writingStream());
    EXPECT_EQ(ZipWriter::open(writer, memory.get(), false), 0);
    ZipArchive* archive = nullptr;
    ZipWriter::archive(writer, &archive);
    ZipArchive::setDataDescriptor(archive, false);
    ZipWriter::setCompressionMethod(writer, method);
    ZipWriter::setCompressionLevel(writer, method == ZipMethod::stored ? 0 : 5);
    ZipFileInfo info = fileRecord("cut.bin");
    info.method = method;
    EXPECT_EQ(ZipWriter::addBuffer(writer, data.data(), static_cast<std::int32_t>(data.size()), &info), 0);
    EXPECT_EQ(ZipWriter::close(writer), 0);
    ZipWriter::destroy(&writer);
    return contentsOf(memory.get());
}

// The two ways an entry comes up short.
enum class Cut {
    directorySize, // the directory declares fewer stored bytes than the data needs
    fileEnd,       // the archive file ends inside the entry's data (its directory is rebuilt)
};

Bytes cutArchive(const Bytes& whole, Cut cut) {
    Bytes bytes = whole;
    const std::size_t central = centralHeaderAt(bytes);
    const std::uint32_t stored = u32At(bytes, central + 20);
    if (cut == Cut::directorySize) {
        putU32(bytes, central + 20, stored / 2);
        putU32(bytes, 18, stored / 2);
    } else {
        const std::size_t dataStart = 30 + u16At(bytes, 26) + u16At(bytes, 28);
        bytes.resize(dataStart + stored / 2);
    }
    return bytes;
}

enum class Save { toBuffer, toFile, all };

const char* nameOf(Save save) {
    return save == Save::toBuffer ? "saveEntryToBuffer" : save == Save::toFile ? "saveEntryToFile" : "saveAllEntries";
}

class ShortEntries : public pack_test::ScratchDirTest {
protected:
    std::int32_t saveFrom(const std::string& archivePath, Cut cut, Save save) {
        ReaderHandle reader;
        // A cut file is opened from memory, where its directory is rebuilt from the local header.
        const std::int32_t opened = cut == Cut::fileEnd
                                        ? ZipReader::openFileInMemory(reader.get(), archivePath.c_str())
                                        : ZipReader::openFile(reader.get(), archivePath.c_str());
        if (opened != 0) {
            return opened;
        }
        if (save == Save::all) {
            return ZipReader::saveAllEntries(reader.get(), pathIn("all").c_str());
        }
        if (const std::int32_t moved = ZipReader::moveToFirstEntry(reader.get()); moved != 0) {
            return moved;
        }
        if (save == Save::toFile) {
            return ZipReader::saveEntryToFile(reader.get(), pathIn("one.bin").c_str());
        }
        Bytes buffer(shortEntrySize);
        return ZipReader::saveEntryToBuffer(reader.get(), buffer.data(), static_cast<std::int32_t>(buffer.size()));
    }
};

} // namespace

TEST_F(ShortEntries, AreADataErrorForEveryMethodAndEverySave) {
    const Bytes data = shortEntryData();
    for (const MethodCase& method : everyMethod) {
        const Bytes whole = oneEntryArchive(method.method, data);
        for (const Cut cut : {Cut::directorySize, Cut::fileEnd}) {
            const std::string path = pathIn(std::string(method.name) + ".zip");
            writeFile(path, cutArchive(whole, cut));
            for (const Save save : {Save::toBuffer, Save::toFile, Save::all}) {
                SCOPED_TRACE(std::string(method.name) + (cut == Cut::fileEnd ? ", file cut, " : ", size cut, ") +
                             nameOf(save));
                EXPECT_EQ(saveFrom(path, cut, save), ZipError::dataError);
                EXPECT_FALSE(fs::exists(root / "one.bin"));
                EXPECT_FALSE(fs::exists(root / "all" / "cut.bin"));
            }
        }
        // The same archive uncut saves whole: the cut, not the method, makes the error.
        const std::string path = pathIn("whole.zip");
        writeFile(path, whole);
        EXPECT_EQ(saveFrom(path, Cut::directorySize, Save::toFile), 0) << method.name;
        EXPECT_EQ(readFile(root / "one.bin"), data) << method.name;
        fs::remove(root / "one.bin");
    }
}

/*
 * Builds and tears down the stream chain the layers open paths through: a split stream over a
 * buffered stream over a file stream. It also copies a whole file into a memory stream. The three
 * chain streams are created first and then linked with attachBase. Release closes only the
 * outermost split stream, then destroys the inner ones.
 */
#include "zip/layer_support.h"

#include "zip/stream_buffered.h"
#include "zip/stream_file.h"
#include "zip/stream_memory.h"
#include "zip/stream_split.h"

namespace zip::layer_detail {

std::int32_t createFileChain(ZipStream** file, ZipStream** buffered, ZipStream** split) {
    *file = ZipFileStream::create();
    *buffered = ZipBufferedStream::create();
    *split = ZipSplitStream::create();
    // Some handles may already hold streams here; the caller releases them.
    if (*file == nullptr || *buffered == nullptr || *split == nullptr) {
        return ZipError::outOfMemory;
    }
    ZipStream::attachBase(*buffered, *file);
    ZipStream::attachBase(*split, *buffered);
    return ZipError::ok;
}

std::int32_t closeAndDestroy(ZipStream** stream) {
    std::int32_t result = ZipError::ok;
    // The stream is closed only when it is open, but it is destroyed either way.
    if (*stream != nullptr && ZipStream::isOpen(*stream) == ZipError::ok) {
        result = ZipStream::close(*stream);
    }
    ZipStream::destroy(stream);
    return result;
}

std::int32_t releaseFileChain(ZipStream** file, ZipStream** buffered, ZipStream** split) {
    const std::int32_t result = closeAndDestroy(split);
    // The inner streams are only destroyed; the answer is the outer close's result.
    ZipStream::destroy(buffered);
    ZipStream::destroy(file);
    return result;
}

std::int32_t loadFileIntoMemory(const char* path, ZipStream** memory) {
    ZipStream* file = ZipFileStream::create();
    if (file == nullptr) {
        return ZipError::outOfMemory;
    }
    std::int32_t result = ZipStream::open(file, path, ZipOpenMode::read);
    if (result != ZipError::ok) {
        ZipStream::destroy(&file);
        return result;
    }
    const std::int64_t size = osGetFileSize(path);
    ZipStream* stream = nullptr;
    // Both an empty file and one over the memory limit are refused as outOfMemory.
    if (size <= 0 || size > ZipMemoryStream::sizeLimit) {
        result = ZipError::outOfMemory;
    } else {
        stream = ZipMemoryStream::create();
        result = stream == nullptr ? ZipError::outOfMemory : ZipError::ok;
    }
    if (result == ZipError::ok) {
        // A grow step equal to the file size lets the memory stream take the whole file in one
        // growth.
        ZipMemoryStream::setGrowStep(stream, static_cast<std::int32_t>(size));
        result = ZipStream::open(stream, nullptr, ZipOpenMode::create | ZipOpenMode::write | ZipOpenMode::read);
    }
    if (result == ZipError::ok) {
        result = ZipStream::copyBytes(stream, file, size);
    }
    if (result == ZipError::ok) {
        result = ZipStream::seek(stream, 0, zipSeekSet);
    }
    // The file is closed and destroyed on every path after it opened. On failure the memory stream
    // is destroyed and *memory is left unchanged.
    ZipStream::close(file);
    ZipStream::destroy(&file);
    if (result != ZipError::ok) {
        ZipStream::destroy(&stream);
        return result;
    }
    *memory = stream;
    return ZipError::ok;
}

} // namespace zip::layer_detail

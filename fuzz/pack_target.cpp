/*
 * Puts every pack opener through one check per fuzz input. checkPackInput writes the input to a
 * fresh scratch file, opens it with the format's opener (and, on request, through the registry by
 * extension), hands each pack to checkOpenedPack, then bakes a writable pack in place through
 * checkBakeInPlace. checkOpenedPack looks up and reads each listed entry, extracts the pack into
 * scratch space and runs the checksum checks. packTarget binds a file name and opener into a
 * Target; bakeSeed makes seed inputs with the library's own create and bake.
 */
#include "fuzz/pack_target.h"

#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "packfile/formats/vpk.h"

namespace fuzz {

// Extraction writes every file below the chosen directory, whatever the names in the pack
// (its verdict on refused names is free).
void checkExtractionStaysInside(const packfile::PackFile& pack) {
    // The walk covers the parent of the chosen directory, so a file written beside "out" instead
    // of below it is seen too; clearing it first keeps an earlier input's output out of the walk.
    const std::filesystem::path area = scratchDirectory() / "extract";
    const std::filesystem::path chosen = area / "out";
    std::error_code error;
    std::filesystem::remove_all(area, error);
    std::filesystem::create_directories(chosen);
    (void)pack.extractAll(chosen.string(), true);
    for (auto it = std::filesystem::recursive_directory_iterator(area, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // Anything outside chosen has a relative path starting with "..", so area/evil gives
        // ../evil; an empty result, meaning the paths cannot be related, fails as well.
        const auto relative = it->path().lexically_relative(chosen);
        require(it->path() == chosen || (!relative.empty() && *relative.begin() != ".."),
                "extraction writes only below the chosen directory", it->path().string());
    }
    std::filesystem::remove_all(area, error);
}

std::uint64_t readLengthOf(const packfile::PackFile& pack, const packfile::Entry& entry) {
    const auto* vpk = dynamic_cast<const packfile::VPK*>(&pack);
    if (vpk != nullptr && vpk->version() == 54 && entry.compressedLength != 0) {
        return entry.compressedLength;
    }
    return entry.length;
}

void checkOpenedPack(const packfile::PackFile& pack) {
    std::size_t listed = 0;
    pack.forEachEntry([&](const std::string& path, const packfile::Entry& entry) {
        ++listed;
        require(pack.containsEntry(path), "a listed entry is found by its own path", path);
        const auto found = pack.lookupEntry(path);
        require(found.has_value() && found->length == entry.length, "lookup answers the listed entry", path);
        // An entry that cannot be read is allowed; only a read that succeeds must have the
        // expected size.
        if (const auto data = pack.readEntry(path)) {
            require(data->size() == readLengthOf(pack, entry), "data read has the entry's length", path);
        }
    });
    require(listed == pack.entryCount(), "the walk lists entryCount() entries");
    checkExtractionStaysInside(pack);
    (void)pack.verifyEntryChecksums();
    if (pack.hasPackFileChecksum()) {
        (void)pack.verifyPackFileChecksum();
    }
    if (pack.hasPackFileSignature()) {
        (void)pack.verifyPackFileSignature();
    }
}

void checkBakeInPlace(packfile::PackFile& pack, const std::string& path, const PackOpener& opener) {
    // The bytes are taken before the bake, since the rule compares what read before it with what a
    // new open reads after it.
    std::map<std::string, Bytes> readable;
    pack.forEachEntry([&](const std::string& entryPath, const packfile::Entry&) {
        if (auto data = pack.readEntry(entryPath)) {
            readable.emplace(entryPath, std::move(*data));
        }
    });
    const Bytes fileBefore = readWholeFile(path);
    if (!pack.bake()) {
        require(readWholeFile(path) == fileBefore, "a bake that answers false leaves the file as it was", path);
        return;
    }
    // Fails when the reopened pack is missing, lacks any snapshot entry or reads it with other
    // bytes; entries that were not readable before the bake are not required.
    const auto keepsEveryEntry = [&](const std::unique_ptr<packfile::PackFile>& reopened, std::string_view how) {
        require(reopened != nullptr, "a baked pack opens again", how);
        for (const auto& [entryPath, data] : readable) {
            const auto after = reopened->readEntry(entryPath);
            require(after.has_value(), "a bake keeps every entry that read before it", entryPath);
            require(*after == data, "a bake keeps every entry's bytes", entryPath);
        }
    };
    keepsEveryEntry(opener(path), "by its format's opener");
    keepsEveryEntry(packfile::PackFile::open(path), "by its extension");
}

void checkPackInput(std::span<const std::byte> input, const std::string& fileName, const PackOpener& opener,
                    ByExtension byExtension) {
    // Files an earlier input's bake wrote (the numbered archives beside a pack) would be read
    // with this one, and a finding would then not replay from its input alone.
    const std::filesystem::path directory = scratchDirectory() / "input";
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / fileName;
    writeWholeFile(path, input);
    // The registry's pack is checked but never baked; only the pack from the format's own opener
    // goes on to the bake.
    if (byExtension == ByExtension::AlsoOpened) {
        if (const auto pack = packfile::PackFile::open(path.string())) {
            checkOpenedPack(*pack);
        }
    }
    if (const auto pack = opener(path)) {
        checkOpenedPack(*pack);
        if (!pack->isReadOnly()) {
            checkBakeInPlace(*pack, path.string(), opener);
        }
    }
}

Target packTarget(std::string fileName, PackOpener opener, std::function<std::vector<Seed>()> makeSeeds,
                  ByExtension byExtension) {
    // The file name and opener are moved into the closure, so the Target owns them for the life of
    // the program.
    return Target{[fileName = std::move(fileName), opener = std::move(opener), byExtension](
                      std::span<const std::byte> input) { checkPackInput(input, fileName, opener, byExtension); },
                  std::move(makeSeeds)};
}

packfile::EntryOptions inDirectoryFile(std::uint16_t preloadBytes) {
    packfile::EntryOptions options;
    options.saveToDirectory = true;
    options.preloadBytes = preloadBytes;
    return options;
}

Bytes bakeSeed(const std::function<std::unique_ptr<packfile::PackFile>(const std::string& path)>& create,
               const std::string& fileName, const std::vector<BakedSeedEntry>& entries,
               packfile::BakeOptions options) {
    const std::filesystem::path directory = scratchDirectory() / "seed";
    std::error_code error;
    // The seed directory is emptied first and removed afterwards, so each seed holds only its own
    // entries and leaves no files behind.
    std::filesystem::remove_all(directory, error);
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / fileName;
    auto pack = create(path.string());
    // A failure while building a seed aborts through require, just as a broken rule does.
    require(pack != nullptr, "the seed pack is created", fileName);
    for (const auto& entry : entries) {
        require(pack->addEntry(entry.path, bytesOf(entry.data), entry.options), "a seed entry is added", entry.path);
    }
    require(pack->bake(directory.string(), options, nullptr), "the seed pack bakes", fileName);
    Bytes bytes = readWholeFile(path);
    std::filesystem::remove_all(directory, error);
    return bytes;
}

}  // namespace fuzz

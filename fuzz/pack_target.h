#pragma once

// The one check every pack opener gets: the input is written to a file of the format's
// name, opened, every listed entry looked up and read, and a writable pack baked in place.
//
// A new format's target is one file, fuzz/targets/<format>.cpp:
//
//   #include "fuzz/pack_target.h"
//   #include "packfile/formats/<format>.h"
//
//   const fuzz::Target& fuzz::target() {
//       static const fuzz::Target t = fuzz::packTarget("fuzz.<ext>", packfile::<Format>::open, makeSeeds);
//       return t;
//   }
//
// with makeSeeds() answering a few small valid packs (built by the format's own bake where
// it has one, by hand otherwise).

#include <functional>
#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "packfile/pack_file.h"

namespace fuzz {

using PackOpener = std::function<std::unique_ptr<packfile::PackFile>(const std::string& path)>;

// Whether the input is also opened through the registry, by its file name's extension
// (PackFile::open), besides the format's own opener: for formats that share an extension, so
// that the registry's choice among their openers meets every input too.
enum class ByExtension { NotOpened, AlsoOpened };

// How many bytes readEntry answers for an entry it can read, whatever the pack's format:
// entry.length, except for the formats that hand out their stored bytes as they are (a
// version-54 VPK entry: its record's compressed length, preload included, where that is set).
std::uint64_t readLengthOf(const packfile::PackFile& pack, const packfile::Entry& entry);

// Rules checked on an opened pack:
// - the walk lists exactly entryCount() entries;
// - every listed path is found again by containsEntry and lookupEntry;
// - readEntry of a listed path answers nothing (unreadable) or exactly readLengthOf the entry;
// - the checksum checks run to the end (their verdict is free);
// - extracting the whole pack writes nothing outside the chosen directory.
void checkOpenedPack(const packfile::PackFile& pack);

// A bake of the pack onto its own file either keeps every entry that read before it, under the
// same key with the same bytes (as a new open of the file reads them, by the format's own
// opener and through the registry by the file's extension), or answers false and leaves the
// file as it was.
void checkBakeInPlace(packfile::PackFile& pack, const std::string& path, const PackOpener& opener);

// Writes the input under fileName in a scratch directory of its own (nothing an earlier input
// left is there), opens it and checks the pack when the opener accepts it, then, for a writable
// pack, bakes it in place and checks that. With ByExtension::AlsoOpened the input is first
// opened through the registry too and whatever pack that gives is checked the same way.
// Nothing is required of a refused input but a clean refusal.
void checkPackInput(std::span<const std::byte> input, const std::string& fileName, const PackOpener& opener,
                    ByExtension byExtension = ByExtension::NotOpened);

Target packTarget(std::string fileName, PackOpener opener, std::function<std::vector<Seed>()> makeSeeds,
                  ByExtension byExtension = ByExtension::NotOpened);

// Seeds made by the library's own bake: `create` makes an empty pack at the path given, the
// entries are added (stored in the directory file where the format has that choice) and
// baked, and the bytes of the file at `path` are the seed.
struct BakedSeedEntry {
    std::string path;
    std::string data;
    packfile::EntryOptions options{};
};
// Options that keep an entry's data in the directory file (for formats with that choice), with
// the given number of leading bytes in the tree.
packfile::EntryOptions inDirectoryFile(std::uint16_t preloadBytes = 0);

Bytes bakeSeed(const std::function<std::unique_ptr<packfile::PackFile>(const std::string& path)>& create,
               const std::string& fileName, const std::vector<BakedSeedEntry>& entries,
               packfile::BakeOptions options = {});

}  // namespace fuzz

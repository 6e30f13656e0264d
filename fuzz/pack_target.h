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
// How many bytes readEntry answers for an entry it can read: entry.length, unless the format
// hands out its stored bytes as they are (then it says so with one of these).
using ReadLength = std::function<std::uint64_t(const packfile::PackFile& pack, const packfile::Entry& entry)>;

// Rules checked on an opened pack:
// - the walk lists exactly entryCount() entries;
// - every listed path is found again by containsEntry and lookupEntry;
// - readEntry of a listed path answers nothing (unreadable) or exactly the entry's read
//   length (entry.length unless readLength says otherwise);
// - the checksum checks run to the end (their verdict is free);
// - extracting the whole pack writes nothing outside the chosen directory.
void checkOpenedPack(const packfile::PackFile& pack, const ReadLength& readLength = nullptr);

// A bake of the pack onto its own file either keeps every entry that read before it, under the
// same key with the same bytes (as a new open of the file reads them), or answers false and
// leaves the file as it was.
void checkBakeInPlace(packfile::PackFile& pack, const std::string& path, const PackOpener& opener);

// Writes the input under fileName in the scratch directory, opens it and checks the pack
// when the opener accepts it, then, for a writable pack, bakes it in place and checks that.
// Nothing is required of a refused input but a clean refusal.
void checkPackInput(std::span<const std::byte> input, const std::string& fileName, const PackOpener& opener,
                    const ReadLength& readLength = nullptr);

Target packTarget(std::string fileName, PackOpener opener, std::function<std::vector<Seed>()> makeSeeds,
                  ReadLength readLength = nullptr);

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

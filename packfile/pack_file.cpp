/*
 * Keeps a pack's entries in two maps keyed by normalised paths: baked entries, which describe data
 * already in the pack file, and unbaked entries, added since and holding either a byte buffer or a
 * disk path. Lookups normalise the path and search the baked map before the unbaked one. Adds pass
 * through insertUnbakedEntry, which asks the format's addEntryInternal hook to describe the entry
 * before storing it. A format's bake plans and reads every entry with planEntriesForBake or
 * readEntriesForBake, writes them, then calls finishBake, which copies the planned fields back,
 * moves unbaked entries into the baked map and points fullFilePath at the output directory.
 */
#include "packfile/pack_file.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "foundations/checksums.h"
#include "foundations/file_io.h"
#include "foundations/strings.h"
#include "packfile/zlib_oneshot.h"

namespace packfile {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// resolveBakeDirectory and relocateAfterBake later split and rebuild this path at '/', so it is
// stored through toForwardSlashes.
PackFile::PackFile(std::string path) : fullFilePath(std::move(path)) {
    toForwardSlashes(fullFilePath, false, true);
}

PackFile::~PackFile() = default;

// ---- Virtual operations with base behaviour ----

bool PackFile::hasEntryChecksums() const {
    return false;
}

// No failed paths: a format without entry checksums has nothing to report.
std::vector<std::string> PackFile::verifyEntryChecksums() const {
    return {};
}

bool PackFile::hasPackFileChecksum() const {
    return false;
}

// With no checksum or signature to check, the verify methods report success, so a caller may
// verify without asking first whether there is anything to verify.
bool PackFile::verifyPackFileChecksum() const {
    return true;
}

bool PackFile::hasPackFileSignature() const {
    return false;
}

bool PackFile::verifyPackFileSignature() const {
    return true;
}

// False makes normalizeEntryPathInPlace lowercase every key; a format that returns true keeps keys
// as written.
bool PackFile::isCaseSensitive() const {
    return false;
}

bool PackFile::isReadOnly() const {
    return false;
}

// truncatedFileName, truncatedFilePath and the string conversion all build on this, so overriding
// it changes all three.
std::string PackFile::truncatedFileStem() const {
    return fileStem();
}

EntryAttribute PackFile::supportedEntryAttributes() const {
    return EntryAttribute::None;
}

// With the default stem, "games/data.zip" converts to "data.zip".
PackFile::operator std::string() const {
    return truncatedFileName();
}

// The empty key is refused too, so a path that normalises to nothing (such as "/" or "") is never
// added or used as a rename target.
bool PackFile::acceptsEntryPath(const std::string& normalizedPath) const {
    // An empty last component, a leading '/' (normalising a path read back
    // from the file drops it) or an embedded NUL cannot be written as a name
    // that reads back as the same key.
    return !normalizedPath.empty() && normalizedPath.front() != '/' && normalizedPath.back() != '/' &&
           normalizedPath.find('\0') == std::string::npos;
}

// ---- Paths, lookups, reading ----

std::string PackFile::normalizeEntryPath(const std::string& path) const {
    std::string key = path;
    normalizeEntryPathInPlace(key);
    return key;
}

void PackFile::normalizeEntryPathInPlace(std::string& key) const {
    toForwardSlashes(key, false, false);
    // Every leading and trailing separator goes, not just one: a key normalised once
    // must come out of normalising again unchanged, or no lookup could reach it.
    const std::size_t first = key.find_first_not_of('/');
    // Example: "//a\b/" becomes "//a/b/"; first is 2, the last non-'/' is at 4, so the tail is cut
    // to "//a/b" and the head to "a/b".
    if (first == std::string::npos) {
        // A path made only of separators normalises to the empty key.
        key.clear();
    } else {
        key.erase(key.find_last_not_of('/') + 1);
        key.erase(0, first);
    }
    // Case folds after trimming: "Dir/File.TXT" becomes "dir/file.txt" in a pack that is not
    // case-sensitive.
    if (!isCaseSensitive()) {
        toLowerInPlace(key);
    }
}

// addEntry starts each new entry from this value before marking it unbaked.
Entry PackFile::makeBlankEntry() {
    return Entry{};
}

namespace {

// True when normalising path would leave it as it is: no backslash, no separator at either end
// and, for a pack that folds case, no capital letter. Paths handed out by walks are like that,
// so looking them up needs no normalised copy.
bool alreadyNormalized(std::string_view path, bool caseSensitive) {
    // The empty path counts as normalised, which matches normalising "" giving "".
    if (!path.empty() && (path.front() == '/' || path.back() == '/')) {
        return false;
    }
    for (const char c : path) {
        if (c == '\\' || (!caseSensitive && c >= 'A' && c <= 'Z')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Lookups by keys handed out from walks skip the normalising copy. A key present in both maps
// resolves to the baked entry, since that map is searched first.
const Entry* PackFile::findEntry(const std::string& path, bool includeUnbaked) const {
    std::string normalized;
    std::string_view key = path;
    if (!alreadyNormalized(path, isCaseSensitive())) {
        normalized = normalizeEntryPath(path);
        key = normalized;
    }
    if (auto found = bakedEntryMap.find(key); found != bakedEntryMap.end()) {
        return &found->second;
    }
    if (!includeUnbaked) {
        return nullptr;
    }
    if (auto found = unbakedEntryMap.find(key); found != unbakedEntryMap.end()) {
        return &found->second;
    }
    return nullptr;
}

std::optional<Entry> PackFile::lookupEntry(const std::string& path, bool includeUnbaked) const {
    if (const Entry* entry = findEntry(path, includeUnbaked)) {
        return *entry;
    }
    return std::nullopt;
}

bool PackFile::containsEntry(const std::string& path, bool includeUnbaked) const {
    return lookupEntry(path, includeUnbaked).has_value();
}

// Text ends at the first NUL byte: stored bytes "ab\0cd" read as "ab", and data with no NUL is
// returned whole.
std::optional<std::string> PackFile::readEntryAsText(const std::string& path) const {
    const auto bytes = readEntry(path);
    if (!bytes) {
        return std::nullopt;
    }
    const auto nul = std::find(bytes->begin(), bytes->end(), std::byte{0});
    std::string text(static_cast<std::size_t>(nul - bytes->begin()), '\0');
    std::transform(bytes->begin(), nul, text.begin(), [](std::byte b) { return static_cast<char>(b); });
    return text;
}

// Baked entries give nothing here. A disk-backed entry is read from its file at the time of the
// call, so the bytes reflect the file as it is now, not as it was when added.
std::optional<std::vector<std::byte>> PackFile::readUnbakedEntryData(const Entry& entry) {
    if (!entry.unbaked) {
        return std::nullopt;
    }
    if (entry.unbakedDataIsBuffer) {
        return std::get<std::vector<std::byte>>(entry.unbakedData);
    }
    return loadFileBytes(std::get<std::string>(entry.unbakedData));
}

// ---- Walks ----

void PackFile::forEachEntry(const EntryVisitor& visitor, bool includeUnbaked) const {
    // Baked entries are visited before unbaked ones; a key present in both maps is visited twice.
    for (const auto& [key, entry] : bakedEntryMap) {
        visitor(key, entry);
    }
    if (includeUnbaked) {
        for (const auto& [key, entry] : unbakedEntryMap) {
            visitor(key, entry);
        }
    }
}

namespace {

// Visits the entries of one map whose keys start with `prefix` (a directory followed by '/'),
// only its direct children unless `recursive`.
template <typename Map, typename Visitor>
void visitEntriesUnder(Map& map, const std::string& prefix, bool recursive, const Visitor& visitor) {
    auto [first, last] = map.equalPrefixRange(prefix);
    for (auto it = first; it != last; ++it) {
        // Example with prefix "a/": "a/b" is a direct child and visited, while "a/b/c" has a '/'
        // after the prefix and is skipped unless recursive.
        if (!recursive && it->first.find('/', prefix.size()) != std::string::npos) {
            continue;
        }
        visitor(it->first, it->second);
    }
}

}  // namespace

void PackFile::forEachEntry(const std::string& parentDir, const EntryVisitor& visitor, bool recursive,
                            bool includeUnbaked) const {
    // An empty parentDir gives the prefix "/", which normalised keys never start with.
    const std::string prefix = normalizeEntryPath(parentDir) + "/";
    visitEntriesUnder(bakedEntryMap, prefix, recursive, visitor);
    if (includeUnbaked) {
        visitEntriesUnder(unbakedEntryMap, prefix, recursive, visitor);
    }
}

// The visitor may change entries in place; their keys stay as they are.
void PackFile::forEachEntryMutable(const MutableEntryVisitor& visitor, bool includeUnbaked) {
    for (auto& [key, entry] : bakedEntryMap) {
        visitor(key, entry);
    }
    if (includeUnbaked) {
        for (auto& [key, entry] : unbakedEntryMap) {
            visitor(key, entry);
        }
    }
}

void PackFile::forEachEntryMutable(const std::string& parentDir, const MutableEntryVisitor& visitor, bool recursive,
                                   bool includeUnbaked) {
    const std::string prefix = normalizeEntryPath(parentDir) + "/";
    visitEntriesUnder(bakedEntryMap, prefix, recursive, visitor);
    if (includeUnbaked) {
        visitEntriesUnder(unbakedEntryMap, prefix, recursive, visitor);
    }
}

// A key present in both maps is counted twice.
std::size_t PackFile::entryCount(bool includeUnbaked) const {
    return bakedEntryMap.size() + (includeUnbaked ? unbakedEntryMap.size() : 0);
}

// ---- Path accessors ----

std::string PackFile::fileName() const {
    return std::filesystem::path(fullFilePath).filename().string();
}

std::string PackFile::fileStem() const {
    return std::filesystem::path(fullFilePath).stem().string();
}

// The stem may come from an override while the extension is always the real one: "dir/pak.zip"
// gives "pak" plus ".zip".
std::string PackFile::truncatedFileName() const {
    return truncatedFileStem() + std::filesystem::path(fullFilePath).extension().string();
}

// Example: "data.zip" has no parent and gives "./data"; "/x/data.zip" gives "/x/data".
std::string PackFile::truncatedFilePath() const {
    const std::string parent = std::filesystem::path(fullFilePath).parent_path().string();
    std::string directory = parent.empty() ? std::string(".") : parent;
    // A parent of "/" already ends in a separator, so "/data.zip" gives "/data" and not "//data".
    if (directory.back() != '/') {
        directory.push_back('/');
    }
    directory.append(truncatedFileStem());
    return directory;
}

// ---- Editing ----

bool PackFile::insertUnbakedEntry(const std::string& key, Entry entry, const std::function<bool(Entry&)>& describe) {
    if (!acceptsEntryPath(key)) {
        return false;
    }
    // Checked before the format places the entry, so a refused key leaves no
    // trace in the format's own bookkeeping (archive offsets, freed ranges).
    EntryMap::checkKeySize(key);
    // A duplicate returns true without calling describe, so the format's hook never sees the
    // second data and those bytes are dropped.
    if (unbakedEntryMap.contains(key)) {
        // The first data added under a path stays.
        return true;
    }
    // When describe fails, nothing is inserted and the add reports false.
    if (!describe(entry)) {
        return false;
    }
    unbakedEntryMap.insert(key, std::move(entry));
    return true;
}

// addEntryInternal takes the buffer by non-const reference before it is moved into the entry, so
// the stored bytes are whatever the hook left there. A refused or duplicate path leaves the
// caller's buffer unmoved.
bool PackFile::addEntry(const std::string& path, std::vector<std::byte>&& buffer, EntryOptions options) {
    if (isReadOnly()) {
        return false;
    }
    Entry entry = makeBlankEntry();
    entry.unbaked = true;
    entry.unbakedDataIsBuffer = true;
    const std::string key = normalizeEntryPath(path);
    return insertUnbakedEntry(key, std::move(entry), [&](Entry& added) {
        addEntryInternal(added, key, buffer, options);
        added.unbakedData = std::move(buffer);
        return true;
    });
}

// The span's bytes are copied into a new vector.
bool PackFile::addEntry(const std::string& path, std::span<const std::byte> buffer, EntryOptions options) {
    return addEntry(path, std::vector<std::byte>(buffer.begin(), buffer.end()), options);
}

// Only the disk path is stored: the file is read once here for the format's hook and again at bake
// time by readBakeData.
bool PackFile::addEntry(const std::string& entryPath, const std::string& diskPath, EntryOptions options) {
    if (isReadOnly()) {
        return false;
    }
    // A path that names nothing is refused before the key is looked at, as when the file was read
    // here in full. So is anything but a regular file (a directory, a FIFO, a device): it has no
    // bytes to bake, and accepting it would fail every later bake until the entry is removed.
    if (!std::filesystem::is_regular_file(diskPath)) {
        return false;
    }
    Entry entry = makeBlankEntry();
    entry.unbaked = true;
    entry.unbakedDataIsBuffer = false;
    std::string source = diskPath;
    toForwardSlashes(source, false, true);
    entry.unbakedData = std::move(source);
    const std::string key = normalizeEntryPath(entryPath);
    return insertUnbakedEntry(key, std::move(entry),
                              [&](Entry& added) { return addDiskEntryInternal(added, key, diskPath, options); });
}

// The whole file is loaded so the format can describe the entry; the bytes are dropped afterwards.
// False when loadFileBytes reports through existed that the file was not there.
bool PackFile::addDiskEntryInternal(Entry& entry, const std::string& path, const std::string& diskPath,
                                    EntryOptions options) {
    bool existed = false;
    std::vector<std::byte> bytes = loadFileBytes(diskPath, existed);
    if (!existed) {
        return false;
    }
    addEntryInternal(entry, path, bytes, options);
    return true;
}

// Returns -1 when the pack is read-only or dir is not an existing directory, otherwise the count
// of files actually added; refused and duplicate keys are not counted.
std::int64_t PackFile::addDirectory(const std::string& entryBaseDir, const std::string& dir,
                                    const EntryOptionsProvider& provider) {
    namespace fs = std::filesystem;
    if (isReadOnly()) {
        return -1;
    }
    const fs::path root(dir);
    if (!fs::exists(root) || !fs::is_directory(root)) {
        return -1;
    }
    std::string prefix = normalizeEntryPath(entryBaseDir);
    if (!prefix.empty()) {
        prefix += '/';
    }
    // "d/" and "d" must give the same relative names.
    const fs::path base = root.has_filename() ? root : root.parent_path();

    std::int64_t added = 0;
    // Subdirectories that cannot be opened for lack of permission are skipped instead of ending
    // the walk.
    for (const auto& item : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (!item.is_regular_file()) {
            continue;
        }
        std::string diskPath;
        std::string key;
        // Making the path absolute or relative can throw; such a file is skipped and the walk goes
        // on.
        try {
            diskPath = fs::absolute(item.path()).string();
            toForwardSlashes(diskPath, false, true);
            key = normalizeEntryPath(prefix + item.path().lexically_relative(base).generic_string());
        } catch (const std::exception&) {
            continue;
        }
        if (key.empty()) {
            continue;
        }
        // The provider receives the normalised key; without one each file gets default options.
        const EntryOptions options = provider ? provider(key) : EntryOptions{};
        if (addEntry(key, diskPath, options)) {
            ++added;
        }
    }
    return added;
}

std::int64_t PackFile::addDirectory(const std::string& entryBaseDir, const std::string& dir, EntryOptions options) {
    return addDirectory(entryBaseDir, dir, [options](const std::string&) { return options; });
}

// A target must be a valid key, within the map's key size limit, and unused in both maps.
bool PackFile::isFreeRenameTarget(const std::string& key) const {
    return acceptsEntryPath(key) && key.size() <= EntryMap::maxKeySize && !bakedEntryMap.contains(key) &&
           !unbakedEntryMap.contains(key);
}

// The entry stays in the map it came from, so a baked entry is still baked under its new key.
bool PackFile::renameEntry(const std::string& oldPath, const std::string& newPath) {
    const std::string oldKey = normalizeEntryPath(oldPath);
    const std::string newKey = normalizeEntryPath(newPath);
    EntryMap* map = bakedEntryMap.contains(oldKey)     ? &bakedEntryMap
                    : unbakedEntryMap.contains(oldKey) ? &unbakedEntryMap
                                                       : nullptr;
    if (map == nullptr) {
        return false;
    }
    // Renaming onto the same key succeeds with no checks on the target.
    if (oldKey == newKey) {
        return true;
    }
    // Refuse before touching anything, so that a clash never loses the source.
    if (!isFreeRenameTarget(newKey)) {
        return false;
    }
    auto source = map->find(oldKey);
    Entry moved = std::move(source->second);
    map->erase(source);
    map->insert(newKey, std::move(moved));
    return true;
}

bool PackFile::renameDirectory(const std::string& oldDir, const std::string& newDir) {
    // Example: moving "a" into "a/b" maps "a/x" to "a/b/x"; that target starts with the old
    // prefix, so it counts as free.
    const std::string oldPrefix = normalizeEntryPath(oldDir) + "/";
    const std::string newBase = normalizeEntryPath(newDir);
    // Moving to the root gives keys without a leading '/', which is how every
    // key is stored; "/name" could never be found again.
    const std::string newPrefix = newBase.empty() ? std::string() : newBase + "/";

    struct Move {
        std::string from;
        std::string to;
    };
    auto planMoves = [&](const EntryMap& map) {
        std::vector<Move> moves;
        auto [first, last] = map.equalPrefixRange(oldPrefix);
        for (auto it = first; it != last; ++it) {
            moves.push_back({it->first, newPrefix + it->first.substr(oldPrefix.size())});
        }
        return moves;
    };
    const std::vector<Move> bakedMoves = planMoves(bakedEntryMap);
    const std::vector<Move> unbakedMoves = planMoves(unbakedEntryMap);
    // False when nothing lies under the old directory in either map.
    if (bakedMoves.empty() && unbakedMoves.empty()) {
        return false;
    }
    if (oldPrefix == newPrefix) {
        return true;
    }

    // Every key below the old directory leaves its place, so a target there
    // is free (this is what lets a directory move into its own subdirectory).
    auto targetIsFree = [&](const std::string& key) {
        if (startsWith(key, oldPrefix)) {
            return acceptsEntryPath(key) && key.size() <= EntryMap::maxKeySize;
        }
        return isFreeRenameTarget(key);
    };
    // Every target is checked before any entry moves, so the rename happens in full or not at all.
    for (const auto* moves : {&bakedMoves, &unbakedMoves}) {
        for (const Move& move : *moves) {
            if (!targetIsFree(move.to)) {
                return false;
            }
        }
    }

    // Take every source out first, then insert at the targets: no move can
    // land on a key that another move has yet to vacate.
    auto apply = [](EntryMap& map, const std::vector<Move>& moves) {
        std::vector<Entry> entries;
        entries.reserve(moves.size());
        for (const Move& move : moves) {
            auto source = map.find(move.from);
            entries.push_back(std::move(source->second));
            map.erase(source);
        }
        for (std::size_t i = 0; i < moves.size(); ++i) {
            map.insert(moves[i].to, std::move(entries[i]));
        }
    };
    // Baked entries stay baked and unbaked stay unbaked under their new keys.
    apply(bakedEntryMap, bakedMoves);
    apply(unbakedEntryMap, unbakedMoves);
    return true;
}

bool PackFile::removeEntry(const std::string& path) {
    if (isReadOnly()) {
        return false;
    }
    const std::string key = normalizeEntryPath(path);
    // The baked map is tried first; a key in both maps loses only its baked entry per call.
    if (bakedEntryMap.erase(key) != 0) {
        return true;
    }
    return unbakedEntryMap.erase(key) != 0;
}

std::size_t PackFile::removeDirectory(const std::string& dir) {
    if (isReadOnly()) {
        return 0;
    }
    const std::string prefix = normalizeEntryPath(dir) + "/";
    // "" or "/" normalises to the empty key, giving the prefix "/": the whole pack is cleared and
    // every entry in both maps is counted.
    if (prefix == "/") {
        const std::size_t count = entryCount(true);
        bakedEntryMap.clear();
        unbakedEntryMap.clear();
        return count;
    }
    return bakedEntryMap.erasePrefix(prefix) + unbakedEntryMap.erasePrefix(prefix);
}

// ---- Bake frame ----

bool PackFile::bake(const std::string& outputDir) {
    return bake(outputDir, BakeOptions{}, nullptr);
}

bool PackFile::bake(const std::string& outputDir, BakeOptions options) {
    return bake(outputDir, options, nullptr);
}

// An empty output directory makes resolveBakeDirectory use the pack's own directory.
bool PackFile::bake() {
    return bake(std::string(), BakeOptions{}, nullptr);
}

std::string PackFile::resolveBakeDirectory(const std::string& outputDir) const {
    if (!outputDir.empty()) {
        std::string directory = outputDir;
        toForwardSlashes(directory, false, true);
        return directory;
    }
    // Example: "/games/data.zip" gives "/games", "data.zip" gives ".", and "/data.zip" gives "",
    // which relocateAfterBake turns back into "/data.zip".
    if (const auto slash = fullFilePath.rfind('/'); slash != std::string::npos) {
        return fullFilePath.substr(0, slash);
    }
    return ".";
}

// The pointers refer to the entries inside the maps; finishBake writes the baked fields back
// through them.
std::vector<std::pair<std::string, Entry*>> PackFile::collectEntriesForBake() {
    std::vector<std::pair<std::string, Entry*>> entries;
    entries.reserve(entryCount(true));
    forEachEntryMutable([&entries](const std::string& path, Entry& entry) { entries.emplace_back(path, &entry); },
                        true);
    return entries;
}

void PackFile::commitUnbakedEntries() {
    // Each entry drops its buffer or disk path as it becomes baked, so later reads go to the baked
    // file.
    for (auto& [key, entry] : unbakedEntryMap) {
        entry.unbaked = false;
        entry.unbakedDataIsBuffer = false;
        entry.unbakedData = std::string();
        bakedEntryMap.insert(key, std::move(entry));
    }
    unbakedEntryMap.clear();
}

void PackFile::relocateAfterBake(const std::string& outputDir) {
    // Example: output "/out" and path "a/data.zip" give "/out/data.zip".
    fullFilePath = outputDir + "/" + fileName();
    // The files read so far were replaced or left behind.
    dataFiles.closeAll();
}

// A buffer entry's plan gets an empty buffer so planning does not copy the data; a disk path is
// kept.
Entry PackFile::withoutUnbakedBytes(const Entry& entry) {
    Entry copy;
    copy.flags = entry.flags;
    copy.archiveIndex = entry.archiveIndex;
    copy.length = entry.length;
    copy.compressedLength = entry.compressedLength;
    copy.offset = entry.offset;
    copy.extraData = entry.extraData;
    copy.crc32 = entry.crc32;
    copy.unbaked = entry.unbaked;
    copy.unbakedDataIsBuffer = entry.unbakedDataIsBuffer;
    if (copy.unbakedDataIsBuffer) {
        copy.unbakedData.emplace<std::vector<std::byte>>();
    } else {
        copy.unbakedData = entry.unbakedData;
    }
    return copy;
}

std::vector<PackFile::BakeItem> PackFile::planEntriesForBake() {
    std::vector<BakeItem> items;
    for (auto& [path, entry] : collectEntriesForBake()) {
        // An unbaked entry under a key that is also baked is left out, matching findEntry, which
        // also prefers the baked one.
        if (entry->unbaked && bakedEntryMap.contains(path)) {
            continue;
        }
        BakeItem item;
        item.planned = withoutUnbakedBytes(*entry);
        item.path = std::move(path);
        item.entry = entry;
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::vector<std::byte>> PackFile::readBakeData(const BakeItem& item) const {
    const Entry& entry = *item.entry;
    // A disk file that has gone or cannot be read whole reads as no bytes through readEntry;
    // for a bake it is data that is not there, never an empty entry.
    const auto* diskPath = entry.unbaked ? std::get_if<std::string>(&entry.unbakedData) : nullptr;
    if (diskPath && !entry.unbakedDataIsBuffer) {
        // The disk file is read whole, from 0 to its size.
        const auto file = FileRecordReader::open(*diskPath);
        if (!file) {
            return std::nullopt;
        }
        return file->readRange(0, file->size());
    }
    // Buffer and baked entries go through readEntry, which the format overrides.
    return readEntry(item.path);
}

std::vector<PackFile::BakeItem> PackFile::readEntriesForBake() {
    std::vector<BakeItem> items = planEntriesForBake();
    for (BakeItem& item : items) {
        item.data = readBakeData(item);
        // An item that could not be read is planned with length 0 and data empty; the format
        // decides whether that fails the bake.
        item.planned.length = item.data ? item.data->size() : 0;
    }
    return items;
}

void PackFile::finishBake(std::vector<BakeItem>& items, const std::string& outputDir, const EntryVisitor& visitor) {
    for (BakeItem& item : items) {
        Entry& entry = *item.entry;
        entry.offset = item.planned.offset;
        entry.length = item.planned.length;
        entry.compressedLength = item.planned.compressedLength;
        entry.crc32 = item.planned.crc32;
        entry.archiveIndex = item.planned.archiveIndex;
        // The visitor sees each entry with its new fields but before commitUnbakedEntries, so
        // added entries are still flagged unbaked when visited.
        if (visitor) {
            visitor(item.path, entry);
        }
    }
    commitUnbakedEntries();
    relocateAfterBake(outputDir);
}

// ---- Shared steps of the formats' open ----

void PackFile::insertOpenedEntry(std::string pathInFile, Entry entry, const EntryVisitor& visitor) {
    // With a visitor, the map gets a copy and the visitor sees the local entry; without one, key
    // and entry are moved in.
    normalizeEntryPathInPlace(pathInFile);
    if (visitor) {
        bakedEntryMap.insert(pathInFile, entry);
        visitor(pathInFile, entry);
    } else {
        bakedEntryMap.insertTakingKey(std::move(pathInFile), std::move(entry));
    }
}

std::optional<std::vector<std::byte>> PackFile::readEntryFromPackFile(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    // The entry's bytes are read raw from offset for length bytes of the pack's own file.
    return readStoredRange(fullFilePath, entry->offset, entry->length);
}

std::optional<std::vector<std::byte>> PackFile::readStoredRange(const std::string& filePath, std::uint64_t offset,
                                                                std::uint64_t length,
                                                                std::span<const std::byte> prefix) const {
    return dataFiles.readRange(filePath, offset, length, prefix);
}

std::optional<std::vector<std::byte>> PackFile::readZlibEntryFromPackFile(const std::string& path) const {
    const Entry* entry = findEntry(path);
    if (!entry) {
        return std::nullopt;
    }
    if (entry->unbaked) {
        return readUnbakedEntryData(*entry);
    }
    // storedSizeOf bytes are read from the pack file and handed to entryDataFromStored.
    return entryDataFromStored(*entry, readStoredRange(fullFilePath, entry->offset, storedSizeOf(*entry)));
}

std::vector<std::string> PackFile::verifyEntryChecksumsUsingCRC32() const {
    std::vector<std::string> failed;
    for (const auto& [key, entry] : bakedEntryMap) {
        // A CRC-32 of 0 is taken as none recorded and skipped; only baked entries are checked, and
        // one that cannot be read counts as failed.
        if (entry.crc32 == 0) {
            continue;
        }
        const auto data = readEntry(key);
        if (!data || crc32Of(*data) != entry.crc32) {
            failed.push_back(key);
        }
    }
    return failed;
}

// ---- Read-only packs ----

PackFileReadOnly::PackFileReadOnly(std::string path) : PackFile(std::move(path)) {}

// True makes addEntry, addDirectory, removeEntry and removeDirectory refuse.
bool PackFileReadOnly::isReadOnly() const {
    return true;
}

PackFileReadOnly::operator std::string() const {
    return PackFile::operator std::string() + " (Read-Only)";
}

// A read-only pack can never be baked, whatever the arguments.
bool PackFileReadOnly::bake(const std::string&, BakeOptions, const EntryVisitor&) {
    return false;
}

// addEntry refuses before reaching this hook, so it is left empty.
void PackFileReadOnly::addEntryInternal(Entry&, const std::string&, std::vector<std::byte>&, EntryOptions) {}

} // namespace packfile

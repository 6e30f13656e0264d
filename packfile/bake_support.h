#pragma once

// Helpers for the formats' bakes: writing a pack file so that a failed bake
// never destroys the only copy, and recognising one file under two spellings.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/byte_order.h"
#include "foundations/process_tag.h"

namespace packfile {

// A new file written beside its target and moved into place only when it is
// complete. Until commit() succeeds the target stays as it was; a staging
// file that is never committed is removed by the destructor. The staging name
// tells which process staged it, so that the staging files a killed bake left
// behind are removed by the next StagedFile of the same target. The staging
// file is made here, empty, and locked for the object's life (OwnerLock): a
// bake still running keeps its files even from a run that cannot see its
// process (another PID namespace, another machine). Writers write through the
// descriptor it was made with (writeAt, or a duplicate of stagingDescriptor()),
// never opening the name again: whoever may write the directory can put a link
// there once the file is made.
//
//   StagedFile staged(outPath);
//   staged.writeAt(0, bytes);                     // read the old target freely meanwhile
//   ... write, check closeReportsNoError() ...
//   if (!staged.holdsStagingFile() || !staged.commit()) return false;   // old file still in place
class StagedFile {
public:
    // Whether making a StagedFile first removes the stale staging files of its target (a scan
    // of the target's directory), or leaves that to a caller that has just done it for the
    // whole directory or for the same target.
    enum class StaleFiles { remove, alreadyRemoved };

    explicit StagedFile(std::string targetPath, StaleFiles stale = StaleFiles::remove);
    ~StagedFile();

    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    [[nodiscard]] const std::string& targetPath() const { return target; }
    // Beside the target (same directory, so the final rename does not cross
    // file systems), under a name no other bake uses.
    [[nodiscard]] const std::string& stagingPath() const { return staging; }
    // Open for writing on the staging file as made here (-1 when it could not be made); writing
    // through it needs no descriptor of its own.
    [[nodiscard]] int stagingDescriptor() const { return lock.descriptor(); }

    // Writes bytes at position through the descriptor the staging file was made with. The name is
    // not opened again: whoever may write the directory can put a link to a file of their choice
    // there once the file is made, and a writer that opens the name writes through it. False
    // when not every byte was written.
    [[nodiscard]] bool writeAt(std::uint64_t position, std::span<const std::byte> bytes) const;
    // False when the system reports that what was written through that descriptor did not all
    // reach the file, as only a close reports it (a network file system's delayed write error):
    // a second descriptor is closed, the lock's stays open. Without a descriptor to spare, that
    // check is passed over.
    [[nodiscard]] bool closeReportsNoError() const;
    // Whether the staging name still holds the file made here (same device and inode), so that
    // what is moved onto the target is what was written, not a link or another file put there
    // meanwhile.
    [[nodiscard]] bool holdsStagingFile() const;

    // A test seam: called with the staging path right after the staging file is made and locked.
    static inline std::function<void(const std::string& stagingPath)> afterStagingFileMade;

    // Renames the staging file onto the target. False, with the target
    // untouched, when that fails (the staging file is then removed).
    [[nodiscard]] bool commit();

    // Puts a second name of existing (a hard link) in the staging file's place, locked as the
    // staging file was: the old target kept aside until the new one is known good. False when
    // the link cannot be made or a clean-up got to it first.
    [[nodiscard]] bool becomeSecondNameOf(const std::string& existing);

    // The staging file is handed to someone else who moves it into place (a
    // journal of planned renames that a later run replays): the destructor
    // leaves it where it is.
    void handOver() { committed = true; }

private:
    std::string target;
    std::string staging;
    OwnerLock lock;
    bool committed = false;
};

// A bake's output file: a StagedFile written through its own locked descriptor (so that a bake
// of many files open at once needs no second descriptor per file), moved onto its target by
// commit() only when every write, the flush and the close succeeded. Dropped without a commit
// (an early return on any failure), it leaves the target as it was and no staging file.
//
//   StagedOutput out(outDir + "/" + fileName());
//   out.write(head.data());
//   for (const BakeItem& item : items) out.write(*item.data);
//   if (!out.commit()) return false;              // the old file is still in place
class StagedOutput {
public:
    explicit StagedOutput(std::string targetPath, StagedFile::StaleFiles stale = StagedFile::StaleFiles::remove);

    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    // False from the first failed write on (later writes are skipped).
    bool write(std::span<const std::byte> bytes);
    bool write(const std::byte* data, std::uint64_t size) { return write(std::span<const std::byte>(data, size)); }
    template <FixedWidthValue T>
    bool writeValue(T value) {
        std::byte bytes[sizeof(T)];
        storeLittleEndian(bytes, value);
        return write(bytes, sizeof(T));
    }

    // Writes bytes over what was written at position (a part whose final values became known
    // only later), then goes on at the end. False when that part was not written.
    bool overwrite(std::uint64_t position, std::span<const std::byte> bytes);

    [[nodiscard]] bool good() const { return !failed; }
    // Bytes written so far.
    [[nodiscard]] std::uint64_t written() const { return count; }
    [[nodiscard]] const std::string& targetPath() const { return staged.targetPath(); }

    // Flushes the staging file (checking what a close reports), then puts it in the target's
    // place. False, with the target untouched, when any write, the flush, the close or the move
    // failed.
    [[nodiscard]] bool commit();

    // Flushes the staging file (checking what a close reports) without moving it, for a caller
    // that moves several files into place together. False when any write, the flush or the
    // close failed.
    [[nodiscard]] bool finish();
    // For a caller that moves several files into place together (swapInTogether).
    [[nodiscard]] StagedFile& stagedFile() { return staged; }

private:
    // Small writes are gathered up to this many bytes before they go to the system.
    static constexpr std::size_t pendingLimit = 16 * 1024;

    bool flushPending();

    StagedFile staged;
    std::vector<std::byte> pending;  // the last bytes written, not yet handed to the system
    std::uint64_t count = 0;
    bool failed = false;
};

// One bake at a time per output: an exclusive lock (flock) on an empty file under one fixed name
// beside the output, held from before the bake reads what is on disk until its files are in
// place. Two bakes of one pack whose writes and renames interleave would leave neither pack whole.
// Readers never take it. The lock file is removed when the bake ends (while still locked, so that
// a bake that opened it meanwhile sees it gone and makes it anew); one that a killed bake left is
// taken and removed by the next bake.
//
//   const auto lock = BakeLock::take(directory + "/pack.lock");
//   if (!lock) return false;                      // another bake of this output is running
class BakeLock {
public:
    // The lock at path, the file made when missing. Nothing when another run holds it still after
    // a short wait (a stopped process may hold it for ever), or when what is under that name is
    // not an empty regular file (a planted link, FIFO, device or file is neither followed, waited
    // on nor written).
    [[nodiscard]] static std::optional<BakeLock> take(const std::string& path);

    BakeLock(BakeLock&&) noexcept = default;
    BakeLock& operator=(BakeLock&&) = delete;
    BakeLock(const BakeLock&) = delete;
    BakeLock& operator=(const BakeLock&) = delete;
    ~BakeLock();

private:
    BakeLock(std::string path, OwnerLock lock) : path(std::move(path)), lock(std::move(lock)) {}
    std::string path;
    OwnerLock lock;
};

// Removes the lock file at path that a killed bake left, when no bake holds it (a tidy-up for an
// open that removes what killed runs left; nothing happens when the folder cannot be written).
void removeUnusedBakeLock(const std::string& path);

// The file name of the target a staging file is written for, from a name exactly as StagedFile
// makes it ("<target>.<pid>-<start>-<boot>-<n>.<uuid>.tmp"); nothing for any other name.
[[nodiscard]] std::optional<std::string_view> targetOfStagingName(std::string_view name);

// Removes, in one scan of directory, the staging files that runs which have ended left behind
// for every target there whose file name isTarget accepts (a StagedFile does this for its own
// target), for a caller that tidies what a killed run left.
void removeStaleStagingFilesIn(const std::string& directory,
                               const std::function<bool(std::string_view targetName)>& isTarget);

// Moves a finished staging file onto its target. Swapping the two (the staged file's cleanup then
// removes the old one) is as atomic as a rename and spares ext4 the synchronous block allocation it
// performs for a new file renamed over an existing one: for a large pack that costs as much as
// writing it. Where the swap is not available, a plain rename. False, target untouched, on failure.
[[nodiscard]] bool replaceWithStagedFile(StagedFile& staged);

// Moves finished staging files onto their targets (all in one directory) so that whoever opens
// them sees either every old target or every new one: a pack whose index file names data in
// other files of its own is read wrongly when a stop between two renames leaves old and new files
// side by side. A journal listing the staging files is put in place first, in one rename, once
// every file is complete; from then on a stop counts as done, and finishInterruptedSwap (called
// by the next open or bake before it reads or stages anything) moves whatever the stop left
// unmoved. Each move replaces its target in one rename, so no target is ever missing.
//
//   if (!finishInterruptedSwap(journal, isFileOfThePack)) return false;   // first of all
//   ... write and finish the staging files ...
//   if (!swapInTogether({&archive.stagedFile(), &index.stagedFile()}, journal)) return false;
//
// The files are moved in the order given. False, with every target as it was and the staging
// files still the caller's, when a target is a directory, a staging file is not there, or the
// journal cannot be written (nor read back: a journal past the size an open reads, or a name
// holding a line break). A move that fails once the journal is in place (a staging file removed
// by something else, a rename refused) also answers false: the targets already moved are put
// back (where the file system can give the old file a second name meanwhile), the other staging
// files and the journal are removed. A move that an open finishing the same swap meanwhile made
// for it counts as made. beforeStep, a test seam, is called before each step (the journal's move
// into place, each file's move, the journal's removal) with the step's number from 0.
[[nodiscard]] bool swapInTogether(const std::vector<StagedFile*>& files, const std::string& journalPath,
                                  const std::function<void(std::size_t step)>& beforeStep = nullptr);

// Finishes the swap whose journal is at journalPath when a stop left one: every staging file it
// names that is still there moves onto its target, then the journal goes. One that is gone was
// moved before the stop when its target is that file, and was not when its target is still the
// file it was to replace (the journal tells the device, inode and size of both). A target that is
// neither (a copy of the folder, or files a backup put back: all other inodes, which the other
// files show where a backup handed the old numbers out again) tells it by its size where
// the two sizes differ; where the file it replaced held the very same bytes, the target is right
// either way; where only the bytes differ, the answer is false, since nothing tells old files
// from new ones. (A journal of an earlier build tells less: there a target of the
// staged file's size, or in the folder it was written in the very file, counts as moved; in one of
// the earliest builds a file gone counts as moved.)
// When one is gone and its target is not it (a user removed the staging files after a crash),
// the new pack cannot be completed: where no file moved yet the journal goes and the old pack
// stays, otherwise the answer is false (old and new files stand side by side). Only targets
// beside the journal that mayMove accepts (by file name) are moved, so that a damaged journal
// never moves another file. True when there was nothing to finish, also when the journal cannot
// be removed afterwards (a read-only disk: the pack is whole, and the journal stays for a run that
// can remove it); false when a move fails or the journal cannot be read (the files it names may
// then be half old, half new).
//
// What is found under the journal's name is opened without following a link or blocking, and is
// a journal only when it is a regular file of at most the size a bake writes, of the heading and
// then lines, holding no byte that a staging file's name cannot hold, and naming only regular
// files. A line names a staging file only when it is exactly such a name; a line telling a
// folder or a file must be exactly one, in its place. Anything else (a link, a FIFO, a device, a
// planted file) is not a journal: it is left alone, nothing moves, and the pack is read as it is
// on disk.
[[nodiscard]] bool finishInterruptedSwap(const std::string& journalPath,
                                         const std::function<bool(std::string_view targetName)>& mayMove);

// True when both paths name the same existing file, also when spelled apart
// ("./d/a.vpk" and "d/a.vpk", a relative and an absolute path, a link).
// False when either does not exist.
[[nodiscard]] bool isSameFile(const std::string& a, const std::string& b);

// Writes bytes as the whole file at path (a new pack's first content) through a StagedOutput:
// whatever was at path is replaced only by the complete file. False, path untouched, on failure.
[[nodiscard]] bool writeWholeFile(const std::string& path, std::span<const std::byte> bytes);

// True when value can be stored in an unsigned 32-bit field without loss.
[[nodiscard]] constexpr bool fitsIn32Bits(std::uint64_t value) {
    return value <= 0xFFFFFFFFull;
}

// True when value can be stored in a field of type Field without loss.
template <typename Field>
[[nodiscard]] constexpr bool fitsInField(std::uint64_t value) {
    return value <= static_cast<std::uint64_t>(std::numeric_limits<Field>::max());
}

} // namespace packfile

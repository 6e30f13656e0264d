#pragma once

// Writing a pack file so that a failed bake never destroys the only copy: a new file is staged
// beside its target under a name no other run uses, and moved into place only when complete.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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
// there once the file is made. The file moved keeps the target's mode, and its
// owner and group where the runner may set them (takeAttributesOfTarget).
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
    [[nodiscard]] bool writeAt(std::uint64_t position, std::span<const std::byte> bytes);
    // A 64-bit CRC of the staging file's bytes (crc64Update), which a swap journal records so that
    // a later run tells a moved file from the one it replaced where inode numbers cannot (a copy
    // of the folder). Taken from the bytes as writeAt wrote them, one after another from the
    // start, where checksumWhileWriting asked for that; a file written otherwise (out of order,
    // over earlier bytes, or through the descriptor by someone else) is read back through the
    // descriptor instead. Nothing when that read fails.
    [[nodiscard]] std::optional<std::uint64_t> contentChecksum() const;
    // For a file that a swap journal will name: its CRC is taken as it is written, so that the
    // swap need not read it back. Asked before the first write (later, it is not taken); files
    // moved into place alone have their bytes written without it.
    void checksumWhileWriting();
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

    // Gives the staging file, through its descriptor, what a rewrite keeps of the regular file at
    // the target (keepAttributesOfReplaced: its mode, and its owner and group where the runner
    // may set them); where nothing stands there, the mode of the main file named by
    // takeModeWhenNewOf, if any, less its set-id bits; otherwise (a link there, too) what a writer
    // gave it (giveMode), or the runner's default (the staging file is made the runner's alone,
    // stagingFileMode, and takes the mode it keeps only here). Called by commit and replaceWithStagedFile, and
    // by swapInTogether for each file before its journal is written; what the system refuses
    // does not stop a move.
    void takeAttributesOfTarget() const;
    // For a file a bake adds beside the files of a pack (a new numbered archive): where no file
    // stands at the target when it moves, it takes the mode of mainFile (the pack's main file).
    void takeModeWhenNewOf(std::string mainFile) { modeWhenNew = std::move(mainFile); }
    // Gives the staging file mode now (a copy of a file keeps its source's bits): where no regular
    // file stands at the target when it moves, it keeps that mode.
    void giveMode(mode_t mode);

    // Renames the staging file onto the target (with the target's attributes, see
    // takeAttributesOfTarget). False, with the target untouched, when that fails (the staging
    // file is then removed).
    [[nodiscard]] bool commit();

    // Puts a second name of existing (a hard link) in the staging file's place, locked as the
    // staging file was: the old target kept aside until the new one is known good (a commit puts
    // it back as it is, taking no attributes). False when the link cannot be made or a clean-up
    // got to it first.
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
    // The CRC of the bytes written from the start up to checksummedUpTo, while it was asked for
    // (checksumWhileWriting) and every write has come right after the one before.
    std::uint64_t checksumOfWrites = 0;
    std::uint64_t checksummedUpTo = 0;
    bool checksumFollowsWrites = false;
    bool secondName = false;  // the staging name holds an existing file (becomeSecondNameOf)
    std::string modeWhenNew;  // the file whose mode a new target takes (takeModeWhenNewOf)
    bool modeGiven = false;   // a writer gave it its mode (giveMode)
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

// The file name of the target a staging file is written for, from a name exactly as StagedFile
// makes it ("<target>.<pid>-<start>-<boot>-<n>.<uuid>.tmp"); nothing for any other name.
[[nodiscard]] std::optional<std::string_view> targetOfStagingName(std::string_view name);

// Removes, in one scan of directory, the staging files that runs which have ended left behind
// for every target there whose file name isTarget accepts (a StagedFile does this for its own
// target), for a caller that tidies what a killed run left.
void removeStaleStagingFilesIn(const std::string& directory,
                               const std::function<bool(std::string_view targetName)>& isTarget);

// Moves a finished staging file onto its target, with the target's attributes (see
// StagedFile::takeAttributesOfTarget). Swapping the two (the staged file's cleanup then
// removes the old one) is as atomic as a rename and spares ext4 the synchronous block allocation it
// performs for a new file renamed over an existing one: for a large pack that costs as much as
// writing it. Where the swap is not available, a plain rename. False, target untouched, on failure.
[[nodiscard]] bool replaceWithStagedFile(StagedFile& staged);
// Writes bytes as the whole file at path (a new pack's first content) through a StagedOutput:
// whatever was at path is replaced only by the complete file. False, path untouched, on failure.
[[nodiscard]] bool writeWholeFile(const std::string& path, std::span<const std::byte> bytes);

} // namespace packfile

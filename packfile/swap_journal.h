#pragma once

// Moving several staged files onto their targets together under a journal, and finishing a swap
// that a stop left half done.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packfile/staged_file.h"

namespace packfile {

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
// The files are moved in the order given, each with its target's attributes (given before the
// journal is written: StagedFile::takeAttributesOfTarget). False, with every target as it was and the staging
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

} // namespace packfile

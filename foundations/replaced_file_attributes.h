#pragma once

// What a rewrite keeps of the file it replaces. Every writer that replaces a file writes a new one
// beside it and renames that over the old (so that a failed or killed run loses nothing); the new
// file is a file of its own, which would take the runner's default mode and owner: a private pack
// (0600) would come out world-readable, and another user's file rewritten by root would become
// root's. So before the rename the staged file is given, through its descriptor (never by name:
// whoever may write the directory can put a link there), the permission bits of the file it
// replaces and, where the runner may set them, its owner and group. The one rule lives here, for
// the ZIP engine, the pack bakes and the sound tools alike.
//
// The staged file is made with stagingFileMode, the runner's alone, and takes its mode only then.
//
//   fd = open(staging, O_WRONLY | O_CREAT | O_EXCL ..., stagingFileMode);  ... write ...
//   keepAttributesOfReplacedOrDefault(fd, target);    // just before the rename
//   rename(staging, target);

#include <sys/stat.h>

#include <filesystem>
#include <optional>

// The mode staged files are made with: what a rewrite writes is the runner's alone until, just
// before the rename, it takes the mode it keeps. Made with the runner's default instead (0644 under
// the usual umask), a private pack's new bytes could be read by others while being written, and
// through a descriptor opened meanwhile even after the later change of mode; a killed run's
// left-over would keep them readable until a later run removes it.
inline constexpr mode_t stagingFileMode = 0600;

// The mode a plain new file gets: 0666 less the process's umask.
[[nodiscard]] mode_t defaultNewFileMode();

// Gives the file open at descriptor the runner's default mode (defaultNewFileMode): a staged file
// made with stagingFileMode whose target stands nowhere yet gets the mode it would have had, made
// plainly.
void giveDefaultMode(int descriptor);

// The file a rewrite of path replaces, as lstat sees it: a regular file there. Nothing for a link
// (the rename replaces the link itself, not what it names), anything else, or nothing there: a
// rewrite of those gives the new file the runner's default mode and owner.
[[nodiscard]] std::optional<struct stat> replacedFileStatus(const std::filesystem::path& path);

// Gives the staged file open at descriptor what a rewrite keeps of the replaced regular file
// (status as replacedFileStatus answers it): its owner and group where the runner may set them
// (root sets both; a user sets the group of a file of theirs to one of their groups), then its
// permission bits, a set-user-ID or set-group-ID bit only where that owner or group was kept
// (replaced by root, another user's set-user-ID program would otherwise run as root). What the
// system refuses (another owner for a user, a file system that holds no modes or owners, such as
// FAT) is passed over: the staged file keeps the runner's, and the rewrite goes on.
void keepAttributesOfReplaced(int descriptor, const struct stat& replaced);

// The same for whatever stands at path now. True when that is a regular file (its attributes were
// given as far as the system allows); false, nothing given, otherwise.
bool keepAttributesOfReplaced(int descriptor, const std::filesystem::path& path);

// For a staged file made with stagingFileMode: keepAttributesOfReplaced where a regular file stands
// at path, the runner's default mode (giveDefaultMode) otherwise.
void keepAttributesOfReplacedOrDefault(int descriptor, const std::filesystem::path& path);

// The permission bits a copy of the file at path keeps (through a link, as the copy reads it): its
// own, less the set-user-ID and set-group-ID bits, since the copy is the runner's (made by root,
// another user's set-user-ID program would otherwise run as root). Nothing when it cannot be
// looked at.
[[nodiscard]] std::optional<mode_t> modeOfACopyOf(const std::filesystem::path& path);

// Gives the new file open at descriptor the permission bits of the regular file at mainFile, less
// its set-user-ID and set-group-ID bits, and not its owner: a file that a bake adds beside the
// ones of a pack (a new numbered archive) is as private as the pack's main file. False, nothing
// given, when no regular file stands at mainFile (the new file keeps the runner's default mode).
bool takeModeOfMainFile(int descriptor, const std::filesystem::path& mainFile);

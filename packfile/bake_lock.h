#pragma once

// One bake at a time per output, by a lock file beside it.

#include <optional>
#include <string>

#include "foundations/process_tag.h"

namespace packfile {

struct BakeLockAttempt;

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

    // The same, telling why there is none: a bake that only reads another folder's pack goes on
    // without that pack's lock where the name cannot be made or used (a folder it cannot write),
    // but not while another run holds it.
    [[nodiscard]] static BakeLockAttempt attempt(const std::string& path);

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

struct BakeLockAttempt {
    std::optional<BakeLock> lock;
    // Without the lock: true when another run held it still after the wait, false when the name
    // cannot be made or used.
    bool heldByAnotherRun = false;
};

// Removes the lock file at path that a killed bake left, when no bake holds it (a tidy-up for an
// open that removes what killed runs left; nothing happens when the folder cannot be written).
void removeUnusedBakeLock(const std::string& path);

} // namespace packfile

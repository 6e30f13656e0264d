#pragma once

// Helpers for the formats' bakes: writing a pack file so that a failed bake
// never destroys the only copy, and recognising one file under two spellings.

#include <cstdint>
#include <string>

namespace packfile {

// A new file written beside its target and moved into place only when it is
// complete. Until commit() succeeds the target stays as it was; a staging
// file that is never committed is removed by the destructor. The staging name
// tells which process staged it, so that the staging files a killed bake left
// behind are removed by the next StagedFile of the same target (those of a
// bake still running are kept).
//
//   StagedFile staged(outPath);
//   FileStream out(staged.stagingPath(), ...);   // read the old target freely meanwhile
//   ... write, flush, close, check ...
//   if (!staged.commit()) return false;           // old file still in place
class StagedFile {
public:
    explicit StagedFile(std::string targetPath);
    ~StagedFile();

    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    [[nodiscard]] const std::string& targetPath() const { return target; }
    // Beside the target (same directory, so the final rename does not cross
    // file systems), under a name no other bake uses.
    [[nodiscard]] const std::string& stagingPath() const { return staging; }

    // Renames the staging file onto the target. False, with the target
    // untouched, when that fails (the staging file is then removed).
    [[nodiscard]] bool commit();

private:
    std::string target;
    std::string staging;
    bool committed = false;
};

// True when both paths name the same existing file, also when spelled apart
// ("./d/a.vpk" and "d/a.vpk", a relative and an absolute path, a link).
// False when either does not exist.
[[nodiscard]] bool isSameFile(const std::string& a, const std::string& b);

// True when value can be stored in an unsigned 32-bit field without loss.
[[nodiscard]] constexpr bool fitsIn32Bits(std::uint64_t value) {
    return value <= 0xFFFFFFFFull;
}

} // namespace packfile

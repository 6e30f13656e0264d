// Writing entries out of a pack as ordinary files, below a chosen directory
// and never outside it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "foundations/lexpath_detail.h"
#include "foundations/strings.h"
#include "packfile/pack_file.h"

namespace fs = std::filesystem;

namespace packfile {

namespace {

// Whether target is base itself or lies below it, both as lexically normal
// absolute paths compared as text.
bool isWithinText(const std::string& baseText, const std::string& targetText) {
    if (targetText == baseText) {
        return true;
    }
    if (targetText.size() <= baseText.size() || targetText.compare(0, baseText.size(), baseText) != 0) {
        return false;
    }
    const char separator = static_cast<char>(fs::path::preferred_separator);
    return (!baseText.empty() && (baseText.back() == separator || baseText.back() == '/')) ||
           targetText[baseText.size()] == separator || targetText[baseText.size()] == '/';
}

fs::path absoluteOrWorkingDirectory(const fs::path& path) {
    return path.empty() ? fs::current_path() : fs::absolute(path);
}

// A symbolic link that already exists inside the output directory can point
// anywhere; writing through it would put the file outside. Follow every link
// on the way from the directory to the target as the system would, and refuse
// when one leads out, dangles (creating its target would escape) or cannot be
// resolved.
bool escapesThroughLink(const fs::path& base, const fs::path& target) {
    std::error_code error;
    const fs::path realBase = fs::weakly_canonical(base, error);
    if (error) {
        return true;
    }
    const std::string realBaseText = realBase.lexically_normal().string();
    fs::path walk = realBase;
    for (const fs::path& part : target.lexically_relative(base)) {
        if (part.empty() || part == ".") {
            continue;
        }
        walk /= part;
        const fs::file_status status = fs::symlink_status(walk, error);
        if (status.type() == fs::file_type::not_found) {
            return false;  // the rest is created as plain directories and a file
        }
        if (error) {
            return true;
        }
        if (fs::is_symlink(status)) {
            const fs::path resolved = fs::canonical(walk, error);
            if (error || !isWithinText(realBaseText, resolved.string())) {
                return true;
            }
            walk = resolved;
        }
    }
    return false;
}

// Remembers the disk paths written by one extraction, so that a second entry
// whose path sanitises to the same name is reported instead of silently
// replacing the first one's file.
class TargetRegistry {
public:
    // True when the target is free or was taken by this same entry path.
    bool claim(const fs::path& target, const std::string& entryPath) {
        const auto [position, inserted] = owners.emplace(fs::absolute(target).lexically_normal().string(), entryPath);
        return inserted || position->second == entryPath;
    }

private:
    std::unordered_map<std::string, std::string> owners;
};

// Where one extraction writes: below `files` (the output directory, or the
// pack-name directory inside it), with everything from `chosen` (the output
// directory the caller named) downwards checked for links that lead out.
struct ExtractionRoot {
    fs::path chosen;
    std::string filesBelowChosen;  // "" or the pack-name directory
};

// One entry of a multi-entry extraction: refused when its target leaves the
// output directory or another entry already wrote there.
bool extractBelow(const PackFile& pack, const ExtractionRoot& root, const std::string& entryPath,
                  const std::string& relative, TargetRegistry& targets) {
    const std::string belowChosen =
        root.filesBelowChosen.empty() ? relative : root.filesBelowChosen + "/" + relative;
    if (isPathOutsideDirectory(root.chosen, belowChosen)) {
        return false;
    }
    const fs::path files = root.chosen / root.filesBelowChosen;
    const fs::path target = root.chosen / belowChosen;
    // A name that resolves to the directory the files go to (an empty name, "."
    // or "a/..") or above it has no file of its own; writing it would replace
    // a directory.
    const std::string filesText = absoluteOrWorkingDirectory(files).lexically_normal().string();
    const std::string targetText = absoluteOrWorkingDirectory(target).lexically_normal().string();
    if (targetText == filesText || !isWithinText(filesText, targetText) || !target.has_filename()) {
        return false;
    }
    if (!targets.claim(target, entryPath)) {
        return false;
    }
    return pack.extractEntry(entryPath, target.string());
}

// The pack's own directory name inside an output directory: its stem made a
// single safe name. A stem that is empty or all dots ("..", from ".._dir.vpk"
// or "...gma") would name the output directory or its parent.
std::string packDirectoryName(const std::string& stem) {
    std::string name = stem;
    for (char& c : name) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    sanitizeEntryPathForDisk(name);
    if (name.find_first_not_of('.') == std::string::npos) {
        name.assign(std::max<std::size_t>(name.size(), 1), '_');
    }
    return name;
}

// Writes the bytes as a new file beside path, created exclusively under a
// name no one else uses, and renames it into place: whatever stood at path
// (a hard link shared with a file elsewhere, a link) is replaced, never
// written through. False, with path as it was, on any failure.
bool writeBesideAndRename(const fs::path& path, std::span<const std::byte> data) {
    std::error_code error;
    const fs::path parent = path.parent_path();
    if (!parent.empty() && !fs::exists(parent, error)) {
        fs::create_directories(parent, error);
    }
    fs::path temporary = path;
    temporary += ".";
    temporary += makeUuidString();
    temporary += ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (std::size_t written = 0; ok && written < data.size();) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            ok = false;
        }
    }
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

} // namespace

void sanitizeEntryPathForDisk(std::string& path) {
    constexpr std::string_view refused = "<>:\"|?*";
    for (char& c : path) {
        if (refused.find(c) != std::string_view::npos) {
            c = '_';
        }
    }

    // Only the file name is repaired; directory names stay as the pack has them.
    const std::size_t lastSeparator = path.find_last_of('/');
    const std::string parent = lastSeparator == std::string::npos ? std::string() : path.substr(0, lastSeparator);
    std::string name = lastSeparator == std::string::npos ? path : path.substr(lastSeparator + 1);

    // Windows drops trailing dots and spaces, so they go first: what is left decides
    // whether the name is a device ("NUL.." is NUL there).
    if (name != "." && name != "..") {
        for (auto c = name.rbegin(); c != name.rend() && (*c == '.' || *c == ' '); ++c) {
            *c = '_';
        }
    }
    // A device name keeps its tail ("COM1.txt" → "___1.txt"); the repaired name is no
    // device, so repairing it again changes nothing.
    if (lexpath_detail::is_device_name(std::string_view(name).substr(0, name.find('.')))) {
        name.replace(0, 3, "___");
    }

    if (lastSeparator == std::string::npos) {
        path = name;
    } else {
        path = parent + static_cast<char>(fs::path::preferred_separator) + name;
    }
}

std::string sanitizeEntryPathForDisk(const std::string& path) {
    std::string copy = path;
    sanitizeEntryPathForDisk(copy);
    return copy;
}

bool isPathOutsideDirectory(const fs::path& dir, const std::string& relativePath) {
    const fs::path base = absoluteOrWorkingDirectory(dir).lexically_normal();
    const fs::path target = absoluteOrWorkingDirectory(dir / relativePath).lexically_normal();
    if (!isWithinText(base.string(), target.string())) {
        return true;
    }
    return escapesThroughLink(base, target);
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream stream(path);
    std::string part;
    while (std::getline(stream, part, '/')) {
        parts.push_back(part);
    }
    return parts;
}

std::string joinPath(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            joined += '/';
        }
        joined += parts[i];
    }
    return joined;
}

bool PackFile::extractEntry(const std::string& entryPath, const std::string& filePath) const {
    if (filePath.empty()) {
        return false;
    }
    const auto data = readEntry(entryPath);
    if (!data) {
        return false;
    }
    return writeBesideAndRename(filePath, *data);
}

bool PackFile::extractAll(const std::string& outputDir, bool createUnderPackFileDir) const {
    if (outputDir.empty()) {
        return false;
    }
    // The pack-name directory lies inside the chosen directory and is checked
    // like every other component: a link planted there cannot lead out.
    const ExtractionRoot root{fs::path(outputDir),
                              createUnderPackFileDir ? packDirectoryName(truncatedFileStem()) : std::string()};
    bool ok = true;
    TargetRegistry targets;
    forEachEntry([&](const std::string& path, const Entry&) {
        if (!extractBelow(*this, root, path, sanitizeEntryPathForDisk(path), targets)) {
            ok = false;
        }
    });
    return ok;
}

bool PackFile::extractAll(const std::string& outputDir, const EntryFilter& filter, bool stripSharedDirectories) const {
    if (outputDir.empty() || !filter) {
        return false;
    }
    std::vector<std::string> selected;
    forEachEntry([&](const std::string& path, const Entry& entry) {
        if (filter(path, entry)) {
            selected.push_back(path);
        }
    });
    if (selected.empty()) {
        return false;
    }

    std::size_t cut = 0;
    if (stripSharedDirectories) {
        std::vector<std::vector<std::string>> split;
        split.reserve(selected.size());
        for (const auto& path : selected) {
            split.push_back(splitPath(path));
        }
        // Only leading directories are shared away; every path keeps its file name.
        std::vector<std::string> shared;
        for (std::size_t depth = 0;; ++depth) {
            bool same = true;
            for (const auto& parts : split) {
                if (parts.size() < depth + 2 || parts[depth] != split.front()[depth]) {
                    same = false;
                    break;
                }
            }
            if (!same) {
                break;
            }
            shared.push_back(split.front()[depth]);
        }
        if (!shared.empty()) {
            cut = joinPath(shared).size() + 1;
        }
    }

    const ExtractionRoot root{fs::path(outputDir), {}};
    bool ok = true;
    TargetRegistry targets;
    for (const auto& path : selected) {
        const std::string sanitized = sanitizeEntryPathForDisk(path);
        const std::string relative = cut < sanitized.size() ? sanitized.substr(cut) : std::string();
        if (!extractBelow(*this, root, path, relative, targets)) {
            ok = false;
        }
    }
    return ok;
}

bool PackFile::extractDirectory(const std::string& dir, const std::string& outputDir) const {
    const std::string prefix = normalizeEntryPath(dir) + "/";
    if (prefix == "/") {
        return extractAll(outputDir, false);
    }
    fs::path out = outputDir.empty() ? fs::current_path() : fs::path(outputDir);
    out /= "";  // a trailing separator
    const ExtractionRoot root{out, {}};
    bool ok = true;
    TargetRegistry targets;
    forEachEntry([&](const std::string& path, const Entry&) {
        if (!path.starts_with(prefix)) {
            return;
        }
        if (!extractBelow(*this, root, path, sanitizeEntryPathForDisk(path.substr(prefix.size())), targets)) {
            ok = false;
        }
    });
    return ok;
}

} // namespace packfile

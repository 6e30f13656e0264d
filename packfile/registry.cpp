/*
 * Keeps one process-wide map from a lower-case extension (with its leading dot) to a list of
 * openers, seeded once from the built-in table. Registration appends to an extension's list, so
 * later openers are tried after earlier ones. open() picks the list by the path's extension and
 * returns the first pack an opener yields, or null when none does or the extension is unknown.
 */
#include "packfile/registry.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "foundations/strings.h"
#include "packfile/pack_file.h"

namespace packfile {

// The request is dropped, so a basic opener sees only the path and the visitor.
OpenFactory adaptBasicOpenFactory(BasicOpenFactory factory) {
    return [basic = std::move(factory)](const std::string& path, const EntryVisitor& visitor,
                                        const OpenPropertyRequest&) { return basic(path, visitor); };
}

std::unordered_map<std::string, std::vector<OpenFactory>>& PackFile::openerRegistry() {
    // Filled from the built-in table on first use rather than by static
    // initialisers, which a static library may never run.
    static std::unordered_map<std::string, std::vector<OpenFactory>> registry = [] {
        std::unordered_map<std::string, std::vector<OpenFactory>> builtin;
        for (auto& registration : builtinOpenerRegistrations()) {
            // Repeated extensions keep the table's order.
            builtin[std::string(registration.extension)].push_back(std::move(registration.opener));
        }
        return builtin;
    }();
    return registry;
}

const OpenFactory& PackFile::registerOpenExtensionForTypeFactory(std::string_view extension,
                                                                 const OpenFactory& factory) {
    // open() looks up the lower-cased extension, so a key only matches when given in lower case.
    openerRegistry()[std::string(extension)].push_back(factory);
    return factory;
}

const BasicOpenFactory& PackFile::registerOpenExtensionForTypeFactory(std::string_view extension,
                                                                      const BasicOpenFactory& factory) {
    registerOpenExtensionForTypeFactory(extension, adaptBasicOpenFactory(factory));
    return factory;
}

std::unique_ptr<PackFile> PackFile::open(const std::string& path, const EntryVisitor& visitor,
                                         const OpenPropertyRequest& request) {
    // For example, "Data.PAK" gives ".PAK", which is lowered to ".pak" before lookup.
    std::string extension = std::filesystem::path(path).extension().string();
    toLowerInPlace(extension);
    const auto& registry = openerRegistry();
    const auto openers = registry.find(extension);
    if (openers == registry.end()) {
        return nullptr;
    }
    for (const auto& opener : openers->second) {
        if (auto pack = opener(path, visitor, request)) {
            return pack;
        }
    }
    return nullptr;
}

std::vector<std::string> PackFile::listOpenableExtensions() {
    std::vector<std::string> extensions;
    for (const auto& [extension, openers] : openerRegistry()) {
        extensions.push_back(extension);
    }
    // Sorted because an unordered_map's iteration order is unspecified.
    std::sort(extensions.begin(), extensions.end());
    return extensions;
}

} // namespace packfile

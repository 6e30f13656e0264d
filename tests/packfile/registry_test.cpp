/*
 * Tests how PackFile::open picks a format by the path's extension. Factories registered under an
 * extension are tried in the order they were registered, with the path passed on unchanged. A null
 * result moves on to the next factory, and an exception ends the search. ProbePack is a bare
 * PackFile that exposes the protected registration and records which factory built it. Each opener
 * logs into the shared openerCalls list, which each test clears after registering and before
 * opening. Registrations outlive a test, so every test keeps to an extension of its own.
 */
#include "packfile/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "packfile/formats/vpk.h"
#include "packfile/pack_file.h"

namespace fs = std::filesystem;
using packfile::Entry;
using packfile::EntryOptions;
using packfile::EntryVisitor;
using packfile::OpenPropertyRequest;
using packfile::PackFile;

namespace {

// Remembers which openers ran, in order.
std::vector<std::string>& openerCalls() {
    // A function-local static lives for the whole test program, so calls logged by earlier tests
    // stay until a test clears them.
    static std::vector<std::string> calls;
    return calls;
}

// A pack that only remembers how it was opened.
class ProbePack : public PackFile {
public:
    ProbePack(const std::string& path, std::string openedBy) : PackFile(path), openedBy(std::move(openedBy)) {}

    // Every read gives nullopt; these tests only look at which opener built the pack.
    std::optional<std::vector<std::byte>> readEntry(const std::string&) const override { return std::nullopt; }
    using PackFile::bake;
    bool bake(const std::string&, packfile::BakeOptions, const EntryVisitor&) override { return false; }

    std::string openedBy;

    // Test access to the protected registration.
    using PackFile::registerOpenExtensionForTypeFactory;

protected:
    void addEntryInternal(Entry&, const std::string&, std::vector<std::byte>&, EntryOptions) override {}
};

// Registrations stay for the whole test program, so each test uses extensions of its own.
void registerRefusingThenAccepting(std::string_view extension) {
    // The refusing factory is a BasicOpenFactory taking only path and visitor. The accepting one
    // is a full OpenFactory that also gets the property request. Registering both under one
    // extension checks that the two kinds share a single ordered list.
    ProbePack::registerOpenExtensionForTypeFactory(
        extension, packfile::BasicOpenFactory([](const std::string& path, const EntryVisitor&) {
            openerCalls().push_back("refusing:" + path);
            return std::unique_ptr<PackFile>();
        }));
    ProbePack::registerOpenExtensionForTypeFactory(
        extension, packfile::OpenFactory([](const std::string& path, const EntryVisitor& visitor,
                                            const OpenPropertyRequest& request) -> std::unique_ptr<PackFile> {
            openerCalls().push_back("accepting:" + path);
            auto pack = std::make_unique<ProbePack>(path, "accepting");
            // Either callable may be empty, and calling an empty std::function throws
            // std::bad_function_call.
            if (visitor) {
                visitor("probe", Entry{});
            }
            if (request) {
                // The key's length is appended so the test can see that the request reached this
                // factory: a 16-byte key gives "accepting:16".
                const auto key = request(pack.get(), PackFile::OpenProperty::DecryptionKey);
                pack->openedBy += ":" + std::to_string(key.size());
            }
            return pack;
        }));
}

} // namespace

// The path ends in ".TSTA" yet matches ".tsta", so extensions are compared lowercased. Both
// openers still receive the original mixed-case path.
TEST(Registry, TriesOpenersInRegistrationOrderWithLowerCasedExtension) {
    registerRefusingThenAccepting(".tsta");
    openerCalls().clear();
    int visited = 0;
    auto pack = PackFile::open(
        "C:/x/PAK01_DIR.TSTA", [&](const std::string&, const Entry&) { ++visited; },
        [](PackFile*, PackFile::OpenProperty) { return std::vector<std::byte>(16); });
    ASSERT_TRUE(pack);
    EXPECT_EQ(dynamic_cast<ProbePack&>(*pack).openedBy, "accepting:16");
    EXPECT_EQ(visited, 1);
    EXPECT_EQ(openerCalls(),
              (std::vector<std::string>{"refusing:C:/x/PAK01_DIR.TSTA", "accepting:C:/x/PAK01_DIR.TSTA"}));

    // Visitor and request may be empty.
    EXPECT_TRUE(PackFile::open("y.tsta"));
}

TEST(Registry, UnknownOrMissingExtensionTriesNoOpener) {
    registerRefusingThenAccepting(".tstb");
    openerCalls().clear();
    // A bare dot name, a trailing dot, a ".." component, an unregistered extension and the empty
    // path must all match no opener.
    for (const char* path : {"archive", ".tstb", "dir/.tstb", "x.rar", "x.tstb.", "x.tstb/..", ""}) {
        EXPECT_FALSE(PackFile::open(path)) << path;
    }
    EXPECT_TRUE(openerCalls().empty());
}

TEST(Registry, ExceptionFromOpenerStopsTheSearch) {
    ProbePack::registerOpenExtensionForTypeFactory(
        ".tstc", packfile::BasicOpenFactory([](const std::string&, const EntryVisitor&) -> std::unique_ptr<PackFile> {
            throw std::length_error("Key is too long.");
        }));
    registerRefusingThenAccepting(".tstc");
    openerCalls().clear();
    // The throwing factory was registered first and logs nothing. An empty log therefore shows
    // that the exception leaves open before the later factories run.
    EXPECT_THROW(PackFile::open("a.tstc"), std::length_error);
    EXPECT_TRUE(openerCalls().empty());
}

TEST(Registry, RegistrationReturnsTheFactoryGiven) {
    const packfile::BasicOpenFactory basic = [](const std::string&, const EntryVisitor&) {
        return std::unique_ptr<PackFile>();
    };
    // Both overloads return a reference to the very object passed in, which is checked by address.
    EXPECT_EQ(&ProbePack::registerOpenExtensionForTypeFactory(".tstd", basic), &basic);
    const packfile::OpenFactory full = [](const std::string&, const EntryVisitor&, const OpenPropertyRequest&) {
        return std::unique_ptr<PackFile>();
    };
    EXPECT_EQ(&ProbePack::registerOpenExtensionForTypeFactory(".tstd", full), &full);
}

TEST(Registry, ListsEveryExtensionOnceSorted) {
    registerRefusingThenAccepting(".tste");
    const auto extensions = PackFile::listOpenableExtensions();
    EXPECT_TRUE(std::is_sorted(extensions.begin(), extensions.end()));
    // On a sorted list, any duplicate would sit next to its twin, so adjacent_find finding nothing
    // means every name is unique.
    EXPECT_EQ(std::adjacent_find(extensions.begin(), extensions.end()), extensions.end());
    EXPECT_EQ(std::count(extensions.begin(), extensions.end(), ".tste"), 1);
}

// The built-in table is consulted without any registration by the program.
TEST(Registry, BuiltinFormatsAreRegisteredWithoutStaticInitialisers) {
    const auto extensions = PackFile::listOpenableExtensions();
    for (const char* extension : {".gma", ".hog", ".vpk"}) {
        EXPECT_EQ(std::count(extensions.begin(), extensions.end(), extension), 1) << extension;
    }
    for (const auto& registration : packfile::builtinOpenerRegistrations()) {
        // Every built-in extension must start with a dot and come with a non-empty opener.
        EXPECT_EQ(registration.extension.substr(0, 1), ".");
        EXPECT_TRUE(registration.opener);
    }

    // The process id in the name keeps concurrent runs of the test binary out of each other's
    // folders.
    const fs::path dir = fs::temp_directory_path() / ("hfn_packfile_registry_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A one-entry HOG: signature, 13-byte name, u32 length, data.
    const std::string hog = std::string("DHF") + std::string("a.txt\0\0\0\0\0\0\0\0", 13) +
                            std::string("\x03\0\0\0", 4) + "abc";
    std::ofstream((dir / "LEVEL.HOG").string(), std::ios::binary) << hog;

    auto pack = PackFile::open((dir / "LEVEL.HOG").string());
    ASSERT_TRUE(pack);
    // The name kept is the file's own name, with its case, and it is marked read-only. The entry
    // is stored as "a.txt", but a lookup of "A.TXT" still finds it.
    EXPECT_EQ(static_cast<std::string>(*pack), "LEVEL.HOG (Read-Only)");
    EXPECT_EQ(pack->readEntryAsText("A.TXT"), "abc");
    // A registered extension whose file does not exist yields null rather than an exception.
    EXPECT_FALSE(PackFile::open((dir / "missing.hog").string()));

    ASSERT_TRUE(packfile::VPK::create((dir / "PAK01_DIR.VPK").string(), 1));
    auto vpk = PackFile::open((dir / "PAK01_DIR.VPK").string());
    ASSERT_TRUE(vpk);
    // The dynamic_cast proves the ".VPK" path was handed to the VPK opener.
    EXPECT_NE(dynamic_cast<packfile::VPK*>(vpk.get()), nullptr);
    fs::remove_all(dir);
}

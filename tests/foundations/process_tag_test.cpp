#include "foundations/process_tag.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/ended_process_tag.h"

namespace {

namespace fs = std::filesystem;

// Only a tag exactly as a process writes it is one: a clean-up removes what a name with a tag
// names, so a user's "backup_2024-05-01" must never read as one.
TEST(ProcessTag, ParsesExactlyTheTagsProcessesWrite) {
    const auto self = ProcessTag::ofThisProcess();
    ASSERT_TRUE(self);
    const auto again = ProcessTag::parse(self->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), self->text());

    struct Case {
        std::string text;
        bool isTag;
    };
    const Case cases[] = {
        {"123-456-deadbeef", true},
        {"1-0-0123abcd", true},
        {"4194303-18446744073709551615-00000000", true},
        {"1-2-3", false},
        {"2024-05-01", false},
        {"", false},
        {"123-456", false},
        {"123-456-deadbeef-7", false},
        {"123-456-deadbee", false},
        {"123-456-deadbeef0", false},
        {"123-456-DEADBEEF", false},
        {"123-456-deadbeeg", false},
        {"0123-456-deadbeef", false},
        {"0-456-deadbeef", false},
        {"123-0456-deadbeef", false},
        {"12345678-456-deadbeef", false},
        {"123-123456789012345678901-deadbeef", false},
        {"-456-deadbeef", false},
        {"123--deadbeef", false},
        {"+123-456-deadbeef", false},
        {"123-456-deadbeef ", false},
        {std::string("123-456-dead\0eef", 16), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessTag::parse(c.text).has_value(), c.isTag) << c.text;
    }
}

class OwnerLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("owner_lock_test_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // A new file at path and the lock of its maker.
    static std::optional<OwnerLock> makeLocked(const fs::path& path) {
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return descriptor < 0 ? std::nullopt : OwnerLock::ofNewEntry(descriptor, path);
    }

    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(root)) found.insert(entry.path().filename().string());
        return found;
    }

    void cleanUp(fs::file_type type) const {
        removeLeftoversOfEndedProcesses(
            root, type,
            [](std::string_view name) -> std::optional<ProcessTag> {
                if (!name.starts_with("left_")) return std::nullopt;
                return ProcessTag::parse(name.substr(5));
            },
            ProcessTag::ofThisProcess().value());
    }

    fs::path root;
};

// What a run holds the lock of stays, even when its tag names a process that is gone (as a run
// in another PID namespace looks); once the lock is let go, it is a left-over like any other.
TEST_F(OwnerLockTest, CleanUpRemovesOnlyWhatItCanLock) {
    const std::string ended = test_support::tagOfAnEndedProcess();
    ASSERT_FALSE(ended.empty());
    const fs::path lockedFile = root / ("left_" + ended);
    auto fileLock = makeLocked(lockedFile);
    ASSERT_TRUE(fileLock);

    const fs::path lockedDirectory = root / ("left_" + test_support::tagOfAnEndedProcess());
    const fs::path freeDirectory = root / ("left_" + test_support::tagOfAnEndedProcess());
    fs::create_directories(lockedDirectory / "inner");
    fs::create_directories(freeDirectory / "inner");
    const int descriptor = ::open(lockedDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto directoryLock = OwnerLock::ofNewEntry(descriptor, lockedDirectory);
    ASSERT_TRUE(directoryLock);

    cleanUp(fs::file_type::regular);
    cleanUp(fs::file_type::directory);
    EXPECT_EQ(names(), (std::set<std::string>{lockedFile.filename(), lockedDirectory.filename()}));

    fileLock->release();
    directoryLock.reset();
    cleanUp(fs::file_type::regular);
    cleanUp(fs::file_type::directory);
    EXPECT_EQ(names(), std::set<std::string>{});
}

// A clean-up that got to a new entry before its maker's lock either holds the lock (and is about
// to remove the entry) or has removed it: the maker learns of both and makes another entry.
TEST_F(OwnerLockTest, MakerLearnsThatACleanUpGotThereFirst) {
    const fs::path path = root / "new";
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int cleanUp = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(cleanUp, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(OwnerLock::ofNewEntry(made, path));
    ::close(cleanUp);

    const int removed = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    fs::remove(path);
    EXPECT_FALSE(OwnerLock::ofNewEntry(removed, path));

    EXPECT_TRUE(makeLocked(path));
}

}  // namespace

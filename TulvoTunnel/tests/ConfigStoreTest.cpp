// The stored copies: file names, modes, atomic replacement, leftovers and sweeps.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TulvoTunnel/ConfigStore.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, named by process id and test name, so that tests running at
// the same time in several processes do not meet. It is removed on both sides of a test in case an
// earlier run was cut short.
class ConfigStoreTest : public ::testing::Test {
  protected:
    // Evaluated when the fixture object is built, which happens once for each test while that test
    // is the current one; outside a running test current_test_info() is null.
    fs::path base =
        fs::temp_directory_path() / ("tulvo-store-" + std::to_string(getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::remove_all(base); }
    void TearDown() override { fs::remove_all(base); }

    // Uses lstat, so a symbolic link would report its own mode and not its target's. The mask
    // drops the file type and keeps the permission, set-id and sticky bits.
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Reads the file without going through the store, as an independent check of what write left
    // on disk. A file that cannot be opened reads as an empty string.
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Given in lower case on purpose: the file name expected of fileFor is in upper case.
    const UUID id = *UUID::fromUUIDString("0f8fad5b-d9cb-469f-a165-70867728950e");
};

// Opening a store may create the base folder, but the folder for the copies appears only with
// ensureDirectory or the first write. A relative base is refused with an exception.
TEST_F(ConfigStoreTest, OpenNamesTheFolderAndCreatesOnlyApplicationSupport) {
    const ConfigStore store = ConfigStore::open(base);
    EXPECT_EQ(store.directory(), base / "org.tulvo.Tulvo.tunnel" / "TunnelConfigs");
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_FALSE(fs::exists(store.directory()));
    EXPECT_EQ(store.fileFor(id).filename(), "0F8FAD5B-D9CB-469F-A165-70867728950E.conf");
    EXPECT_THROW(ConfigStore::open("relative/path"), std::system_error);
}

TEST_F(ConfigStoreTest, WriteIsPrivateAndNarrowsAnOlderFolder) {
    const ConfigStore store = ConfigStore::open(base);
    fs::create_directories(store.directory());
    // Set with chmod because the umask would narrow the mode of a newly created folder. The write
    // must then bring 0777 down to 0700.
    chmod(store.directory().c_str(), 0777);
    store.write("[Interface]\n", id);
    EXPECT_EQ(modeOf(store.directory()), 0700u);
    EXPECT_EQ(modeOf(store.fileFor(id)), 0600u);
    EXPECT_EQ(contents(store.fileFor(id)), "[Interface]\n");
    EXPECT_EQ(store.read(id), std::optional<std::string>("[Interface]\n"));

    // Replaced in one step; an empty text is an empty file.
    store.write("", id);
    // An empty copy is still a copy: read gives an empty string here, and nullopt only when there
    // is no file.
    EXPECT_EQ(store.read(id), std::optional<std::string>(""));
}

TEST_F(ConfigStoreTest, LeftoverTemporaryFilesGoAtTheNextWrite) {
    const ConfigStore store = ConfigStore::open(base);
    store.ensureDirectory();
    // Stands for a temporary file whose write never finished. The stream is a temporary object, so
    // the file is closed by the end of the statement.
    std::ofstream(store.directory() / ".DEAD.tmp") << "half";
    // Shows that the clean-up chooses by name and leaves other files alone.
    std::ofstream(store.directory() / "keep.txt") << "other";
    store.write("text", id);
    EXPECT_FALSE(fs::exists(store.directory() / ".DEAD.tmp"));
    EXPECT_TRUE(fs::exists(store.directory() / "keep.txt"));
    // Looks at the whole folder, so it also catches a temporary file left by the write just made.
    for (const auto& entry : fs::directory_iterator(store.directory())) {
        EXPECT_NE(entry.path().extension(), ".tmp");
    }
}

// Renaming a finished file over the name replaces the link itself. Opening the name for writing
// would follow the link and overwrite the victim.
TEST_F(ConfigStoreTest, ASymlinkInPlaceOfTheCopyIsReplacedNotFollowed) {
    const ConfigStore store = ConfigStore::open(base);
    store.ensureDirectory();
    const fs::path victim = base / "victim";
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, store.fileFor(id));
    store.write("new text", id);
    EXPECT_EQ(contents(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(store.fileFor(id)));
    EXPECT_EQ(contents(store.fileFor(id)), "new text");
}

// The failure comes at the last step, when the new text has already been written to a temporary
// file, so the error path has to remove that file before the exception leaves write.
TEST_F(ConfigStoreTest, AFailedRenameKeepsNoTemporaryFileAndThrows) {
    const ConfigStore store = ConfigStore::open(base);
    store.ensureDirectory();
    // A non-empty directory where the copy should go: the rename must fail.
    fs::create_directories(store.fileFor(id) / "inside");
    EXPECT_THROW(store.write("text", id), std::system_error);
    for (const auto& entry : fs::directory_iterator(store.directory())) {
        EXPECT_NE(entry.path().extension(), ".tmp");
    }
}

// Deleting may be repeated: the first call runs before even the folder exists and must still
// succeed.
TEST_F(ConfigStoreTest, DeletingAMissingCopySucceeds) {
    const ConfigStore store = ConfigStore::open(base);
    EXPECT_NO_THROW(store.deleteCopy(id));
    store.write("x", id);
    store.deleteCopy(id);
    EXPECT_FALSE(fs::exists(store.fileFor(id)));
    EXPECT_FALSE(store.read(id).has_value());
}

TEST_F(ConfigStoreTest, ASweepDeletesTheCopiesNotKeptAndGivesTheSizesOfThoseKept) {
    const ConfigStore store = ConfigStore::open(base);
    EXPECT_TRUE(store.sweep({id}).empty());  // no folder yet: nothing to keep or delete
    const UUID other = *UUID::fromUUIDString("6F9619FF-8B86-4D11-B42D-00C04FC964FF");
    const UUID unknown = *UUID::fromUUIDString("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    store.write("kept text", id);
    store.write("no one's", other);
    std::ofstream(store.directory() / ".DEAD.tmp") << "half";
    std::ofstream(store.directory() / "keep.txt") << "other";
    // The same UUID as other, but in lower case. The store spells its file names in upper case, so
    // the sweep does not take this file for one of its copies.
    std::ofstream(store.directory() / "6f9619ff-8b86-4d11-b42d-00c04fc964ff.conf") << "not a name it writes";
    // The result holds just the wanted copies that exist: id maps to 9, the bytes of "kept text",
    // and unknown has no file and so no entry.
    const auto kept = store.sweep({id, unknown});
    EXPECT_EQ(kept, (std::map<UUID, std::uint64_t>{{id, 9}}));
    EXPECT_EQ(store.read(id), std::optional<std::string>("kept text"));
    EXPECT_FALSE(fs::exists(store.fileFor(other)));
    EXPECT_FALSE(fs::exists(store.directory() / ".DEAD.tmp"));
    EXPECT_TRUE(fs::exists(store.directory() / "keep.txt"));
    EXPECT_TRUE(fs::exists(store.directory() / "6f9619ff-8b86-4d11-b42d-00c04fc964ff.conf"));
    // An empty set keeps nothing, so the one remaining copy is deleted too.
    EXPECT_TRUE(store.sweep({}).empty());
    EXPECT_FALSE(fs::exists(store.fileFor(id)));
}

}  // namespace
}  // namespace tulvo

// The administrator's forced preferences, read from their file, and what a change of policy does
// to the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <fstream>
#include <functional>

#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "tests/support/process.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;
using State = TunnelSummary::State;
using testing::validText;

// Every path lies in a temporary folder that goes away with the fixture, so tests share no files.
// The user running the test plays the administrator, which lets most cases run without root.
class ManagedPreferencesTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }
    std::string folder() const { return dir.path().toStdString() + "/org.tulvo.Tulvo"; }
    std::string file() const { return folder() + "/managed.json"; }
    // The folder as an administrator makes it, whatever the umask.
    void makeFolder() {
        // mkpath is content with a folder that already exists, so write() can be called again and
        // again in one test.
        QDir().mkpath(QString::fromStdString(folder()));
        ::chmod(folder().c_str(), 0755);
    }
    // The old file is unlinked first, so a new one takes its place instead of the old one being
    // rewritten. The mode is set afterwards because a stream creates its file with whatever the
    // umask leaves.
    void write(const std::string& content, mode_t mode = 0644) {
        makeFolder();
        ::unlink(file().c_str());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the mode changes and before a source reads it.
        std::ofstream(file()) << content;
        ::chmod(file().c_str(), mode);
    }
    // The owner is the user to whom file and folder must belong. The default is worked out at each
    // call, so it is the effective user of the process that makes the call.
    ManagedPreferencesSource source(uid_t owner = ::geteuid()) const {
        return ManagedPreferencesSource(TulvoIdentifiers::appBundleID, folder(), owner);
    }

    QTemporaryDir dir;
};

// Each content is written, read back through a new source and compared as a whole policy. An
// absent permission is granted, an invalid one is refused, and an invalid "Managed" still counts
// as managed.
TEST_F(ManagedPreferencesTest, ForcedKeysGiveThePolicy) {
    const ManagedPolicy standalone = ManagedPolicy::standalone;
    const struct {
        const char* content;
        // The flags are managed, user toggle and updates, in that order. "AllowUserToggle": 1 with
        // "AllowUpdates": false gives {true, false, false}, as the number 1 does not pass for
        // true.
        ManagedPolicy expected;
    } cases[] = {
        {"{}", standalone},
        // The permissions are not read while "Managed" is absent or false.
        {R"({"AllowUserToggle": false, "AllowUpdates": false})", standalone},
        {R"({"Managed": false, "AllowUserToggle": false})", standalone},
        {R"({"Managed": true})", {true, true, true}},
        // A value of another type is forced but invalid: managed, and a permission refused.
        {R"({"Managed": "yes"})", {true, true, true}},
        {R"({"Managed": 1, "AllowUpdates": true})", {true, true, true}},
        {R"({"Managed": null})", {true, true, true}},
        {R"({"Managed": true, "AllowUserToggle": 0})", {true, false, true}},
        {R"({"Managed": true, "AllowUserToggle": 1, "AllowUpdates": false})", {true, false, false}},
        {R"({"Managed": true, "AllowUserToggle": true, "AllowUpdates": "no"})", {true, true, false}},
        // A file an administrator wrote but that cannot be read forces every key, invalid.
        {"Managed = true", {true, false, false}},
        {"[true]", {true, false, false}},
        {"", {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(c.content);
        EXPECT_EQ(source().currentPolicy(), c.expected);
    }
}

// A missing folder and a missing file both mean that no administrator has spoken, unlike a file
// that is there but cannot be used.
TEST_F(ManagedPreferencesTest, OnlyAFileOfTheAdministratorCounts) {
    EXPECT_EQ(source().currentPolicy(), ManagedPolicy::standalone);  // no folder at all
    makeFolder();
    EXPECT_EQ(source().currentPolicy(), ManagedPolicy::standalone);  // no file in the folder

    const std::string managed = R"({"Managed": true, "AllowUserToggle": false})";
    write(managed);
    EXPECT_TRUE(source().currentPolicy().isManaged);
    // Read afresh on every call.
    write(R"({"Managed": false})");
    EXPECT_FALSE(source().currentPolicy().isManaged);
}

// Read normally, the content would give the standalone policy. Getting {true, false, false}
// instead shows that the file was refused and not merely parsed.
TEST_F(ManagedPreferencesTest, AFileThatCannotBeTrustedOrReadIsManagedWithEveryKeyInvalid) {
    // Each would otherwise pass an administrator's file (or someone's planted one) off as none.
    // The file says "not managed": none of it may count.
    const std::string unmanaged = R"({"Managed": false})";
    // Giving a file to another user with chown takes root, so those cases are skipped for everyone
    // else.
    const bool root = ::geteuid() == 0;
    // Each case spoils one thing and leaves the rest in order. The last one pads valid JSON with
    // spaces to 71,698 bytes, so nothing but its size can be the reason for the refusal.
    const struct {
        const char* what;
        std::function<void()> arrange;
        bool needsRoot;
    } cases[] = {
        {"the group may write the file", [&] { write(unmanaged, 0664); }, false},
        {"anyone may write the file", [&] { write(unmanaged, 0646); }, false},
        {"the file is another user's",
         [&] {
             write(unmanaged);
             ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
         },
         true},
        {"the file is a symbolic link",
         [&] {
             // The target keeps the right owner, mode and folder, so the link itself is what gets
             // refused.
             write(unmanaged);
             const std::string real = folder() + "/real.json";
             ASSERT_EQ(::rename(file().c_str(), real.c_str()), 0);
             ASSERT_EQ(::symlink(real.c_str(), file().c_str()), 0);
         },
         false},
        {"the file is a folder",
         [&] {
             makeFolder();
             ASSERT_EQ(::mkdir(file().c_str(), 0755), 0);
         },
         false},
        {"the folder is open to the group",
         [&] {
             // The file keeps mode 0644. A folder others can write to lets them replace the file
             // whatever its own mode is.
             write(unmanaged);
             ::chmod(folder().c_str(), 0775);
         },
         false},
        {"the folder is open to anyone",
         [&] {
             // The sticky bit, as on /tmp, does not make a folder open to everyone acceptable.
             write(unmanaged);
             ::chmod(folder().c_str(), 01777);
         },
         false},
        {"the folder is another user's",
         [&] {
             write(unmanaged);
             ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
         },
         true},
        {"the file is too large", [&] { write("{\"Managed\": false" + std::string(70 * 1024, ' ') + "}"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        // What a case leaves behind would spoil the next one: unlink in write() cannot remove a
        // folder standing in the file's place, and mkdir fails on a path that exists.
        QDir(QString::fromStdString(folder())).removeRecursively();
        // A failed ASSERT inside the lambda leaves the lambda only, so the loop goes on with the
        // failure recorded.
        c.arrange();
        EXPECT_EQ(source().currentPolicy(), (ManagedPolicy{true, false, false}));
        // The file does not mention this key, yet it reads as invalid and not as absent: a refused
        // file spoils every key.
        EXPECT_EQ(source().value("AllowUpdates"), ForcedPreference::invalid);
    }
}

TEST_F(ManagedPreferencesTest, AFileOutOfTheUsersReachIsManagedWithEveryKeyInvalid) {
    // The administrator's file readable by its owner only, read by another user.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                      QFile::ExeOther));
    write(R"({"Managed": false})", 0600);
    // Built here so that the expected owner is the present user. Built in the child, it would
    // expect nobody as owner and refuse the file for that reason instead.
    const ManagedPreferencesSource administrators = source();
    ForcedPreference seen = ForcedPreference::absent;
    if (::geteuid() != 0) {
        ::chmod(file().c_str(), 0);
        seen = administrators.value("Managed");
    } else {
        // Root reads everything: the reading is done as nobody, whose answer is the exit code.
        testsupport::ChildOptions nobody;
        nobody.user = testsupport::RunAs{65534, 65534};
        // The child hands its answer back as an exit code, so the enumerator is cast to int there
        // and cast back here.
        const auto asNobody = testsupport::runInChild(
            [&] { return static_cast<int>(administrators.value("Managed")); }, nobody);
        // Both checks come before the cast, since 126 or a negative number is no answer and would
        // become a meaningless preference.
        ASSERT_NE(asNobody.exitCode, 126) << "could not become nobody";
        ASSERT_GE(asNobody.exitCode, 0) << asNobody.output;
        seen = static_cast<ForcedPreference>(asNobody.exitCode);
    }
    EXPECT_EQ(seen, ForcedPreference::invalid);
    // Its owner reads it as written.
    if (::geteuid() == 0) {
        EXPECT_EQ(administrators.value("Managed"), ForcedPreference::forcedFalse);
    }
}

// Just the path is compared and nothing is read, so the result does not depend on what the machine
// has under /etc.
TEST_F(ManagedPreferencesTest, TheAppReadsTheFileOfItsIdentifierUnderEtc) {
    EXPECT_EQ(ManagedPreferencesSource(TulvoIdentifiers::appBundleID).path(),
              "/etc/org.tulvo.Tulvo/managed.json");
}

TEST_F(ManagedPreferencesTest, TheWatcherTellsWhenTheFileChanges) {
    // The folder exists before the watcher starts but the file does not, so the first signal must
    // come from the file's creation.
    QDir().mkpath(QString::fromStdString(folder()));
    ManagedPreferencesWatcher watcher(source());
    QSignalSpy changed(&watcher, &ManagedPreferencesWatcher::changed);
    write(R"({"Managed": true})");
    // The count is looked at first because wait() sees only signals that arrive while it waits.
    EXPECT_TRUE(changed.count() > 0 || changed.wait(10000));
    // A change to the contents of a file that already exists.
    changed.clear();
    // Late notices of the first write are delivered here and then dropped, so they cannot pass for
    // the second change.
    QCoreApplication::processEvents();
    changed.clear();
    // Appending keeps the same file and valid JSON, so the watcher has to notice the contents and
    // not a new directory entry.
    std::ofstream(file(), std::ios::app) << " ";
    EXPECT_TRUE(changed.count() > 0 || changed.wait(10000));
}

class StorePolicyTest : public testing::StoreFixture {};

TEST_F(StorePolicyTest, TheStoreStartsWithThePolicyAsRead) {
    // This comes before the first use of store(), and no refresh follows, so the check is on the
    // policy the store begins with.
    policy->manage(false);
    EXPECT_EQ(store().policy(), (ManagedPolicy{true, false, true}));
    EXPECT_TRUE(backend->calls.empty());  // no load
}

// An unchanged policy must cost no backend call and no callback. The call made by load() is taken
// out of the record first.
TEST_F(StorePolicyTest, TheSamePolicyDoesNothing) {
    int changes = 0;
    store().onPolicyChanged = [&] { ++changes; };
    load();
    takeCalls();
    run(store().refreshPolicy());
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_EQ(changes, 0);
}

// Corp comes from a profile and Home does not, so Home disappears under management. Hiding happens
// at once, while the callback and the disabling wait for the reload.
TEST_F(StorePolicyTest, BecomingManagedHidesTheUsersTunnelsAtOnceAndBackAgain) {
    backend->add("Corp", validText(), State::disconnected, true);
    backend->add("Home", validText());
    std::vector<std::string> whenCalled;
    store().onPolicyChanged = [&] { whenCalled = names(); };
    load();
    takeCalls();

    policy->manage();
    auto gate = std::make_shared<backend::Gate>();
    // Queued after the first load(), so the gate holds up the reload that the refresh starts.
    backend->loadGates.push_back(gate);
    bool done = false;
    // Store and flag are passed as parameters, not captured: the lambda object dies at the end of
    // this statement while its coroutine is still suspended, and captures would die with it.
    [](TunnelStore& s, bool& finished) -> QCoro::Task<void> {
        auto refreshing = s.refreshPolicy();
        co_await refreshing;
        finished = true;
    }(store(), done);
    // Before the reload finishes.
    EXPECT_TRUE(store().policy().isManaged);
    EXPECT_THAT(names(), ElementsAre("Corp"));
    EXPECT_TRUE(whenCalled.empty());
    // Opening the gate resumes the refresh within this call, so it is finished on the next line
    // without an event loop.
    gate->open();
    EXPECT_TRUE(done);
    EXPECT_THAT(takeCalls(), ElementsAre("load", "disableUnmanaged"));
    EXPECT_THAT(whenCalled, ElementsAre("Corp"));

    // With nothing forced the policy is standalone again. Home comes back through a plain reload,
    // and nothing is disabled.
    policy->forced.clear();
    run(store().refreshPolicy());
    EXPECT_THAT(names(), ElementsAre("Corp", "Home"));
    EXPECT_THAT(takeCalls(), ElementsAre("load"));
}

// Before the first load a refresh records the policy and calls back, but leaves the backend alone.
// The later load then filters by the new policy.
TEST_F(StorePolicyTest, AChangeBeforeTheFirstLoadIsKeptForIt) {
    backend->add("Corp", validText(), State::disconnected, true);
    backend->add("Home", validText());
    int changes = 0;
    store().onPolicyChanged = [&] { ++changes; };
    policy->manage();
    run(store().refreshPolicy());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(takeCalls().empty());
    run(store().ensureLoaded());
    EXPECT_THAT(names(), ElementsAre("Corp"));
}

// The answer to the caller comes from the source, while the store's own policy still shows the old
// state until events have run.
TEST_F(StorePolicyTest, UpdatesAreAnsweredFromAFreshReadAndTheChangeIsAppliedLater) {
    load();
    policy->manage(true, /*allowUpdates=*/false);
    EXPECT_FALSE(store().allowsUpdatesNow());
    EXPECT_FALSE(store().policy().isManaged);  // not yet applied
    testing::settle();
    EXPECT_TRUE(store().policy().isManaged);
    EXPECT_FALSE(store().policy().allowUpdates);
    policy->forced.clear();
    // No settling is needed here, since the question reads the source again.
    EXPECT_TRUE(store().allowsUpdatesNow());
}

}  // namespace
}  // namespace tulvo::appcore

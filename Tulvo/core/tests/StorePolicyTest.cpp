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

#include "StoreTestSupport.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo {
namespace {

using ::testing::ElementsAre;
using State = TunnelSummary::State;
using testing::validText;

// Gives each test a temporary folder that stands in for /etc, with the application's folder and
// its managed.json below it.
class ManagedPreferencesTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }
    std::string folder() const { return dir.path().toStdString() + "/org.tulvo.Tulvo"; }
    std::string file() const { return folder() + "/managed.json"; }
    // Replaces the file rather than rewriting it, so the owner, mode or link left by an earlier
    // step does not carry over.
    void write(const std::string& content, mode_t mode = 0644) {
        QDir().mkpath(QString::fromStdString(folder()));
        ::unlink(file().c_str());
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the chmod. The chmod is needed because the umask limits the mode the stream
        // creates.
        std::ofstream(file()) << content;
        ::chmod(file().c_str(), mode);
    }
    // The required owner defaults to the user running the test, who can't usually create files
    // owned by root.
    ManagedPreferencesSource source(uid_t owner = ::geteuid()) const {
        return ManagedPreferencesSource(TulvoIdentifiers::appBundleID, folder(), owner);
    }

    QTemporaryDir dir;
};

TEST_F(ManagedPreferencesTest, ForcedKeysGiveThePolicy) {
    const ManagedPolicy standalone = ManagedPolicy::standalone;
    // The expected values are whether the policy is managed, whether the user may toggle, and
    // whether updates are allowed, in that order.
    const struct {
        const char* content;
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
        // Names the JSON text in a failure, since all cases share the same assertion.
        SCOPED_TRACE(c.content);
        write(c.content);
        EXPECT_EQ(source().currentPolicy(), c.expected);
    }
}

TEST_F(ManagedPreferencesTest, OnlyAFileOfTheAdministratorCounts) {
    const std::string managed = R"({"Managed": true, "AllowUserToggle": false})";
    EXPECT_EQ(source().currentPolicy(), ManagedPolicy::standalone);  // no file at all

    write(managed);
    EXPECT_TRUE(source().currentPolicy().isManaged);
    // Read afresh on every call.
    write(R"({"Managed": false})");
    EXPECT_FALSE(source().currentPolicy().isManaged);

    // 0664 sets the group's write bit and 0646 below sets everyone else's; either one alone makes
    // the file count as absent.
    write(managed, 0664);  // the group may write it
    EXPECT_EQ(source().value("Managed"), ForcedPreference::absent);
    write(managed, 0646);  // anyone may write it
    EXPECT_EQ(source().value("Managed"), ForcedPreference::absent);

    // Owned by someone else than the required owner (root for the app's own source).
    write(managed);
    // Root's own files would satisfy a required owner of 0, so as root the file is first given to
    // another user. For anyone else the file already has the wrong owner.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
        EXPECT_EQ(source(0).value("Managed"), ForcedPreference::absent);
    } else {
        EXPECT_EQ(source(0).value("Managed"), ForcedPreference::absent);
    }

    // A symbolic link is not followed, and a folder of that name is no file.
    write(managed);
    const std::string real = folder() + "/real.json";
    ASSERT_EQ(::rename(file().c_str(), real.c_str()), 0);
    // The target itself would be accepted; it is the link at the last component that makes the
    // open fail.
    ASSERT_EQ(::symlink(real.c_str(), file().c_str()), 0);
    EXPECT_EQ(source().value("Managed"), ForcedPreference::absent);
    ::unlink(file().c_str());
    // A directory can be opened for reading, so this case reaches the regular-file test instead of
    // failing at the open.
    ASSERT_EQ(::mkdir(file().c_str(), 0755), 0);
    EXPECT_EQ(source().value("Managed"), ForcedPreference::absent);
}

TEST_F(ManagedPreferencesTest, TheAppReadsTheFileOfItsIdentifierUnderEtc) {
    EXPECT_EQ(ManagedPreferencesSource(TulvoIdentifiers::appBundleID).path(),
              "/etc/org.tulvo.Tulvo/managed.json");
}

TEST_F(ManagedPreferencesTest, TheWatcherTellsWhenTheFileChanges) {
    // The folder exists before the watcher does, so the folder itself is watched and not its
    // parent.
    QDir().mkpath(QString::fromStdString(folder()));
    ManagedPreferencesWatcher watcher(source());
    QSignalSpy changed(&watcher, &ManagedPreferencesWatcher::changed);
    write(R"({"Managed": true})");
    // The signal may have come before the wait starts, so the count is looked at first; wait()
    // alone would miss it.
    EXPECT_TRUE(changed.count() > 0 || changed.wait(10000));
    // A change to the contents of a file that already exists.
    changed.clear();
    // Late notifications of the first write are delivered here and thrown away, so that a signal
    // counted below comes from the append.
    QCoreApplication::processEvents();
    changed.clear();
    // Appending changes no folder entry, so this depends on the watch on the file that rewatch()
    // added after the file appeared. The file is still valid JSON with a space at its end.
    std::ofstream(file(), std::ios::app) << " ";
    EXPECT_TRUE(changed.count() > 0 || changed.wait(10000));
}

class StorePolicyTest : public testing::StoreFixture {};

TEST_F(StorePolicyTest, TheStoreStartsWithThePolicyAsRead) {
    // Refuses only the toggle; updates stay allowed, as the expected value shows.
    policy->manage(false);
    EXPECT_EQ(store().policy(), (ManagedPolicy{true, false, true}));
    EXPECT_TRUE(backend->calls.empty());  // no load
}

TEST_F(StorePolicyTest, TheSamePolicyDoesNothing) {
    int changes = 0;
    store().onPolicyChanged = [&] { ++changes; };
    load();
    // Drops the calls recorded by the first load, so the empty list below speaks for the refresh
    // alone.
    takeCalls();
    run(store().refreshPolicy());
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_EQ(changes, 0);
}

// Follows one policy change through its stages: the new policy and the shorter list apply at once,
// the reload waits at a gate, and the callback runs after the reload. "Corp", added with true as
// its last argument, is the tunnel that stays listed.
TEST_F(StorePolicyTest, BecomingManagedHidesTheUsersTunnelsAtOnceAndBackAgain) {
    backend->add("Corp", validText(), State::disconnected, true);
    backend->add("Home", validText());
    std::vector<std::string> whenCalled;
    store().onPolicyChanged = [&] { whenCalled = names(); };
    load();
    takeCalls();

    policy->manage();
    auto gate = std::make_shared<detail::Gate>();
    backend->loadGates.push_back(gate);
    bool done = false;
    // The lambda has no captures because the coroutine outlives the lambda object; the store and
    // the flag are passed by reference and live until the test ends. QCoro starts a task at once,
    // so this call runs up to the closed gate.
    [](TunnelStore& s, bool& finished) -> QCoro::Task<void> {
        auto refreshing = s.refreshPolicy();
        co_await refreshing;
        finished = true;
    }(store(), done);
    // Before the reload finishes.
    EXPECT_TRUE(store().policy().isManaged);
    EXPECT_THAT(names(), ElementsAre("Corp"));
    EXPECT_TRUE(whenCalled.empty());
    gate->open();
    EXPECT_TRUE(done);
    // User tunnels are disabled after the load and only on becoming managed; the way back below
    // needs just a load.
    EXPECT_THAT(takeCalls(), ElementsAre("load", "disableUnmanaged"));
    EXPECT_THAT(whenCalled, ElementsAre("Corp"));

    policy->forced.clear();
    run(store().refreshPolicy());
    EXPECT_THAT(names(), ElementsAre("Corp", "Home"));
    EXPECT_THAT(takeCalls(), ElementsAre("load"));
}

// With nothing loaded yet, the change is stored and reported once without a backend call. The
// first load then filters by it.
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

TEST_F(StorePolicyTest, UpdatesAreAnsweredFromAFreshReadAndTheChangeIsAppliedLater) {
    load();
    policy->manage(true, /*allowUpdates=*/false);
    // The answer comes from the source, not from the store's applied policy, which still allows
    // updates until settle() lets the change through.
    EXPECT_FALSE(store().allowsUpdatesNow());
    EXPECT_FALSE(store().policy().isManaged);  // not yet applied
    testing::settle();
    EXPECT_TRUE(store().policy().isManaged);
    EXPECT_FALSE(store().policy().allowUpdates);
    policy->forced.clear();
    // Allowed at once again, although the policy applied last refused updates.
    EXPECT_TRUE(store().allowsUpdatesNow());
}

}  // namespace
}  // namespace tulvo

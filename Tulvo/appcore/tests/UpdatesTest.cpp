// The update controller over the app's updater: the modes that policy sets and the user's own
// settings kept while the administrator forces them, the deferral of an install on virtual time,
// the questions it answers, and a whole update from a signed feed on disk into a prefix.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <fstream>

#include "Tulvo/appcore/UpdaterServices.hpp"
#include "Tulvo/appcore/Updates.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/appcore/updater/testing/UpdateTestSupport.hpp"
#include "Tulvo/backend/testing/LogCapture.hpp"

namespace tulvo::appcore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using updater::testing::ManualScheduler;
using updater::testing::MemorySettings;
using updater::testing::RecordingDelegates;
using updater::testing::ReleaseTool;
using updater::testing::TableFetcher;
namespace SettingKey = updater::SettingKey;

// The app's updater over the parts in `e` (settings, fetcher, scheduler and user driver): version
// 1.1.0 build 6 installed in the prefix, its cache in the test's folder, each relaunch recorded.
std::unique_ptr<updater::StandardUpdaterController> makeController(
    updater::UpdaterEnvironment e, const std::string& prefix, const QTemporaryDir& folder,
    std::vector<std::string>& relaunched, updater::UpdaterDelegate& delegate,
    updater::UserDriverDelegate& driverDelegate) {
    e.currentVersion = "1.1.0";
    e.currentBuild = 6;
    e.installPrefix = prefix;
    e.cacheDirectory = folder.filePath("cache").toStdString();
    // An empty optional reports no error, so the updater takes the relaunch as done while the test
    // process keeps running. The list is captured by reference and must outlive the controller.
    e.relaunch = [&relaunched](const std::string& at) -> std::optional<std::string> {
        relaunched.push_back(at);
        return std::nullopt;
    };
    // The two delegates are handed over as plain addresses, so whoever passes them in has to
    // outlive the controller.
    return std::make_unique<updater::StandardUpdaterController>(e, &delegate, &driverDelegate);
}

// Builds one Updates on demand from parts that the fixture owns through shared pointers. Resetting
// updates_ therefore ends only the controller side: settings, defaults, fetcher and clock keep
// their contents, and the next call to updates() starts over them much as a new run of the app
// would. Tests use this to run several cases in one body.
class UpdatesTest : public ::testing::Test {
  protected:
    // Timers cut short wake on the event loop: let them end before the clock goes.
    void TearDown() override {
        // The order matters: Updates goes first, so nothing can start a new timer, and the event
        // loop then runs while the clock and the other members still exist.
        updates_.reset();
        testing::settle();
    }
    void SetUp() override {
        testing::ensureApplication();
        // This text must equal the key used in the fetcher's table below, or the check finds no
        // feed.
        updaterSettings->strings[SettingKey::feedURL] = "file:///feed.json";
        updaterSettings->strings[SettingKey::publicKey] = key.publicBase64();
        fetcher->resources["file:///feed.json"] = {update.feed.begin(), update.feed.end()};
        fetcher->resources[update.item.archiveURL] = update.archive;
        // A real folder is needed, because whether this user may replace the app is judged from
        // the prefix on disk.
        prefix = folder.filePath("prefix").toStdString();
        QDir().mkpath(QString::fromStdString(prefix + "/bin"));
    }

    // Creates the object at the first call, or at the first one after updates_ was reset. The
    // callbacks capture this and read prefix, tunnelActive and allowedNow each time they are
    // asked, so a test can change those members later and the existing object sees the new value.
    Updates& updates() {
        if (!updates_) {
            Updates::Environment environment;
            environment.clock = clock;
            environment.defaults = defaults;
            environment.host = [this] { return std::static_pointer_cast<ApplicationHost>(host); };
            environment.installPrefix = [this] { return prefix; };
            environment.makeController = [this](updater::UpdaterDelegate& delegate,
                                                updater::UserDriverDelegate& driverDelegate) {
                // Counts the requests for a controller, so a test can tell a kept controller from
                // one that was made again.
                ++controllersMade;
                updater::UpdaterEnvironment e;
                e.settings = updaterSettings;
                e.fetcher = fetcher;
                e.scheduler = scheduler;
                e.userDriver = driver;
                return makeController(std::move(e), prefix, folder, relaunched, delegate, driverDelegate);
            };
            updates_ = std::make_unique<Updates>(environment);
            // Both questions are set before the object is handed out, so no policy is applied
            // without them.
            updates_->tunnelActive = [this] { return tunnelActive; };
            updates_->allowedNow = [this] { return allowedNow; };
        }
        return *updates_;
    }
    // Valid only while updates are allowed: controller() is null before the first
    // applyPolicy(true, ...) and after updates are turned off, and this dereferences it unchecked.
    updater::Updater& updater() { return updates().controller()->updater(); }
    QVariant saved() { return defaults->value(Updates::savedSettingsKey); }
    // The pair is in the order automatic checks, automatic downloads. A missing key or a value
    // that is no list gives an empty vector, so a comparison with two elements fails cleanly.
    std::vector<bool> savedPair() {
        std::vector<bool> out;
        for (const QVariant& v : saved().toList()) out.push_back(v.toBool());
        return out;
    }
    // An install action that counts.
    std::function<void()> counting(int& count) {
        // The counter is captured by reference, so it has to live as long as the install can still
        // be run.
        return [&count] { ++count; };
    }
    void tick(std::chrono::seconds by) { clock->advance(by); }
    // Updates in the user's mode, held back by a tunnel that is up, and no feed: every install is
    // handed over by the test itself.
    void holdBackByATunnel() {
        // The table is emptied before the policy is applied, since applying it may start a check
        // at once. The first argument of applyPolicy allows updates and the second puts them under
        // management.
        fetcher->resources.clear();
        updates().applyPolicy(true, false);
        tunnelActive = true;
    }

    // Members are built in this order and destroyed in reverse. The folder comes first because the
    // settings file lies in it and has to be gone before the folder is removed.
    QTemporaryDir folder;
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    // An INI file in the temporary folder keeps the tests away from the settings of whoever runs
    // them.
    std::shared_ptr<QSettings> defaults =
        std::make_shared<QSettings>(folder.filePath("Tulvo.conf"), QSettings::IniFormat);
    std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
    std::shared_ptr<MemorySettings> updaterSettings = std::make_shared<MemorySettings>();
    std::shared_ptr<TableFetcher> fetcher = std::make_shared<TableFetcher>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<RecordingDelegates> driver = std::make_shared<RecordingDelegates>();
    updater::testing::SigningKey key;
    // Signed with the key above, which must therefore be declared first.
    updater::testing::SignedUpdate update{key};
    std::string prefix;
    std::vector<std::string> relaunched;
    int controllersMade = 0;
    bool tunnelActive = false;
    bool allowedNow = true;
    // Declared last so that it is destroyed before everything its callbacks refer to.
    std::unique_ptr<Updates> updates_;
};

// Building the object alone makes no controller; that waits for a policy that allows updates.
TEST_F(UpdatesTest, StartsOffWithoutAController) {
    EXPECT_EQ(updates().mode(), UpdateMode::off);
    EXPECT_EQ(updates().controller(), nullptr);
    EXPECT_FALSE(updates().canCheck());
}

TEST_F(UpdatesTest, FirstAllowedCreatesAndStartsTheControllerAndChecksOnlyWhenAutomatic) {
    for (bool automatic : {false, true}) {
        updates_.reset();
        // Emptied each round, so the count below covers this round's requests alone.
        fetcher->requested.clear();
        // A pair saved under management is the user's own: it is given back to the updater.
        defaults->setValue(Updates::savedSettingsKey, QVariantList{automatic, false});
        // The updater's own values differ from the saved pair in at least one place each round:
        // with automatic true the pair is true, false against false, true here. The expectations
        // below can only hold if the saved pair was written back.
        updaterSettings->booleans[SettingKey::checksAutomatically] = false;
        updaterSettings->booleans[SettingKey::downloadsAutomatically] = true;
        updates().applyPolicy(true, false);
        EXPECT_EQ(updates().mode(), UpdateMode::user);
        ASSERT_NE(updates().controller(), nullptr);
        EXPECT_TRUE(updater().isStarted());
        EXPECT_EQ(updater().automaticallyChecksForUpdates(), automatic);
        EXPECT_FALSE(updater().automaticallyDownloadsUpdates());
        // The request is counted before anything is delivered, so a check that is due must have
        // been started inside applyPolicy itself.
        EXPECT_EQ(fetcher->requested.size(), automatic ? 1u : 0u) << automatic;
        EXPECT_FALSE(defaults->contains(Updates::savedSettingsKey));
        // Answers the check still open from this round before the next round drops the object.
        fetcher->deliver();
    }
}

TEST_F(UpdatesTest, ApplyingTheSamePolicyAgainChangesNothing) {
    updates().applyPolicy(true, true);
    fetcher->deliver();
    const auto* controller = updates().controller();
    // Taken before the pair is removed. That it is not empty, checked at the end, shows that the
    // first call did write to the settings; otherwise the missing pair would prove nothing.
    const QStringList keys = defaults->allKeys();
    defaults->setValue("marker", 1);
    // Removing the pair makes a second save visible: if the repeated policy went through the
    // change of mode again, the key would be back.
    defaults->remove(Updates::savedSettingsKey);
    const std::size_t requests = fetcher->requested.size();
    updates().applyPolicy(true, true);
    EXPECT_EQ(updates().controller(), controller);
    EXPECT_FALSE(defaults->contains(Updates::savedSettingsKey));  // not written again
    EXPECT_EQ(fetcher->requested.size(), requests);
    // Complements the comparison of addresses above, since a new controller could be placed where
    // the old one was.
    EXPECT_EQ(controllersMade, 1);
    EXPECT_FALSE(keys.isEmpty());
}

TEST_F(UpdatesTest, KeepsTheUsersSettingsWhileTheAdministratorForcesThem) {
    // The user's pair is false, true. Management forces true, true, so the two can be told apart
    // in every step that follows.
    updaterSettings->booleans[SettingKey::checksAutomatically] = false;
    updaterSettings->booleans[SettingKey::downloadsAutomatically] = true;
    updates().applyPolicy(true, false);
    updates().applyPolicy(true, true);
    EXPECT_EQ(updates().mode(), UpdateMode::managed);
    EXPECT_THAT(savedPair(), ElementsAre(false, true));
    EXPECT_TRUE(updater().automaticallyChecksForUpdates());
    EXPECT_TRUE(updater().automaticallyDownloadsUpdates());
    EXPECT_TRUE(updates().automaticallyChecks());  // the mirrors follow
    EXPECT_TRUE(updates().automaticallyInstalls());

    // Off and managed again: the pair saved first stays.
    updates().applyPolicy(false, true);
    EXPECT_EQ(updates().controller(), nullptr);
    EXPECT_THAT(savedPair(), ElementsAre(false, true));
    // The forced values were true, true. Saving again here would put them in place of the user's
    // false, true, and the user's choice would be lost when management ends.
    updates().applyPolicy(true, true);
    EXPECT_THAT(savedPair(), ElementsAre(false, true));

    // Back to the user: their values return and the pair goes.
    updates().applyPolicy(true, false);
    EXPECT_FALSE(updater().automaticallyChecksForUpdates());
    EXPECT_TRUE(updater().automaticallyDownloadsUpdates());
    EXPECT_FALSE(defaults->contains(Updates::savedSettingsKey));
}

TEST_F(UpdatesTest, IgnoresASavedValueOfAnotherShape) {
    // None of these is a list of exactly two booleans. Such a value counts as nothing saved, so
    // entering managed mode stores the updater's current pair over it.
    const struct {
        const char* what;
        QVariant value;
    } cases[] = {
        {"three Bools", QVariantList{false, false, false}},
        {"texts", QVariantList{QStringLiteral("yes"), QStringLiteral("no")}},
        {"one Bool", QVariant(false)},
    };
    for (const auto& c : cases) {
        updates_.reset();
        updaterSettings->booleans[SettingKey::checksAutomatically] = true;
        updaterSettings->booleans[SettingKey::downloadsAutomatically] = false;
        defaults->setValue(Updates::savedSettingsKey, c.value);
        updates().applyPolicy(true, true);
        // Each bad value would read differently if it had been kept: three elements for the first,
        // none for the single Bool, and true, true for the texts, because QVariant turns any text
        // but an empty one, "0" or "false" into true.
        EXPECT_THAT(savedPair(), ElementsAre(true, false)) << c.what;
        fetcher->deliver();
    }
}

TEST_F(UpdatesTest, DefersAnInstallWhileATunnelIsUpOrTheUserWorksInAWindow) {
    fetcher->resources.clear();  // the hand-overs come from the test alone
    // A tunnel defers in both modes, while a visible window defers only in the user's mode: the
    // fourth row is managed with a window open and installs at once.
    const struct {
        bool managed;
        bool tunnel;
        bool window;
        bool installsAtOnce;
    } cases[] = {
        {false, false, false, true}, {false, false, true, false}, {false, true, false, false},
        {true, false, true, true},   {true, true, false, false},  {true, false, false, true},
    };
    for (const auto& c : cases) {
        updates_.reset();
        updates().applyPolicy(true, c.managed);
        // Lets the check that applyPolicy may have started end without a feed before the test
        // hands over an install.
        fetcher->deliver();
        tunnelActive = c.tunnel;
        host->windowVisible = c.window;
        int installs = 0;
        // The answer is true in both outcomes: it says that Updates has taken charge of the
        // install, not that the install was put off.
        EXPECT_TRUE(updates().deferInstall("1.2.0", counting(installs)));
        const std::string what = std::string(c.managed ? "managed" : "user") + (c.tunnel ? ", tunnel" : "") +
                                 (c.window ? ", window" : "");
        EXPECT_EQ(installs, c.installsAtOnce ? 1 : 0) << what;
        EXPECT_EQ(updates().pendingInstall().has_value(), !c.installsAtOnce) << what;
        // The timer exists exactly as long as an install is pending.
        EXPECT_EQ(updates().hasInstallTimer(), !c.installsAtOnce) << what;
        if (c.installsAtOnce) continue;

        // Nothing changes: the next ticks still defer; then the tunnel goes down and the window
        // away, and the next tick installs.
        tick(60s);
        tick(60s);
        EXPECT_EQ(installs, 0) << what;
        // Nothing tells Updates about these changes. The install has to come from the timer
        // looking again, which it does within 60 seconds.
        tunnelActive = false;
        host->windowVisible = false;
        tick(60s);
        EXPECT_EQ(installs, 1) << what;
        EXPECT_FALSE(updates().pendingInstall()) << what;
        EXPECT_FALSE(updates().hasInstallTimer()) << what;
    }
}

TEST_F(UpdatesTest, InstallsAWeekAfterTheFirstHandOverWhateverIsGoingOn) {
    holdBackByATunnel();
    host->windowVisible = true;
    int first = 0;
    int second = 0;
    updates().deferInstall("1.2.0", counting(first));
    // Kept for comparison, because the second hand-over replaces the pending entry.
    const Date since = updates().pendingInstall()->since;
    tick(std::chrono::hours(72));
    updates().deferInstall("1.2.1", counting(second));
    EXPECT_EQ(updates().pendingInstall()->since, since);
    EXPECT_EQ(updates().pendingInstall()->version, "1.2.1");
    // The limit counts from the first hand-over: 72 h + 96 h = 168 h, which is seven days. This
    // step stops at 167 h 59 min, where nothing may happen yet, and the next minute reaches the
    // limit although the tunnel and the window are still there.
    tick(std::chrono::hours(96) - 60s);
    EXPECT_EQ(second, 0);
    tick(60s);
    // The later hand-over replaced the action as well as the version, so the first action never
    // runs, but it did not restart the week.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(updates().hasInstallTimer());
}

TEST_F(UpdatesTest, KeepsThePendingUpdateWhileUpdatesAreNotAllowedThisMoment) {
    holdBackByATunnel();
    int installs = 0;
    updates().deferInstall("1.2.0", counting(installs));
    allowedNow = false;
    // A refusal for the moment must not lose the update: the action and its timer both stay for a
    // later try.
    updates().installPendingUpdate();
    EXPECT_EQ(installs, 0);
    EXPECT_TRUE(updates().pendingInstall());
    EXPECT_TRUE(updates().hasInstallTimer());
    // The tunnel is still up here. An install the user asks for goes by allowedNow and does not
    // wait for the tunnel.
    allowedNow = true;
    updates().installPendingUpdate();  // the menu's "Install Update and Relaunch"
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(updates().hasInstallTimer());
}

TEST_F(UpdatesTest, TurningUpdatesOffDropsADeferredUpdate) {
    holdBackByATunnel();
    int installs = 0;
    updates().deferInstall("1.2.0", counting(installs));
    updates().applyPolicy(false, false);
    EXPECT_FALSE(updates().pendingInstall());
    EXPECT_FALSE(updates().hasInstallTimer());
    EXPECT_FALSE(updates().canCheck());
    // Both reasons for an install now hold, no tunnel and more than the 168 hours of the limit, so
    // an action or a timer left behind would show itself.
    tunnelActive = false;
    tick(std::chrono::hours(200));
    EXPECT_EQ(installs, 0);
}

TEST_F(UpdatesTest, LeavesAnUpdateToTheAdministratorWhenThisUserCannotReplaceTheApp) {
    backend::testing::LogCapture log;
    updates().applyPolicy(true, true);
    // An empty optional means that the update may go ahead; otherwise the error says why not.
    EXPECT_EQ(updates().mayProceed(update.item), std::nullopt);

    // The same Updates sees the new path, since it asks for the prefix on each call.
    prefix = folder.filePath("not-installed").toStdString();  // nothing to read the owner of
    const auto refusal = updates().mayProceed(update.item);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, updater::UpdateError::noWritePermissionCode);
    EXPECT_TRUE(updates().awaitsAdministrator());
    EXPECT_THAT(log.messages("updates"),
                ElementsAre("update 1.2.0 left for the administrator: this user cannot replace the app"));

    // Cycle errors are not logged while the administrator is awaited; a mode change clears it.
    updates().updateCycleFinished(*refusal);
    EXPECT_EQ(log.messages("updates").size(), 1u);
    // The prefix is still missing at this point, so the answer below comes from the change of mode
    // and not from a repaired folder.
    updates().applyPolicy(true, false);
    EXPECT_FALSE(updates().awaitsAdministrator());
    EXPECT_EQ(updates().mayProceed(update.item), std::nullopt);  // the user's mode does not ask

    // This question is asked in the user's mode too and gives a different code from the one for a
    // prefix that cannot be replaced.
    allowedNow = false;
    EXPECT_EQ(updates().mayProceed(update.item)->code, updater::UpdateError::userCancelledCode);
}

TEST_F(UpdatesTest, RefusesAPrefixOfAnotherUser) {
    // Skipped rather than failed for ordinary users, who cannot change the owner of a folder.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
    ASSERT_EQ(::chown(prefix.c_str(), 65534, 65534), 0);
    updates().applyPolicy(true, true);
    // Root could write to the folder all the same, so the refusal rests on who owns the prefix and
    // not on a trial of access.
    EXPECT_FALSE(updates().canReplaceApp());
    ASSERT_EQ(::chown(prefix.c_str(), ::getuid(), ::getgid()), 0);
    // True again without a new policy or object: the owner is read anew at each call.
    EXPECT_TRUE(updates().canReplaceApp());
}

TEST_F(UpdatesTest, LogsCycleErrorsExceptNoUpdate) {
    backend::testing::LogCapture log;
    updates().updateCycleFinished(std::nullopt);
    // Finding nothing newer is an ordinary end of a check, so it stays out of the log just as a
    // cycle without an error does. Of the three calls only the last leaves a line.
    updates().updateCycleFinished(
        updater::UpdateError{updater::UpdateError::updaterDomain, 1001, "You’re up to date."});
    updates().updateCycleFinished(
        updater::UpdateError{updater::UpdateError::updaterDomain, 1002, "No network."});
    EXPECT_THAT(log.messages("updates"), ElementsAre("update check ended: No network."));
}

TEST_F(UpdatesTest, RemindsQuietlyInTheUsersModeAndComesForwardForAShownUpdate) {
    updates().applyPolicy(true, false);
    EXPECT_FALSE(updates().shouldShowScheduledUpdate(update.item));
    // A scheduled update is shown directly only if the user already has a window open; otherwise
    // the app just reminds.
    host->windowVisible = true;
    EXPECT_TRUE(updates().shouldShowScheduledUpdate(update.item));

    // With false as the first argument the update is not being shown, so Updates turns on its
    // reminder and leaves the app in the background. The user's attention then ends the reminder.
    updates().willShowUpdate(false, update.item, {updater::UserUpdateState::Stage::notDownloaded, false});
    EXPECT_TRUE(updates().reminding());
    EXPECT_EQ(host->activations, 0);
    updates().didReceiveUserAttention(update.item);
    EXPECT_FALSE(updates().reminding());

    updates().willShowUpdate(true, update.item, {updater::UserUpdateState::Stage::notDownloaded, false});
    EXPECT_FALSE(updates().reminding());
    EXPECT_EQ(host->activations, 1);
    // The flag in the state is now true, and the app is not brought forward a second time: the
    // count stays at 1.
    updates().willShowUpdate(true, update.item, {updater::UserUpdateState::Stage::notDownloaded, true});
    EXPECT_EQ(host->activations, 1);

    // Sets the reminder again so that the change to managed mode has something to clear. The
    // window is still visible, so the final false comes from the mode alone.
    updates().willShowUpdate(false, update.item, {updater::UserUpdateState::Stage::notDownloaded, false});
    updates().applyPolicy(true, true);
    EXPECT_FALSE(updates().reminding());
    EXPECT_FALSE(updates().shouldShowScheduledUpdate(update.item));
}

// A whole update as it is published and taken: an archive signed and offered by the release tool,
// Qt Network reading the feed and the archive from disk, the archive in the cache, installed into
// a prefix once nothing holds it back.
class LocalFeedTest : public ::testing::Test {
  protected:
    void TearDown() override {
        made_.reset();
        testing::settle();
    }
    // Also called by hand for each case of the tampering test, so it must be able to rebuild
    // everything it needs. The order is fixed: the archive and the key file have to be on disk
    // before the feed that describes and signs them is made.
    void SetUp() override {
        testing::ensureApplication();
        prefix = folder.filePath("prefix").toStdString();
        QDir().mkpath(QString::fromStdString(prefix + "/bin"));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the next step. The refusal test later looks for this same text.
        std::ofstream(prefix + "/bin/Tulvo") << "old program";
        archivePath = folder.filePath("feed/Tulvo-1.2.0.tar").toStdString();
        QDir().mkpath(folder.filePath("feed"));
        // Only the archive's bytes are taken from here. The key made for it is thrown away, and
        // the signature that counts comes from the key file below.
        archive = updater::testing::SignedUpdate(updater::testing::SigningKey()).archive;
        writeArchive(archive);
        const std::string keyFile = folder.filePath("signing.key").toStdString();
        const std::string publicKey = ReleaseTool::makeKey(keyFile);
        // Build 7 is offered against the installed build 6 that makeController sets, so the update
        // counts as newer.
        std::ofstream(folder.filePath("feed/feed.json").toStdString())
            << ReleaseTool::feed(keyFile, archivePath, "1.2.0", 7, "file://" + archivePath);
        settings->strings[SettingKey::feedURL] = "file://" + folder.filePath("feed/feed.json").toStdString();
        settings->strings[SettingKey::publicKey] = publicKey;
        // With both values on, applying the user's policy is enough to check, download and
        // install; the tests make no further call.
        settings->booleans[SettingKey::checksAutomatically] = true;
        settings->booleans[SettingKey::downloadsAutomatically] = true;
    }
    // Ends the previous Updates and lets its events run out before building the next one over the
    // same files. The pointer returned belongs to made_ and is invalid after the next call or
    // after TearDown.
    Updates* make() {
        made_.reset();
        testing::settle();
        Updates::Environment environment;
        environment.clock = clock;
        environment.defaults =
            std::make_shared<QSettings>(folder.filePath("Tulvo.conf"), QSettings::IniFormat);
        // No host at all: Updates has to manage without one, and no window can then hold the
        // install back.
        environment.host = [] { return std::shared_ptr<ApplicationHost>(); };
        environment.installPrefix = [this] { return prefix; };
        environment.makeController = [this](updater::UpdaterDelegate& delegate,
                                            updater::UserDriverDelegate& ui) {
            updater::UpdaterEnvironment e;
            e.settings = settings;
            e.fetcher = std::make_shared<NetworkFetcher>();
            // Neither test moves this clock, so a whole update has to finish without any virtual
            // time passing.
            e.scheduler = std::make_shared<ClockScheduler>(clock);
            e.userDriver = std::make_shared<RecordingDelegates>();
            return makeController(std::move(e), prefix, folder, relaunched, delegate, ui);
        };
        made_ = std::make_unique<Updates>(environment);
        made_->allowedNow = [] { return true; };
        made_->tunnelActive = [] { return false; };
        return made_.get();
    }
    // Truncates the old file, so the altered archive takes the place of the original under the
    // path the feed names.
    void writeArchive(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(archivePath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A file that is missing reads as an empty string, which the comparisons then report as a
    // difference.
    std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    QTemporaryDir folder;
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    std::vector<std::uint8_t> archive;
    std::string archivePath;
    std::string prefix;
    std::vector<std::string> relaunched;
    std::unique_ptr<Updates> made_;
};

TEST_F(LocalFeedTest, InstallsASignedUpdateIntoThePrefix) {
    auto updates = make();
    updates->applyPolicy(true, false);
    // The relaunch is the last step of an installation, so the files can be examined once it is
    // recorded. Reading and fetching run on the event loop, hence the wait.
    ASSERT_TRUE(testing::waitUntil([&] { return !relaunched.empty(); }));
    EXPECT_THAT(relaunched, ElementsAre(prefix));
    EXPECT_EQ(contents(prefix + "/bin/Tulvo"), "#!/bin/sh\necho 1.2.0\n");
    EXPECT_EQ(contents(prefix + "/share/tulvo/readme"), "version 1.2.0\n");
    EXPECT_FALSE(updates->pendingInstall());
    EXPECT_TRUE(QDir(folder.filePath("cache")).isEmpty());
}

TEST_F(LocalFeedTest, WritesNothingForATamperedArchiveOrAnotherKey) {
    const struct {
        const char* what;
        bool tamper;
        bool otherKey;
        const char* logged;
    } cases[] = {
        {"tampered archive", true, false,
         "update check ended: The update isn’t the one its signed description names: its size or its SHA-256 "
         "differs."},
        {"another key", false, true,
         "update check ended: The update information isn’t signed with the key this app trusts."},
    };
    for (const auto& c : cases) {
        QDir(folder.filePath("feed")).removeRecursively();
        QFile::remove(folder.filePath("signing.key"));
        // A new object instead of a cleared one, because the Updates of the previous round lives
        // on until make() and still uses the old settings.
        settings = std::make_shared<MemorySettings>();
        SetUp();
        if (c.tamper) {
            auto bytes = archive;
            // Flips one bit beyond the first 512-byte tar header. The length stays the same, so
            // only the SHA-256 can give the change away, and the feed was signed before it and
            // still names the original.
            bytes[520] ^= 0x01;
            writeArchive(bytes);
        }
        // The feed stays signed with the key from the key file while the app now expects an
        // unrelated one, so the update already fails at the feed.
        if (c.otherKey)
            settings->strings[SettingKey::publicKey] = updater::testing::SigningKey().publicBase64();
        // Started before the Updates is made, so no message of this round is missed.
        backend::testing::LogCapture log;
        auto updates = make();
        updates->applyPolicy(true, false);
        // A refused update never relaunches, so the log line is the sign that the cycle has ended.
        ASSERT_TRUE(testing::waitUntil([&] { return !log.messages("updates").empty(); })) << c.what;
        EXPECT_THAT(log.messages("updates"), ElementsAre(c.logged)) << c.what;
        EXPECT_TRUE(relaunched.empty()) << c.what;
        EXPECT_FALSE(updates->pendingInstall()) << c.what;
        EXPECT_EQ(contents(prefix + "/bin/Tulvo"), "old program") << c.what;
        // The folder may be absent altogether, since a feed that is refused leads to no download.
        EXPECT_TRUE(QDir(folder.filePath("cache")).isEmpty() || !QDir(folder.filePath("cache")).exists())
            << c.what;
    }
}

}  // namespace
}  // namespace tulvo::appcore

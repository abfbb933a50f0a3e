// The updater's cycles over a feed in memory: what each delegate is asked, in order, and what
// reaches the cache and the install folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tulvo/appcore/updater/testing/UpdateTestSupport.hpp"

namespace tulvo::appcore::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets up an installed build 6 and a signed build 7 on offer. Tests change settings, resources or
// delegates first and then call make(), which reads the members as they stand. The members are
// public because table cases reach them through an UpdaterTest reference.
class UpdaterTest : public ::testing::Test {
  public:
    // Some tests call this again between table cases to put back the feed, the archive and the
    // trusted key. It overwrites those entries and leaves other settings as they are.
    void SetUp() override {
        testing::writeFile(folder / "prefix/bin/Tulvo", "old program");
        fetcher->resources["file:///feed.json"] = bytes(update.feed);
        fetcher->resources[update.item.archiveURL] = update.archive;
        settings->strings[SettingKey::publicKey] = key.publicBase64();
    }

    std::shared_ptr<Updater> make() {
        UpdaterEnvironment environment;
        environment.settings = settings;
        environment.fetcher = fetcher;
        environment.scheduler = scheduler;
        // Shares ownership with delegates while pointing at its UserDriver base, so the log shows
        // driver calls and delegate questions in one sequence.
        environment.userDriver =
            std::shared_ptr<UserDriver>(delegates, static_cast<UserDriver*>(delegates.get()));
        environment.defaultFeedURL = "file:///feed.json";
        environment.currentVersion = "1.1.0";
        // One below the default SignedUpdate's build 7, so that update counts as newer.
        environment.currentBuild = 6;
        environment.installPrefix = folder / "prefix";
        environment.cacheDirectory = folder / "cache";
        // Stands in for starting the app: it records the prefix and returns the failure a test has
        // set, where an empty optional means success. It captures the fixture, which must outlive
        // the updater.
        environment.relaunch = [this](const std::string& prefix) -> std::optional<std::string> {
            relaunched.push_back(prefix);
            return relaunchFailure;
        };
        // The delegates go in as plain pointers. A loop that replaces them has to let the previous
        // updater go as well, which the loops here do by keeping it local to the body.
        auto updater = Updater::create(environment, delegates.get(), delegates.get());
        updater->start();
        return updater;
    }
    static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
    // Replaces the feed alone. An archive under another URL has to be added to the fetcher
    // separately.
    void offer(const std::string& feed) { fetcher->resources["file:///feed.json"] = bytes(feed); }

    testing::TemporaryFolder folder;
    // Must stay declared before update, whose initializer signs with it.
    testing::SigningKey key;
    testing::SignedUpdate update{key};
    std::shared_ptr<testing::MemorySettings> settings = std::make_shared<testing::MemorySettings>();
    std::shared_ptr<testing::TableFetcher> fetcher = std::make_shared<testing::TableFetcher>();
    std::shared_ptr<testing::ManualScheduler> scheduler = std::make_shared<testing::ManualScheduler>();
    std::shared_ptr<testing::RecordingDelegates> delegates = std::make_shared<testing::RecordingDelegates>();
    std::vector<std::string> relaunched;
    std::optional<std::string> relaunchFailure;
};

// The complete silent path: check, download, hand the install to the delegate, and install when
// the delegate calls it.
TEST_F(UpdaterTest, DownloadsInTheBackgroundAndHandsTheInstallOver) {
    settings->booleans[SettingKey::downloadsAutomatically] = true;
    auto updater = make();
    updater->checkForUpdatesInBackground();
    // The feed request is still queued, so the cycle is open and a second check is not allowed.
    EXPECT_FALSE(updater->canCheckForUpdates());
    // One call serves both requests, since the archive is asked for from within the feed's
    // callback.
    fetcher->deliver();
    EXPECT_THAT(fetcher->requested, ElementsAre("file:///feed.json", update.item.archiveURL));
    // The cycle ends before the install is handed over, and with automatic downloads on, the
    // delegate isn't asked whether to show the update.
    EXPECT_THAT(delegates->events,
                ElementsAre("may proceed 1.2.0", "cycle finished", "install on quit 1.2.0"));
    // The archive is cached under its build number and is readable and writable by its owner
    // alone.
    EXPECT_EQ(testing::permissions(updater->archivePath(7)), 0600u);
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "old program");  // nothing installed yet
    EXPECT_TRUE(updater->canCheckForUpdates());

    ASSERT_TRUE(delegates->install);
    delegates->install();
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "#!/bin/sh\necho 1.2.0\n");
    EXPECT_THAT(relaunched, ElementsAre(folder / "prefix"));
    // The cached archive is gone once it has been installed.
    EXPECT_THAT(testing::listTree(folder / "cache"), IsEmpty());
}

TEST_F(UpdaterTest, TakesNothingOfAFeedThatIsNotSignedByTheTrustedKey) {
    settings->booleans[SettingKey::downloadsAutomatically] = true;
    testing::SigningKey stranger;
    // SetUp() stored the key that signed the feed. Replacing it makes a well-formed feed fail on
    // its signature and on nothing else.
    settings->strings[SettingKey::publicKey] = stranger.publicBase64();
    auto updater = make();
    updater->checkForUpdatesInBackground();
    fetcher->deliver();
    EXPECT_THAT(delegates->events, ElementsAre("cycle finished 1005"));
    // The archive is not requested, so the signature is checked before anything is downloaded.
    EXPECT_THAT(fetcher->requested, ElementsAre("file:///feed.json"));
    EXPECT_THAT(testing::listTree(folder / "cache"), IsEmpty());
    EXPECT_FALSE(updater->downloadedUpdate());
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "old program");
}

TEST_F(UpdaterTest, ReverifiesTheCachedArchiveBeforeInstalling) {
    settings->booleans[SettingKey::downloadsAutomatically] = true;
    auto updater = make();
    updater->checkForUpdatesInBackground();
    fetcher->deliver();
    // The cached archive changes while it waits for its install.
    auto tampered = update.archive;
    // The archive starts with the 512-byte header of bin/, so byte 600 is offset 88 in the header
    // of bin/Tulvo. That is padding behind the name: the size and the readable name stay the same
    // while the hash changes.
    tampered[600] ^= 0x20;
    testing::writeFile(updater->archivePath(7), std::string(tampered.begin(), tampered.end()));
    // The install action returns normally even though it fails; the failure arrives through
    // updateCycleFinished().
    delegates->install();
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "old program");
    EXPECT_THAT(relaunched, IsEmpty());
    // The first entry of cycles is the download that succeeded, so the last one is examined. These
    // are ASSERTs because the next lines dereference what they check.
    ASSERT_FALSE(delegates->cycles.empty());
    ASSERT_TRUE(delegates->cycles.back());
    EXPECT_EQ(delegates->cycles.back()->code, UpdateError::archiveInvalidCode);
    // The changed copy is dropped; the next check downloads the archive again.
    EXPECT_THAT(testing::listTree(folder / "cache"), IsEmpty());
    EXPECT_FALSE(updater->downloadedUpdate());
}

// Each case gives the log expected from one check. Checks by the user also show a message, except
// when the delegate cancels; checks in the background end without showing anything.
TEST_F(UpdaterTest, AnswersCyclesThatEndEarly) {
    const struct {
        const char* what;
        std::function<void(UpdaterTest&)> arrange;
        bool userInitiated;
        std::vector<std::string> events;
    } cases[] = {
        {"the running build",
         [](UpdaterTest& t) { t.offer(testing::SignedUpdate(t.key, "file:///a", "1.1.0", 6).feed); },
         false,
         {"cycle finished 1001"}},
        {"an older build, asked by the user",
         [](UpdaterTest& t) { t.offer(testing::SignedUpdate(t.key, "file:///a", "1.0.0", 5).feed); },
         true,
         {"shows not found", "cycle finished 1001"}},
        {"a forged feed: an old signed archive as 9.9.9, build 999999",
         [](UpdaterTest& t) {
             // Takes an item validly signed as build 5 and edits it afterwards. The signature
             // still covers 1.0.0 and build 5, so raising the version has to fail on the signature
             // before the build is compared.
             UpdateItem forged = testing::SignedUpdate(t.key, "file:///a", "1.0.0", 5).item;
             forged.version = "9.9.9";
             forged.build = 999999;
             t.offer(feedText(forged));
         },
         true,
         {"shows error: The update information isn’t signed with the key this app trusts.",
          "cycle finished 1005"}},

        {"refused by the delegate",
         [](UpdaterTest& t) { t.delegates->refusal = UpdateError::noWritePermission(); },
         false,
         {"may proceed 1.2.0", "cycle finished 513"}},
        {"cancelled by the delegate, asked by the user",
         [](UpdaterTest& t) { t.delegates->refusal = UpdateError::userCancelled(); },
         true,
         {"may proceed 1.2.0", "cycle finished 3072"}},
        {"feed missing",
         [](UpdaterTest& t) { t.fetcher->resources.clear(); },
         false,
         {"cycle finished 1002"}},
        {"feed broken",
         [](UpdaterTest& t) { t.fetcher->resources["file:///feed.json"] = bytes("{"); },
         true,
         {"shows error: The update feed isn’t valid: it is not JSON.", "cycle finished 1003"}},
    };
    for (const auto& c : cases) {
        // New delegates start with an empty log and no refusal, so one case can't leak into the
        // next.
        delegates = std::make_shared<testing::RecordingDelegates>();
        // Restores the feed and archive that an earlier case replaced or cleared. It has to come
        // before arrange(), whose changes it would otherwise undo.
        SetUp();
        c.arrange(*this);
        auto updater = make();
        if (c.userInitiated) {
            updater->checkForUpdates();
        } else {
            updater->checkForUpdatesInBackground();
        }
        fetcher->deliver();
        EXPECT_EQ(delegates->events, c.events) << c.what;
        EXPECT_TRUE(updater->canCheckForUpdates()) << c.what;
    }
}

TEST_F(UpdaterTest, ABuildWhoseArchiveIsNotTheSignedOneIsRefusedAndNotTriedAgain) {
    settings->booleans[SettingKey::downloadsAutomatically] = true;
    auto other = update.archive;
    // With the size unchanged, a comparison of lengths would pass and the contents have to be what
    // gives the archive away.
    other[600] ^= 0x20;  // the same size, other contents
    fetcher->resources[update.item.archiveURL] = other;
    auto updater = make();
    updater->checkForUpdatesInBackground();
    fetcher->deliver();
    EXPECT_THAT(delegates->events, ElementsAre("may proceed 1.2.0", "cycle finished 1006"));
    EXPECT_THAT(testing::listTree(folder / "cache"), IsEmpty());

    // Offered again, even with the right archive now, it is refused without a download.
    fetcher->resources[update.item.archiveURL] = update.archive;
    // Cleared so that the expectations below cover the second check alone; the updater is kept,
    // and with it the refusal it remembers.
    fetcher->requested.clear();
    delegates->events.clear();
    updater->checkForUpdates();
    fetcher->deliver();
    // Just the feed is read: the refusal is decided from the build on offer, before its archive is
    // requested.
    EXPECT_THAT(fetcher->requested, ElementsAre("file:///feed.json"));
    EXPECT_THAT(delegates->events,
                ElementsAre("shows error: The update 1.2.0 was refused before and isn’t tried again.",
                            "cycle finished 1009"));
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "old program");

    // A newer build is offered as usual.
    const testing::SignedUpdate newer(key, "file:///updates/Tulvo-1.3.0.tar", "1.3.0", 8);
    offer(newer.feed);
    fetcher->resources[newer.item.archiveURL] = newer.archive;
    delegates->events.clear();
    updater->checkForUpdatesInBackground();
    fetcher->deliver();
    EXPECT_THAT(delegates->events,
                ElementsAre("may proceed 1.3.0", "cycle finished", "install on quit 1.3.0"));
}

TEST_F(UpdaterTest, ARelaunchThatFailsAfterTheInstallIsReported) {
    // Makes the relaunch callback report a failure after the files are already in place.
    relaunchFailure = folder / "prefix/bin/Tulvo: Exec format error";
    auto updater = make();
    updater->checkForUpdates();
    fetcher->deliver();
    delegates->events.clear();
    // The answer queues the archive request, which the next deliver() serves; the install follows
    // in the same call.
    delegates->reply(UpdateChoice::install);
    fetcher->deliver();
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "#!/bin/sh\necho 1.2.0\n");
    EXPECT_THAT(relaunched, ElementsAre(folder / "prefix"));
    // The error says that the update was installed, and the cycle ends with a code of its own, so
    // this outcome can be told from a failed install.
    EXPECT_THAT(
        delegates->events,
        ElementsAre("shows installing", "session finishes",
                    "shows error: The update 1.2.0 was installed, but the app couldn’t be started again: " +
                        *relaunchFailure + ". Quit the app and open it again.",
                    "cycle finished 1010"));
    // The installed build is not offered again to the process that goes on running.
    delegates->events.clear();
    // The environment still says build 6 is running, so the feed's build 7 would look newer if the
    // updater didn't take its own install into account.
    updater->checkForUpdates();
    fetcher->deliver();
    EXPECT_THAT(delegates->events, ElementsAre("shows not found", "cycle finished 1001"));
}

// With the default flags the app is told of a scheduled find and the driver shows nothing. The
// find is kept until the user checks.
TEST_F(UpdaterTest, LeavesAScheduledFindToTheAppAndShowsItWhenTheUserChecks) {
    auto updater = make();
    updater->checkForUpdatesInBackground();
    fetcher->deliver();
    EXPECT_THAT(delegates->events,
                ElementsAre("may proceed 1.2.0", "should show", "app reminds of 1.2.0", "cycle finished"));
    EXPECT_EQ(updater->remindedUpdate(), update.item);
    EXPECT_THAT(fetcher->requested, ElementsAre("file:///feed.json"));  // nothing downloaded

    delegates->events.clear();
    updater->checkForUpdates();
    // There is no deliver() before this: the remembered find is shown at once, without reading the
    // feed again.
    EXPECT_THAT(delegates->events, ElementsAre("attention", "driver shows 1.2.0 (user)", "shows 1.2.0"));
    delegates->events.clear();
    delegates->reply(UpdateChoice::install);
    fetcher->deliver();
    // The archive is fetched after the user chose to install, and a successful relaunch ends with
    // the driver dismissed.
    EXPECT_THAT(delegates->events,
                ElementsAre("shows installing", "session finishes", "dismissed", "cycle finished"));
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "#!/bin/sh\necho 1.2.0\n");
    EXPECT_THAT(relaunched, ElementsAre(folder / "prefix"));
}

TEST_F(UpdaterTest, ShowsAScheduledFindWhenTheDelegateSaysSo) {
    delegates->driverShowsScheduled = true;
    auto updater = make();
    updater->checkForUpdatesInBackground();
    fetcher->deliver();
    EXPECT_THAT(delegates->events,
                ElementsAre("may proceed 1.2.0", "should show", "driver shows 1.2.0", "shows 1.2.0"));
    // The cycle stays open while the prompt waits for its answer.
    EXPECT_FALSE(updater->canCheckForUpdates());
    delegates->events.clear();
    // Dismissing ends the cycle straight away, with no error and nothing to deliver.
    delegates->reply(UpdateChoice::dismiss);
    EXPECT_THAT(delegates->events, ElementsAre("session finishes", "cycle finished"));
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "old program");
}

TEST_F(UpdaterTest, InstallsOnQuitWhenNobodyTookCharge) {
    settings->booleans[SettingKey::downloadsAutomatically] = true;
    // The delegate declines the install, which leaves it to the updater to carry out when the app
    // quits.
    delegates->takeInstall = false;
    auto updater = make();
    updater->checkForUpdatesInBackground();
    fetcher->deliver();
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "old program");
    updater->applicationWillTerminate();
    EXPECT_EQ(testing::readFile(folder / "prefix/bin/Tulvo"), "#!/bin/sh\necho 1.2.0\n");
    // The app is quitting, so the new program is put in place but not started.
    EXPECT_THAT(relaunched, IsEmpty());
}

TEST_F(UpdaterTest, ChecksOnItsScheduleWhileAutomaticChecksAreOn) {
    // Set before make(), because start() schedules the first check from this setting.
    settings->booleans[SettingKey::checksAutomatically] = true;
    auto updater = make();
    EXPECT_THAT(scheduler->pendingDelays(), ElementsAre(std::chrono::hours(24)));
    // A job due exactly at the new time runs, so moving by the full interval is enough to trigger
    // the check.
    scheduler->advance(std::chrono::hours(24));
    EXPECT_THAT(fetcher->requested, ElementsAre("file:///feed.json"));
    fetcher->deliver();
    // The next check is scheduled again at the full interval once this one has finished.
    EXPECT_THAT(scheduler->pendingDelays(), ElementsAre(std::chrono::hours(24)));

    updater->setAutomaticallyChecksForUpdates(false);
    // Turning checks off drops the scheduler's token, so the job stops counting as pending without
    // any time passing.
    EXPECT_THAT(scheduler->pendingDelays(), IsEmpty());
    scheduler->advance(std::chrono::hours(48));
    EXPECT_EQ(fetcher->requested.size(), 1u);
}

// The observer is called once on registration with false, since nothing is stored yet, and once
// for the change to true. Setting true again changes nothing and is not reported.
TEST_F(UpdaterTest, TellsObserversAtOnceAndOnEveryChange) {
    auto updater = make();
    std::vector<bool> seen;
    auto token = updater->observe(Updater::Property::automaticallyDownloadsUpdates,
                                  [&] { seen.push_back(updater->automaticallyDownloadsUpdates()); });
    updater->setAutomaticallyDownloadsUpdates(true);
    updater->setAutomaticallyDownloadsUpdates(true);
    // Dropping the token ends the observation, so the last change reaches the settings but not the
    // list.
    token.reset();
    updater->setAutomaticallyDownloadsUpdates(false);
    EXPECT_THAT(seen, ElementsAre(false, true));
    EXPECT_EQ(settings->booleans[SettingKey::downloadsAutomatically], false);
}

TEST_F(UpdaterTest, CannotCheckWithoutAnHttpsFeedOrATrustedKey) {
    const struct {
        const char* what;
        const char* key;
        const char* value;
    } cases[] = {
        {"no trusted key", SettingKey::publicKey, "not a key"},
        {"a feed that is not https", SettingKey::feedURL, "http://updates.example.org/feed.json"},
        {"a feed of another scheme", SettingKey::feedURL, "ftp://updates.example.org/feed.json"},
    };
    for (const auto& c : cases) {
        // New settings are needed because SetUp() doesn't remove a feed URL left by an earlier
        // case. The new fetcher starts with an empty list of requests.
        settings = std::make_shared<testing::MemorySettings>();
        delegates = std::make_shared<testing::RecordingDelegates>();
        fetcher = std::make_shared<testing::TableFetcher>();
        SetUp();
        // Must follow SetUp(), which would put the valid key back over the bad one.
        settings->strings[c.key] = c.value;
        auto updater = make();
        EXPECT_FALSE(updater->canCheckForUpdates()) << c.what;
        updater->checkForUpdatesInBackground();
        EXPECT_TRUE(fetcher->requested.empty()) << c.what;
        // The cycle ends inside the call, before any request is made, so no deliver() is needed.
        EXPECT_THAT(delegates->events, ElementsAre("cycle finished 1008")) << c.what;
    }
}

}  // namespace
}  // namespace tulvo::appcore::updater

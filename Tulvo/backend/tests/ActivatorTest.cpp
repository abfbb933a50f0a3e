// The activator's states and replacement, over an extension manager whose answers the test gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tulvo/backend/SystemExtensionActivator.hpp"
#include "Tulvo/backend/testing/LogCapture.hpp"
#include "Tulvo/backend/testing/TestApp.hpp"

namespace tulvo::backend {
namespace {

using Kind = SystemExtensionActivator::State::Kind;
using ::testing::ElementsAre;
using testing::run;

// Records requests and never answers by itself. A test plays the system's part by calling the
// stored delegate, which lets it choose the moment, the order and the outcome of each answer.
class FakeExtensionManager final : public ExtensionManager {
  public:
    struct Submitted {
        RequestPtr request;
        std::weak_ptr<RequestDelegate> delegate;
    };
    void submitRequest(RequestPtr request, std::weak_ptr<RequestDelegate> delegate) override {
        submitted.push_back({std::move(request), std::move(delegate)});
    }
    // Keeps the order of submission, so back() is the latest request of that kind. The entries are
    // copies and stay usable when later submissions make the vector grow.
    std::vector<Submitted> of(Request::Kind kind) const {
        std::vector<Submitted> out;
        for (const auto& s : submitted) {
            if (s.request->kind == kind) out.push_back(s);
        }
        return out;
    }
    std::vector<Submitted> submitted;
};

// The defaults describe a working extension: enabled, not awaiting approval and not being
// uninstalled. installed("2.0", "5", false, true) is therefore version 2.0 (5), disabled and
// waiting for the user.
Properties installed(std::string shortVersion, std::string version, bool enabled = true,
                     bool awaiting = false, bool uninstalling = false) {
    return {"org.tulvo.Tulvo.tunnel",
            std::move(shortVersion),
            std::move(version),
            enabled,
            awaiting,
            uninstalling};
}

// Runs the activator against the fake manager with the app's own copy set to version 2.0 (5).
// Sleeping takes no real time, and state changes and sleeps are recorded for the tests to compare.
class ActivatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensureApplication();
        makeActivator();
    }
    // Gives the test a fresh activator but keeps everything else: the manager's earlier requests,
    // the recorded states and sleeps, the embedded version and onSleep. Tests that call it again
    // have to allow for those leftovers.
    void makeActivator() {
        SystemExtensionActivator::Environment environment;
        environment.manager = manager;
        // Reads the fixture's member at the time of the call, so a test can change embedded under
        // an activator that already exists.
        environment.embeddedVersions = [this] { return embedded; };
        // Records the duration before calling onSleep, so sleeps.size() inside the hook already
        // counts the current sleep. The task finishes without suspending.
        environment.sleep = [this](std::chrono::milliseconds d) -> QCoro::Task<void> {
            sleeps.push_back(d);
            if (onSleep) onSleep();
            co_return;
        };
        activator = std::make_unique<SystemExtensionActivator>(environment);
        // Connected after construction, so the initial state is not in the list; it starts with
        // the first change.
        QObject::connect(activator.get(), &SystemExtensionActivator::stateChanged,
                         [this] { states.push_back(activator->state().kind()); });
    }
    // The delegate must still be alive, since an expired one locks to null. The returned reference
    // does not keep it alive either.
    RequestDelegate& delegateOf(const FakeExtensionManager::Submitted& s) { return *s.delegate.lock(); }
    // Answers the latest properties request.
    void answerProperties(std::vector<Properties> properties) {
        // Earlier queries stay in the list, so the last one is the query of the current activator,
        // provided that startMonitoring() was called on it.
        auto requests = manager->of(Request::Kind::properties);
        ASSERT_FALSE(requests.empty());
        delegateOf(requests.back()).foundProperties(requests.back().request, properties);
    }
    FakeExtensionManager::Submitted lastActivation() {
        auto requests = manager->of(Request::Kind::activation);
        // An ASSERT returns without a value and so cannot be used in a function that returns one;
        // the expectation is paired with an empty result instead.
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? FakeExtensionManager::Submitted{} : requests.back();
    }
    void drainEvents() {
        // Handling one event may post another, for instance when a coroutine resumes, so a single
        // pass could stop too early.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    std::shared_ptr<FakeExtensionManager> manager = std::make_shared<FakeExtensionManager>();
    std::optional<SystemExtensionActivator::Versions> embedded =
        SystemExtensionActivator::Versions{"2.0", "5"};
    std::unique_ptr<SystemExtensionActivator> activator;
    std::vector<Kind> states;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> onSleep;
};

// An activation wanted before the installed version is known is held back, not lost. The empty
// answer first moves the state to notInstalled and then sends the held request, which is why both
// states are recorded. The second activate() finds a request pending and adds none.
TEST_F(ActivatorTest, ActivationWaitsForThePropertiesAndIsSubmittedOnce) {
    activator->activate();
    EXPECT_TRUE(manager->submitted.empty());  // still unknown
    activator->startMonitoring();
    answerProperties({});
    EXPECT_EQ(activator->state().kind(), Kind::activating);
    ASSERT_EQ(manager->of(Request::Kind::activation).size(), 1u);
    const auto request = lastActivation().request;
    EXPECT_EQ(request->extensionIdentifier, "org.tulvo.Tulvo.tunnel");
    EXPECT_EQ(request->bundleShortVersion, "2.0");
    EXPECT_EQ(request->bundleVersion, "5");
    activator->activate();
    EXPECT_EQ(manager->of(Request::Kind::activation).size(), 1u);
    EXPECT_THAT(states, ElementsAre(Kind::notInstalled, Kind::activating));
}

TEST_F(ActivatorTest, PropertiesDecideTheState) {
    // Each row lists the copies the manager reports, judged against the app's 2.0 (5). Nothing
    // calls activate() here, so a copy that is missing or disabled stays notInstalled instead of
    // moving on to activating.
    const struct {
        std::vector<Properties> properties;
        Kind expected;
    } cases[] = {
        {{}, Kind::notInstalled},
        {{installed("2.0", "5", true, false, true)}, Kind::notInstalled},  // only one being uninstalled
        {{installed("2.0", "5", true, false, true), installed("2.0", "5")}, Kind::ready},
        {{installed("2.0", "5", false)}, Kind::notInstalled},
        {{installed("2.0", "5", false), installed("2.0", "5")}, Kind::ready},  // the enabled one counts
        {{installed("2.0", "5", false, true)}, Kind::awaitingApproval},
        {{installed("2.0", "6")}, Kind::ready},         // newer than the app's copy: never downgraded
        {{installed("2.0", "")}, Kind::ready},          // a version that cannot be read is not replaced
        {{installed("2.0", "4")}, Kind::notInstalled},  // older: replaced
    };
    for (const auto& c : cases) {
        // A new activator for each row, so that no state carries over from the row before.
        makeActivator();
        activator->startMonitoring();
        answerProperties(c.properties);
        EXPECT_EQ(activator->state().kind(), c.expected) << ::testing::PrintToString(c.properties.size());
    }
    makeActivator();
    embedded.reset();  // the app's own copy cannot be read: the installed one counts as current
    activator->startMonitoring();
    answerProperties({installed("1.0", "1")});
    EXPECT_EQ(activator->state().kind(), Kind::ready);
}

// Follows a replacement from 2.0 (4) to 2.0 (5): the hook is awaited, one request goes out, the
// system's question is answered with replace, and didReplace runs on completion.
TEST_F(ActivatorTest, OutdatedExtensionIsReplacedOnce) {
    std::vector<std::string> calls;
    activator->willReplace = [&]() -> QCoro::Task<void> {
        // Notes how many activations had been submitted when the hook ran; the 0 expected below
        // proves that the hook came first.
        calls.push_back("willReplace:" + std::to_string(manager->of(Request::Kind::activation).size()));
        co_return;
    };
    activator->didReplace = [&] { calls.push_back("didReplace"); };
    activator->startMonitoring();
    answerProperties({installed("2.0", "4")});
    EXPECT_EQ(activator->state().kind(), Kind::notInstalled);
    EXPECT_TRUE(activator->isReplacing());
    // The activation is looked for after the event loop has run, since the replacement awaits
    // willReplace before submitting.
    drainEvents();
    ASSERT_EQ(manager->of(Request::Kind::activation).size(), 1u);
    EXPECT_THAT(calls, ElementsAre("willReplace:0"));  // awaited before the request

    // A second answer during the replacement starts no second one.
    activator->startMonitoring();
    answerProperties({installed("2.0", "4")});
    drainEvents();
    EXPECT_EQ(manager->of(Request::Kind::activation).size(), 1u);

    auto pending = lastActivation();
    EXPECT_EQ(delegateOf(pending).actionForReplacingExtension(pending.request, installed("2.0", "4"),
                                                              installed("2.0", "5")),
              ReplacementAction::replace);
    delegateOf(pending).didFinishWithResult(pending.request, RequestResult::completed);
    EXPECT_EQ(activator->state().kind(), Kind::ready);
    EXPECT_FALSE(activator->isReplacing());
    EXPECT_THAT(calls, ElementsAre("willReplace:0", "didReplace"));
}

// Asks the delegate directly what to do with several installed versions while one activation is
// pending.
TEST_F(ActivatorTest, NeverReplacesANewerOrUncomparableExtension) {
    activator->startMonitoring();
    answerProperties({installed("2.0", "5", false)});  // disabled: an activation is wanted
    activator->activate();
    auto pending = lastActivation();
    auto& delegate = delegateOf(pending);
    // The short version decides before the build: 3.0 (1) is newer than 2.0 (5) although its build
    // is lower, and 1.9.9 (7) further down is older although its build is higher. “beta” has no
    // order against 2.0, so it is left in place.
    EXPECT_EQ(
        delegate.actionForReplacingExtension(pending.request, installed("3.0", "1"), installed("2.0", "5")),
        ReplacementAction::cancel);
    EXPECT_EQ(
        delegate.actionForReplacingExtension(pending.request, installed("beta", "1"), installed("2.0", "5")),
        ReplacementAction::cancel);
    EXPECT_EQ(
        delegate.actionForReplacingExtension(pending.request, installed("1.9.9", "7"), installed("2.0", "5")),
        ReplacementAction::replace);
    // Without the app's own version the answer turns to cancel, although the offered replacement
    // is still 2.0 (5) and the installed 1.0 (1) is older. The decision thus does not rest on the
    // offered pair alone.
    embedded.reset();
    EXPECT_EQ(
        delegate.actionForReplacingExtension(pending.request, installed("1.0", "1"), installed("2.0", "5")),
        ReplacementAction::cancel);
}

TEST_F(ActivatorTest, RestartNeededFailsWaitersAndSkipsDidReplace) {
    bool replaced = false;
    activator->didReplace = [&] { replaced = true; };
    activator->startMonitoring();
    answerProperties({installed("2.0", "4")});
    drainEvents();
    auto pending = lastActivation();
    std::optional<std::string> failure;
    // The coroutine takes what it needs as parameters, not captures: the lambda object is gone at
    // the end of this statement, while the coroutine may still be suspended. It starts waiting
    // before the answer below is given.
    auto waiting = [](SystemExtensionActivator& a, std::optional<std::string>& out) -> QCoro::Task<void> {
        try {
            co_await a.ensureReady(true);
        } catch (const SystemExtensionActivator::ActivationError& e) {
            out = e.message();
        }
    }(*activator, failure);
    delegateOf(pending).didFinishWithResult(pending.request, RequestResult::willCompleteAfterReboot);
    // Drives the event loop until the waiter is done; its error has been caught inside, so the
    // test goes on to compare the text.
    run(std::move(waiting));
    EXPECT_EQ(failure, "Restart this computer to finish installing the network extension.");
    EXPECT_EQ(activator->state().kind(), Kind::needsRestart);
    EXPECT_EQ(activator->notice(), failure);
    EXPECT_FALSE(replaced);
    EXPECT_FALSE(activator->isReplacing());
}

// With false, ensureReady does not wait for the user. It fails at once while approval is needed,
// and otherwise looks again at intervals for a limited time.
TEST_F(ActivatorTest, EnsureReadyWithoutWaitingGivesUp) {
    activator->startMonitoring();
    answerProperties({installed("2.0", "5", false, true)});
    try {
        run(activator->ensureReady(false));
        FAIL() << "no error";
    } catch (const SystemExtensionActivator::ActivationError& e) {
        EXPECT_EQ(e.message(), "Allow Tulvo in System Settings › General › Login Items & Extensions");
    }
    // No sleep means that the approval case gave up without polling.
    EXPECT_TRUE(sleeps.empty());

    makeActivator();
    activator->startMonitoring();
    answerProperties({});  // not installed: the activation stays pending
    try {
        run(activator->ensureReady(false));
        FAIL() << "no error";
    } catch (const SystemExtensionActivator::ActivationError& e) {
        EXPECT_EQ(e.message(), "The network extension is still being installed. Try again in a moment.");
    }
    // 50 sleeps of 200 ms make 10 seconds before it gives up; the fake sleep lets the test see
    // this without waiting.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(50, std::chrono::milliseconds(200)));

    // Ready part-way: returns at the next look.
    makeActivator();
    activator->startMonitoring();
    answerProperties({});
    // The 50 sleeps of the part before are still recorded, and the hook below counts from zero.
    sleeps.clear();
    onSleep = [this] {
        // Completes the installation during the third sleep. The next look finds the extension
        // ready, so a fourth sleep does not happen. The request answered here was submitted by
        // ensureReady itself, as this part does not call activate().
        if (sleeps.size() == 3) {
            auto pending = lastActivation();
            delegateOf(pending).didFinishWithResult(pending.request, RequestResult::completed);
        }
    };
    run(activator->ensureReady(false));
    EXPECT_EQ(sleeps.size(), 3u);
}

// With true, ensureReady stays suspended until the activation has an outcome, and both a success
// and a cancellation must release it.
TEST_F(ActivatorTest, EnsureReadyWaitsForTheOutcome) {
    activator->startMonitoring();
    answerProperties({});
    activator->activate();
    auto pending = lastActivation();
    bool done = false;
    auto waiting = [](SystemExtensionActivator& a, bool& out) -> QCoro::Task<void> {
        co_await a.ensureReady(true);
        out = true;
    }(*activator, done);
    drainEvents();
    // The events have been handled and the request is still unanswered, so the waiter must not
    // have finished.
    EXPECT_FALSE(done);
    delegateOf(pending).didFinishWithResult(pending.request, RequestResult::completed);
    run(std::move(waiting));
    EXPECT_TRUE(done);
    run(activator->ensureReady(true));  // ready: at once

    // A cancelled request ends the wait with a cancellation.
    makeActivator();
    activator->startMonitoring();
    answerProperties({});
    activator->activate();
    pending = lastActivation();
    bool cancelled = false;
    auto cancelledWait = [](SystemExtensionActivator& a, bool& out) -> QCoro::Task<void> {
        try {
            co_await a.ensureReady(true);
        } catch (const CancellationError&) {
            out = true;
        }
    }(*activator, cancelled);
    // Code 11 of errorDomain reaches the waiter as a CancellationError, not as an ActivationError.
    // The state returns to notInstalled instead of failed, and the request no longer counts as
    // pending.
    delegateOf(pending).didFailWithError(pending.request,
                                         SystemError(errorDomain, 11, "The activation was cancelled."));
    run(std::move(cancelledWait));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(activator->state().kind(), Kind::notInstalled);
    EXPECT_FALSE(activator->hasPendingActivation());
}

TEST_F(ActivatorTest, FailuresBecomeTheirNotices) {
    // Must exist before the loop, since the log lines of all rows are checked after it.
    testing::LogCapture log;
    // The order of the rows matters: the checks at the end pick log lines by index, so a row added
    // in the middle moves them. The same code 13 stands in two rows because the domain takes part
    // in choosing the notice.
    const struct {
        std::string domain;
        std::int64_t code;
        const char* message;
    } cases[] = {
        {errorDomain, 3, "Move Tulvo to the folder it was installed in, then open it again."},
        {errorDomain, 10, "An administrator has to allow the Tulvo network extension on this computer."},
        {errorDomain, 13, "An administrator has to allow the Tulvo network extension on this computer."},
        {errorDomain, 8, "Couldn’t install the network extension."},
        {"tulvo-netd", 13, "Couldn’t install the network extension."},  // another domain: code -1
        // tulvo-netd out of reach, after what its socket answered.
        {"tulvo-netd", 15,
         "Tulvo may not use tulvo-netd yet: your user is not in the group netdev in this session. Join it "
         "with "
         "“sudo usermod -aG netdev $USER”, then log out and log in again."},
        {"tulvo-netd", 16, "tulvo-netd is not running. Start it with “sudo systemctl start tulvo-netd”."},
    };
    for (const auto& c : cases) {
        makeActivator();
        activator->startMonitoring();
        answerProperties({});
        activator->activate();
        auto pending = lastActivation();
        // “system text” must not show up in the notice; it is expected in the log lines below.
        delegateOf(pending).didFailWithError(pending.request, SystemError(c.domain, c.code, "system text"));
        EXPECT_EQ(activator->state(), SystemExtensionActivator::State::failed(c.message));
        EXPECT_EQ(activator->notice(), c.message);
    }
    const auto lines = log.messages("extension");
    // One line per row. Index 2 is code 13 of errorDomain and is logged as it is; index 4 is code
    // 13 of tulvo-netd, which is logged as -1.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], "activation failed: code 13, system text");
    EXPECT_EQ(lines[4], "activation failed: code -1, system text");
}

// A query that fails is treated like an answer with nothing installed, so the activation requested
// earlier still goes out instead of waiting for an answer that will not come.
TEST_F(ActivatorTest, FailedPropertiesRequestMeansNotInstalled) {
    activator->activate();  // wanted while unknown
    activator->startMonitoring();
    auto properties = manager->of(Request::Kind::properties).back();
    delegateOf(properties).didFailWithError(properties.request, SystemError("tulvo-netd", 12, "unreachable"));
    EXPECT_EQ(activator->state().kind(), Kind::activating);
    EXPECT_EQ(manager->of(Request::Kind::activation).size(), 1u);
}

// Returning to the app submits an activation while approval is outstanding, at most one at a time,
// and none once the extension is ready. The count therefore stays at 1 through all three calls.
TEST_F(ActivatorTest, BecomingActiveResubmitsOnlyWhileAwaitingApproval) {
    activator->startMonitoring();
    answerProperties({installed("2.0", "5", false, true)});
    EXPECT_EQ(activator->state().kind(), Kind::awaitingApproval);
    activator->applicationDidBecomeActive();
    EXPECT_EQ(manager->of(Request::Kind::activation).size(), 1u);
    EXPECT_EQ(activator->state().kind(), Kind::awaitingApproval);  // stays, with the request submitted
    activator->applicationDidBecomeActive();                       // one is pending
    EXPECT_EQ(manager->of(Request::Kind::activation).size(), 1u);
    auto pending = lastActivation();
    delegateOf(pending).didFinishWithResult(pending.request, RequestResult::completed);
    activator->applicationDidBecomeActive();  // ready
    EXPECT_EQ(manager->of(Request::Kind::activation).size(), 1u);
    EXPECT_EQ(activator->notice(), std::nullopt);
}

// The activator must act on answers to its current request alone. The first request fails, a
// second replaces it, and a late success for the first must not make the state ready.
TEST_F(ActivatorTest, LateAnswersForOlderRequestsChangeNothing) {
    activator->startMonitoring();
    answerProperties({});
    activator->activate();
    auto first = lastActivation();
    delegateOf(first).didFailWithError(first.request, SystemError(errorDomain, 8, "unsafe"));
    activator->activate();
    auto second = lastActivation();
    // The two must be different objects, or the late answer below would count as one for the
    // current request.
    ASSERT_NE(first.request, second.request);
    delegateOf(first).didFinishWithResult(first.request, RequestResult::completed);
    EXPECT_EQ(activator->state().kind(), Kind::activating);
    // The same kind of callback does take effect for the current request, which shows that answers
    // are not ignored altogether.
    delegateOf(second).requestNeedsUserApproval(second.request);
    EXPECT_EQ(activator->state().kind(), Kind::awaitingApproval);
}

TEST(ActivatorVersionsTest, ComparesNumbersNotText) {
    const struct {
        const char *shortA, *versionA, *shortB, *versionB;
        std::optional<int> expected;
    } cases[] = {
        {"1.10", "1", "1.9", "1", 1},
        {"1.0", "1", "1.0.0", "1", 0},
        {"1.0", "2", "1.0", "10", -1},
        {"1.0", "", "1.0", "1", std::nullopt},
        {"1.0a", "1", "1.0", "1", std::nullopt},
        {"1..0", "1", "1", "1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemExtensionActivator::compareVersions(c.shortA, c.versionA, c.shortB, c.versionB),
                  c.expected)
            << c.shortA << "/" << c.versionA << " vs " << c.shortB << "/" << c.versionB;
    }
}

}  // namespace
}  // namespace tulvo::backend

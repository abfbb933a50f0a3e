// Saving, deleting and duplicating tunnels, and the names they get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tulvo/appcore/testing/StoreTestSupport.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;
using Kind = backend::BackendError::Kind;
using State = TunnelSummary::State;
using testing::validText;

// Tests change the store through its own methods and then compare the backend's recorded calls.
// Errors are turned into optional values, so a test can look at the kind and the text without
// catching anything.
class StoreEditingTest : public testing::StoreFixture {
  protected:
    // Loads and status requests are reads that may come at other times, so they are left out and
    // the order of the remaining calls can be compared exactly.
    std::vector<std::string> actions() { return takeCallsExcept({"load", "send status"}); }
    // One overload for save and duplicate, which give an id, and one below for deleteTunnel, which
    // gives nothing. The fixture's clock is passed along to drive the task to its end.
    std::optional<backend::BackendError> errorOf(QCoro::Task<UUID> task) {
        return testing::backendErrorOf(std::move(task), *clock);
    }
    std::optional<backend::BackendError> errorOf(QCoro::Task<void> task) {
        return testing::backendErrorOf(std::move(task), *clock);
    }
};

TEST_F(StoreEditingTest, UniqueNamesAreValidAndNumberedPastEveryTakenName) {
    const std::string sixtyFour(64, 'x');
    const std::string sixtyTwo(62, 'x');
    // Names are held to 64 characters, number included. 64 x's that are taken are cut to 62 so
    // that " 2" fits. With 63 a's and an é, which is 64 characters but more bytes, the cut also
    // leaves 62. With 61 a's and " bb", the first 62 characters end in a space; that is dropped
    // before " 2" is added, giving 63. "  -.Home/Lab: 1 \n" loses its outer blanks, the leading
    // "-.", the slash and the colon, but keeps the inner space.
    const struct {
        const char* what;
        std::vector<std::string> taken;
        std::string proposed;
        std::string expected;
    } cases[] = {
        {"blank", {}, "  \n\t", "Tunnel"},
        {"blank when Tunnel is taken", {"tunnel"}, "", "Tunnel 2"},
        {"free", {"Home"}, "Office", "Office"},
        {"trimmed and made valid", {}, "  -.Home/Lab: 1 \n", "HomeLab 1"},
        {"numbered in any letter case", {"Home", "home 2", "HOME 3"}, "Home", "Home 4"},
        {"cut to fit its number", {sixtyFour}, sixtyFour, sixtyTwo + " 2"},
        {"cut by characters as people see them",
         {std::string(63, 'a') + "é"},
         std::string(63, 'a') + "é",
         std::string(62, 'a') + " 2"},
        {"a cut that ends in a blank",
         {std::string(61, 'a') + " bb"},
         std::string(61, 'a') + " bb",
         std::string(61, 'a') + " 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A backend and a store for each row, so names taken in one do not count in the next.
        auto fresh = std::make_shared<testing::FakeBackend>();
        for (const auto& name : c.taken) fresh->add(name, validText());
        TunnelStore store(fresh, policy, TunnelStore::Environment{clock, announcer});
        run(store.reload());
        EXPECT_EQ(store.uniqueName(c.proposed, std::nullopt), c.expected);
    }
}

TEST_F(StoreEditingTest, ATunnelsOwnNameIsNotTakenForIt) {
    const UUID home = add("Home");
    add("Office");
    load();
    // Given the tunnel's own id, its name is free for it and comes back in the case that was
    // typed. Without the id the same name counts as taken and is numbered.
    EXPECT_EQ(store().uniqueName("home", home), "home");
    EXPECT_EQ(store().uniqueName("home", std::nullopt), "home 2");
    EXPECT_EQ(store().nameTakenMessage("HOME", home), std::nullopt);
    // The message quotes the name as typed, not the stored "Office".
    EXPECT_EQ(store().nameTakenMessage("office", home), "A tunnel named “office” already exists.");
    EXPECT_EQ(store().nameTakenMessage("Cafe", std::nullopt), std::nullopt);
}

TEST_F(StoreEditingTest, SaveRefusesWhatItMayNotStore) {
    const UUID corp = add("Corp", State::disconnected, true);
    add("Home");
    load();
    // The rows follow the order of the checks: the tunnel's owner first, then the name, then the
    // text. An empty message means that only the kind of error is compared.
    const struct {
        const char* what;
        std::optional<UUID> id;
        std::string name;
        std::string text;
        Kind kind;
        std::string message;
    } cases[] = {
        {"a profile's tunnel", corp, "Corp", validText(), Kind::managed, ""},
        {"a bad name before a bad text", std::nullopt, " Lab", "nonsense", Kind::message,
         "The name cannot start or end with a space."},
        {"a text that does not parse", std::nullopt, "Lab", "[Interface]\nPrivateKey = nope\n", Kind::message,
         "Line 2: PrivateKey is not a valid key. A key is 44 characters ending in “=”."},
        {"a text that fails validation", std::nullopt, "Lab",
         validText() +
             "[Peer]\nPublicKey = b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=\nAllowedIPs = 10.1.0.0/16\n",
         Kind::message, ""},
        {"a name another tunnel has", std::nullopt, "HOME", validText(), Kind::message,
         "A tunnel named “HOME” already exists."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        takeCalls();
        const auto error = errorOf(store().save(c.id, c.name, c.text, std::nullopt, true));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(error->text(), c.message);
        }
        // The refusals come before anything is asked of the backend, so a rejected save leaves no
        // half-stored tunnel.
        EXPECT_TRUE(actions().empty());
    }
    // On a managed computer even a new tunnel with a free name and a valid text is refused.
    policy->manage();
    EXPECT_EQ(errorOf(store().save(std::nullopt, "Lab", validText(), std::nullopt, true))->kind(),
              Kind::managed);
}

TEST_F(StoreEditingTest, SavingANewTunnelAppliesItsAutomaticConnection) {
    load();
    TunnelPreferences onDemand;
    onDemand.onDemand = true;
    // This fails the step after the save. The save still returns its id, and the failure is kept
    // as the tunnel's last error because automatic connection was asked for.
    backend->applyOnDemandError = std::make_exception_ptr(backend::BackendError::handOverFailed());
    const UUID id = run(store().save(std::nullopt, "Lab", validText(), onDemand, true));
    EXPECT_THAT(actions(), ElementsAre("save Lab", "applyOnDemand Lab"));
    // The save succeeded; the failure is the tunnel's.
    EXPECT_EQ(stored(id).preferences, onDemand);
    EXPECT_EQ(stored(id).lastError,
              "Couldn’t turn on automatic connection for this tunnel. Connect it once, then save it again.");

    // Without on demand, a failure to hand the text over shows nothing.
    backend->applyOnDemandError = std::make_exception_ptr(backend::SystemError("tulvo-netd", 6, "busy"));
    const UUID other = run(store().save(std::nullopt, "Lab 2", validText(), TunnelPreferences{}, true));
    EXPECT_EQ(stored(other).lastError, std::nullopt);

    // An id that no tunnel has becomes the new tunnel's.
    const UUID chosen;
    EXPECT_EQ(run(store().save(chosen, "Lab 3", validText(), std::nullopt, true)), chosen);
    // Without preferences a new tunnel gets the defaults, whereas an existing one keeps its own,
    // as the next test shows.
    EXPECT_EQ(stored(chosen).preferences, TunnelPreferences{});
}

TEST_F(StoreEditingTest, SavingAnActiveTunnelRestartsItOnlyWhenItsNameChanged) {
    TunnelPreferences kept;
    kept.group = "Work";
    const UUID id = add("Home", State::connected);
    backend->list[0].preferences = kept;
    load();
    takeCalls();

    // The same name: no restart, and (as before) the running tunnel keeps its old text.
    run(store().save(id, "Home", validText(2), std::nullopt, true));
    // A running tunnel is saved and nothing more: no applyOnDemand call, unlike for a new one.
    EXPECT_THAT(actions(), ElementsAre("save Home"));
    EXPECT_EQ(stored(id).preferences, kept);

    // Only the letter case changed: the name differs, so the tunnel restarts.
    run(store().save(id, "HOME", validText(2), std::nullopt, false));
    // The new name is saved first, so the stop and the start already go by it. The extension is
    // made ready between the two.
    EXPECT_THAT(actions(), ElementsAre("save HOME", "stop HOME", "ready", "start HOME"));
    EXPECT_EQ(stored(id).name, "HOME");
}

TEST_F(StoreEditingTest, ABackendThatCannotStoreTheTunnelGivesItsSentence) {
    load();
    // Both errors come from the same domain. The first is replaced by the general sentence, while
    // the second reaches the user in its own words.
    const struct {
        std::exception_ptr error;
        std::string message;
    } cases[] = {
        {std::make_exception_ptr(
             backend::SystemError("tulvo-netd", 13, "The configuration could not be written.")),
         "Couldn’t save the tunnel. Try again."},
        {std::make_exception_ptr(backend::SystemError(
             "tulvo-netd", 5, "The configuration's tunnel ID belongs to another configuration.")),
         "The configuration's tunnel ID belongs to another configuration."},
    };
    for (const auto& c : cases) {
        backend->saveError = c.error;
        const auto error = errorOf(store().save(std::nullopt, "Lab", validText(), std::nullopt, true));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), c.message);
    }
}

TEST_F(StoreEditingTest, DeleteStopsAnActiveTunnelAndRemovesItEvenWhenTheStopFails) {
    const UUID id = add("Home", State::connected);
    const UUID corp = add("Corp", State::disconnected, true);
    load();
    store().live(id)->setHasCompletedHandshake(true);
    // Held here because the store can no longer look it up once the tunnel is deleted, and its
    // handshake flag still has to be checked afterwards.
    const auto live = store().live(id);
    backend->stopError = std::make_exception_ptr(backend::SystemError("tulvo-netd", 6, "busy"));
    takeCalls();
    // The run ends without an error although the stop failed: that failure is passed over and the
    // removal goes ahead.
    run(store().deleteTunnel(id));
    EXPECT_THAT(actions(), ElementsAre("stop Home", "remove Home"));
    EXPECT_FALSE(store().tunnel(id));
    EXPECT_FALSE(live->hasCompletedHandshake());

    // A second delete finds no tunnel, and a profile's tunnel is refused although it is there.
    EXPECT_EQ(errorOf(store().deleteTunnel(id))->kind(), Kind::tunnelNotFound);
    EXPECT_EQ(errorOf(store().deleteTunnel(corp))->kind(), Kind::managed);
    const UUID lab = add("Lab");
    load();
    backend->removeError = std::make_exception_ptr(backend::SystemError("tulvo-netd", 13, "failed"));
    const auto error = errorOf(store().deleteTunnel(lab));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "Couldn’t delete the tunnel. Try again.");
    // When the removal itself fails, the store keeps the tunnel, so it can be deleted again.
    EXPECT_TRUE(store().tunnel(lab));
}

TEST_F(StoreEditingTest, DuplicatesAreNamedCopiesWithoutAutomaticConnection) {
    TunnelPreferences source;
    source.onDemand = true;
    source.trustedSSIDs = {"Home Wi-Fi"};
    source.onDemandEthernet = false;
    source.group = "Work";
    const UUID id = add("Home");
    backend->list[0].preferences = source;
    const UUID corp = add("Corp", State::disconnected, true);
    load();
    const UUID first = run(store().duplicate(id));
    // The second copy meets "Home Copy" already taken and is numbered in the usual way.
    const UUID second = run(store().duplicate(id));
    EXPECT_EQ(stored(first).name, "Home Copy");
    EXPECT_EQ(stored(second).name, "Home Copy 2");
    // Everything but the on-demand switch is carried over: the trusted networks, the Ethernet
    // setting and the group stay as they were in the source.
    TunnelPreferences expected = source;
    expected.onDemand = false;
    EXPECT_EQ(stored(first).preferences, expected);
    EXPECT_EQ(stored(first).wgQuick, validText());

    EXPECT_EQ(errorOf(store().duplicate(UUID()))->kind(), Kind::tunnelNotFound);
    EXPECT_EQ(errorOf(store().duplicate(corp))->kind(), Kind::managed);
}

}  // namespace
}  // namespace tulvo::appcore

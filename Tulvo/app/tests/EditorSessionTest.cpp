/*
 * Drives an editing session around an EditorModel against fake services and a fake timer, so saves
 * end and time passes only when a test says so. save() hands the model's name, text and
 * preferences to the services and stays pending until finishSave() or failSave(); success selects
 * the stored tunnel and emits finished, while a failure keeps the editor open with an extra
 * problem row. cancel() closes at once or, during a save, waits for its result. The last tests
 * cover static helpers for keys, focus and list height, which need no session.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Tulvo/app/core/EditorSession.hpp"
#include "Tulvo/app/testing/TestSupport.hpp"
#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/backend/Errors.hpp"

namespace tulvo::app::core {
namespace {

using Mode = EditorModel::Mode;
using Row = EditorSession::ProblemRow;
using Outcome = EditorSession::Outcome;
using namespace std::chrono_literals;
using tulvo::app::testing::FakeServices;
using tulvo::app::testing::FakeTimer;
using tulvo::app::testing::privateKeyText;
using tulvo::app::testing::publicKeyText;

std::string validText() {
    return "[Interface]\nPrivateKey = " + privateKeyText(1) +
           "\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = " + publicKeyText(2) +
           "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 10.0.0.0/24\n";
}

class EditorSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { tulvo::testsupport::qt::ensureApplication(); }
    // A save left running ends, so that its coroutine does not outlive the test.
    void TearDown() override {
        // The test's local session is gone by now, so this may end a save whose editor no longer
        // exists; AFailedSaveStaysOpenWithTheFailureFirst, for one, leaves its second save
        // running.
        if (services_->saveRunning()) services_->failSave("ended");
    }

    std::unique_ptr<EditorSession> open(std::optional<UUID> id, std::string name = "Office",
                                        std::string text = validText()) {
        // The session takes ownership of the timer, so a plain pointer is kept for advancing it;
        // it is valid only as long as the session returned here.
        auto timer = std::make_unique<FakeTimer>();
        timer_ = timer.get();
        TunnelPreferences preferences;
        preferences.group = "Work";
        auto session = std::make_unique<EditorSession>(
            std::make_unique<EditorModel>(id, std::move(name), text, preferences), services_,
            std::move(timer));
        // Connected before the caller can act on the session, so no later emission is missed.
        finished_ = std::make_unique<QSignalSpy>(session.get(), &EditorSession::finished);
        return session;
    }

    // Needs at least one emission, so callers check the count first.
    Outcome outcome() const { return finished_->at(0).at(0).value<Outcome>(); }

    std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
    FakeTimer* timer_ = nullptr;
    std::unique_ptr<QSignalSpy> finished_;
};

TEST_F(EditorSessionTest, TitleTellsNewFromEdit) {
    EXPECT_EQ(open(std::nullopt)->title(), "New Tunnel");
    EXPECT_EQ(open(UUID())->title(), "Edit Tunnel");
}

TEST_F(EditorSessionTest, ATakenNameDisablesSaveAndComesFirst) {
    const UUID self;
    services_->tunnels = {{self, "Office"}, {UUID(), "Home"}};
    auto session = open(self);
    EXPECT_TRUE(session->canSave()) << "its own name is no error";

    // Trimmed, the name is "home", and it clashes with "Home" because letter case is ignored. The
    // message quotes the trimmed spelling that was typed, not the stored one.
    session->model().setName(" home ");
    EXPECT_FALSE(session->canSave());
    const auto rows = session->problemRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (Row{"name.taken", "A tunnel named “home” already exists.", Row::Icon::error}));
    EXPECT_EQ(session->message(EditorModel::Field::nameField()), "A tunnel named “home” already exists.");

    // The other tunnel's new name counts at once.
    services_->tunnels[1].name = "Cottage";
    services_->namesChanged();
    EXPECT_TRUE(session->canSave());
}

TEST_F(EditorSessionTest, SavesWhatTheEditorShowsAndCloses) {
    const UUID id;
    auto session = open(id, "  Office \n");
    session->model().setMtu("1380");
    session->save();
    // The fake holds the save open here, which makes the state in between visible: a second save
    // is barred, but cancelling is still allowed.
    EXPECT_TRUE(session->saving());
    EXPECT_FALSE(session->canSave());
    EXPECT_TRUE(session->canCancel());
    session->save();
    ASSERT_EQ(services_->saves.size(), 1u) << "a second press while saving does nothing";
    const auto& call = services_->saves[0];
    EXPECT_EQ(call.id, id);
    EXPECT_EQ(call.name, "Office");
    EXPECT_EQ(call.wgQuick, session->model().wgQuickText());
    EXPECT_EQ(call.preferences.group, "Work");
    EXPECT_EQ(finished_->count(), 0);

    // The store answers with an id other than the one opened, which proves that the outcome and
    // the selection use the returned id.
    const UUID stored;
    services_->finishSave(stored);
    ASSERT_EQ(finished_->count(), 1);
    EXPECT_EQ(outcome().kind, Outcome::Kind::saved);
    EXPECT_EQ(outcome().savedTunnel, stored);
    EXPECT_THAT(services_->selections, ::testing::ElementsAre(stored));
}

TEST_F(EditorSessionTest, AFailedSaveStaysOpenWithTheFailureFirst) {
    // The added peer has no AllowedIPs, which yields warnings but no error, so there are rows to
    // push down when the failure is put on top.
    auto session =
        open(std::nullopt, "Office", validText() + "[Peer]\nPublicKey = " + publicKeyText(3) + "\n");
    ASSERT_TRUE(session->canSave()) << "warnings do not block";
    const std::size_t issues = session->validation().check.issues.size();
    ASSERT_GT(issues, 0u);
    session->save();
    services_->failSave("The keychain is locked.");
    EXPECT_EQ(finished_->count(), 0);
    EXPECT_FALSE(session->saving());
    EXPECT_TRUE(session->canSave());
    auto rows = session->problemRows();
    ASSERT_EQ(rows.size(), issues + 1);
    EXPECT_EQ(rows[0], (Row{"save.error", "The keychain is locked.", Row::Icon::error}));
    EXPECT_EQ(rows[1].icon, Row::Icon::warning);
    EXPECT_THAT(services_->announcements, ::testing::Contains("The keychain is locked."));

    // The failure stays while the user edits, and goes when the next save starts.
    session->model().setName("Office 2");
    EXPECT_EQ(session->saveError(), "The keychain is locked.");
    session->save();
    EXPECT_EQ(session->saveError(), std::nullopt);
}

TEST_F(EditorSessionTest, ASaveErrorWithoutDescriptionGetsTheFallback) {
    // The text of an ordinary exception is technical and gives way to a general sentence, while
    // the message of a BackendError is shown as it is.
    EXPECT_EQ(saveFailureText(std::runtime_error("socket 7: EPIPE")), "Couldn’t save the tunnel. Try again.");
    EXPECT_EQ(saveFailureText(backend::BackendError::message("Nope.")), "Nope.");
}

TEST_F(EditorSessionTest, CancelWithoutASaveClosesAndStoresNothing) {
    auto session = open(UUID());
    session->model().setMtu("1380");
    session->cancel();
    ASSERT_EQ(finished_->count(), 1);
    EXPECT_EQ(outcome().kind, Outcome::Kind::cancelled);
    EXPECT_TRUE(services_->saves.empty());
    session->save();
    EXPECT_TRUE(services_->saves.empty()) << "a closed editor saves nothing";
}

TEST_F(EditorSessionTest, CancelDuringASaveWaitsForItAndSaysSo) {
    // The save may already have reached the store, so it cannot be dropped quietly: the editor
    // says that it waits, and closes only once the outcome is known.
    auto session = open(UUID());
    session->save();
    session->cancel();
    EXPECT_EQ(finished_->count(), 0);
    // The wish to close is remembered while finished stays silent. Saving and cancelling are both
    // off now, since all that is left is to wait for the result.
    EXPECT_TRUE(session->closesAfterSave());
    EXPECT_FALSE(session->canCancel());
    EXPECT_FALSE(session->canSave());
    auto rows = session->problemRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].id, "save.waiting");
    EXPECT_EQ(rows[0].icon, Row::Icon::warning);

    const UUID stored;
    services_->finishSave(stored);
    ASSERT_EQ(finished_->count(), 1);
    EXPECT_EQ(outcome().kind, Outcome::Kind::saved) << "the editor reports the save that happened";
    EXPECT_THAT(services_->selections, ::testing::ElementsAre(stored));
}

TEST_F(EditorSessionTest, ASaveThatFailsAfterCancelIsShown) {
    auto session = open(UUID());
    session->save();
    session->cancel();
    services_->failSave("That tunnel was removed.");
    EXPECT_EQ(finished_->count(), 0);
    // The failure withdraws the pending close; otherwise the editor would vanish along with the
    // message. With nothing running any more, the second cancel() closes at once.
    EXPECT_FALSE(session->closesAfterSave());
    EXPECT_TRUE(session->canCancel());
    EXPECT_EQ(session->problemRows()[0].text, "That tunnel was removed.");
    session->cancel();
    EXPECT_EQ(finished_->count(), 1);
    EXPECT_EQ(outcome().kind, Outcome::Kind::cancelled);
}

TEST_F(EditorSessionTest, ASaveOutlivesAnEditorThatGoesAway) {
    auto session = open(UUID());
    session->save();
    // Destroys the editor in the middle of its save. The save that finishSave() completes can no
    // longer use the session, yet the stored tunnel must still be selected. timer_ must not be
    // used after this, as the timer went with the session.
    session.reset();
    const UUID stored;
    services_->finishSave(stored);
    EXPECT_THAT(services_->selections, ::testing::ElementsAre(stored));
}

TEST_F(EditorSessionTest, AnnouncesErrorsOnceAfterAPause) {
    auto session = open(std::nullopt, "Office", validText());
    timer_->advance(1s);
    EXPECT_TRUE(services_->announcements.empty()) << "no errors, nothing to say";

    // Three changes of the errors in quick succession: one announcement, of the last state.
    session->model().setMtu("1");
    timer_->advance(300ms);
    session->model().setMtu("12");
    timer_->advance(300ms);
    session->model().setMtu("");
    session->model().setAddresses({});
    auto peer = session->model().peers()[0];
    peer.endpoint = "vpn.example.com:0";
    session->model().updatePeer(peer);
    timer_->advance(699ms);
    EXPECT_TRUE(services_->announcements.empty());
    timer_->advance(1ms);
    ASSERT_EQ(services_->announcements.size(), 1u);
    std::string expected;
    for (const auto& e : session->validation().check.errors()) {
        expected += (expected.empty() ? "" : "\n") + appcore::displayText(e);
    }
    EXPECT_EQ(services_->announcements[0], expected);
    EXPECT_NE(expected.find('\n'), std::string::npos) << "both errors in one announcement";

    // Editing without a change of the errors says nothing again; fixing them cancels nothing
    // that is pending and says nothing either.
    session->model().setName("Office 2");
    timer_->advance(1s);
    session->model().setAddresses({"10.0.0.2/32"});
    peer.endpoint = "vpn.example.com:51820";
    session->model().updatePeer(peer);
    timer_->advance(1s);
    EXPECT_EQ(services_->announcements.size(), 1u);

    // Errors that are fixed within the pause are never announced.
    session->model().setMtu("1");
    timer_->advance(500ms);
    session->model().setMtu("");
    timer_->advance(1s);
    EXPECT_EQ(services_->announcements.size(), 1u);
}

TEST_F(EditorSessionTest, ErrorsPresentOnOpeningAreAnnouncedInTextModeWithLines) {
    auto session = open(UUID(), "Office", "[Interface]\nPrivateKey = nope\n");
    // The broken key is on the second line of the text. The switch comes before the pause ends,
    // and the announcement uses the wording of the mode then in use, which in text mode includes
    // the line.
    session->model().setMode(Mode::text);
    timer_->advance(700ms);
    ASSERT_EQ(services_->announcements.size(), 1u);
    EXPECT_EQ(services_->announcements[0].rfind("Line 2: ", 0), 0u) << services_->announcements[0];
}

TEST_F(EditorSessionTest, LocalNetworksJoinTheCheckOnceRead) {
    services_->networks = {*IPCIDR::parse("10.0.0.0/16")};
    auto session = open(UUID());
    const auto before = session->validation().check.warnings().size();
    session->loadLocalNetworks();
    EXPECT_GT(session->validation().check.warnings().size(), before);
}

TEST_F(EditorSessionTest, ShowPrivateKeyStartsHiddenAndFlips) {
    auto session = open(UUID());
    EXPECT_FALSE(session->showPrivateKey());
    session->toggleShowPrivateKey();
    EXPECT_TRUE(session->showPrivateKey());
}

TEST(EditorSessionKeys, ArrowKeysFollowTheReadingDirection) {
    using A = EditorSession::Arrow;
    struct Case {
        A arrow;
        bool rightToLeft;
        Mode mode;
    };
    // Text mode follows form mode in reading order, so the arrow that points forward, right in
    // left-to-right layouts and left in the others, picks text.
    for (const Case c : {Case{A::right, false, Mode::text}, Case{A::left, false, Mode::form},
                         Case{A::left, true, Mode::text}, Case{A::right, true, Mode::form}}) {
        EXPECT_EQ(EditorSession::modeForArrow(c.arrow, c.rightToLeft), c.mode);
    }
    EXPECT_EQ(EditorSession::focusMoveForTab(false), EditorSession::FocusMove::next);
    EXPECT_EQ(EditorSession::focusMoveForTab(true), EditorSession::FocusMove::previous);
}

TEST(EditorSessionKeys, TabGoesRoundTheControlsThatCanTakeTheFocus) {
    using M = EditorSession::FocusMove;
    struct Case {
        std::vector<bool> available;
        std::optional<std::size_t> focused;
        M move;
        std::optional<std::size_t> target;
    };
    // Indexes count all controls, including unavailable ones. The search wraps at the ends and
    // passes over false entries: from 2 in {false, true, true}, next wraps to 0, skips it and
    // lands on 1. Without a focus, next starts at the first control and previous at the last. The
    // result is empty when no control is available.
    const std::vector<Case> cases{
        {{true, true, true}, 0, M::next, 1},
        {{true, true, true}, 2, M::next, 0},      // from Save round to the top
        {{true, true, true}, 0, M::previous, 2},  // and back
        {{true, false, true}, 0, M::next, 2},     // a hidden or disabled control is skipped
        {{false, true, true}, 2, M::next, 1},
        {{true, true, true}, std::nullopt, M::next, 0},
        {{true, true, true}, std::nullopt, M::previous, 2},
        {{true, false, false}, 0, M::next, 0},  // alone, it keeps the focus
        {{false, false}, 0, M::next, std::nullopt},
        {{}, std::nullopt, M::next, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EditorSession::focusTarget(c.available, c.focused, c.move), c.target)
            << ::testing::PrintToString(c.available) << " from " << ::testing::PrintToString(c.focused);
    }
}

TEST(EditorSessionLayout, ProblemListScrollsOnlyWhenTallerThanItsLimit) {
    using L = EditorSession::ProblemListLayout;
    EXPECT_EQ(EditorSession::problemListLayout(0), (L{0, false}));
    EXPECT_EQ(EditorSession::problemListLayout(90), (L{90, false}));
    // 140 is the tallest list shown whole. One unit more and it shrinks to 120 and scrolls, so the
    // visible height drops past the limit instead of staying there.
    EXPECT_EQ(EditorSession::problemListLayout(140), (L{140, false}));
    EXPECT_EQ(EditorSession::problemListLayout(141), (L{120, true}));
    EXPECT_EQ(EditorSession::problemListLayout(900), (L{120, true}));
}

}  // namespace
}  // namespace tulvo::app::core

/*
 * Exercises the editor's model, which holds one tunnel both as form fields and as raw text and
 * converts between them. Text given to the constructor fills the fields; wgQuickText() renders
 * them in a fixed order, while currentText() returns the original bytes until the form differs
 * from what was read. Switching modes carries an edit from one side to the other, and validate()
 * checks the side in use and files error messages under the matching controls. Each test opens its
 * own model, so they share nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Tulvo/app/core/EditorModel.hpp"
#include "Tulvo/app/testing/TestSupport.hpp"
#include "Tulvo/appcore/ProblemTexts.hpp"

namespace tulvo::app::core {
namespace {

using Field = EditorModel::Field;
using Mode = EditorModel::Mode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tulvo::app::testing::privateKeyText;
using tulvo::app::testing::publicKeyText;

class EditorModelTest : public ::testing::Test {
  protected:
    void SetUp() override { tulvo::testsupport::qt::ensureApplication(); }

    // Preferences start as defaults; NotifiesOnlyRealChanges depends on this when it sets
    // TunnelPreferences{} and expects no signal.
    static std::unique_ptr<EditorModel> open(std::string_view text, std::string name = "Office",
                                             std::optional<UUID> id = UUID()) {
        return std::make_unique<EditorModel>(id, std::move(name), text, TunnelPreferences{});
    }
};

// A configuration that passes every check.
std::string validText() {
    return "[Interface]\nPrivateKey = " + privateKeyText(1) +
           "\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = " + publicKeyText(2) +
           "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 10.0.0.0/24\n";
}

std::vector<std::string> messagesOf(const EditorModel::Validation& v) {
    std::vector<std::string> out;
    for (const auto& issue : v.check.issues) out.push_back(appcore::displayText(issue));
    return out;
}

// MARK: - Reading and writing

struct ReadCase {
    const char* what;
    std::string text;
    // What the form holds afterwards and what it writes.
    std::string privateKey;
    std::vector<std::string> addresses;
    std::vector<std::string> interfaceExtraLines;
    std::size_t peers;
    std::string written;
};

// The written form drops empty settings, except PrivateKey and PublicKey, whose lines stay even
// without a value. Keys that have a field are recognised in any letter case; lines that fit no
// field are kept as extra lines and written after the settings of their section. So in the [Extra]
// case MTU = 1380 moves up into the interface settings, and [Extra] and PostUp follow it.
TEST_F(EditorModelTest, ReadsTextIntoTheFormAndWritesItBack) {
    const std::string key = privateKeyText(7);
    const std::vector<ReadCase> cases{
        {"the new tunnel template",
         "[Interface]\nPrivateKey = " + key +
             "\nAddress = \n\n[Peer]\nPublicKey = \nEndpoint = \nAllowedIPs = \n",
         key,
         {},
         {},
         1,
         "[Interface]\nPrivateKey = " + key + "\n\n[Peer]\nPublicKey = \n"},
        {"address lines accumulate whatever their spelling",
         "[Interface]\nAddress = 10.0.0.2/32\naddress = fd00::2/128, 10.1.0.2\n",
         "",
         {"10.0.0.2/32", "fd00::2/128", "10.1.0.2"},
         {},
         0,
         "[Interface]\nPrivateKey = \nAddress = 10.0.0.2/32, fd00::2/128, 10.1.0.2\n"},
        {"a comment before the interface moves after its settings; a line of spaces disappears",
         "# office\n   \n[Interface]\nPRIVATEKEY = " + key + "\nListenPort = 51820\n",
         key,
         {},
         {"# office"},
         0,
         "[Interface]\nPrivateKey = " + key + "\nListenPort = 51820\n# office\n"},
        {"an empty peer section",
         "[Interface]\nPrivateKey = " + key + "\n[Peer]\n",
         key,
         {},
         {},
         1,
         "[Interface]\nPrivateKey = " + key + "\n\n[Peer]\nPublicKey = \n"},
        {"an unknown section and its settings stay in the current section",
         "[Interface]\nPrivateKey = " + key + "\n[Extra]\nMTU = 1380\nPostUp = echo up\n",
         key,
         {},
         {"[Extra]", "PostUp = echo up"},
         0,
         "[Interface]\nPrivateKey = " + key + "\nMTU = 1380\n[Extra]\nPostUp = echo up\n"},
        {"a second interface header goes on filling the same fields",
         "[Interface]\nPrivateKey = " + key + "\n[Peer]\nPublicKey = x\n[Interface]\nMTU = 1400\n",
         key,
         {},
         {},
         1,
         "[Interface]\nPrivateKey = " + key + "\nMTU = 1400\n\n[Peer]\nPublicKey = x\n"},
        {"a text without any header keeps its settings in the interface, each once",
         "PrivateKey = " + key + "\nAddress = 10.0.0.2/32\nnonsense\n",
         key,
         {"10.0.0.2/32"},
         {"nonsense"},
         0,
         "[Interface]\nPrivateKey = " + key + "\nAddress = 10.0.0.2/32\nnonsense\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto model = open(c.text);
        EXPECT_EQ(model->privateKey(), c.privateKey);
        EXPECT_EQ(model->addresses(), c.addresses);
        EXPECT_EQ(model->interfaceExtraLines(), c.interfaceExtraLines);
        EXPECT_EQ(model->peers().size(), c.peers);
        EXPECT_EQ(model->wgQuickText(), c.written);
        EXPECT_EQ(model->loadedFormText(), c.written);
        EXPECT_EQ(model->rawText(), c.text);
    }
}

TEST_F(EditorModelTest, ReadsPeerFieldsKeepingTheLastOfRepeatedKeys) {
    // Keys match without regard to case, so publickey overrides PublicKey, and the note after # is
    // cut off. AllowedIPs is a list: its two lines add up to three entries in order. Whole-line
    // comments and unknown keys go to extraLines instead of being lost.
    const auto model = open(
        "[Interface]\n[Peer]\nPublicKey = first\npublickey = second  # note\nPresharedKey = psk\n"
        "Endpoint = a.example:1\nAllowedIPs = 10.0.0.0/8, ::/0\nAllowedIPs = 0.0.0.0/0\n"
        "PersistentKeepalive = 25\n# about this peer\nUnknown = 1\n");
    ASSERT_EQ(model->peers().size(), 1u);
    const PeerDraft& peer = model->peers()[0];
    EXPECT_EQ(peer.publicKey, "second");
    EXPECT_EQ(peer.presharedKey, "psk");
    EXPECT_EQ(peer.endpoint, "a.example:1");
    EXPECT_THAT(peer.allowedIPs, ElementsAre("10.0.0.0/8", "::/0", "0.0.0.0/0"));
    EXPECT_EQ(peer.keepalive, "25");
    EXPECT_THAT(peer.extraLines, ElementsAre("# about this peer", "Unknown = 1"));
}

TEST_F(EditorModelTest, WriterTrimsSpacesAndTabsOfSingleValuesOnly) {
    const auto model = open("");
    model->setPrivateKey(" \tkey\t ");
    // A value that is blank after trimming writes no line, so ListenPort and PresharedKey are
    // absent from the result.
    model->setListenPort("  ");
    model->setMtu(" 1280 ");
    // List entries are written as they stand: the space in the entry follows the one after the
    // equals sign, hence the two spaces in the expected Address line.
    model->setAddresses({" 10.0.0.2/32"});
    PeerDraft peer;
    peer.publicKey = " pub ";
    peer.presharedKey = "\t";
    peer.endpoint = " host:1 ";
    peer.keepalive = " 25";
    model->setPeers({peer});
    EXPECT_EQ(model->wgQuickText(),
              "[Interface]\nPrivateKey = key\nAddress =  10.0.0.2/32\nMTU = 1280\n\n[Peer]\n"
              "PublicKey = pub\nEndpoint = host:1\nPersistentKeepalive = 25\n");
}

// MARK: - The text that is saved and mode switches

TEST_F(EditorModelTest, AnUneditedFormSavesTheStoredTextByteForByte) {
    // The writer would change the CRLF endings, the spelling of the key and the place of the
    // comment, so equality with stored proves that the text was passed through and not rendered
    // again.
    const std::string stored = "# mine\r\n[Interface]\r\nprivatekey=" + privateKeyText(1) + "\r\n\r\n";
    const auto model = open(stored);
    EXPECT_EQ(model->currentText(), stored);
    model->setMtu("1400");
    EXPECT_EQ(model->currentText(), model->wgQuickText());
    // Whether the form is edited depends on its content, not on whether a setter ran: with the MTU
    // empty again it renders as it did on loading, and the stored bytes come back.
    model->setMtu("");
    EXPECT_EQ(model->currentText(), stored) << "an edit taken back leaves the form unedited";
}

TEST_F(EditorModelTest, SwitchingModesKeepsTheUsersOwnTextUnlessTheFormWasEdited) {
    // Comments, blank lines and the user's spelling survive a look at the form and back.
    const std::string stored = "# office\n[Interface]\nprivatekey = " + privateKeyText(1) +
                               "\n\n# the server\n[Peer]\npublickey = " + publicKeyText(2) + "\n";
    const auto model = open(stored);
    model->setMode(Mode::text);
    EXPECT_EQ(model->rawText(), stored);
    model->setMode(Mode::form);
    model->setMode(Mode::text);
    EXPECT_EQ(model->rawText(), stored);

    // An edit in the form is written into the text.
    model->setMode(Mode::form);
    model->setMtu("1400");
    model->setMode(Mode::text);
    EXPECT_EQ(model->rawText(), model->wgQuickText());
    EXPECT_NE(model->rawText().find("MTU = 1400\n"), std::string::npos);

    // An edit of the text is read into the form.
    model->setRawText("[Interface]\nPrivateKey = abc\n[Peer]\n[Peer]\n");
    model->setMode(Mode::form);
    EXPECT_EQ(model->privateKey(), "abc");
    EXPECT_EQ(model->peers().size(), 2u);
    EXPECT_EQ(model->currentText(), "[Interface]\nPrivateKey = abc\n[Peer]\n[Peer]\n");
}

TEST_F(EditorModelTest, ATextWithoutHeaderGainsNoSecondPrivateKeyWhenTheFormIsEdited) {
    const std::string key = privateKeyText(3);
    const auto model = open("PrivateKey = " + key + "\nAddress = 10.0.0.2/32\n");
    // The DNS edit makes the whole text be rendered again. The key read without a header must by
    // then belong to the interface field alone; were it also kept as an extra line, it would
    // appear twice under the new header.
    model->setDns({"1.1.1.1"});
    model->setMode(Mode::text);
    EXPECT_EQ(model->rawText(),
              "[Interface]\nPrivateKey = " + key + "\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\n");
}

TEST_F(EditorModelTest, NotifiesOnlyRealChanges) {
    const auto model = open(validText());
    QSignalSpy spy(model.get(), &EditorModel::changed);
    // The model opens in form mode, so this switch changes nothing. Each setter that follows is
    // handed the value already held and must not signal.
    model->setMode(Mode::form);
    model->setName("Office");
    model->setPeers(model->peers());
    model->setPreferences(TunnelPreferences{});
    model->setAddresses({"10.0.0.2/32"});
    EXPECT_EQ(spy.count(), 0);

    model->setMode(Mode::text);
    EXPECT_EQ(spy.count(), 1) << "a mode switch with its conversion is one change";
    model->setName("Home");
    EXPECT_EQ(spy.count(), 2);
}

// MARK: - Validation

struct ProblemCase {
    const char* what;
    Mode mode;
    std::string text;
    // The message to show when the name is in use, not the name itself; the caller of validate()
    // supplies it.
    std::optional<std::string> nameTaken;
    // The control of the first problem and the first problem's text.
    std::optional<Field> field;
    // Empty means that the control is checked and the wording is left open.
    std::string firstText;
};

TEST_F(EditorModelTest, FilesEachErrorUnderItsControl) {
    const std::string key = privateKeyText(1);
    const std::string head = "[Interface]\nPrivateKey = " + key + "\nAddress = 10.0.0.2/32\n";
    const std::string peer1 = "[Peer]\nPublicKey = " + publicKeyText(2) + "\nAllowedIPs = 10.0.0.0/24\n";
    const std::string peer2 = "[Peer]\nPublicKey = " + publicKeyText(2) + "\nAllowedIPs = 10.1.0.0/24\n";
    // Line 8 is the second peer's broken setting.
    const std::string syntax8 = head + peer1 + "[Peer]\nPersistentKeepalive = soon\n";
    const auto syntaxCheck = TunnelConfig::importCheck(syntax8, "Office", {});
    ASSERT_FALSE(syntaxCheck.issues.empty());
    ASSERT_EQ(syntaxCheck.issues[0].line, 8);
    const std::string withLine = appcore::displayText(syntaxCheck.issues[0]);
    // Both expected texts come from the checker's own issue, once with its line and once without,
    // so the table repeats no wording. The last assertion ensures that the two differ by the
    // prefix alone.
    ConfigIssue lineless = syntaxCheck.issues[0];
    lineless.line.reset();
    const std::string withoutLine = appcore::displayText(lineless);
    ASSERT_EQ(withLine, "Line 8: " + withoutLine);

    // Fields are named by lower-case keys, and peers count from 1. In text mode a configuration
    // problem belongs to the text as a whole; in form mode it needs a control, and with no peers
    // there is no peer field to mark, so the one for adding a peer takes the message. Of two equal
    // peer keys the later is blamed. MTU 1000 fails because an IPv6 address requires at least
    // 1280.
    const std::vector<ProblemCase> cases{
        {"a syntax error in text mode", Mode::text, syntax8, std::nullopt, Field::textField(), withLine},
        {"the same error in form mode loses its line but finds its field", Mode::form, syntax8, std::nullopt,
         Field::peerField(2, "persistentkeepalive"), withoutLine},
        {"a syntax error in the interface", Mode::form, "[Interface]\nPrivateKey = " + key + "\nMTU = big\n",
         std::nullopt, Field::interfaceField("mtu"), ""},
        {"an MTU below the IPv6 minimum", Mode::form, head + "Address = fd00::2/128\nMTU = 1000\n" + peer1,
         std::nullopt, Field::interfaceField("mtu"), ""},
        {"no address", Mode::form, "[Interface]\nPrivateKey = " + key + "\n" + peer1, std::nullopt,
         Field::interfaceField("address"), ""},
        {"no peers", Mode::form, head, std::nullopt, Field::addPeerField(), ""},
        {"no peers in text mode", Mode::text, head, std::nullopt, Field::textField(), ""},
        {"the second of two equal peer keys", Mode::form, head + peer1 + peer2, std::nullopt,
         Field::peerField(2, "publickey"), ""},
        {"endpoint port zero", Mode::form, head + peer1 + "Endpoint = vpn.example.com:0\n", std::nullopt,
         Field::peerField(1, "endpoint"), ""},
        {"a taken name comes first in form mode", Mode::form, head, "taken", Field::nameField(), "taken"},
        {"a taken name comes first in text mode", Mode::text, syntax8, "taken", Field::nameField(), "taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto model = open(c.text);
        model->setMode(c.mode);
        const auto v = model->validate({}, c.nameTaken);
        ASSERT_FALSE(v.check.issues.empty());
        const ConfigIssue& first = v.check.issues[0];
        EXPECT_EQ(first.severity, ConfigIssue::Severity::error);
        if (!c.firstText.empty()) {
            EXPECT_EQ(appcore::displayText(first), c.firstText);
        }
        if (c.mode == Mode::form) {
            for (const auto& issue : v.check.issues) EXPECT_EQ(issue.line, std::nullopt) << issue.id;
        }
        ASSERT_TRUE(c.field);
        ASSERT_TRUE(v.fieldMessages.contains(*c.field));
        // One control can have several messages joined by line breaks, so the first issue's text
        // is compared with the start of the entry only.
        EXPECT_EQ(v.fieldMessages.at(*c.field).substr(0, appcore::displayText(first).size()),
                  appcore::displayText(first));
        EXPECT_FALSE(v.check.canSave());
    }
}

TEST_F(EditorModelTest, JoinsTheMessagesOfOneFieldAndGivesWarningsNone) {
    const auto model = open(validText());
    const auto clean = model->validate({}, std::nullopt);
    EXPECT_TRUE(clean.check.canSave()) << ::testing::PrintToString(messagesOf(clean));
    EXPECT_THAT(clean.fieldMessages, IsEmpty());

    // A name that is invalid and taken has two messages on the name field.
    model->setName(" ");
    const auto v = model->validate({}, std::string("taken"));
    ASSERT_TRUE(v.fieldMessages.contains(Field::nameField()));
    const std::string& joined = v.fieldMessages.at(Field::nameField());
    // The six characters are "taken" and its line break. No further break after them means exactly
    // one more message, the one about the blank name.
    EXPECT_EQ(joined.substr(0, 6), "taken\n");
    EXPECT_EQ(joined.find('\n', 6), std::string::npos);

    // A warning (the address overlaps a network of this computer) reaches no control.
    model->setName("Office");
    const auto warned = model->validate({*IPCIDR::parse("10.0.0.0/24")}, std::nullopt);
    ASSERT_FALSE(warned.check.warnings().empty());
    EXPECT_THAT(warned.fieldMessages, IsEmpty());
}

TEST_F(EditorModelTest, RefusesALineBreakInAFormValue) {
    // Written as it stands, the line break would add settings or whole sections to the text.
    struct Case {
        const char* what;
        // Edits are applied through setters after loading, because a newline in the loaded text
        // would end the setting instead of becoming part of its value.
        std::function<void(EditorModel&)> edit;
        Field field;
    };
    const std::vector<Case> cases{
        {"endpoint",
         [](EditorModel& m) {
             auto p = m.peers()[0];
             p.endpoint = "vpn.example.com:51820\n[Peer]\nPublicKey = " + publicKeyText(9) +
                          "\nAllowedIPs = 0.0.0.0/0";
             m.updatePeer(p);
         },
         Field::peerField(1, "endpoint")},
        {"listen port", [](EditorModel& m) { m.setListenPort("51820\rPostUp = rm -rf /"); },
         Field::interfaceField("listenport")},
        {"an address entry", [](EditorModel& m) { m.setAddresses({"10.0.0.2/32\nDNS = 10.9.9.9"}); },
         Field::interfaceField("address")},
        {"private key", [](EditorModel& m) { m.setPrivateKey(privateKeyText(1) + "\u2028"); },
         Field::interfaceField("privatekey")},
        {"keepalive",
         [](EditorModel& m) {
             auto p = m.peers()[0];
             // The writer trims only spaces and tabs, so a break at the very end of a value would
             // survive and has to be refused too.
             p.keepalive = "25\n";
             m.updatePeer(p);
         },
         Field::peerField(1, "persistentkeepalive")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto model = open(validText());
        c.edit(*model);
        const auto v = model->validate({}, std::nullopt);
        EXPECT_FALSE(v.check.canSave());
        ASSERT_TRUE(v.fieldMessages.contains(c.field));
        EXPECT_NE(v.fieldMessages.at(c.field).find("can’t contain a line break"), std::string::npos);
        ASSERT_FALSE(v.check.issues.empty());
        EXPECT_EQ(v.check.issues[0].id.rfind("field.linebreak.", 0), 0u);
    }
}

TEST_F(EditorModelTest, TheNameIsTrimmedForTheCheck) {
    // Unlike a form value, the name loses a line break at its end along with spaces and tabs, and
    // so passes the check.
    const auto model = open(validText(), " \tOffice\n");
    EXPECT_EQ(model->trimmedName(), "Office");
    EXPECT_TRUE(model->validate({}, std::nullopt).check.canSave());
}

// MARK: - Routing

TEST_F(EditorModelTest, RoutingChoiceRewritesOnlyDefaultRoutes) {
    struct Case {
        std::vector<std::string> allowed;
        bool routesAll;
        std::vector<std::string> afterAll;
        std::vector<std::string> afterListed;
    };
    const std::vector<Case> cases{
        {{"10.0.0.0/8", "0.0.0.0/0"}, false, {"10.0.0.0/8", "0.0.0.0/0", "::/0"}, {"10.0.0.0/8"}},
        {{"10.0.0.0/8", "::/0"}, false, {"10.0.0.0/8", "0.0.0.0/0", "::/0"}, {"10.0.0.0/8"}},
        {{"0.0.0.0/0", "::/0", "192.168.1.0/24"},
         true,
         {"192.168.1.0/24", "0.0.0.0/0", "::/0"},
         {"192.168.1.0/24"}},
        {{"10.0.0.300/8", "0.0.0.0/0"}, false, {"10.0.0.300/8", "0.0.0.0/0", "::/0"}, {"10.0.0.300/8"}},
        {{"0.0.0.0/1", "::/0"}, false, {"0.0.0.0/1", "0.0.0.0/0", "::/0"}, {"0.0.0.0/1"}},
        {{}, false, {"0.0.0.0/0", "::/0"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.allowed));
        const auto model = open("[Interface]\n[Peer]\n");
        auto peer = model->peers()[0];
        peer.allowedIPs = c.allowed;
        model->updatePeer(peer);
        EXPECT_EQ(model->peers()[0].routesAllTraffic(), c.routesAll);
        model->setRoutesAllTraffic(true, peer.id);
        EXPECT_EQ(model->peers()[0].allowedIPs, c.afterAll);
        EXPECT_TRUE(model->peers()[0].routesAllTraffic());
        model->setRoutesAllTraffic(false, peer.id);
        EXPECT_EQ(model->peers()[0].allowedIPs, c.afterListed);
    }
    const auto model = open("[Interface]\n[Peer]\nAllowedIPs = 10.0.0.0/8\n");
    QSignalSpy spy(model.get(), &EditorModel::changed);
    model->setRoutesAllTraffic(true, UUID());
    EXPECT_EQ(spy.count(), 0) << "an unknown peer changes nothing";
}

TEST_F(EditorModelTest, AddsRemovesAndNumbersPeers) {
    const auto model =
        open("[Interface]\n[Peer]\nPublicKey = a\n[Peer]\nPublicKey = b\n[Peer]\nPublicKey = c\n");
    // Ids stay with their peers while numbers follow the position: after the first is removed, the
    // third keeps its id and becomes number 2.
    const UUID first = model->peers()[0].id;
    const UUID third = model->peers()[2].id;
    EXPECT_EQ(model->peerNumber(third), 3);
    model->removePeer(first);
    ASSERT_EQ(model->peers().size(), 2u);
    EXPECT_EQ(model->peers()[0].publicKey, "b");
    EXPECT_EQ(model->peerNumber(third), 2);
    // An id that is not in the list yields 1, not an error, so the number alone cannot tell it
    // from the first peer.
    EXPECT_EQ(model->peerNumber(UUID()), 1);

    const UUID added = model->addPeer();
    // A new peer is blank but for its id and goes to the end; with two peers left it becomes
    // number 3.
    EXPECT_EQ(model->peers().back(), PeerDraft{.id = added});
    EXPECT_EQ(model->peerNumber(added), 3);
}

}  // namespace
}  // namespace tulvo::app::core

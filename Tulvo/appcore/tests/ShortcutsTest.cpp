// The shortcuts: their logic over the store in memory, then the same entry points through a real
// session bus of the test's own (a dbus-daemon started and stopped by the test), including a
// call that makes the bus start the service from its activation file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <fstream>

#include "Tulvo/appcore/TunnelIntents.hpp"
#include "Tulvo/appcore/TunnelShortcutsService.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "tests/support/session_bus.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;
using State = TunnelSummary::State;

const std::string managedText = "This computer’s tunnels are managed by your organization.";
const std::string goneText = "That tunnel no longer exists.";

std::vector<std::string> namesOf(const std::vector<TunnelEntity>& entities) {
    std::vector<std::string> out;
    for (const auto& e : entities) out.push_back(e.name);
    return out;
}

// Three tunnels in an order that is neither alphabetical nor by state, so a wrong order in an
// answer shows. Only office starts out connected; the mixed case and the é serve the name matching
// tests.
class IntentsTest : public testing::StoreFixture {
  protected:
    void SetUp() override {
        testing::StoreFixture::SetUp();
        home = backend->add("Home", testing::plainText(1)).id;
        office = backend->add("My OFFICE", testing::plainText(2), State::connected).id;
        cafe = backend->add("Café", testing::plainText(1)).id;
    }
    // The failure of an intent as (kind, text); none when it succeeded.
    template <class T>
    std::optional<std::pair<TunnelIntentError::Kind, std::string>> failureOf(QCoro::Task<T> task) {
        // Only a TunnelIntentError becomes a value. Another exception leaves this function and
        // fails the test, so an unexpected kind of failure is not mistaken for a refusal.
        try {
            run(std::move(task));
        } catch (const TunnelIntentError& error) {
            return std::make_pair(error.kind(), error.errorDescription().value_or(""));
        }
        return std::nullopt;
    }
    // Keeps the calls that change a tunnel's state, so loads and other requests in the record do
    // not matter to the tests. Reading does not empty the record; a test that compares several
    // steps has to clear backend->calls itself.
    std::vector<std::string> stateCalls() {
        std::vector<std::string> out;
        for (const auto& c : backend->calls) {
            if (c.starts_with("start") || c.starts_with("stop")) out.push_back(c);
        }
        return out;
    }

    UUID home, office, cafe;
};

TEST_F(IntentsTest, TheFirstQueryLoadsTheTunnels) {
    // The fixture has added tunnels to the backend but the store has not read them yet. The query
    // itself has to trigger the load, exactly one.
    EXPECT_EQ(backend->loads, 0);
    EXPECT_THAT(namesOf(run(TunnelIntents::suggestedEntities(sharedStore()))),
                ElementsAre("Home", "My OFFICE", "Café"));
    EXPECT_EQ(backend->loads, 1);
}

TEST_F(IntentsTest, ListsTunnelsInTheStoresOrderEachOnce) {
    // A default-constructed UUID is a new one, so no tunnel in the store has it.
    const UUID unknown;
    const struct {
        const char* what;
        std::vector<UUID> ids;
        std::vector<std::string> names;
    } cases[] = {
        {"reversed", {cafe, office, home}, {"Home", "My OFFICE", "Café"}},
        {"twice", {office, office}, {"My OFFICE"}},
        {"unknown", {unknown, cafe}, {"Café"}},
        {"none", {}, {}},
    };
    // The ids act as a filter over the store's list, not as a list to look up one by one: {cafe,
    // office, home} comes back as Home, My OFFICE, Café, a repeated id gives one entity, and an
    // unknown id is left out without failing the query.
    for (const auto& c : cases) {
        EXPECT_EQ(namesOf(run(TunnelIntents::entities(sharedStore(), c.ids))), c.names) << c.what;
    }
    const auto entity = run(TunnelIntents::entities(sharedStore(), {home})).at(0);
    EXPECT_EQ(entity.status, "Off");
}

TEST_F(IntentsTest, MatchesNamesIgnoringCaseButNotDiacritics) {
    // The text may match anywhere in the name: "FFI" is found inside "My OFFICE". Case is also
    // ignored beyond ASCII, so "CAFÉ" finds "Café", while "cafe" does not because e and é stay
    // different. An empty text matches every tunnel.
    const struct {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"", {"Home", "My OFFICE", "Café"}},
        {"office", {"My OFFICE"}},
        {"FFI", {"My OFFICE"}},
        {"cafe", {}},
        {"CAFÉ", {"Café"}},
        {" home", {}},  // not trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(namesOf(run(TunnelIntents::entitiesMatching(sharedStore(), c.text))), c.names) << c.text;
    }
}

TEST_F(IntentsTest, AManagedComputerRefusesStateChangesBeforeLookingTheTunnelUp) {
    // A managed computer keeps only the tunnels its profiles installed.
    for (auto& t : backend->list) t.isProfileInstalled = true;
    policy->manage(false);
    // The second id belongs to no tunnel. It must get the same refusal as home and not notFound,
    // which shows that the policy is checked before the lookup.
    for (UUID id : {home, UUID()}) {
        EXPECT_EQ(failureOf(TunnelIntents::connect(sharedStore(), id)),
                  std::make_pair(TunnelIntentError::Kind::failed, managedText));
        EXPECT_EQ(failureOf(TunnelIntents::disconnect(sharedStore(), id)),
                  std::make_pair(TunnelIntentError::Kind::failed, managedText));
        EXPECT_EQ(failureOf(TunnelIntents::toggle(sharedStore(), id)),
                  std::make_pair(TunnelIntentError::Kind::failed, managedText));
    }
    // Asking for the status changes nothing, so it is answered even where connecting and
    // disconnecting are refused.
    EXPECT_EQ(run(TunnelIntents::status(sharedStore(), office)).value, "Starting");
    EXPECT_TRUE(stateCalls().empty());
}

TEST_F(IntentsTest, AManagedComputerThatAllowsTogglingActsAsAnUnmanagedOne) {
    for (auto& t : backend->list) t.isProfileInstalled = true;
    // The argument is the policy's permission for the user to toggle. With true the request goes
    // through to the backend, where false gave a refusal and no start.
    policy->manage(true);
    EXPECT_EQ(run(TunnelIntents::connect(sharedStore(), home)), "Connecting Home.");
    EXPECT_THAT(stateCalls(), ElementsAre("start Home"));
}

TEST_F(IntentsTest, EveryIntentFailsForATunnelThatIsGone) {
    // The computer is not managed here, so the lookup is reached and its failure is the one
    // reported, with the same kind and text for all four intents.
    const UUID gone;
    const auto notFound = std::make_pair(TunnelIntentError::Kind::notFound, goneText);
    EXPECT_EQ(failureOf(TunnelIntents::connect(sharedStore(), gone)), notFound);
    EXPECT_EQ(failureOf(TunnelIntents::disconnect(sharedStore(), gone)), notFound);
    EXPECT_EQ(failureOf(TunnelIntents::toggle(sharedStore(), gone)), notFound);
    EXPECT_EQ(failureOf(TunnelIntents::status(sharedStore(), gone)), notFound);
}

TEST_F(IntentsTest, AConnectThatFailedAnswersWithTheFailure) {
    // The error is raised by the backend's start. The store keeps it on the tunnel and the intent
    // turns it into its own failure, passing the message on unchanged.
    backend->startError = std::make_exception_ptr(backend::BackendError::message("The server said no."));
    EXPECT_EQ(failureOf(TunnelIntents::connect(sharedStore(), home)),
              std::make_pair(TunnelIntentError::Kind::failed, std::string("The server said no.")));
    // The status intent answers the same failure as its value.
    const auto status = run(TunnelIntents::status(sharedStore(), home));
    EXPECT_EQ(status.value, "The server said no.");
    EXPECT_EQ(status.dialog, "Home: The server said no.");
}

TEST_F(IntentsTest, ToggleAnswersWhatItDid) {
    backend->add("Lab", testing::plainText(2), State::disconnecting);
    // The store does not know Lab until it loads again, and the lookup by name below reads the
    // store's list.
    load();
    const UUID lab = store().tunnel(std::string_view("Lab"))->id;
    const struct {
        UUID id;
        const char* answer;
        std::vector<std::string> calls;
    } cases[] = {
        {office, "Disconnecting My OFFICE.", {"stop My OFFICE"}},
        {home, "Connecting Home.", {"start Home"}},
        // A tunnel that is disconnecting is left to finish, and the answer says so.
        {lab, "Disconnecting Lab.", {}},
    };
    for (const auto& c : cases) {
        // The backend is shared by the cases, so the calls of the previous toggle have to go
        // first.
        backend->calls.clear();
        EXPECT_EQ(run(TunnelIntents::toggle(sharedStore(), c.id)), c.answer);
        EXPECT_EQ(stateCalls(), c.calls) << c.answer;
    }
}

TEST_F(IntentsTest, StatusOfATunnelThatIsOff) {
    const auto status = run(TunnelIntents::status(sharedStore(), home));
    EXPECT_EQ(status.value, "Off");
    EXPECT_EQ(status.dialog, "Home: Off");
}

TEST(ShortcutPhrases, AreOfferedInOrderAsData) {
    testing::ensureApplication();
    const auto shortcuts = TunnelIntents::appShortcuts();
    // An assertion and not an expectation, because the lines below index into the list.
    ASSERT_EQ(shortcuts.size(), 4u);
    // The first shortcut is compared whole, the others by the fields that set them apart. The
    // placeholders in braces stay in the phrases as they are; nothing fills them in here.
    EXPECT_EQ(shortcuts[0], (ShortcutDescription{"ConnectTunnel",
                                                 "Connect Tunnel",
                                                 "Connect {tunnel}",
                                                 {"Connect {tunnel} with {applicationName}",
                                                  "Connect a tunnel with {applicationName}"},
                                                 "Connect Tunnel",
                                                 "checkmark.circle"}));
    EXPECT_THAT(shortcuts[1].phrases, ElementsAre("Disconnect {tunnel} with {applicationName}",
                                                  "Disconnect a tunnel with {applicationName}"));
    EXPECT_EQ(shortcuts[2].systemImageName, "circle.lefthalf.filled");
    EXPECT_THAT(shortcuts[3].phrases, ElementsAre("Get status of {tunnel} with {applicationName}"));
    EXPECT_EQ(shortcuts[3].shortTitle, "Tunnel Status");
    EXPECT_EQ(TunnelIntents::entityTypeName(), "Tunnel");
}

// ---- through the bus ----

// A session bus of the test's own, with the test's activation files.
class PrivateSessionBus {
  public:
    explicit PrivateSessionBus(const QString& serviceDirectory) {
        const std::string socket = folder_.filePath("bus").toStdString();
        const std::string config = folder_.filePath("bus.conf").toStdString();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. With a named stream the daemon could read an incomplete configuration.
        std::ofstream(config) << testsupport::sessionBusConfig("unix:path=" + socket, false, false,
                                                               serviceDirectory.toStdString());
        // The failure is kept and not thrown on, because the bus is also a member of a fixture,
        // built before SetUp can skip or report anything. The address is set only after startBus
        // has returned, so running() is false after a failure.
        try {
            daemon_ = testsupport::startBus(config, socket);
            address_ = QString::fromStdString("unix:path=" + socket);
        } catch (const std::exception& e) {
            failure_ = e.what();
        }
    }
    // Connection names are shared by the whole process. If they stayed registered, a later test
    // asking for the same name would get the old connection, to a bus that is gone. This body runs
    // before the members are destroyed, so the daemon is still held while its connections are
    // closed.
    ~PrivateSessionBus() {
        for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    }
    bool running() const { return !address_.isEmpty(); }
    // Why it is not running.
    const std::string& failure() const { return failure_; }
    // Remembers each name for the destructor. The names must differ within a process, since Qt
    // hands back the existing connection for a name already in use.
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

  private:
    // Declared before daemon_ and so destroyed after it: the socket and the configuration of the
    // bus are in this folder.
    QTemporaryDir folder_;
    testsupport::ChildProcess daemon_;
    QString address_;
    std::string failure_;
    QStringList names_;
};

// Sends a method call and keeps the event loop running until the answer is there. In the fixture
// the service lives in this same process, so a blocking call would stop the loop that has to serve
// it.
QDBusMessage callOn(QDBusConnection bus, const QString& method, const QVariantList& arguments,
                    const std::function<void()>& whileWaiting = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(ShortcutsBus::serviceName, ShortcutsBus::objectPath,
                                                       ShortcutsBus::interfaceName, method);
    call.setArguments(arguments);
    // The call gives up after 20 seconds and the wait below after 25, so a service that does not
    // answer yields an ordinary error reply and not an unfinished call.
    QDBusPendingCall pending = bus.asyncCall(call, 20000);
    testsupport::qt::waitUntil(
        [&] {
            // Runs at each check of the condition, not once, so it can keep pushing something
            // forward until the reply arrives.
            if (whileWaiting) whileWaiting();
            return pending.isFinished();
        },
        std::chrono::seconds(25));
    pending.waitForFinished();
    return pending.reply();
}

std::vector<std::string> entityNames(const QDBusMessage& reply) {
    std::vector<std::string> out;
    // An error comes back as a single name with its message, so a failed comparison prints what
    // the bus said. The check also protects at(0), since an error reply need not carry an entity
    // list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {"(error) " + reply.errorMessage().toStdString()};
    const auto entities = qdbus_cast<QList<DBusTunnelEntity>>(reply.arguments().at(0));
    for (const auto& e : entities) out.push_back(e.name.toStdString());
    return out;
}

// Service and client are two connections to one private bus, so arguments and replies really are
// marshalled, while the store and its backend stay within the test's reach.
class ShortcutsBusTest : public IntentsTest {
  protected:
    void SetUp() override {
        IntentsTest::SetUp();
        // Checked before running(), because without the program the bus has already failed to
        // start and the test would fail where it should be skipped.
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "needs dbus-daemon";
        ASSERT_TRUE(bus.running()) << bus.failure();
        // The custom types have to be registered before the first message that contains them is
        // sent or read; qdbus_cast in the tests depends on it too.
        registerShortcutsBusTypes();
        service = std::make_unique<TunnelShortcutsService>([this] { return sharedStore(); });
        ASSERT_TRUE(service->registerOn(bus.connect(QStringLiteral("tulvo-service"))));
        client = bus.connect(QStringLiteral("tulvo-client"));
    }
    QDBusMessage call(const QString& method, const QVariantList& arguments = {}) {
        // Moves the fixture's clock at each check, so a wait on that clock inside the store ends
        // while the reply is still pending.
        return callOn(client, method, arguments, [this] { clock->advanceToNext(); });
    }
    static QString text(const UUID& id) { return QString::fromStdString(id.uuidString()); }

    // An empty directory of activation files: nothing on this bus can be started by a call, so the
    // answers come from the service registered in SetUp. It comes before bus, whose initializer
    // uses its path.
    QTemporaryDir noServices;
    PrivateSessionBus bus{noServices.path()};
    std::unique_ptr<TunnelShortcutsService> service;
    // QDBusConnection has no default constructor. SetUp replaces this one before a test makes a
    // call.
    QDBusConnection client{QString()};
};

TEST_F(ShortcutsBusTest, ListsEntitiesInTheStoresOrderWithoutDuplicates) {
    // Repeated, unknown and malformed ids are all dropped without an error: five strings give two
    // entities, and these are in the store's order although Café was asked for first.
    const QDBusMessage reply =
        call("Entities",
             {QStringList{text(cafe), text(home), text(cafe), text(UUID()), QStringLiteral("no uuid")}});
    EXPECT_THAT(entityNames(reply), ElementsAre("Home", "Café"));
    EXPECT_THAT(entityNames(call("EntitiesMatching", {QStringLiteral("office")})), ElementsAre("My OFFICE"));
    EXPECT_THAT(entityNames(call("SuggestedEntities")), ElementsAre("Home", "My OFFICE", "Café"));
    const auto entities =
        qdbus_cast<QList<DBusTunnelEntity>>(call("Entities", {QStringList{text(home)}}).arguments().at(0));
    ASSERT_EQ(entities.size(), 1);
    EXPECT_EQ(entities[0].id, text(home));
    EXPECT_EQ(entities[0].status, QStringLiteral("Off"));
}

TEST_F(ShortcutsBusTest, RefusesWhileManagedBeforeSayingATunnelIsGone) {
    policy->manage(false);
    // No tunnel has this id, yet the answer is the refusal. As with the direct calls, the policy
    // comes first.
    const QDBusMessage refused = call("ConnectTunnel", {text(UUID())});
    EXPECT_EQ(refused.errorName().toStdString(), ShortcutsBus::failedError);
    EXPECT_EQ(refused.errorMessage().toStdString(), managedText);
    // Without forced values the computer counts as unmanaged again, and an equally unknown id now
    // gets the notFound error.
    policy->forced.clear();
    const QDBusMessage gone = call("ToggleTunnel", {text(UUID())});
    EXPECT_EQ(gone.errorName().toStdString(), ShortcutsBus::notFoundError);
    EXPECT_EQ(gone.errorMessage().toStdString(), goneText);
}

TEST_F(ShortcutsBusTest, AnswersAFailedTunnelsStatusAsAValue) {
    backend->startError = std::make_exception_ptr(backend::BackendError::message("The server said no."));
    const QDBusMessage failed = call("ConnectTunnel", {text(home)});
    EXPECT_EQ(failed.errorName().toStdString(), ShortcutsBus::failedError);
    EXPECT_EQ(failed.errorMessage().toStdString(), "The server said no.");
    // The connect failed as a bus error, but asking for the status succeeds: the kept failure is
    // the value, and the dialog adds the tunnel's name.
    const QDBusMessage status = call("GetTunnelStatus", {text(home)});
    // The arguments below exist only in a proper reply, so the test stops here with the bus's
    // message if it got an error.
    ASSERT_EQ(status.type(), QDBusMessage::ReplyMessage) << status.errorMessage().toStdString();
    ASSERT_EQ(status.arguments().size(), 2);
    EXPECT_EQ(status.arguments().at(0).toString().toStdString(), "The server said no.");
    EXPECT_EQ(status.arguments().at(1).toString().toStdString(), "Home: The server said no.");
}

TEST_F(ShortcutsBusTest, ConnectsAndOffersItsPhrases) {
    const QDBusMessage connected = call("ConnectTunnel", {text(home)});
    ASSERT_EQ(connected.type(), QDBusMessage::ReplyMessage) << connected.errorMessage().toStdString();
    EXPECT_EQ(connected.arguments().at(0).toString(), QStringLiteral("Connecting Home."));
    EXPECT_THAT(stateCalls(), ElementsAre("start Home"));
    const auto shortcuts = qdbus_cast<QList<DBusShortcut>>(call("AppShortcuts").arguments().at(0));
    ASSERT_EQ(shortcuts.size(), 4);
    EXPECT_EQ(shortcuts[2].intent, QStringLiteral("ToggleTunnel"));
    EXPECT_EQ(shortcuts[2].phrases, QStringList{QStringLiteral("Toggle {tunnel} with {applicationName}")});
}

TEST(ShortcutsActivation, ACallStartsTheServiceFromItsActivationFile) {
    testing::ensureApplication();
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        GTEST_SKIP() << "needs dbus-daemon";
    // The build supplies this directory, which tells the bus how to start the service as a process
    // of its own.
    PrivateSessionBus bus(QStringLiteral(TULVO_TEST_SERVICE_DIR));
    ASSERT_TRUE(bus.running()) << bus.failure();
    registerShortcutsBusTypes();
    QDBusConnection client = bus.connect(QStringLiteral("tulvo-activating-client"));
    // Nobody owns the name yet. Without this check the test could pass against a service that was
    // already running.
    EXPECT_FALSE(client.interface()->isServiceRegistered(ShortcutsBus::serviceName).value());
    // The bus starts the service to deliver this call, and alpha and beta are the tunnels that
    // process adds to its store. It has its own event loop, so nothing needs pushing while
    // waiting; the 20 seconds include its start.
    EXPECT_THAT(entityNames(callOn(client, "SuggestedEntities", {})), ElementsAre("alpha", "beta"));
    EXPECT_TRUE(client.interface()->isServiceRegistered(ShortcutsBus::serviceName).value());
}

}  // namespace
}  // namespace tulvo::appcore

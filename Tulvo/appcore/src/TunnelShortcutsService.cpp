/*
 * Answers D-Bus calls with the tunnel intents. A slot that needs the store converts its arguments,
 * marks the call for a delayed reply and starts a coroutine, which sends the reply once the intent
 * has finished. The three actions share runIntent() and the three entity queries share
 * answerEntities(), while the status has a coroutine of its own because it returns two values. The
 * shortcut list and the type name need no store and are returned directly.
 */
#include "Tulvo/appcore/TunnelShortcutsService.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>

#include "Tulvo/appcore/AppModel.hpp"

namespace tulvo::appcore {

namespace {

QString q(const std::string& value) {
    return QString::fromStdString(value);
}

std::optional<UUID> uuid(const QString& text) {
    return UUID::fromUUIDString(text.toStdString());
}

// The bus error for a failed intent.
QDBusMessage errorReply(const QDBusMessage& call, const std::exception_ptr& error) {
    // `error` must not be null, as rethrowing a null pointer is undefined; callers come here after
    // checking that a failure was caught.
    try {
        std::rethrow_exception(error);
    } catch (const TunnelIntentError& e) {
        // A missing tunnel has its own error name, so a client can tell it from other failures
        // without reading the text.
        return call.createErrorReply(e.kind() == TunnelIntentError::Kind::notFound
                                         ? ShortcutsBus::notFoundError
                                         : ShortcutsBus::failedError,
                                     q(e.errorDescription().value_or("")));
    } catch (const std::exception& e) {
        return call.createErrorReply(ShortcutsBus::failedError, q(e.what()));
    } catch (...) {
    }
    return call.createErrorReply(ShortcutsBus::failedError, QString());
}

}  // namespace

// The order of the fields is the wire format, a structure of three strings, "(sss)". The reading
// operator below has to take them in the same order, and a change here changes what clients
// receive.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusTunnelEntity& entity) {
    argument.beginStructure();
    argument << entity.id << entity.name << entity.status;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusTunnelEntity& entity) {
    argument.beginStructure();
    argument >> entity.id >> entity.name >> entity.status;
    argument.endStructure();
    return argument;
}

// Here the structure is "(sssasss)": three strings, the list of phrases, then two more strings.
// Reading and writing must stay in step.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.intent << shortcut.title << shortcut.parameterSummary << shortcut.phrases
             << shortcut.shortTitle << shortcut.systemImageName;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.intent >> shortcut.title >> shortcut.parameterSummary >> shortcut.phrases >>
        shortcut.shortTitle >> shortcut.systemImageName;
    argument.endStructure();
    return argument;
}

void registerShortcutsBusTypes() {
    // The static makes the registration run once, however many services are created. The list
    // types are registered besides their elements, because QtDBus has to know the very type a
    // reply carries.
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusTunnelEntity>();
        qDBusRegisterMetaType<QList<DBusTunnelEntity>>();
        qDBusRegisterMetaType<DBusShortcut>();
        qDBusRegisterMetaType<QList<DBusShortcut>>();
        return true;
    }();
    (void)registered;
}

TunnelShortcutsService::TunnelShortcutsService(StoreProvider store, QObject* parent)
    : QObject(parent), store_(std::move(store)) {
    // Without a provider, the app's shared store is used. The provider is called for each request,
    // not here, so the store need not exist yet when the service is made.
    if (!store_) store_ = [] { return AppModel::shared()->sharedStore(); };
    registerShortcutsBusTypes();
}

bool TunnelShortcutsService::registerOn(QDBusConnection bus) {
    // The object is exported before the name is claimed, so a client that sees the name appear
    // finds the object already there. The result is true when both steps succeed.
    if (!bus.registerObject(ShortcutsBus::objectPath, this, QDBusConnection::ExportAllSlots)) return false;
    return bus.registerService(ShortcutsBus::serviceName);
}

QString TunnelShortcutsService::runIntent(const QString& id, Intent intent) {
    // Tells QtDBus not to send this slot's return value; the empty string returned at the end goes
    // nowhere, and the coroutine sends the real reply.
    setDelayedReply(true);
    // The connection, the message and the store are passed as parameters because the coroutine
    // outlives the slot: connection() and message() apply just during the call, and captures would
    // die with the temporary lambda. The shared pointer keeps the store alive until the reply is
    // sent.
    [](QDBusConnection bus, QDBusMessage call, std::shared_ptr<TunnelStore> store, std::optional<UUID> tunnel,
       Intent run) -> QCoro::Task<void> {
        std::exception_ptr failure;
        std::string dialog;
        try {
            // An id that is no UUID names no tunnel; the policy still answers first.
            auto running = run(store, tunnel.value_or(UUID()));
            dialog = co_await running;
        } catch (...) {
            failure = std::current_exception();
        }
        // One place sends the reply for success and failure alike, so a call gets one answer, not
        // two.
        bus.send(failure ? errorReply(call, failure) : call.createReply(q(dialog)));
    }(connection(), message(), store_(), uuid(id), std::move(intent));
    return {};
}

QString TunnelShortcutsService::ConnectTunnel(const QString& id) {
    return runIntent(id, [](auto store, UUID tunnel) { return TunnelIntents::connect(store, tunnel); });
}

QString TunnelShortcutsService::DisconnectTunnel(const QString& id) {
    return runIntent(id, [](auto store, UUID tunnel) { return TunnelIntents::disconnect(store, tunnel); });
}

QString TunnelShortcutsService::ToggleTunnel(const QString& id) {
    return runIntent(id, [](auto store, UUID tunnel) { return TunnelIntents::toggle(store, tunnel); });
}

// QtDBus treats the non-const reference as a second output value. It is left unset, because the
// delayed reply supplies both values.
QString TunnelShortcutsService::GetTunnelStatus(const QString& id, QString&) {
    setDelayedReply(true);
    [](QDBusConnection bus, QDBusMessage call, std::shared_ptr<TunnelStore> store,
       std::optional<UUID> tunnel) -> QCoro::Task<void> {
        std::exception_ptr failure;
        TunnelIntents::Status answer;
        try {
            // As in runIntent(), a text that is no UUID becomes a default UUID and the intent
            // decides how to answer.
            auto asking = TunnelIntents::status(store, tunnel.value_or(UUID()));
            answer = co_await asking;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            bus.send(errorReply(call, failure));
        } else {
            // The order has to match the slot's signature: the return value first, then the output
            // argument.
            bus.send(call.createReply(QVariantList{q(answer.value), q(answer.dialog)}));
        }
    }(connection(), message(), store_(), uuid(id));
    return {};
}

QList<DBusTunnelEntity> TunnelShortcutsService::answerEntities(
    std::function<QCoro::Task<std::vector<TunnelEntity>>(std::shared_ptr<TunnelStore>)> query) {
    setDelayedReply(true);
    [](QDBusConnection bus, QDBusMessage call, std::shared_ptr<TunnelStore> store,
       std::function<QCoro::Task<std::vector<TunnelEntity>>(std::shared_ptr<TunnelStore>)> ask)
        -> QCoro::Task<void> {
        // `ask` is a parameter and so lives in the coroutine's frame; what the query captured
        // stays valid while it is awaited.
        auto asking = ask(store);
        const std::vector<TunnelEntity> found = co_await asking;
        QList<DBusTunnelEntity> out;
        for (const TunnelEntity& entity : found)
            out.append({q(entity.id.uuidString()), q(entity.name), q(entity.status)});
        // The list travels inside a QVariant, which QtDBus can send because the constructor
        // registered the list type.
        bus.send(call.createReply(QVariant::fromValue(out)));
    }(connection(), message(), store_(), std::move(query));
    return {};
}

QList<DBusTunnelEntity> TunnelShortcutsService::Entities(const QStringList& ids) {
    std::vector<UUID> wanted;
    for (const QString& id : ids) {
        // A malformed ID is left out rather than failing the call: of three IDs with one
        // malformed, two are asked for.
        if (auto parsed = uuid(id)) wanted.push_back(*parsed);
    }
    return answerEntities([wanted](auto store) { return TunnelIntents::entities(store, wanted); });
}

QList<DBusTunnelEntity> TunnelShortcutsService::SuggestedEntities() {
    return answerEntities([](auto store) { return TunnelIntents::suggestedEntities(store); });
}

QList<DBusTunnelEntity> TunnelShortcutsService::EntitiesMatching(const QString& text) {
    // The text is converted and captured by value, since the query may still need it after the
    // slot has returned.
    return answerEntities(
        [text = text.toStdString()](auto store) { return TunnelIntents::entitiesMatching(store, text); });
}

QList<DBusShortcut> TunnelShortcutsService::AppShortcuts() {
    QList<DBusShortcut> out;
    for (const ShortcutDescription& shortcut : TunnelIntents::appShortcuts()) {
        // The phrases are converted one by one, as the bus structure holds them as a list of
        // strings.
        QStringList phrases;
        for (const auto& phrase : shortcut.phrases) phrases << q(phrase);
        out.append({q(shortcut.intent), q(shortcut.title), q(shortcut.parameterSummary), phrases,
                    q(shortcut.shortTitle), q(shortcut.systemImageName)});
    }
    return out;
}

QString TunnelShortcutsService::EntityTypeName() {
    return q(TunnelIntents::entityTypeName());
}

}  // namespace tulvo::appcore

#pragma once
// The app's shortcuts on the session bus: the service org.tulvo.Tulvo, object
// /org/tulvo/Tulvo/Shortcuts, interface org.tulvo.Tulvo.Shortcuts. A call to the name starts the
// app when it is not running (the installed share/dbus-1/services/org.tulvo.Tulvo.service).
//
//   ConnectTunnel(s id) -> s dialog               DisconnectTunnel(s id) -> s dialog
//   ToggleTunnel(s id) -> s dialog                GetTunnelStatus(s id) -> (s status, s dialog)
//   Entities(as ids) -> a(sss)                    SuggestedEntities() -> a(sss)
//   EntitiesMatching(s text) -> a(sss)            entities are (id, name, status)
//   AppShortcuts() -> a(sssasss)                  (intent, title, parameter summary, phrases,
//   EntityTypeName() -> s                          short title, symbol name)
//
// A refused intent answers the error org.tulvo.Tulvo.Error.Failed with the reason as its message,
// a tunnel that is gone org.tulvo.Tulvo.Error.NotFound ("That tunnel no longer exists.").

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "Tulvo/appcore/TunnelIntents.hpp"

namespace tulvo::appcore {

namespace ShortcutsBus {
inline constexpr const char* serviceName = "org.tulvo.Tulvo";
inline constexpr const char* objectPath = "/org/tulvo/Tulvo/Shortcuts";
inline constexpr const char* interfaceName = "org.tulvo.Tulvo.Shortcuts";
inline constexpr const char* failedError = "org.tulvo.Tulvo.Error.Failed";
inline constexpr const char* notFoundError = "org.tulvo.Tulvo.Error.NotFound";
}  // namespace ShortcutsBus

// An entity as it travels on the bus.
struct DBusTunnelEntity {
    QString id;
    QString name;
    QString status;
};
// A shortcut as it travels on the bus.
struct DBusShortcut {
    QString intent;
    QString title;
    QString parameterSummary;
    QStringList phrases;
    QString shortTitle;
    QString systemImageName;
};

QDBusArgument& operator<<(QDBusArgument& argument, const DBusTunnelEntity& entity);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusTunnelEntity& entity);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusShortcut& shortcut);

// Registers the bus types with Qt's type system; done by the service, needed by clients too.
void registerShortcutsBusTypes();

class TunnelShortcutsService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tulvo.Tulvo.Shortcuts")

  public:
    // The store each call acts on, asked for at every call.
    using StoreProvider = std::function<std::shared_ptr<TunnelStore>()>;

    // Without a provider, the calls act on the store of the app's one model (AppModel::shared()).
    explicit TunnelShortcutsService(StoreProvider store = {}, QObject* parent = nullptr);

    // Exports the object on the bus and claims the service name; false when either fails.
    bool registerOn(QDBusConnection bus);

  public Q_SLOTS:
    QString ConnectTunnel(const QString& id);
    QString DisconnectTunnel(const QString& id);
    QString ToggleTunnel(const QString& id);
    QString GetTunnelStatus(const QString& id, QString& dialog);
    QList<tulvo::appcore::DBusTunnelEntity> Entities(const QStringList& ids);
    QList<tulvo::appcore::DBusTunnelEntity> SuggestedEntities();
    QList<tulvo::appcore::DBusTunnelEntity> EntitiesMatching(const QString& text);
    QList<tulvo::appcore::DBusShortcut> AppShortcuts();
    QString EntityTypeName();

  private:
    using Intent = std::function<QCoro::Task<std::string>(std::shared_ptr<TunnelStore>, UUID)>;
    QString runIntent(const QString& id, Intent intent);
    QList<DBusTunnelEntity> answerEntities(
        std::function<QCoro::Task<std::vector<TunnelEntity>>(std::shared_ptr<TunnelStore>)> query);

    StoreProvider store_;
};

}  // namespace tulvo::appcore

Q_DECLARE_METATYPE(tulvo::appcore::DBusTunnelEntity)
Q_DECLARE_METATYPE(tulvo::appcore::DBusShortcut)

// The shortcuts' service as the session bus starts it from an activation file: two tunnels in a
// store in memory, served on the bus that started this process until that bus goes away.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

#include "Tulvo/appcore/TunnelShortcutsService.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto backend = std::make_shared<tulvo::appcore::testing::FakeBackend>();
    backend->add("alpha", tulvo::appcore::testing::validText(1));
    backend->add("beta", tulvo::appcore::testing::validText(2));
    auto store = std::make_shared<tulvo::appcore::TunnelStore>(
        backend, std::make_shared<tulvo::appcore::testing::MemoryPolicySource>());
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::ActivationBus, QStringLiteral("starter"));
    tulvo::appcore::TunnelShortcutsService service([store] { return store; });
    if (!service.registerOn(bus)) return 1;
    // Ends with its bus, and at the latest after a minute.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (!bus.isConnected()) app.quit();
    });
    watch.start(100);
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}

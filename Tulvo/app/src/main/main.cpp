// The Tulvo app: the tray icon, the dashboard and the settings window over the app model, which
// makes the real services (the backend over tulvo-netd, the keyring, the managed preferences,
// the control socket). A second start hands what it was asked to open to the running app and
// ends.

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QIcon>
#include <cstdio>

#include "Tulvo/app/SingleInstance.hpp"
#include "Tulvo/app/TulvoApp.hpp"
#include "Tulvo/app/core/InstanceHandover.hpp"
#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appcore/TunnelShortcutsService.hpp"
#include "Tulvo/appviews/WidgetServices.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/log/Logger.hpp"

using namespace tulvo;
using namespace tulvo::app;
using tulvo::appcore::AppModel;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The name is also the display name. It is not set as one: the toolkit would then append it
    // to every window's title ("Tulvo Settings — Tulvo"); windows are titled as they name themselves.
    QApplication::setApplicationName(QString::fromUtf8(TulvoProduct::name));
    QApplication::setDesktopFileName(QString::fromUtf8(TulvoIdentifiers::appBundleID));
    QApplication::setWindowIcon(QIcon::fromTheme(QString::fromUtf8(TulvoIdentifiers::appBundleID),
                                                 QIcon(QStringLiteral(":/app/org.tulvo.Tulvo.svg"))));
    const platform::Logger log(TulvoIdentifiers::appBundleID, "app");

    const std::vector<QUrl> urls =
        core::urlsFromArguments(application.arguments().mid(1), QDir::currentPath());
    const std::string runtime = SingleInstance::defaultRuntimeDirectory();
    SingleInstance instance(runtime);
    switch (instance.claim()) {
        case SingleInstance::Role::first:
            break;
        case SingleInstance::Role::second: {
            const std::string refusal = SingleInstance::handOver(runtime, core::Request{urls});
            if (refusal.empty()) return 0;
            std::fprintf(stderr, "%s: %s\n", TulvoProduct::name, refusal.c_str());
            return 1;
        }
        case SingleInstance::Role::failed:
            // The app runs on; a later start cannot reach it and runs as a second app.
            log.error("no single-instance socket: %{public}s", instance.error());
            break;
    }

    appviews::installWidgetServices();
    AppModel::setSharedEnvironment(appModelEnvironment());
    std::shared_ptr<AppModel> model = AppModel::shared();

    appcore::TunnelShortcutsService shortcuts([model] { return model->sharedStore(); });
    if (!shortcuts.registerOn(QDBusConnection::sessionBus()))
        log.error("the shortcuts are not on the session bus");

    TulvoApp app(model, appScenes());
    QObject::connect(&instance, &SingleInstance::requestReceived, &app, &TulvoApp::handle);
    app.launch(urls);
    return QApplication::exec();
}

/*
 * Ties the app model to its windows, its tray icon and the requests that arrive from outside.
 * launch installs the window actions, starts the model and then opens any addresses given at
 * start; handle does the same job for a later request, opening its addresses or, if it has none,
 * reacting as to a reopen. Dashboard and settings are created on demand, delete themselves on
 * close and are reused while they exist. A separate dialog shows a command to copy when the system
 * extension's activator asks for settings. TulvoApp::Options supplies the tray icon and settings
 * window, and appScenes fills in the usual ones.
 */
#include "Tulvo/app/TulvoApp.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "Tulvo/app/core/CommandsContent.hpp"
#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/backend/SystemExtensionActivator.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/components/WindowCommands.hpp"
#include "Tulvo/menubar/SettingsWindow.hpp"
#include "WidgetSupport.hpp"

namespace tulvo::app {

namespace {
// The pointer empties itself when the dialog is destroyed, so present can tell an open dialog from
// a closed one and current returns null when there is none.
QPointer<ApprovalInstructions>& shownInstructions() {
    static QPointer<ApprovalInstructions> window;
    return window;
}
}  // namespace

ApprovalInstructions::ApprovalInstructions(QWidget* parent) : QDialog(parent) {
    const core::ApprovalInstructionsContent c = core::approvalInstructions();
    setWindowTitle(backend::qs(c.title));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(12);
    text_ = new QLabel(backend::qs(c.text), this);
    text_->setObjectName(QStringLiteral("text"));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    layout->addWidget(text_);
    command_ = new QLineEdit(backend::qs(c.command), this);
    command_->setObjectName(QStringLiteral("command"));
    // Read-only still allows selecting and copying, which present relies on when it selects the
    // whole command.
    command_->setReadOnly(true);
    command_->setFont(components::monospacedTextStyleFont(components::TextStyle::body));
    command_->setAccessibleName(backend::qs(c.title));
    layout->addWidget(command_);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* close = buttons->addButton(backend::qs(c.closeTitle), QDialogButtonBox::AcceptRole);
    close->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    setMinimumWidth(420);
}

ApprovalInstructions* ApprovalInstructions::present() {
    QPointer<ApprovalInstructions>& window = shownInstructions();
    if (!window) {
        window = new ApprovalInstructions(QApplication::activeWindow());
        // Set here and not in the constructor, so a dialog built directly stays under its
        // creator's control. With no active window the dialog simply has no parent.
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    window->raise();
    window->activateWindow();
    // The command is ready to copy.
    window->command_->selectAll();
    window->command_->setFocus();
    return window;
}

ApprovalInstructions* ApprovalInstructions::current() {
    return shownInstructions();
}

appcore::AppModel::Environment appModelEnvironment() {
    appcore::AppModel::Environment environment;
    environment.makeActivator = [] {
        backend::SystemExtensionActivator::Environment e;
        // Only this hook is replaced; the rest of the activator's environment keeps its defaults.
        e.openSettings = [] { ApprovalInstructions::present(); };
        return std::make_shared<backend::SystemExtensionActivator>(e);
    };
    return environment;
}

void AppDelegate::applicationDidFinishLaunching() {
    model_.start();
}

void AppDelegate::applicationOpenURLs(const std::vector<QUrl>& urls) {
    model_.open(urls);
}

// With a window already visible nothing is opened here. The result is true in both cases.
bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    // openDashboard runs the installed action and brings the app forward, or remembers the wish
    // until the action is installed.
    if (!hasVisibleWindows) model_.openDashboard();
    return true;
}

// delegate_ is built from the member because the parameter is moved from, so model_ must be
// initialized first and must not be null.
TulvoApp::TulvoApp(std::shared_ptr<appcore::AppModel> model, Options options, QObject* parent)
    : QObject(parent), model_(std::move(model)), options_(std::move(options)), delegate_(*model_) {
    if (!options_.hasVisibleWindows) {
        options_.hasVisibleWindows = [] {
            auto host = appcore::sharedApplicationHost();
            // Without a host the answer is false, so a request with no addresses leads to the
            // dashboard being opened.
            return host && host->hasVisibleTitledWindow();
        };
    }
}

TulvoApp::~TulvoApp() {
    // Both windows were built on a reference to the model, so they go while model_ is still held.
    // A window closed earlier has left its pointer null, and deleting null does nothing.
    delete dashboard_.data();
    delete settings_.data();
}

void TulvoApp::launch(const std::vector<QUrl>& urls) {
    qApp->setQuitOnLastWindowClosed(delegate_.applicationShouldTerminateAfterLastWindowClosed());
    components::installWindowCommands();
    // The tray icon first: it hands the window actions to the model.
    WindowActions actions{[this] { openDashboard(); }, [this] { openSettings(); }};
    if (options_.makeMenuBarExtra) {
        menuBarExtra_ = options_.makeMenuBarExtra(*model_, actions);
    } else {
        // Without a tray icon nobody else hands over the actions, so the model gets them directly.
        // Either way this happens before the model starts and before the addresses are opened.
        model_->installWindowActions(actions.openDashboard, actions.openSettings);
    }
    delegate_.applicationDidFinishLaunching();
    if (!urls.empty()) delegate_.applicationOpenURLs(urls);
}

void TulvoApp::handle(const core::Request& request) {
    if (request.urls.empty()) {
        delegate_.applicationShouldHandleReopen(options_.hasVisibleWindows());
    } else {
        delegate_.applicationOpenURLs(request.urls);
    }
}

void TulvoApp::openDashboard() {
    if (!dashboard_) {
        // Each opening starts afresh at the default size; nothing is restored.
        auto* window = new DashboardView(*model_, options_.dashboard);
        window->setAttribute(Qt::WA_DeleteOnClose);
        dashboard_ = window;
    }
    // show alone would leave a minimized window minimized; showNormal restores it before it is
    // raised.
    if (dashboard_->isMinimized()) dashboard_->showNormal();
    dashboard_->show();
    dashboard_->raise();
    dashboard_->activateWindow();
}

void TulvoApp::openSettings() {
    if (!settings_ && options_.makeSettingsWindow) {
        settings_ = options_.makeSettingsWindow(*model_);
        // The factory may be absent or return null, and then the request for settings ends quietly
        // below. Deletion on close lets the next request build a fresh window.
        if (settings_) settings_->setAttribute(Qt::WA_DeleteOnClose);
    }
    if (!settings_) return;
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

TulvoApp::Options appScenes(menubar::MenuBarExtra::Options tray) {
    TulvoApp::Options options;
    // The tray options are captured by value, because this function has returned by the time
    // launch calls the factory. The icon is started before it is handed over, so the caller only
    // has to keep it alive.
    options.makeMenuBarExtra = [tray](appcore::AppModel& model,
                                      TulvoApp::WindowActions actions) -> std::unique_ptr<QObject> {
        auto extra = std::make_unique<menubar::MenuBarExtra>(model, std::move(actions), tray);
        extra->start();
        return extra;
    };
    options.makeSettingsWindow = [](appcore::AppModel& model) -> QWidget* {
        return new menubar::SettingsView(model);
    };
    return options;
}

}  // namespace tulvo::app

/*
 * Connects the core's clipboard, application host and update windows to Qt. The clipboard calls go
 * straight to QGuiApplication, while the host stores the activation policy and turns Qt's state
 * changes into its own signal. The update windows share one slot, shownBox(): makeBox() closes the
 * box in it before it puts a new one there, so a later message replaces an earlier one. The boxes
 * open without blocking, and the user's choice comes back through a callback.
 */
#include "Tulvo/appviews/WidgetServices.hpp"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "Tulvo/appcore/UpdaterServices.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::appviews {

namespace {

QString tr(const char* source) {
    return QCoreApplication::translate("Tulvo", source);
}

QString productName() {
    return QString::fromUtf8(TulvoProduct::name);
}

// The message box the driver shows now, if any.
QPointer<QMessageBox>& shownBox() {
    // The pointer turns null by itself when the box is deleted, so a box the user has closed
    // leaves nothing dangling here.
    static QPointer<QMessageBox> box;
    return box;
}

// close() alone isn't enough: a message box without an escape button, such as the one from
// showInstalling(), ignores it. deleteLater() removes that one too, and waits for the event loop,
// so a box may be replaced from within its own signal.
void closeShownBox() {
    if (auto box = shownBox()) {
        box->close();
        box->deleteLater();
    }
    shownBox() = nullptr;
}

QMessageBox* makeBox(QMessageBox::Icon icon, const QString& title, const QString& text) {
    closeShownBox();
    auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton);
    // The box has no parent to delete it, so it deletes itself once closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    shownBox() = box;
    return box;
}

}  // namespace

std::optional<std::string> QtClipboard::text() const {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return std::nullopt;
    const QString value = clipboard->text();
    // A null string means there is no text to give; an empty but non-null one is passed on as an
    // empty string.
    if (value.isNull()) return std::nullopt;
    return value.toStdString();
}

void QtClipboard::setText(const std::string& value) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(QString::fromStdString(value));
    }
}

WidgetApplicationHost::WidgetApplicationHost() {
    // qApp is the sender, so the QApplication must exist before this object is made.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) Q_EMIT didBecomeActive();
    });
}

void WidgetApplicationHost::setActivationPolicy(ActivationPolicy policy) {
    if (policy == policy_) return;
    // Stored before the signal, so a listener that reads activationPolicy() gets the new value.
    // Setting the same policy again sends no signal.
    policy_ = policy;
    Q_EMIT activationPolicyChanged();
}

namespace {

// Qt counts a minimized window as visible, hence the separate test. Popups, tooltips and splash
// screens fail the type test below.
bool isTitledWindow(const QWidget* widget) {
    if (!widget->isWindow() || !widget->isVisible() || widget->isMinimized()) return false;
    const Qt::WindowType type = widget->windowType();
    // A utility window (a window of an app without a taskbar entry) has its title bar too.
    if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool) return false;
    return !(widget->windowFlags() & Qt::FramelessWindowHint);
}

}  // namespace

// Prefers the window that is active already, else takes the first titled one. raise() only changes
// the stacking; activateWindow() asks for the focus. With no such window nothing happens.
void WidgetApplicationHost::activate() {
    QWidget* window = QApplication::activeWindow();
    if (!window) {
        for (QWidget* candidate : QApplication::topLevelWidgets()) {
            if (isTitledWindow(candidate)) {
                window = candidate;
                break;
            }
        }
    }
    if (!window) return;
    window->raise();
    window->activateWindow();
}

bool WidgetApplicationHost::hasVisibleTitledWindow() const {
    const auto windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), isTitledWindow);
}

void DialogUpdateUserDriver::showUpdateFound(const appcore::updater::UpdateItem& item,
                                             const appcore::updater::UserUpdateState&,
                                             std::function<void(appcore::updater::UpdateChoice)> reply) {
    //: The title of the window that offers a new version of the app.
    QMessageBox* box = makeBox(QMessageBox::Information, tr("Software Update"),
                               tr("A new version of %1 is available.").arg(productName()));
    //: The details of the window that offers a new version: the app's name, then the version.
    box->setInformativeText(
        tr("%1 %2 can be installed now. %1 restarts when it is installed; connected tunnels stay "
           "up.")
            .arg(productName(), QString::fromStdString(item.version)));
    QPushButton* install = box->addButton(tr("Install and Relaunch"), QMessageBox::AcceptRole);
    box->addButton(tr("Later"), QMessageBox::RejectRole);
    box->setDefaultButton(install);
    auto answered = std::make_shared<bool>(false);
    // finished also comes when Escape, dismiss() or a newer box closes this one, and whatever
    // isn't a click on install is answered with dismiss. The shared flag keeps reply to one call,
    // even if finished comes twice.
    QObject::connect(box, &QMessageBox::finished, box, [box, install, reply, answered](int) {
        if (*answered) return;
        *answered = true;
        reply(box->clickedButton() == install ? appcore::updater::UpdateChoice::install
                                              : appcore::updater::UpdateChoice::dismiss);
    });
    box->open();
}

void DialogUpdateUserDriver::showUpdateNotFound() {
    QMessageBox* box = makeBox(QMessageBox::Information, tr("Software Update"), tr("You’re up to date."));
    box->setInformativeText(tr("%1 is the newest version available.").arg(productName()));
    box->addButton(QMessageBox::Ok);
    box->open();
}

void DialogUpdateUserDriver::showUpdaterError(const std::string& message) {
    QMessageBox* box = makeBox(QMessageBox::Warning, tr("Software Update"), tr("The update failed."));
    box->setInformativeText(QString::fromStdString(message));
    box->addButton(QMessageBox::Ok);
    box->open();
}

void DialogUpdateUserDriver::showInstalling() {
    QMessageBox* box = makeBox(QMessageBox::Information, tr("Software Update"), tr("Installing the update…"));
    // A message box that was given no buttons adds an OK button when shown; setting NoButton
    // explicitly prevents that.
    box->setStandardButtons(QMessageBox::NoButton);
    box->open();
}

void DialogUpdateUserDriver::dismiss() {
    closeShownBox();
}

void installWidgetServices() {
    appcore::setSharedClipboard(std::make_shared<QtClipboard>());
    appcore::setSharedApplicationHost(std::make_shared<WidgetApplicationHost>());
    appcore::setSharedUpdateUserDriver(std::make_shared<DialogUpdateUserDriver>());
}

}  // namespace tulvo::appviews

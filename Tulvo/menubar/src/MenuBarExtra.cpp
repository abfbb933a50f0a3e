/*
 * Ties the tray icon to the popup panel. A tunnelsChanged signal from the store makes the label
 * choose the icon and tooltip again, while a click on the icon runs through togglePanel() to
 * openAt(), which sizes the panel and then places it. The choices in between (drawing style, start
 * plan, anchor and position) are made by functions in core from the desktop state gathered here.
 * How the tray draws icons is asked once, in the constructor; whether there is a tray is asked at
 * each start().
 */
#include "Tulvo/menubar/MenuBarExtra.hpp"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::menubar {

// ---- MenuBarLabel ----

MenuBarLabel::MenuBarLabel(appcore::TunnelStore& store, QSystemTrayIcon* icon, bool hostDrawsThemeSymbols)
    : QObject(icon),
      store_(&store),
      icon_(icon),
      hostDrawsThemeSymbols_(hostDrawsThemeSymbols),
      current_(core::menuBarIcon(store.overallHealth())) {
    connect(&store, &appcore::TunnelStore::tunnelsChanged, this, &MenuBarLabel::refresh);
    // No signal has come yet, so the first icon and tooltip are set here, before the icon is
    // shown.
    refresh();
}

void MenuBarLabel::refresh() {
    // The pointer turns null when the store is destroyed; the icon then keeps its last look.
    if (!store_) return;
    current_ = core::menuBarIcon(store_->overallHealth());
    // The panel's colour is the desktop's, not the app's appearance: the app's own light or dark
    // look says nothing about it.
    const QIcon theme = components::symbolIcon(current_.symbol);
    // A QIcon has a name only when it comes from an icon theme, so an empty name tells core that
    // the tray has nothing to look up.
    drawing_ = core::trayIconDrawing(hostDrawsThemeSymbols_, !theme.name().isEmpty());
    icon_->setIcon(drawing_ == core::TrayIconDrawing::themeSymbol
                       ? theme
                       : components::outlinedSymbolIcon(current_.symbol));
    icon_->setToolTip(QString::fromStdString(current_.accessibilityLabel));
}

// Reads one property of the watcher over D-Bus. No session bus, an error, a timeout or an empty
// reply all count as no host.
bool statusNotifierHostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher")
        << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the calling thread for up to two seconds. By default the constructor of MenuBarExtra
    // makes this call, so a watcher that does not answer delays the start by that long.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // Get wraps the property's value in a D-Bus variant, which has to be unwrapped first; a reply
    // of another type ends up as false.
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

// ---- MenuBarPanel ----

MenuBarPanel::MenuBarPanel(appcore::AppModel& model, MenuBarView::Options options)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    // A click on the tray icon that closes the panel is not handed on to the icon, which would
    // open the panel again.
    setAttribute(Qt::WA_NoMouseReplay);
    setWindowTitle(QString::fromUtf8(TulvoProduct::name));
    auto* layout = new QVBoxLayout(this);
    // Leaves free the one-pixel border that paintEvent() draws.
    layout->setContentsMargins(1, 1, 1, 1);
    // Keeps the window at its content's size hint, also when the content changes while the panel
    // is open.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new MenuBarView(model, std::move(options), this));
    setAutoFillBackground(true);
}

void MenuBarPanel::openAt(const QRect& icon) {
    const QPoint pointer = QCursor::pos();
    QScreen* screen =
        icon.isEmpty() ? QGuiApplication::screenAt(pointer) : QGuiApplication::screenAt(icon.center());
    // screenAt() gives null for a point on no screen, such as a stale icon position.
    if (!screen) screen = QGuiApplication::primaryScreen();
    // The position is computed from size(), so the panel must have its final size first.
    adjustSize();
    const QPoint at =
        core::panelPosition(icon, size(), screen ? screen->availableGeometry() : QRect(), pointer);
    move(at);
    show();
    raise();
    activateWindow();
}

void MenuBarPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(components::systemColor(components::core::SystemColor::separator, this));
    // A one-pixel pen draws one pixel beyond the rectangle's width and height: for a panel of 300
    // by 400 the rectangle is 299 by 399, which puts the right and bottom lines on the last
    // pixels.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---- MenuBarExtra ----

MenuBarExtra::MenuBarExtra(appcore::AppModel& model, WindowActions actions, QObject* parent)
    : MenuBarExtra(model, std::move(actions), Options{}, parent) {}

MenuBarExtra::MenuBarExtra(appcore::AppModel& model, WindowActions actions, Options options, QObject* parent)
    : QObject(parent), model_(model), actions_(std::move(actions)), options_(std::move(options)) {
    // Missing options get their defaults before the code below calls them. Those of the panel are
    // passed on as they are.
    if (!options_.trayAvailable)
        options_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!options_.tellUser)
        options_.tellUser = [](const QString& text) {
            auto* box =
                new QMessageBox(QMessageBox::Information, QString::fromUtf8(TulvoProduct::name), text);
            box->setAttribute(Qt::WA_DeleteOnClose);
            // open() returns at once, so start() can go on to the dashboard while the box is
            // showing; the box deletes itself when closed.
            box->open();
        };
    if (!options_.hostDrawsThemeSymbols) options_.hostDrawsThemeSymbols = statusNotifierHostRegistered;
    icon_ = new QSystemTrayIcon(this);
    // The label belongs to the icon.
    new MenuBarLabel(model_.store(), icon_, options_.hostDrawsThemeSymbols());
    panel_ = new MenuBarPanel(model_, options_.panel);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The icon has no menu of its own: either button opens the panel. A click soon after the
        // one before comes as a double click (the panel may have closed in between, on Escape):
        // it is a click too. While the panel is open a second click never reaches the icon.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
            reason == QSystemTrayIcon::Context)
            togglePanel();
    });
}

MenuBarExtra::~MenuBarExtra() {
    // The panel has no parent that would delete it. The icon, a child, goes afterwards in
    // QObject's destructor.
    delete panel_;
}

bool MenuBarExtra::start() {
    // Comes first because openDashboard() below goes through the model and needs the actions in
    // place.
    model_.installWindowActions(actions_.openDashboard, actions_.openSettings);
    const core::TrayStartPlan plan = core::trayStartPlan(options_.trayAvailable(), toldNoTray_);
    if (plan.showsIcon) icon_->show();
    if (plan.notice) {
        // Set before the call, so that a tellUser that runs an event loop and leads back into
        // start() finds it already set.
        toldNoTray_ = true;
        options_.tellUser(QString::fromStdString(*plan.notice));
    }
    if (plan.opensDashboard) model_.openDashboard();
    return plan.showsIcon;
}

void MenuBarExtra::togglePanel() {
    if (panel_->isVisible()) {
        panel_->close();
        return;
    }
    // Some platforms report no geometry for the icon, so the pointer's position goes along with
    // it.
    panel_->openAt(core::trayIconAnchor(icon_->geometry(), QCursor::pos()));
}

}  // namespace tulvo::menubar

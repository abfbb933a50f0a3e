/*
 * Shows one tunnel as a row: a status dot, a name button over a status text or live rates, a
 * sparkline and a switch. The tunnel and the store's policy are turned into content in refresh,
 * which sets the widgets from it; traffic samples bypass that path and go from the live object
 * straight to the rate label. Clicks and menu commands meet in perform, which either calls the
 * store or emits a signal for the owner. The focus outline is decided outside: the row reports its
 * switch's focus and draws the ring when told to.
 */
#include "Tulvo/menubar/MenuBarTunnelRow.hpp"

#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "CommandButton.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/RateLabel.hpp"
#include "Tulvo/components/StatusDot.hpp"
#include "Tulvo/components/Switch.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/graph/ThroughputSparkline.hpp"

namespace tulvo::menubar {

namespace {

// The hover fill uses this radius as it is; the focus ring, which is inset, uses one less.
constexpr double cornerRadius = 8;

}  // namespace

// live_ is fetched once, by the id of the tunnel given here, and the sparkline and the rates stay
// bound to it for the row's whole life.
MenuBarTunnelRow::MenuBarTunnelRow(appcore::TunnelStore& store, const backend::Tunnel& tunnel,
                                   QWidget* parent)
    : QWidget(parent), store_(store), tunnel_(tunnel), live_(store.live(tunnel.id)) {
    // Makes Qt send the hover events that event() turns into repaints.
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(10);

    dot_ = new components::StatusDot(backend::DisplayHealth::off, 11, this);
    row->addWidget(dot_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_ = new menubar::CommandButton(this);
    name_->setObjectName(QStringLiteral("name"));
    name_->setFont(
        components::withWeight(components::textStyleFont(components::TextStyle::body), QFont::Medium));
    name_->setCursor(Qt::PointingHandCursor);
    texts->addWidget(name_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setFont(components::textStyleFont(components::TextStyle::caption));
    // The name button already speaks the status.
    components::setAccessibilityHidden(status_, true);
    texts->addWidget(status_);
    rates_ = new components::RateLabel(this);
    rates_->setObjectName(QStringLiteral("rates"));
    texts->addWidget(rates_);
    row->addLayout(texts, 1);
    row->addSpacing(4);

    sparkline_ = new graph::LiveSparkline(live_, this);
    sparkline_->setObjectName(QStringLiteral("sparkline"));
    // The sparkline takes what its caller frames it in: here 52 × 20.
    sparkline_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    sparkline_->setFixedSize(52, 20);
    row->addWidget(sparkline_, 0, Qt::AlignVCenter);

    switch_ = new components::Switch(this);
    switch_->setControlSize(components::Switch::ControlSize::small);
    // The keyboard focus lands on the switch and not on the row, so the row has to watch the
    // switch to learn of it.
    switch_->installEventFilter(this);
    row->addWidget(switch_, 0, Qt::AlignVCenter);

    connect(name_, &QAbstractButton::clicked, this, [this] { perform(core::RowAction::showInDashboard); });
    // Bound to clicked and not to toggled: refresh calls setChecked, which emits toggled, and that
    // would send the store a new toggle for a mere update of the display.
    connect(switch_, &QAbstractButton::clicked, this, [this] { perform(core::RowAction::toggle); });
    connect(live_.get(), &backend::TunnelLive::samplesChanged, this, [this] {
        const auto& samples = live_->samples();
        rates_->setSample(samples.empty() ? std::nullopt
                                          : std::optional<backend::RateSample>(samples.back()));
    });
    // The signal tells of later changes, so samples that were there before this row are shown now.
    if (!live_->samples().empty()) rates_->setSample(live_->samples().back());

    refresh();
    components::watchAppearance(this, [this] { restyle(); });
}

// The tunnel must have the same id as the one the row was made with, because live_ is not fetched
// again here.
void MenuBarTunnelRow::setTunnel(const backend::Tunnel& tunnel) {
    tunnel_ = tunnel;
    refresh();
}

void MenuBarTunnelRow::refresh() {
    content_ = core::tunnelRow(tunnel_, store_.policy());
    dot_->setHealth(content_.health);
    name_->setText(backend::qs(content_.name));
    name_->setAccessibleName(backend::qs(content_.nameAccessibilityLabel));
    name_->setToolTip(backend::qs(content_.nameHelp));
    // Text and live rates share one place in the row; as both tests read the same value, at most
    // one of the two is visible.
    status_->setVisible(content_.statusLine == core::TunnelRowContent::StatusLine::text);
    status_->setText(backend::qs(content_.statusText));
    rates_->setVisible(content_.statusLine == core::TunnelRowContent::StatusLine::liveRates);
    sparkline_->setVisible(content_.showsTraffic);
    switch_->setVisible(content_.showsSwitch);
    switch_->setEnabled(content_.switchEnabled);
    switch_->setChecked(content_.switchOn);
    switch_->setAccessibleName(backend::qs(content_.switchAccessibilityLabel));
    // The status ink is part of the content, so the colour is set again after the content changes.
    restyle();
}

void MenuBarTunnelRow::restyle() {
    components::setTextColor(status_, components::inkColor(content_.statusInk, this));
}

void MenuBarTunnelRow::setFocusOutlined(bool outlined) {
    // The panel calls this on its rows whenever the focused tunnel changes; those whose state
    // stays the same skip the repaint.
    if (outlined == outlined_) return;
    outlined_ = outlined;
    update();
}

QAbstractButton* MenuBarTunnelRow::nameButton() const {
    return name_;
}

// The row is the menu's parent, so an unclosed menu goes with it at the latest. A caller that
// wants it gone sooner has to arrange that, as contextMenuEvent does.
QMenu* MenuBarTunnelRow::makeContextMenu() {
    auto* menu = new QMenu(this);
    for (const core::RowMenuItem& item : core::rowMenuItems(tunnel_, store_.policy())) {
        // An item without an action stands for a separator.
        if (!item.action) {
            menu->addSeparator();
            continue;
        }
        const core::RowAction action = *item.action;
        menu->addAction(backend::qs(item.title), this, [this, action] { perform(action); });
    }
    return menu;
}

void MenuBarTunnelRow::perform(core::RowAction action) {
    // The tasks run to their end on the main thread, also when the panel closes meanwhile.
    switch (action) {
        case core::RowAction::toggle:
            store_.toggle(tunnel_.id, true);
            break;
        case core::RowAction::reconnect:
            store_.reconnect(tunnel_.id, true);
            break;
        case core::RowAction::showInDashboard:
            Q_EMIT showInDashboardRequested(tunnel_);
            break;
        case core::RowAction::edit:
            Q_EMIT editRequested(tunnel_);
            break;
    }
}

void MenuBarTunnelRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeContextMenu();
    // popup returns at once, while the menu is still open, so the menu has to delete itself when
    // it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

bool MenuBarTunnelRow::event(QEvent* event) {
    // The painting depends on underMouse(), which changes with these events.
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
    return QWidget::event(event);
}

bool MenuBarTunnelRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == switch_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        Q_EMIT switchFocusChanged(event->type() == QEvent::FocusIn);
    // The focus events are observed and passed on, so the switch still handles them itself.
    return QWidget::eventFilter(watched, event);
}

void MenuBarTunnelRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect());
    if (underMouse()) {
        QPainterPath path;
        path.addRoundedRect(area, cornerRadius, cornerRadius);
        painter.fillPath(path, components::systemColor(components::core::SystemColor::quaternaryFill, this));
    }
    if (outlined_) {
        // Stroked inside the row's edge.
        painter.setPen(QPen(components::systemColor(components::core::SystemColor::accent, this), 2));
        // A pen 2 wide reaches 1 to either side of its path. On a row of 300 by 40 the path is 298
        // by 38, so the stroke ends exactly at the edge, and its radius of 7 gives an outer curve
        // of 8, like the hover fill.
        const QRectF ring = area.adjusted(1, 1, -1, -1);
        painter.drawRoundedRect(ring, cornerRadius - 1, cornerRadius - 1);
    }
}

}  // namespace tulvo::menubar

/*
 * Shows the tunnels in a list view whose lines come from SidebarModel and are measured and painted
 * by SidebarRowDelegate. Measuring and painting share geometry(), so the texts fit the heights
 * reserved for them. Sparklines are widgets kept per tunnel id, created when first painted, copied
 * into the rows as images, and dropped when the model's lines no longer show them. In the list,
 * showing_ separates selection changes made by code from the user's picks; picks, menu actions and
 * the delete key leave as signals for the owner to carry out.
 */
#include "Tulvo/app/SidebarList.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTextOption>
#include <cmath>
#include <utility>

#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/components/core/StatusMarks.hpp"
#include "Tulvo/graph/ThroughputSparkline.hpp"

namespace tulvo::app {

namespace {

// Between the list's edges and a line's content.
constexpr int horizontalInset = 8;
// Used by both sizeHint() and paint(): the first adds the two paddings to the height, the second
// takes them off again.
constexpr int headerTopPadding = 8;
constexpr int headerBottomPadding = 2;

// Row geometry counts from the row's own content corner; this moves it to the place in the list.
QRectF toRectF(const core::SidebarRowGeometry::Rect& r, const QPointF& origin) {
    return QRectF(origin.x() + r.x, origin.y() + r.y, r.width, r.height);
}

int textHeight(const QFont& font, const QString& text, double width) {
    const QFontMetrics metrics(font);
    // Rounding down, 120.7 to 120, avoids measuring with more room than the text has. At least 1
    // keeps the rectangle valid in a very narrow list, and the large height below leaves the
    // number of wrapped lines open.
    const int w = std::max(1, static_cast<int>(std::floor(width)));
    return metrics.boundingRect(QRect(0, 0, w, 100000), Qt::TextWordWrap | Qt::AlignLeft, text).height();
}

}  // namespace

// ---- delegate ----

struct SidebarRowDelegate::Fonts {
    // The name uses the view's font as it is, and the other two derive from it. The set is built
    // anew for each use, so a changed view font needs no cache cleared.
    QFont name;
    QFont status;
    QFont header;
    explicit Fonts(const QFont& base)
        : name(base),
          status(components::textStyleFont(components::TextStyle::caption, base)),
          header(components::withWeight(components::textStyleFont(components::TextStyle::subheadline, base),
                                        QFont::DemiBold)) {}
};

SidebarRowDelegate::SidebarRowDelegate(core::SidebarModel& model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {
    // Changed lines may have removed tunnels or hidden their sparklines, so the cache is checked
    // each time.
    connect(&model_, &core::SidebarModel::linesChanged, this, &SidebarRowDelegate::forgetSparklines);
}

SidebarRowDelegate::~SidebarRowDelegate() = default;

core::SidebarRowGeometry SidebarRowDelegate::geometry(const QStyleOptionViewItem& option,
                                                      const core::SidebarRowContent& row) const {
    const Fonts fonts(option.font);
    // The viewport's width takes precedence over the option's rectangle, so measuring and painting
    // wrap the texts at the same width even if the rectangles passed in differ.
    double width = option.rect.width();
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
        width = view->viewport()->width();
    // The inset comes off both sides: a viewport 200 wide leaves 184 for the content, and one
    // narrower than 16 leaves 0.
    width = std::max(0.0, width - 2 * horizontalInset);
    const double textWidth = core::sidebarTextWidth(width, row.showsSparkline);
    const int nameHeight = textHeight(fonts.name, backend::qs(row.name), textWidth);
    const int statusHeight = textHeight(fonts.status, backend::qs(row.status), textWidth);
    return core::sidebarRowGeometry(width, row.showsSparkline, nameHeight, statusHeight,
                                    core::sidebar_metrics::dotSize + 2);
}

QSize SidebarRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int width = option.widget
                          ? qobject_cast<const QAbstractItemView*>(option.widget)->viewport()->width()
                          : option.rect.width();
    if (index.data(core::SidebarModel::lineKindRole).toInt() ==
        static_cast<int>(core::SidebarLine::Kind::header)) {
        const Fonts fonts(option.font);
        // A header is one line of its font plus 8 above and 2 below, so a font height of 15 gives
        // 25.
        return QSize(width, QFontMetrics(fonts.header).height() + headerTopPadding + headerBottomPadding);
    }
    const auto row = model_.rowContent(index.row());
    // A line without content takes no height, which matches paint() drawing nothing for it.
    if (!row) return QSize(width, 0);
    // Rounds up and adds 6, which paint() spreads evenly: a content height of 33.4 gives a row of
    // 40, and the content starts 3.3 below its top.
    return QSize(width, static_cast<int>(std::ceil(geometry(option, *row).height)) + 6);
}

// Returns the tunnel's cached sparkline or creates it. It is called from paint(), so a tunnel
// whose row has not been painted yet has none.
graph::ThroughputSparkline* SidebarRowDelegate::sparklineFor(const UUID& id) const {
    auto it = sparklines_.find(id);
    if (it != sparklines_.end() && it->second) return it->second.get();
    // Painting and its helpers are const, but connecting to a signal of this delegate needs a
    // non-const pointer.
    auto* owner = const_cast<SidebarRowDelegate*>(this);
    std::shared_ptr<backend::TunnelLive> live = model_.store().live(id);
    auto sparkline = std::make_unique<graph::LiveSparkline>(live);
    // The widget serves only as a source for render() and must not appear as a window.
    sparkline->setAttribute(Qt::WA_DontShowOnScreen);
    // No layout manages this widget, so it gets its size here; paint() makes its image just as
    // large.
    sparkline->resize(static_cast<int>(core::sidebar_metrics::sparklineWidth),
                      static_cast<int>(core::sidebar_metrics::sparklineHeight));
    // New samples only announce a change. The list then repaints its viewport, and paint() renders
    // the sparkline again.
    connect(live.get(), &backend::TunnelLive::samplesChanged, owner, &SidebarRowDelegate::sparklineChanged);
    auto* raw = sparkline.get();
    sparklines_[id] = std::move(sparkline);
    return raw;
}

// Looks up without creating: null means the sparkline was not painted yet or has been forgotten.
graph::ThroughputSparkline* SidebarRowDelegate::sparkline(const UUID& id) const {
    auto it = sparklines_.find(id);
    return it == sparklines_.end() ? nullptr : it->second.get();
}

void SidebarRowDelegate::forgetSparklines() {
    for (auto it = sparklines_.begin(); it != sparklines_.end();) {
        const auto row = model_.rowOf(it->first);
        const auto content = row ? model_.rowContent(*row) : std::nullopt;
        // Kept only while the tunnel still has a row and that row shows a sparkline.
        if (content && content->showsSparkline) {
            ++it;
        } else {
            // The live object may outlast the sparkline. Without disconnecting, a sparkline
            // created later for the same tunnel would add a second connection and announce each
            // change twice.
            if (auto live = model_.store().live(it->first)) disconnect(live.get(), nullptr, this, nullptr);
            // erase() returns the next entry, which is why only the other branch advances the
            // iterator.
            it = sparklines_.erase(it);
        }
    }
}

void SidebarRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    // Fills the copy with the index's data, including the header's title that is drawn below.
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    const Fonts fonts(option.font);
    const components::core::Appearance appearance = components::appearanceOf(widget);
    // Each way out of this method has to call restore(), the early returns included, or the font
    // and pen would leak into the next row.
    painter->save();

    if (index.data(core::SidebarModel::lineKindRole).toInt() ==
        static_cast<int>(core::SidebarLine::Kind::header)) {
        painter->setFont(fonts.header);
        painter->setPen(components::toQColor(resolve(components::core::Ink::secondary, appearance)));
        const QRect text =
            opt.rect.adjusted(horizontalInset, headerTopPadding, -horizontalInset, -headerBottomPadding);
        // Headers stay on one line and end in an ellipsis when too long, unlike the names and
        // statuses, which wrap.
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(fonts.header).elidedText(opt.text, Qt::ElideRight, text.width()));
        painter->restore();
        return;
    }

    const auto row = model_.rowContent(index.row());
    if (!row) {
        painter->restore();
        return;
    }
    // The selection's background and the focus frame, as the style draws them.
    opt.text.clear();
    // With neither text nor icon the style paints no content of its own, which would otherwise lie
    // under the texts drawn below.
    opt.icon = QIcon();
    (widget ? widget->style() : QApplication::style())
        ->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    // The selected state raises the prominence, and the same value goes to the dot, the status
    // text and the sparkline, so they change together.
    const bool selected = opt.state & QStyle::State_Selected;
    const components::core::BackgroundProminence prominence =
        selected ? components::core::BackgroundProminence::increased
                 : components::core::BackgroundProminence::standard;
    const core::SidebarRowGeometry g = geometry(option, *row);
    // Centres the content vertically, sharing out the extra height that sizeHint() added.
    const QPointF origin(opt.rect.left() + horizontalInset,
                         opt.rect.top() + (opt.rect.height() - g.height) / 2);

    const components::core::StatusDotLook look = components::core::statusDotLook(row->health);
    const auto dotSize = static_cast<int>(core::sidebar_metrics::dotSize);
    const QRectF dot = toRectF(g.dot, origin);
    const QPixmap symbol = components::symbolPixmap(
        look.symbol, dotSize, components::toQColor(resolve(look.ink, appearance, prominence)),
        painter->device()->devicePixelRatioF());
    // Centres the symbol on the dot's rectangle, whatever that rectangle's size. With a dotSize of
    // 10 and a centre at 13, 20, it starts at 8, 15.
    painter->drawPixmap(QPointF(dot.center().x() - dotSize / 2.0, dot.center().y() - dotSize / 2.0), symbol);

    // The style drew the selection's background, so the name takes the palette's matching text
    // colour.
    const QColor nameColor =
        selected ? opt.palette.color(QPalette::HighlightedText)
                 : components::toQColor(resolve(components::core::SystemColor::label, appearance));
    painter->setFont(fonts.name);
    painter->setPen(nameColor);
    painter->drawText(toRectF(g.name, origin), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                      backend::qs(row->name));
    painter->setFont(fonts.status);
    painter->setPen(components::toQColor(resolve(components::core::Ink::secondary, appearance, prominence)));
    painter->drawText(toRectF(g.status, origin), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                      backend::qs(row->status));

    if (g.sparkline) {
        if (const auto& tunnel = model_.line(index.row()).tunnel) {
            graph::ThroughputSparkline* sparkline = sparklineFor(tunnel->id);
            // The sparkline is not a child of the list, so it is handed the row's appearance and
            // prominence. Both are set only when they differ, which leaves the widget alone on a
            // plain repaint.
            if (components::appearanceOf(sparkline) != appearance)
                components::setAppearance(sparkline, appearance);
            if (components::backgroundProminenceOf(sparkline) != prominence)
                components::setBackgroundProminence(sparkline, prominence);
            const QRectF place = toRectF(*g.sparkline, origin);
            // Drawn into an image first: a widget rendered straight onto the list's painter lands
            // off its place.
            const qreal ratio = painter->device()->devicePixelRatioF();
            // The image is sized in device pixels: 60 by 20 at a ratio of 2 becomes 120 by 40.
            // Setting the ratio afterwards lets the widget still draw in its own 60 by 20.
            QPixmap image(sparkline->size() * ratio);
            image.setDevicePixelRatio(ratio);
            // A new pixmap's content is undefined, so it is cleared first. DrawChildren without
            // the window background then lets the row's selection show through.
            image.fill(Qt::transparent);
            sparkline->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            painter->drawPixmap(place.topLeft(), image);
        }
    }
    painter->restore();
}

// ---- list ----

SidebarList::SidebarList(appcore::TunnelStore& store, QWidget* parent)
    : QListView(parent),
      model_(new core::SidebarModel(store, this)),
      delegate_(new SidebarRowDelegate(*model_, this)) {
    setModel(model_);
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Heights differ between headers and rows and with the number of wrapped lines, so the view
    // has to ask for each one.
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    //: Accessible name of the dashboard's list of tunnels.
    setAccessibleName(tr("Tunnels"));
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Reports picks by the user only; changes made while showing_ is set stay silent.
        if (!showing_) Q_EMIT selectionPicked(selectedTunnel());
    });
    // A reset empties the selection; the window shows its selection again afterwards.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { showing_ = true; });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { showing_ = false; });
    // A new name or status may wrap to another number of lines, so a repaint alone is not enough.
    connect(model_, &QAbstractItemModel::dataChanged, this, [this] { scheduleDelayedItemsLayout(); });
    // A sparkline keeps its size, so here a repaint does and no new layout is needed.
    connect(delegate_, &SidebarRowDelegate::sparklineChanged, viewport(), qOverload<>(&QWidget::update));
}

// Selects the tunnel's row without emitting selectionPicked. No id, or an id without a row, clears
// the selection.
void SidebarList::showSelection(const std::optional<UUID>& id) {
    showing_ = true;
    const std::optional<int> row = id ? model_->rowOf(*id) : std::nullopt;
    if (row) {
        const QModelIndex index = model_->index(*row);
        // Sets the current index as well, so the arrow keys continue from the shown row.
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        scrollTo(index);
    } else {
        selectionModel()->clearSelection();
    }
    showing_ = false;
}

std::optional<UUID> SidebarList::selectedTunnel() const {
    const QModelIndexList rows = selectionModel()->selectedIndexes();
    if (rows.isEmpty()) return std::nullopt;
    // Single selection leaves at most one index to look at. A selected line without a tunnel
    // counts as no selection.
    const auto& tunnel = model_->line(rows.front().row()).tunnel;
    return tunnel ? std::optional<UUID>(tunnel->id) : std::nullopt;
}

// Returns null for a line without row content. The caller owns the menu although the list is its
// parent; deleting it takes it off the list's children.
std::unique_ptr<QMenu> SidebarList::contextMenuFor(int row) {
    const auto content = model_->rowContent(row);
    if (!content) return nullptr;
    // Relies on a line with row content also having a tunnel. The actions capture this id rather
    // than the row, because rows may shift while the menu is open.
    const UUID id = model_->line(row).tunnel->id;
    auto menu = std::make_unique<QMenu>(this);
    for (const core::SidebarMenuItem& item : content->menu) {
        QAction* action = menu->addAction(backend::qs(item.title));
        // Any action other than toggle asks for editing, so a new kind of item needs its own
        // branch here.
        if (item.action == core::SidebarMenuItem::Action::toggle) {
            connect(action, &QAction::triggered, this, [this, id] { Q_EMIT toggleRequested(id); });
        } else {
            connect(action, &QAction::triggered, this, [this, id] { Q_EMIT editRequested(id); });
        }
    }
    return menu;
}

void SidebarList::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    auto menu = index.isValid() ? contextMenuFor(index.row()) : nullptr;
    if (!menu || menu->isEmpty()) return;
    // Blocks until the menu closes, and the chosen action's signal is emitted before it returns.
    // The menu must therefore live until this line is done.
    menu->exec(event->globalPos());
}

void SidebarList::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Delete) || event->key() == Qt::Key_Backspace) {
        // Carries no id, so the receiver has to know which tunnel is selected.
        Q_EMIT deleteRequested();
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void SidebarList::resizeEvent(QResizeEvent* event) {
    // The base class handles the new size first. The layout scheduled after it runs once events
    // are processed, so several resizes in a row cost one layout.
    QListView::resizeEvent(event);
    // Rows wrap their texts to the width, so their heights follow it.
    scheduleDelayedItemsLayout();
}

}  // namespace tulvo::app

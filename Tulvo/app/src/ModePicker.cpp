/*
 * Implements the two-part mode switch as checkable buttons in an exclusive group, drawn on a
 * shared rounded track. Clicks and the left and right arrow keys both end in modeChosen, which
 * reports a choice without applying it to the editor. The owner answers with setMode(), which
 * checks the matching segment and emits nothing, so the two cannot call each other in a loop.
 */
#include <QAbstractButton>
#include <QAccessible>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include "EditorWidgets.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"

namespace tulvo::app {

namespace {

constexpr double cornerRadius = 5;

// One segment: its label, on the accent colour while it is the chosen one.
class Segment : public QToolButton {
  public:
    Segment(bool first, bool last, QWidget* parent) : QToolButton(parent), first_(first), last_(last) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (isChecked()) {
            QPainterPath path;
            // The shapes added below overlap the rounded box. Winding fill joins them, where the
            // default odd-even rule would leave the overlap unpainted.
            path.setFillRule(Qt::WindingFill);
            path.addRoundedRect(box, cornerRadius, cornerRadius);
            // Square off the inner corners; right to left, the first segment is on the right.
            const bool roundLeft = isRightToLeft() ? last_ : first_;
            const bool roundRight = isRightToLeft() ? first_ : last_;
            // Each half rectangle covers the two rounded corners on its side. For a first segment
            // 80 wide, left to right, the box spans 0.5 to 79.5, so the rectangle from 40 to 79.5
            // squares the right side and the left stays round.
            if (!roundLeft) path.addRect(box.adjusted(0, 0, -box.width() / 2, 0));
            if (!roundRight) path.addRect(box.adjusted(box.width() / 2, 0, 0, 0));
            painter.fillPath(path.simplified(),
                             components::systemColor(components::core::SystemColor::accent, this));
        }
        painter.setPen(components::systemColor(
            isChecked() ? components::core::SystemColor::onAccent : components::core::SystemColor::label,
            this));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
    // Leaves 12 on each side of the text and 4 above and below. A text of 30 by 16 asks for 54 by
    // 24, and the picker's minimum width of 64 then wins.
    QSize sizeHint() const override {
        const QSize text = fontMetrics().size(Qt::TextSingleLine, this->text());
        return {text.width() + 24, text.height() + 8};
    }

  private:
    bool first_;
    bool last_;
};

}  // namespace

ModePicker::ModePicker(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    //: Accessibility label of the switch between the editor's form and text
    setAccessibleName(QCoreApplication::translate("Tulvo", "Editor mode"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    // The end flags rely on there being two modes: index 0 is the first segment and index 1 the
    // last. Another mode would need a different test for the last one.
    for (const core::EditorModel::Mode mode : core::EditorModel::allModes) {
        auto* segment =
            new Segment(mode == core::EditorModel::allModes[0], mode == core::EditorModel::allModes[1], this);
        segment->setText(backend::qs(core::EditorModel::title(mode)));
        segment->setCheckable(true);
        // The picker is the keyboard stop; its segments only take clicks.
        segment->setFocusPolicy(Qt::NoFocus);
        segment->setObjectName(QString::fromUtf8(core::EditorModel::rawValue(mode).data()));
        segment->setMinimumWidth(64);
        group->addButton(segment);
        layout->addWidget(segment);
        segments_[mode] = segment;
        // clicked comes from the user's click and not from setChecked(). Clicking the segment that
        // is already checked still emits it, so receivers must accept the current mode again.
        connect(segment, &QToolButton::clicked, this, [this, mode] { Q_EMIT modeChosen(mode); });
    }
    components::KeyboardOutline::attach(this);
    // Comes after the loop because setMode() looks the segment up in the map that the loop fills.
    setMode(core::EditorModel::Mode::form);
}

// Paints the track under both segments. An unchecked segment draws only its text, so the track
// shows through it.
void ModePicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(components::systemColor(components::core::SystemColor::separator, this), 1));
    painter.setBrush(components::systemColor(components::core::SystemColor::controlBackground, this));
    painter.drawRoundedRect(box, cornerRadius, cornerRadius);
}

// The exclusive group unchecks the other segment. A mode without a segment makes at() throw.
void ModePicker::setMode(core::EditorModel::Mode mode) {
    segments_.at(mode)->setChecked(true);
}

QAbstractButton* ModePicker::segment(core::EditorModel::Mode mode) const {
    return segments_.at(mode);
}

void ModePicker::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Left && event->key() != Qt::Key_Right) {
        // The base class ignores the key, which lets it travel on to the parent widget.
        QWidget::keyPressEvent(event);
        return;
    }
    const auto arrow =
        event->key() == Qt::Key_Left ? core::EditorSession::Arrow::left : core::EditorSession::Arrow::right;
    // The layout direction is passed along because the segments swap sides right to left. The
    // checked segment does not change here; that waits for setMode().
    Q_EMIT modeChosen(core::EditorSession::modeForArrow(arrow, layoutDirection() == Qt::RightToLeft));
    event->accept();
}

}  // namespace tulvo::app

/*
 * Turns finished plans into QPainter calls, adding little geometry of its own beyond small
 * offsets. The paint functions share nothing but the painter, whose state each one saves and
 * restores, so the order of calls decides merely what lies on top. Colours come in two forms:
 * those of the series are converted directly, while the grid and the sparkline's baseline name a
 * role that resolveColour looks up for the given widget.
 */
#include "PlanPainter.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>

#include "Tulvo/components/Palette.hpp"

namespace tulvo::graph {

namespace {

// Dash lengths in points as Qt wants them: in units of the pen's width.
QList<qreal> dashesInPenWidths(const std::vector<double>& pattern, double width) {
    // Lengths of 4 and 2 with a width of 2 become 2 and 1, which Qt multiplies by the width again.
    // The width must not be zero.
    QList<qreal> out;
    for (double length : pattern) out.append(length / width);
    return out;
}

QPen linePen(const QColor& colour, double width, const std::vector<double>& dashes, Qt::PenCapStyle cap,
             Qt::PenJoinStyle join) {
    QPen pen(colour, width, Qt::SolidLine, cap, join);
    pen.setMiterLimit(10);
    // An empty pattern leaves the pen solid.
    if (!dashes.empty()) pen.setDashPattern(dashesInPenWidths(dashes, width));
    return pen;
}

int alignmentFlags(core::GridLabel::Alignment alignment) {
    switch (alignment) {
        case core::GridLabel::Alignment::bottomLeading:
            return Qt::AlignLeft | Qt::AlignBottom;
        case core::GridLabel::Alignment::topCentre:
            return Qt::AlignHCenter | Qt::AlignTop;
        case core::GridLabel::Alignment::topTrailing:
            return Qt::AlignRight | Qt::AlignTop;
    }
    return Qt::AlignLeft | Qt::AlignTop;
}

void strokeLine(QPainter& painter, const core::SeriesLayerPlan& series) {
    // drawPath also fills with the current brush, so it is cleared first; otherwise the area
    // enclosed by the line would be filled as well.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(linePen(components::toQColor(series.colour), series.lineWidth, series.dashPattern,
                           Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(toPainterPath(series.line));
}

void fill(QPainter& painter, const core::SeriesLayerPlan& series) {
    if (!series.fillVisible || series.fillMask.empty()) return;
    const QRectF frame = toQRect(series.fillFrame);
    QLinearGradient gradient(frame.center().x(), frame.top(), frame.center().x(), frame.bottom());
    gradient.setColorAt(0, components::toQColor(series.gradientTop));
    gradient.setColorAt(1, components::toQColor(series.gradientBottom));
    painter.save();
    // Intersecting keeps any clip the caller has set; the restore below lifts this one before the
    // next series is drawn.
    painter.setClipRect(frame, Qt::IntersectClip);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    // The mask's coordinates start at the frame's corner, hence the shift: with a frame at (10,
    // 20) the mask point (0, 5) lands on (10, 25). The gradient is given in the painter's
    // coordinates and needs no shift.
    painter.drawPath(toPainterPath(series.fillMask).translated(frame.topLeft()));
    painter.restore();
}

}  // namespace

QColor resolveColour(const core::Colour& colour, const QWidget* widget) {
    QColor out;
    switch (colour.role) {
        case core::Colour::Role::fixed:
            out = components::toQColor(colour.rgb);
            break;
        case core::Colour::Role::primary:
            out = components::systemColor(components::core::SystemColor::label, widget);
            break;
        case core::Colour::Role::secondaryInk:
            out = components::inkColor(components::core::Ink::secondary, widget);
            break;
        case core::Colour::Role::accent:
            out = components::systemColor(components::core::SystemColor::accent, widget);
            break;
        case core::Colour::Role::separator:
            out = components::systemColor(components::core::SystemColor::separator, widget);
            break;
        case core::Colour::Role::windowBackground:
            out = components::systemColor(components::core::SystemColor::windowBackground, widget);
            break;
        case core::Colour::Role::material: {
            // A light frosted sheet over the content.
            out = components::systemColor(components::core::SystemColor::windowBackground, widget);
            out.setAlphaF(0.92f);
            break;
        }
    }
    // Multiplied rather than assigned, so that alpha already in the colour counts: material at
    // 0.92 with an opacity of 0.5 ends at 0.46.
    out.setAlphaF(out.alphaF() * static_cast<float>(colour.opacity));
    return out;
}

QPainterPath toPainterPath(const core::Path& path) {
    QPainterPath out;
    for (const auto& e : path.elements()) {
        switch (e.kind) {
            case core::Path::Kind::move:
                out.moveTo(e.to.x, e.to.y);
                break;
            case core::Path::Kind::line:
                out.lineTo(e.to.x, e.to.y);
                break;
            case core::Path::Kind::cubic:
                out.cubicTo(e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.to.x, e.to.y);
                break;
            case core::Path::Kind::close:
                out.closeSubpath();
                break;
        }
    }
    return out;
}

QRectF toQRect(const core::Rect& rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

void paintGrid(QPainter& painter, const core::GridPlan& plan, const QWidget* widget, const QFont& labelFont,
               const QFont& monospacedDigitsFont) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor lineColour =
        resolveColour(core::Colour::of(core::Colour::Role::primary, core::GridPlan::lineOpacity), widget);
    for (const auto& line : plan.lines) {
        // At width 1 the dash lengths equal points: 2 drawn, 4 left open. Flat caps keep it so,
        // since round or square ones would lengthen each dash into the gaps.
        painter.setPen(linePen(lineColour, 1, line.dashed ? std::vector<double>{2, 4} : std::vector<double>{},
                               Qt::FlatCap, Qt::MiterJoin));
        painter.drawLine(QPointF(line.from.x, line.from.y), QPointF(line.to.x, line.to.y));
    }
    // Text is drawn in the pen's colour, so this replaces the pen of the last grid line.
    painter.setPen(resolveColour(core::Colour::of(core::Colour::Role::secondaryInk), widget));
    for (const auto& label : plan.labels) {
        painter.setFont(label.monospacedDigits ? monospacedDigitsFont : labelFont);
        // Labels keep their ideal size and may reach past their frame.
        painter.drawText(toQRect(label.frame), alignmentFlags(label.alignment) | Qt::TextDontClip,
                         QString::fromStdString(label.text));
    }
    painter.restore();
}

// Takes no progress, so what it draws depends on the plan alone; the part that moves with progress
// is in paintLeadingDots.
void paintLayerContent(QPainter& painter, const core::LayerPlan& plan) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Bottom to top: download fill, upload fill, upload line, download line, peak ring.
    fill(painter, plan.download);
    fill(painter, plan.upload);
    strokeLine(painter, plan.upload);
    strokeLine(painter, plan.download);
    if (plan.peakRing) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(components::toQColor(plan.peakRingColour), plan.peakRingWidth));
        painter.drawEllipse(toQRect(*plan.peakRing));
    }
    painter.restore();
}

void paintLeadingDots(QPainter& painter, const core::LayerPlan& plan, double progress) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    // Upload comes first so that the download dot covers it where the two meet, matching the order
    // of the lines.
    for (const core::SeriesLayerPlan* series : {&plan.upload, &plan.download}) {
        if (!series->dotVisible) continue;
        // dotPosition gives the centre's x, while the centre's y comes from dotY for this
        // progress. A dot of size 6 at x = 100 spans 97 to 103.
        const double half = series->dotSize / 2;
        const QRectF dot(series->dotPosition.x - half, core::LayerPlan::dotY(*series, progress) - half,
                         series->dotSize, series->dotSize);
        painter.setBrush(components::toQColor(series->colour));
        if (series->dotIsSquare) {
            painter.drawRect(dot);
        } else {
            painter.drawEllipse(dot);
        }
    }
    painter.restore();
}

void paintSparkline(QPainter& painter, const core::SparklinePlan& plan, const QWidget* widget) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(
        QPen(resolveColour(
                 core::Colour::of(core::Colour::Role::primary, core::SparklinePlan::baselineOpacity), widget),
             1, Qt::SolidLine, Qt::FlatCap));
    // Drawn before the test of showsLines, so the baseline remains when the lines are hidden.
    painter.drawLine(QPointF(plan.baselineFrom.x, plan.baselineFrom.y),
                     QPointF(plan.baselineTo.x, plan.baselineTo.y));
    if (plan.showsLines) {
        if (plan.fill) {
            const auto box = plan.fill->boundingBox();
            // Spans the fill's own bounding box instead of a fixed frame, so fillTop sits at the
            // highest point of the shape however low that is.
            QLinearGradient gradient(0, box->minY(), 0, box->maxY());
            gradient.setColorAt(0, components::toQColor(plan.fillTop));
            gradient.setColorAt(1, components::toQColor(plan.fillBottom));
            painter.setPen(Qt::NoPen);
            painter.setBrush(gradient);
            painter.drawPath(toPainterPath(*plan.fill));
        }
        painter.setBrush(Qt::NoBrush);
        // The upload line lies under the download line, as in paintLayerContent, and is told apart
        // by its dashes as well as its colour.
        painter.setPen(
            linePen(components::toQColor(plan.uploadColour), 1, {3, 2}, Qt::FlatCap, Qt::RoundJoin));
        painter.drawPath(toPainterPath(plan.upload));
        painter.setPen(
            linePen(components::toQColor(plan.downloadColour), 1.25, {}, Qt::FlatCap, Qt::RoundJoin));
        painter.drawPath(toPainterPath(plan.download));
    }
    painter.restore();
}

}  // namespace tulvo::graph

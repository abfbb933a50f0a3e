#include "PlanPainter.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>

#include "Tulvo/components/Palette.hpp"

namespace tulvo::graph {

namespace {

// Dash lengths in points as Qt wants them: in units of the pen's width.
QList<qreal> dashesInPenWidths(const std::vector<double>& pattern, double width) {
    QList<qreal> out;
    for (double length : pattern) out.append(length / width);
    return out;
}

QPen linePen(const QColor& colour, double width, const std::vector<double>& dashes, Qt::PenCapStyle cap,
             Qt::PenJoinStyle join) {
    QPen pen(colour, width, Qt::SolidLine, cap, join);
    pen.setMiterLimit(10);
    if (!dashes.empty()) pen.setDashPattern(dashesInPenWidths(dashes, width));
    return pen;
}

int alignmentFlags(GridLabel::Alignment alignment) {
    switch (alignment) {
        case GridLabel::Alignment::bottomLeading:
            return Qt::AlignLeft | Qt::AlignBottom;
        case GridLabel::Alignment::topCentre:
            return Qt::AlignHCenter | Qt::AlignTop;
        case GridLabel::Alignment::topTrailing:
            return Qt::AlignRight | Qt::AlignTop;
    }
    return Qt::AlignLeft | Qt::AlignTop;
}

void strokeLine(QPainter& painter, const SeriesLayerPlan& series) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(
        linePen(toQColor(series.colour), series.lineWidth, series.dashPattern, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(toPainterPath(series.line));
}

void fill(QPainter& painter, const SeriesLayerPlan& series) {
    if (!series.fillVisible || series.fillMask.empty()) return;
    const QRectF frame = toQRect(series.fillFrame);
    QLinearGradient gradient(frame.center().x(), frame.top(), frame.center().x(), frame.bottom());
    gradient.setColorAt(0, toQColor(series.gradientTop));
    gradient.setColorAt(1, toQColor(series.gradientBottom));
    painter.save();
    painter.setClipRect(frame, Qt::IntersectClip);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawPath(toPainterPath(series.fillMask).translated(frame.topLeft()));
    painter.restore();
}

}  // namespace

QColor resolveColour(const Colour& colour, const QWidget* widget) {
    QColor out;
    switch (colour.role) {
        case Colour::Role::fixed:
            out = toQColor(colour.rgb);
            break;
        case Colour::Role::primary:
            out = systemColor(SystemColor::label, widget);
            break;
        case Colour::Role::secondaryInk:
            out = inkColor(Ink::secondary, widget);
            break;
        case Colour::Role::accent:
            out = systemColor(SystemColor::accent, widget);
            break;
        case Colour::Role::separator:
            out = systemColor(SystemColor::separator, widget);
            break;
        case Colour::Role::windowBackground:
            out = systemColor(SystemColor::windowBackground, widget);
            break;
        case Colour::Role::material: {
            // A light frosted sheet over the content.
            out = systemColor(SystemColor::windowBackground, widget);
            out.setAlphaF(0.92f);
            break;
        }
    }
    out.setAlphaF(out.alphaF() * static_cast<float>(colour.opacity));
    return out;
}

QPainterPath toPainterPath(const Path& path) {
    QPainterPath out;
    for (const auto& e : path.elements()) {
        switch (e.kind) {
            case Path::Kind::move:
                out.moveTo(e.to.x, e.to.y);
                break;
            case Path::Kind::line:
                out.lineTo(e.to.x, e.to.y);
                break;
            case Path::Kind::cubic:
                out.cubicTo(e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.to.x, e.to.y);
                break;
            case Path::Kind::close:
                out.closeSubpath();
                break;
        }
    }
    return out;
}

QRectF toQRect(const Rect& rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

void paintGrid(QPainter& painter, const GridPlan& plan, const QWidget* widget, const QFont& labelFont,
               const QFont& monospacedDigitsFont) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor lineColour = resolveColour(Colour::of(Colour::Role::primary, GridPlan::lineOpacity), widget);
    for (const auto& line : plan.lines) {
        painter.setPen(linePen(lineColour, 1, line.dashed ? std::vector<double>{2, 4} : std::vector<double>{},
                               Qt::FlatCap, Qt::MiterJoin));
        painter.drawLine(QPointF(line.from.x, line.from.y), QPointF(line.to.x, line.to.y));
    }
    painter.setPen(resolveColour(Colour::of(Colour::Role::secondaryInk), widget));
    for (const auto& label : plan.labels) {
        painter.setFont(label.monospacedDigits ? monospacedDigitsFont : labelFont);
        // Labels keep their ideal size and may reach past their frame.
        painter.drawText(toQRect(label.frame), alignmentFlags(label.alignment) | Qt::TextDontClip,
                         QString::fromStdString(label.text));
    }
    painter.restore();
}

void paintLayerContent(QPainter& painter, const LayerPlan& plan) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Bottom to top: download fill, upload fill, upload line, download line, peak ring.
    fill(painter, plan.download);
    fill(painter, plan.upload);
    strokeLine(painter, plan.upload);
    strokeLine(painter, plan.download);
    if (plan.peakRing) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(toQColor(plan.peakRingColour), plan.peakRingWidth));
        painter.drawEllipse(toQRect(*plan.peakRing));
    }
    painter.restore();
}

void paintLeadingDots(QPainter& painter, const LayerPlan& plan, double progress) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    for (const SeriesLayerPlan* series : {&plan.upload, &plan.download}) {
        if (!series->dotVisible) continue;
        const double half = series->dotSize / 2;
        const QRectF dot(series->dotPosition.x - half, LayerPlan::dotY(*series, progress) - half,
                         series->dotSize, series->dotSize);
        painter.setBrush(toQColor(series->colour));
        if (series->dotIsSquare) {
            painter.drawRect(dot);
        } else {
            painter.drawEllipse(dot);
        }
    }
    painter.restore();
}

void paintSparkline(QPainter& painter, const SparklinePlan& plan, const QWidget* widget) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(
        QPen(resolveColour(Colour::of(Colour::Role::primary, SparklinePlan::baselineOpacity), widget), 1,
             Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(plan.baselineFrom.x, plan.baselineFrom.y),
                     QPointF(plan.baselineTo.x, plan.baselineTo.y));
    if (plan.showsLines) {
        if (plan.fill) {
            const auto box = plan.fill->boundingBox();
            QLinearGradient gradient(0, box->minY(), 0, box->maxY());
            gradient.setColorAt(0, toQColor(plan.fillTop));
            gradient.setColorAt(1, toQColor(plan.fillBottom));
            painter.setPen(Qt::NoPen);
            painter.setBrush(gradient);
            painter.drawPath(toPainterPath(*plan.fill));
        }
        painter.setBrush(Qt::NoBrush);
        painter.setPen(linePen(toQColor(plan.uploadColour), 1, {3, 2}, Qt::FlatCap, Qt::RoundJoin));
        painter.drawPath(toPainterPath(plan.upload));
        painter.setPen(linePen(toQColor(plan.downloadColour), 1.25, {}, Qt::FlatCap, Qt::RoundJoin));
        painter.drawPath(toPainterPath(plan.download));
    }
    painter.restore();
}

}  // namespace tulvo::graph

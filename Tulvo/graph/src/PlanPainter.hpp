#pragma once
// Paints the graph's plans with QPainter. Nothing here decides anything: every position, path,
// dash and colour comes from the plan; the appearance only resolves the colours a plan names by
// role.

#include <QColor>
#include <QFont>
#include <QPainterPath>

#include "Tulvo/components/core/Appearance.hpp"
#include "Tulvo/graph/core/GraphGeometry.hpp"
#include "Tulvo/graph/core/GraphGrid.hpp"
#include "Tulvo/graph/core/GraphLayers.hpp"
#include "Tulvo/graph/core/SparklinePlan.hpp"

class QPainter;
class QWidget;

namespace tulvo::graph {

// A plan's colour as drawn inside `widget`.
QColor resolveColour(const core::Colour& colour, const QWidget* widget);
QPainterPath toPainterPath(const core::Path& path);
QRectF toQRect(const core::Rect& rect);

// The grid's lines and labels.
void paintGrid(QPainter& painter, const core::GridPlan& plan, const QWidget* widget, const QFont& labelFont,
               const QFont& monospacedDigitsFont);

// The scrolled content of the layers (fills, lines, the peak ring), unscrolled.
void paintLayerContent(QPainter& painter, const core::LayerPlan& plan);
// The leading dots at `progress` of the scroll.
void paintLeadingDots(QPainter& painter, const core::LayerPlan& plan, double progress);

void paintSparkline(QPainter& painter, const core::SparklinePlan& plan, const QWidget* widget);

}  // namespace tulvo::graph

/*
 * Answers assistive technologies' questions about the graph's custom-painted widgets. Once
 * installGraphAccessibility has registered the factory, Qt calls it with a class name and an
 * object, and the returned interface reads its strings from the widget at the moment of the query,
 * so no copy here can go stale. Kinds of text not handled here fall back to QAccessibleWidget.
 */
#include "GraphAccessibility.hpp"

#include <QAccessibleWidget>

#include "GraphHeading.hpp"
#include "Tulvo/graph/ThroughputGraph.hpp"

namespace tulvo::graph {

namespace {

class PlotAccessible : public QAccessibleWidget {
  public:
    explicit PlotAccessible(ThroughputPlot* plot) : QAccessibleWidget(plot, QAccessible::Chart) {}

    QString text(QAccessible::Text t) const override {
        const auto* plot = static_cast<const ThroughputPlot*>(widget());
        switch (t) {
            case QAccessible::Name:
                return plot->accessibleLabel();
            case QAccessible::Value:
                return plot->accessibleValue();
            case QAccessible::Description:
                return plot->accessibleHint();
            case QAccessible::Help:
                return plot->chartSummary();
            default:
                return QAccessibleWidget::text(t);
        }
    }
};

class FigureAccessible : public QAccessibleWidget {
  public:
    explicit FigureAccessible(RateFigureView* figure) : QAccessibleWidget(figure, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        const auto* figure = static_cast<const RateFigureView*>(widget());
        if (t == QAccessible::Value) return QString::fromStdString(figure->figure().accessibleValue);
        return QAccessibleWidget::text(t);
    }
};

// The names must equal the meta-objects' full class names, namespace included: after a rename the
// comparison fails and the widget gets Qt's default interface. Returning null leaves the object to
// other factories.
QAccessibleInterface* graphAccessibleFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("tulvo::graph::ThroughputPlot")) {
        return new PlotAccessible(static_cast<ThroughputPlot*>(object));
    }
    if (className == QLatin1String("tulvo::graph::RateFigureView")) {
        return new FigureAccessible(static_cast<RateFigureView*>(object));
    }
    if (className == QLatin1String("tulvo::graph::PeakItemView")) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StaticText);
    }
    return nullptr;
}

}  // namespace

void installGraphAccessibility() {
    // The static's initialiser runs on the first call alone, so widget constructors can call this
    // freely.
    static const bool installed = [] {
        QAccessible::installFactory(graphAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace tulvo::graph

/*
 * Gives each window choice its texts and carries it to and from the settings. The raw value does
 * double duty, as the number stored and as the duration that the labels are made from, so changing
 * one alters both the labels and the meaning of settings already saved.
 */
#include "Tulvo/graph/core/GraphWindow.hpp"

#include "GraphLocale.hpp"
#include "Tulvo/backend/Formatters.hpp"

namespace tulvo::graph::core {

// Compares with the known windows instead of casting, so a number that matches none gives no
// result.
std::optional<GraphWindow> graphWindow(int raw) noexcept {
    for (GraphWindow window : allGraphWindows) {
        if (rawValue(window) == raw) return window;
    }
    return std::nullopt;
}

std::string title(GraphWindow window) {
    switch (window) {
        case GraphWindow::oneMinute:
            //: Accessibility label and chart title of the throughput graph showing the last minute.
            return detail::tr("Throughput graph, last minute");
        case GraphWindow::fiveMinutes:
            return detail::tr("Throughput graph, last 5 minutes");
        case GraphWindow::fifteenMinutes:
            return detail::tr("Throughput graph, last 15 minutes");
    }
    // Reached only by a value outside the enumerators; emptyText ends the same way.
    return {};
}

std::string emptyText(GraphWindow window) {
    switch (window) {
        case GraphWindow::oneMinute:
            //: Shown on the throughput graph when there was no traffic in the time it shows.
            return detail::tr("No traffic in the last minute");
        case GraphWindow::fiveMinutes:
            return detail::tr("No traffic in the last 5 minutes");
        case GraphWindow::fifteenMinutes:
            return detail::tr("No traffic in the last 15 minutes");
    }
    return {};
}

std::string shortLabel(GraphWindow window) {
    return backend::durationText(rawValue(window), false);
}

std::string spokenLabel(GraphWindow window) {
    return backend::durationText(rawValue(window), true);
}

// A missing entry, one that is no number and a number that matches no window all lead to one
// minute, so callers always get a usable choice.
GraphWindow storedGraphWindow(const QSettings& defaults) {
    bool ok = false;
    const int raw = defaults.value(QString::fromUtf8(throughputWindowKey)).toInt(&ok);
    if (!ok) return GraphWindow::oneMinute;
    return graphWindow(raw).value_or(GraphWindow::oneMinute);
}

// Writes the raw value under the same key that storedGraphWindow reads, so a stored choice comes
// back unchanged.
void storeGraphWindow(QSettings& defaults, GraphWindow window) {
    defaults.setValue(QString::fromUtf8(throughputWindowKey), rawValue(window));
}

}  // namespace tulvo::graph::core

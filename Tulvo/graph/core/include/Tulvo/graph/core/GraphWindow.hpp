#pragma once
// How much time the throughput graph shows: the last minute, 5 minutes or 15 minutes, with the
// texts that go with each choice. The choice is kept in the user defaults under
// "throughputWindow" as its number of seconds.

#include <QSettings>
#include <array>
#include <optional>
#include <string>

namespace tulvo::graph::core {

enum class GraphWindow : int { oneMinute = 60, fiveMinutes = 300, fifteenMinutes = 900 };

// In the order of the picker's segments.
inline constexpr std::array<GraphWindow, 3> allGraphWindows{GraphWindow::oneMinute, GraphWindow::fiveMinutes,
                                                            GraphWindow::fifteenMinutes};

// Exactly 60, 300 and 900 make a window.
std::optional<GraphWindow> graphWindow(int rawValue) noexcept;
constexpr int rawValue(GraphWindow window) noexcept {
    return static_cast<int>(window);
}
// The visible span of the plot in seconds.
constexpr double seconds(GraphWindow window) noexcept {
    return static_cast<double>(rawValue(window));
}

// "Throughput graph, last minute" …: the plot's accessibility label and the chart's title.
std::string title(GraphWindow window);
// "No traffic in the last minute" …: shown on a plot without traffic.
std::string emptyText(GraphWindow window);
// "1 min", "5 min", "15 min": the picker segment's text.
std::string shortLabel(GraphWindow window);
// "1 minute", "5 minutes", "15 minutes": the picker segment's accessibility label.
std::string spokenLabel(GraphWindow window);

inline constexpr const char* throughputWindowKey = "throughputWindow";

// The stored window; one minute when none is stored or the stored value is not a window.
GraphWindow storedGraphWindow(const QSettings& defaults);
void storeGraphWindow(QSettings& defaults, GraphWindow window);

}  // namespace tulvo::graph::core

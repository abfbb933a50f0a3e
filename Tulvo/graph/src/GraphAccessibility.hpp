#pragma once
// The accessible interfaces of the graph's widgets: the plot is a chart whose name, value,
// description and help are the graph's title, its spoken value, the hint and the chart's
// summary; each rate figure is static text with the series as its name and the spoken rate as
// its value; the peak item is static text.

namespace tulvo::graph {

// Installs the interfaces once per process.
void installGraphAccessibility();

}  // namespace tulvo::graph

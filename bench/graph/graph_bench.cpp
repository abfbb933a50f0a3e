// What the throughput graph costs per new sample and per pointer move, with the most samples a
// tunnel keeps (900, a quarter of an hour at one a second).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cmath>

#include "Tulvo/graph/core/GraphLayers.hpp"
#include "Tulvo/graph/core/SparklinePlan.hpp"
#include "Tulvo/graph/core/ThroughputGraphModel.hpp"

namespace {

using namespace tulvo;
using namespace tulvo::backend;
using namespace tulvo::components::core;
using namespace tulvo::graph::core;

std::vector<RateSample> samples(std::size_t count) {
    std::vector<RateSample> out;
    const Date start{std::chrono::seconds(1'772'373'600)};
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        out.push_back(
            {start + std::chrono::seconds(i), 2.5e6 + 3e5 * std::sin(t / 3), 3e5 + 6e4 * std::cos(t / 4)});
    }
    return out;
}

// Both curves from every sample: what a new sample costs the graph's cache.
void BM_BuildCurves(benchmark::State& state) {
    const auto data = samples(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(buildCurves(data, data.front().date));
}
BENCHMARK(BM_BuildCurves)->Arg(60)->Arg(900);

// The layers' plan of a quarter of an hour on a 600-point plot: paths, fills, dots and rides.
void BM_PlanLayers(benchmark::State& state) {
    const auto data = samples(900);
    const CurvePair curves = buildCurves(data, data.front().date);
    LayerModel model;
    model.download = curves.download;
    model.upload = curves.upload;
    model.target = curves.download.times().back();
    model.end = model.target - 1;
    model.span = 900;
    model.top = 4 * 1024 * 1024;
    model.plotRect = {0, 16, 600, 188};
    model.showsLeadingEdge = true;
    for (auto _ : state) benchmark::DoNotOptimize(planLayers(model, {600, 220}));
}
BENCHMARK(BM_PlanLayers);

// One evaluation of the graph as the pointer moves: the curves come from the cache.
void BM_EvaluateWhileHovering(benchmark::State& state) {
    QTemporaryDir dir;
    auto defaults = std::make_shared<QSettings>(dir.filePath("defaults.conf"), QSettings::IniFormat);
    defaults->setValue("throughputWindow", 900);
    ThroughputGraphModel model(defaults);
    const auto data = samples(900);
    double x = 0;
    for (auto _ : state) {
        model.hoverMoved(x);
        x = x > 600 ? 0 : x + 7;
        benchmark::DoNotOptimize(model.evaluate(data, {600, 220}, 16, {}, true));
    }
}
BENCHMARK(BM_EvaluateWhileHovering);

// A menu bar row's sparkline after a new sample.
void BM_PlanSparkline(benchmark::State& state) {
    const auto data = samples(900);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            planSparkline(data, {52, 20}, {}, BackgroundProminence::standard, data.back().date));
    }
}
BENCHMARK(BM_PlanSparkline);

}  // namespace

BENCHMARK_MAIN();

// What the windows cost as the number of tunnels grows: the dashboard and the tray panel over the
// app model on the real backend (the VPN service and the keyring in memory, virtual time), on the
// offscreen platform. For each size it times opening each window until it is painted, scrolling
// its list from the top to the end a page at a time (each page painted), a change of one tunnel's
// state, and an import that adds a tunnel to the list, each with both windows open and painted
// after it. Run on demand:
//   tulvo_views_bench [--sizes 1,10,100,250] [--repeat N]
#include <QApplication>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchRun.hpp"
#include "Tulvo/app/DashboardView.hpp"
#include "Tulvo/app/SidebarList.hpp"
#include "Tulvo/appcore/testing/InMemoryApp.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/appviews/WidgetServices.hpp"
#include "Tulvo/menubar/MenuBarView.hpp"
#include "TulvoKit/WGKey.hpp"

namespace {

using namespace tulvo;
using namespace tulvo::app;
using namespace tulvo::appcore;
using namespace tulvo::appviews;
using namespace tulvo::backend;
using namespace tulvo::menubar;
using Clock = std::chrono::steady_clock;

// The extension is never asked for: no tunnel connects here.
class SilentExtensionManager final : public backend::ExtensionManager {
  public:
    void submitRequest(backend::RequestPtr, std::weak_ptr<backend::RequestDelegate>) override {}
};

void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

double millisecondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Bench {
  public:
    Bench() : app_(std::make_shared<WidgetApplicationHost>()) {
        app_.extensionManager = std::make_shared<SilentExtensionManager>();
        app_.backendActivatesExtension = false;
        model_ = AppModel::create(app_.appEnvironment());
        model_->start();
        tulvo::appcore::testing::drive(model_->store().ensureLoaded(), *app_.clock);
        settle();
    }
    ~Bench() {
        closeWindows();
        settle();
        model_.reset();
        settle();
    }

    // Tunnels as saved earlier, in the system's list and the keyring, until there are `count`.
    void grow(int count) {
        closeWindows();
        for (int n = static_cast<int>(model_->store().tunnels().size()); n < count; ++n) addToSystem();
        tulvo::appcore::testing::drive(model_->store().reload(), *app_.clock);
        settle();
    }

    double openDashboard() {
        closeWindows();
        return millisecondsOf([&] {
            dashboard_ = std::make_unique<DashboardView>(*model_);
            dashboard_->show();
            settle();
            dashboard_->grab();
        });
    }
    double openPanel() {
        closeWindows();
        return millisecondsOf([&] {
            panel_ = std::make_unique<MenuBarView>(*model_);
            panel_->show();
            settle();
            panel_->grab();
        });
    }
    // Scrolls the open window's list from the top to the end, a page at a time, painting each.
    double scrollDashboard() {
        auto* list = dashboard_->findChild<QListView*>(QStringLiteral("sidebar"));
        return scroll(list->verticalScrollBar(), dashboard_.get());
    }
    double scrollPanel() {
        auto* list = panel_->findChild<QScrollArea*>(QStringLiteral("tunnels"));
        return scroll(list->verticalScrollBar(), panel_.get());
    }

    void openBoth() {
        closeWindows();
        dashboard_ = std::make_unique<DashboardView>(*model_);
        dashboard_->show();
        panel_ = std::make_unique<MenuBarView>(*model_);
        panel_->show();
        settle();
        paintBoth();
    }
    // The system reports one tunnel connecting, then disconnected: the list changes in place.
    double stateChange() {
        const Tunnel& last = model_->store().tunnels().back();
        backend::Configuration* configuration = configurationOf(last.id);
        return millisecondsOf([&] {
                   app_.service->setStatus(configuration->identifier, backend::VPNStatus::connecting);
                   settle();
                   paintBoth();
                   app_.service->setStatus(configuration->identifier, backend::VPNStatus::disconnected);
                   settle();
                   paintBoth();
               }) /
               2;
    }
    // A tunnel saved through the store: the list gets one more row.
    double import() {
        const int number = ++made_;
        return millisecondsOf([&] {
            tulvo::appcore::testing::drive(
                model_->store().save(std::nullopt, "Imported " + std::to_string(number),
                                     bench::tunnelText(number), std::nullopt, false),
                *app_.clock);
            settle();
            paintBoth();
        });
    }

    std::size_t size() const { return model_->store().tunnels().size(); }

  private:
    void addToSystem() {
        const int number = ++made_;
        app_.addStoredTunnel("Tunnel " + std::to_string(number), bench::tunnelText(number));
    }
    backend::Configuration* configurationOf(const UUID& id) {
        return app_.service->configurationOf(id.uuidString());
    }
    void paintBoth() {
        if (dashboard_) dashboard_->grab();
        if (panel_) panel_->grab();
    }
    void closeWindows() {
        dashboard_.reset();
        panel_.reset();
        settle();
    }
    static double scroll(QScrollBar* bar, QWidget* window) {
        bar->setValue(bar->minimum());
        settle();
        return millisecondsOf([&] {
            while (bar->value() < bar->maximum()) {
                bar->setValue(bar->value() + std::max(1, bar->pageStep()));
                settle();
                window->grab();
            }
        });
    }

    tulvo::appcore::testing::InMemoryApp app_;
    std::shared_ptr<AppModel> model_;
    std::unique_ptr<DashboardView> dashboard_;
    std::unique_ptr<MenuBarView> panel_;
    int made_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::optional<bench::RunOptions> options = bench::readOptions(argc, argv, /*allowProfile=*/false);
    if (!options) return 2;
    const int repeat = options->repeat;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    std::printf("load average before: %s\n", bench::loadAverage().c_str());
    std::printf("%d rounds per size; times in ms, median [lowest-highest]\n\n", repeat);
    std::printf("| tunnels | what | time |\n|---|---|---|\n");
    {
        Bench bench;
        for (int size : options->sizes) {
            bench.grow(size);
            std::map<std::string, std::vector<double>> series;
            for (int r = 0; r < repeat; ++r) {
                series["dashboard: open"].push_back(bench.openDashboard());
                series["dashboard: scroll to the end"].push_back(bench.scrollDashboard());
                series["tray panel: open"].push_back(bench.openPanel());
                series["tray panel: scroll to the end"].push_back(bench.scrollPanel());
                bench.openBoth();
                series["both open: a state change"].push_back(bench.stateChange());
            }
            // The imports go last: each adds a tunnel.
            bench.openBoth();
            for (int r = 0; r < repeat; ++r) series["both open: an import"].push_back(bench.import());
            for (const std::string what :
                 {"dashboard: open", "dashboard: scroll to the end", "tray panel: open",
                  "tray panel: scroll to the end", "both open: a state change", "both open: an import"}) {
                const auto& values = series[what];
                std::printf("| %d | %s | %.1f [%.1f-%.1f] |\n", size, what.c_str(), bench::median(values),
                            *std::min_element(values.begin(), values.end()),
                            *std::max_element(values.begin(), values.end()));
            }
            std::fflush(stdout);
            // Back to the size asked for.
            bench.grow(size);
        }
    }
    std::printf("load average after: %s\n", bench::loadAverage().c_str());
    return 0;
}

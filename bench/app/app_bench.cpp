// What a change costs the app as the number of its tunnels grows: the tunnel store over the real
// backend, with a tulvo-netd and the test provider in a namespace of their own and a keyring on a
// session bus of the benchmark's own. For each size it times an import (as the control socket
// asks for it), a save of an existing tunnel, a remove (as the control socket asks for it) and a
// reload, and reads the CPU that the app (this process), the keyring, the session bus and
// tulvo-netd (with the providers it ran) spent on each. Run as root:
//   tulvo_app_bench [--sizes 1,10,100,250] [--repeat N] [--profile]
// --profile also times the parts of a change one at a time.
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "BenchRun.hpp"
#include "Tulvo/appcore/Announcer.hpp"
#include "Tulvo/appcore/ManagedPreferences.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/KeychainStore.hpp"
#include "Tulvo/backend/NetdServices.hpp"
#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "TulvoKit/WGKey.hpp"
#include "tests/support/keychain.hpp"
#include "tests/support/netd.hpp"

namespace {

using namespace tulvo;
using namespace tulvo::appcore;
using namespace tulvo::backend;
using Clock = std::chrono::steady_clock;

// ---- the machine ----

// CPU seconds a process spent, with its reaped children (tulvo-netd's providers).
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    // After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
    if (values.size() < 15) return 0;
    double ticks = 0;
    for (int field = 14; field <= 17; ++field)
        ticks += std::stod(values[static_cast<std::size_t>(field - 3)]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- the app ----

class SilentAnnouncer final : public Announcer {
  public:
    using Announcer::announce;
    void announce(const std::string&, const AnnouncedNames&) override {}
};

// The backend as the store sees it, counting the loads: a change's own reload, and any reload an
// announcement of that change causes afterwards.
class CountingBackend final : public TunnelBackend {
  public:
    explicit CountingBackend(std::shared_ptr<NetworkExtensionBackend> inner) : inner_(std::move(inner)) {
        inner_->onStateChange = [this](const UUID& id, TunnelSummary::State state) {
            if (onStateChange) onStateChange(id, state);
        };
        inner_->onConfigurationsChanged = [this] {
            if (onConfigurationsChanged) onConfigurationsChanged();
        };
    }
    ~CountingBackend() override {
        inner_->onStateChange = nullptr;
        inner_->onConfigurationsChanged = nullptr;
    }

    QCoro::Task<std::vector<BackendTunnel>> loadTunnels() override {
        ++loads;
        ++loading;
        lastLoad = std::chrono::steady_clock::now();
        std::vector<BackendTunnel> list;
        std::exception_ptr failure;
        try {
            auto reading = inner_->loadTunnels();
            list = co_await reading;
        } catch (...) {
            failure = std::current_exception();
        }
        --loading;
        if (failure) std::rethrow_exception(failure);
        co_return list;
    }
    QCoro::Task<void> save(UUID id, std::string name, std::string wgQuick,
                           TunnelPreferences preferences) override {
        return inner_->save(id, std::move(name), std::move(wgQuick), std::move(preferences));
    }
    QCoro::Task<void> remove(UUID id) override { return inner_->remove(id); }
    QCoro::Task<void> start(UUID id) override { return inner_->start(id); }
    QCoro::Task<void> stop(UUID id) override { return inner_->stop(id); }
    QCoro::Task<void> applyOnDemand(UUID id, bool wait) override { return inner_->applyOnDemand(id, wait); }
    QCoro::Task<ProviderResponse> send(ProviderRequest request, UUID to) override {
        return inner_->send(std::move(request), to);
    }
    QCoro::Task<std::optional<std::string>> startFailure(UUID id) override {
        return inner_->startFailure(id);
    }
    QCoro::Task<void> disableUnmanagedTunnels() override { return inner_->disableUnmanagedTunnels(); }
    QCoro::Task<void> ensureExtensionReady(bool wait) override { return inner_->ensureExtensionReady(wait); }

    int loads = 0;
    int loading = 0;
    std::chrono::steady_clock::time_point lastLoad;

  private:
    std::shared_ptr<NetworkExtensionBackend> inner_;
};

struct Sample {
    double milliseconds = 0;
    std::map<std::string, double> cpu;  // CPU milliseconds by process, the aftermath included
    int loads = 0;
};

struct Series {
    std::vector<Sample> samples;

    double median(const std::function<double(const Sample&)>& of) const {
        std::vector<double> values;
        for (const Sample& s : samples) values.push_back(of(s));
        return bench::median(std::move(values));
    }
    double mean(const std::function<double(const Sample&)>& of) const {
        double sum = 0;
        for (const Sample& s : samples) sum += of(s);
        return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
    }
    double lowest() const {
        double v = samples.empty() ? 0 : samples.front().milliseconds;
        for (const Sample& s : samples) v = std::min(v, s.milliseconds);
        return v;
    }
    double highest() const {
        double v = 0;
        for (const Sample& s : samples) v = std::max(v, s.milliseconds);
        return v;
    }
};

class Bench {
  public:
    Bench() {
        keychain::setItemStore(nullptr);
        NetworkExtensionBackend::Environment environment;
        service_ = std::make_shared<NetdVPNService>(netd_.socketPath());
        environment.service = std::make_shared<NetdVPNService>(netd_.socketPath());
        environment.defaults =
            std::make_shared<QSettings>(dir_.filePath("defaults.conf"), QSettings::IniFormat);
        inner_ = std::make_shared<NetworkExtensionBackend>(environment);
        backend_ = std::make_shared<CountingBackend>(inner_);
        // No forced preferences: the folder holds no managed.json.
        auto policy =
            std::make_shared<ManagedPreferencesSource>("org.tulvo.Tulvo", dir_.path().toStdString(), 0);
        store_ = std::make_unique<TunnelStore>(
            backend_, policy, TunnelStore::Environment{nullptr, std::make_shared<SilentAnnouncer>()});
        processes_ = {{"app", getpid()},
                      {"keyring", keyring_.keyringPid()},
                      {"bus", testsupport::KeyringSession::busPid()},
                      {"tulvo-netd", netd_.pid()}};
        QCoro::waitFor(store_->ensureLoaded());
    }

    ~Bench() {
        settle();
        store_.reset();
        QCoreApplication::processEvents();
        backend_.reset();
        inner_.reset();
    }

    // Adds tunnels through the backend alone (no reloads) until the store holds `count`.
    void grow(int count) {
        for (int n = static_cast<int>(store_->tunnels().size()); n < count; ++n) {
            const int number = ++made_;
            QCoro::waitFor(inner_->save(UUID(), "Tunnel " + std::to_string(number), bench::tunnelText(number),
                                        TunnelPreferences{}));
        }
        QCoro::waitFor(store_->reload());
        settleStart_ = Clock::now();
        settle();
    }

    Sample measure(const std::function<void()>& operation) {
        const auto before = cpu();
        const int loadsBefore = backend_->loads;
        const auto start = Clock::now();
        operation();
        const auto end = Clock::now();
        settleStart_ = end;
        settle();
        const auto after = cpu();
        Sample sample;
        sample.milliseconds = std::chrono::duration<double, std::milli>(end - start).count();
        for (const auto& [name, seconds] : after) sample.cpu[name] = (seconds - before.at(name)) * 1000;
        sample.loads = backend_->loads - loadsBefore;
        return sample;
    }

    // One round: a tunnel imported, an existing one saved with a new text, the imported one
    // removed, the list reloaded.
    void round(std::map<std::string, Series>& series) {
        const std::string name = "Imported " + std::to_string(++made_);
        const std::string text = bench::tunnelText(made_);
        series["import"].samples.push_back(measure([&] {
            const ControlResponse answer =
                QCoro::waitFor(store_->handle(ControlRequest::importConfig(name, text, false)));
            expectOk(answer, "import");
        }));
        const Tunnel edited = store_->tunnels().front();
        const std::string newText = bench::tunnelText(++made_);
        series["save"].samples.push_back(measure(
            [&] { QCoro::waitFor(store_->save(edited.id, edited.name, newText, std::nullopt, false)); }));
        series["remove"].samples.push_back(measure([&] {
            const ControlResponse answer = QCoro::waitFor(store_->handle(ControlRequest::remove(name)));
            expectOk(answer, "remove");
        }));
        series["reload"].samples.push_back(measure([&] { QCoro::waitFor(store_->reload()); }));
    }

    // The parts of a change, one at a time: the keyring's texts in one search, tulvo-netd's list,
    // the backend's load (both of them), the store's reload (the load and what the store makes of
    // it), and a save and a hand-over of the backend alone.
    void parts(std::map<std::string, Series>& series) {
        series["keyring texts"].samples.push_back(measure([&] { KeychainStore::readAll(); }));
        series["tulvo-netd list"].samples.push_back(
            measure([&] { QCoro::waitFor(service_->loadAllConfigurations()); }));
        series["backend load"].samples.push_back(measure([&] { QCoro::waitFor(inner_->loadTunnels()); }));
        const Tunnel edited = store_->tunnels().back();
        const std::string text = bench::tunnelText(++made_);
        series["backend save"].samples.push_back(
            measure([&] { QCoro::waitFor(inner_->save(edited.id, edited.name, text, edited.preferences)); }));
        series["backend hand-over"].samples.push_back(
            measure([&] { QCoro::waitFor(inner_->applyOnDemand(edited.id, false)); }));
        QCoro::waitFor(store_->reload());
    }

    std::size_t size() const { return store_->tunnels().size(); }

    // Lets what an operation started afterwards finish (an announcement of the change, the reload
    // it causes): events are processed until no load has run for 300 ms.
    void settle() {
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (backend_->loading == 0 &&
                Clock::now() - backend_->lastLoad > std::chrono::milliseconds(300) &&
                Clock::now() - settleStart_ > std::chrono::milliseconds(300))
                return;
        }
    }

  private:
    std::map<std::string, double> cpu() const {
        std::map<std::string, double> out;
        for (const auto& [name, pid] : processes_)
            out[name] = name == "app" ? ownCpuSeconds() : cpuSeconds(pid);
        return out;
    }
    static void expectOk(const ControlResponse& answer, const char* what) {
        if (answer.as<ControlResponse::Failure>()) {
            std::fprintf(stderr, "%s failed: %s\n", what,
                         answer.as<ControlResponse::Failure>()->message.c_str());
            std::exit(1);
        }
    }

    QTemporaryDir dir_;
    testsupport::NetdSession netd_;
    testsupport::KeyringSession keyring_;
    std::shared_ptr<NetdVPNService> service_;  // a second client, for tulvo-netd's list alone
    std::shared_ptr<NetworkExtensionBackend> inner_;
    std::shared_ptr<CountingBackend> backend_;
    std::unique_ptr<TunnelStore> store_;
    std::vector<std::pair<std::string, pid_t>> processes_;
    int made_ = 0;
    Clock::time_point settleStart_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::optional<bench::RunOptions> options = bench::readOptions(argc, argv, /*allowProfile=*/true);
    if (!options) return 2;
    const int repeat = options->repeat;
    for (const auto& why :
         {testsupport::NetdSession::unavailable(), testsupport::KeyringSession::unavailable()}) {
        if (why) {
            std::fprintf(stderr, "cannot run: %s\n", why->c_str());
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    // Wakes the waits for events now and then, so that their deadlines are looked at.
    QTimer tick;
    tick.start(20);
    std::printf("load average before: %s\n", bench::loadAverage().c_str());
    std::printf(
        "%d rounds per size; times in ms, median [lowest-highest]; CPU in ms, the mean of the "
        "rounds, the aftermath of each operation included; loads: store reloads per operation (median)\n\n",
        repeat);
    std::printf(
        "| tunnels | operation | time | app CPU | keyring CPU | bus CPU | tulvo-netd CPU | loads |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::map<int, std::map<std::string, double>> medians;
    {
        Bench bench;
        for (int size : options->sizes) {
            bench.grow(size);
            std::map<std::string, Series> series;
            for (int r = 0; r < repeat; ++r) bench.round(series);
            if (options->profile)
                for (int r = 0; r < repeat; ++r) bench.parts(series);
            for (const std::string operation :
                 {"import", "save", "remove", "reload", "keyring texts", "tulvo-netd list", "backend load",
                  "backend save", "backend hand-over"}) {
                if (!series.count(operation)) continue;
                const Series& s = series[operation];
                auto cpuOf = [&](const char* process) {
                    return s.mean([process](const Sample& x) { return x.cpu.at(process); });
                };
                const double median = s.median([](const Sample& x) { return x.milliseconds; });
                medians[size][operation] = median;
                std::printf("| %zu | %s | %.0f [%.0f-%.0f] | %.0f | %.0f | %.0f | %.0f | %.0f |\n",
                            bench.size(), operation.c_str(), median, s.lowest(), s.highest(), cpuOf("app"),
                            cpuOf("keyring"), cpuOf("bus"), cpuOf("tulvo-netd"),
                            s.median([](const Sample& x) { return static_cast<double>(x.loads); }));
            }
            std::fflush(stdout);
        }
    }
    if (medians.size() >= 2) {
        const auto& smallest = medians.begin()->second;
        const auto& largest = medians.rbegin()->second;
        std::printf("\nlargest / smallest, medians:");
        for (const char* operation : {"import", "save", "remove", "reload"})
            std::printf(" %s %.2fx", operation,
                        largest.at(operation) / std::max(smallest.at(operation), 0.001));
        std::printf("\n");
    }
    std::printf("load average after: %s\n", bench::loadAverage().c_str());
    return 0;
}

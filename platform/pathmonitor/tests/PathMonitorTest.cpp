/*
 * Drives PathMonitor and currentNetworkPath against real links and routes in a private network
 * namespace and compares the reported paths as short strings. The fixture creates the namespace
 * and TAP or TUN devices; each test changes them with ip commands or by pulling the carrier. Where
 * a monitor runs, its handler is called on an io_context thread owned by Collector, which stores
 * paths under a mutex while the test thread polls for the expected one. A collector must outlive
 * the monitors that hold its handler, so tests declare it before them.
 */
#include "platform/pathmonitor/PathMonitor.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/tuntap.hpp"

namespace tulvo::platform {
namespace {

using namespace std::chrono_literals;
using Netns = testsupport::NetNamespace;
using testsupport::TunTapDevice;

// "satisfied|pm0:wiredEthernet,pm1:wifi|10.9.0.254,fe80::1%pm0"
std::string summary(const NetworkPath& p) {
    // Both lists keep the order the path gives them, so a comparison checks preference order as
    // well as content. With no interfaces and no gateways the separators remain, as in
    // "unsatisfied||".
    std::string s(toString(p.status));
    s += "|";
    for (std::size_t i = 0; i < p.availableInterfaces.size(); ++i) {
        if (i) s += ",";
        s += p.availableInterfaces[i].name + ":" + std::string(toString(p.availableInterfaces[i].type));
    }
    s += "|";
    for (std::size_t i = 0; i < p.gateways.size(); ++i) {
        if (i) s += ",";
        s += p.gateways[i].text();
    }
    return s;
}

// A uniquely named directory that exists as long as the object and is removed with its contents.
// Tests put fake sysfs entries below it.
class TempDir {
  public:
    TempDir() : path(std::filesystem::temp_directory_path() / testsupport::uniqueName("tulvo-sysfs-", 64)) {
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Runs an io_context on its own thread and collects every reported path.
class Collector {
  public:
    // The work guard keeps run() from returning while no monitor has queued anything. The thread
    // is declared after io, guard and ioThread because members are built in declaration order and
    // the thread uses io and ioThread at once.
    Collector()
        : guard(asio::make_work_guard(io)), thread([this] {
              ioThread = std::this_thread::get_id();
              io.run();
          }) {}
    // The thread must be joined before the members go away, since it runs io and handlers touch
    // the mutex and the paths. stop() ends run() even when operations are still queued.
    ~Collector() {
        guard.reset();
        io.stop();
        thread.join();
    }
    // The returned function captures this collector by pointer. It notes a call from a foreign
    // thread in offThread instead of failing there, and the test checks the flag at the end.
    PathMonitor::UpdateHandler handler() {
        return [this](const NetworkPath& p) {
            std::lock_guard lock(mutex);
            paths.push_back(p);
            if (std::this_thread::get_id() != ioThread) offThread = true;
        };
    }
    // Looks at the latest path alone, so intermediate reports may pass by while several changes
    // settle. It returns true at once when the latest path already matches, and false while
    // nothing has been reported.
    bool waitFor(const std::string& expected, std::chrono::milliseconds limit = 10s) {
        return testsupport::pollUntil(limit, [&] {
            std::lock_guard lock(mutex);
            return !paths.empty() && summary(paths.back()) == expected;
        });
    }
    std::string last() {
        std::lock_guard lock(mutex);
        return paths.empty() ? "(nothing)" : summary(paths.back());
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return paths.size();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread::id ioThread;
    std::thread thread;
    std::mutex mutex;
    std::vector<NetworkPath> paths;
    bool offThread = false;
};

class PathMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip leaves ns null and the test body does not run; TearDown copes with that, as
        // resetting a null pointer does nothing.
        if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
        ns = std::make_unique<Netns>("tpm");
    }
    void TearDown() override {
        // Devices were built on *ns, so they are released before the namespace.
        devices.clear();
        ns.reset();
    }
    // Devices are held through unique_ptr so that the returned reference stays valid when a later
    // call makes the vector grow. SetUp must have created ns.
    TunTapDevice& device(const std::string& name, TunTapDevice::Kind kind = TunTapDevice::Kind::tap) {
        devices.push_back(std::make_unique<TunTapDevice>(*ns, name, kind));
        return *devices.back();
    }
    PathMonitorOptions options() const { return {sysfs.path.string()}; }

    TempDir sysfs;  // empty: the host's sysfs says nothing about the namespace's devices
    std::unique_ptr<Netns> ns;
    std::vector<std::unique_ptr<TunTapDevice>> devices;
};

// Walks one monitor through a chain of route and link changes. The steps build on each other: each
// starts from the routes its predecessors left, so they cannot be reordered or removed singly.
TEST_F(PathMonitorTest, ReportsDefaultRoutesComingAndGoing) {
    auto& pm0 = device("pm0");
    ns->ip("addr add 10.9.0.1/24 dev pm0");
    ns->ip("link set pm0 up");
    auto& pm1 = device("pm1");
    ns->ip("addr add 10.8.0.1/24 dev pm1");
    ns->ip("link set pm1 up");
    device("tn0", TunTapDevice::Kind::tun);
    ns->ip("addr add 10.7.0.1/24 dev tn0");
    ns->ip("link set tn0 up");

    Collector collector;
    PathMonitor monitor(options());
    // A Linux socket belongs to the network namespace of the thread that opens it, hence the start
    // through ns->call.
    ns->call([&] { monitor.start(collector.io.get_executor(), collector.handler()); });
    // Three links are up with addresses but there is no default route yet, which gives the empty
    // baseline.
    ASSERT_TRUE(collector.waitFor("unsatisfied||")) << collector.last();

    struct Step {
        const char* what;
        std::function<void()> change;
        std::string expected;
    };
    const Step steps[] = {
        {"a default route appears", [&] { ns->ip("route add default via 10.9.0.254 dev pm0"); },
         "satisfied|pm0:wiredEthernet|10.9.0.254"},
        {"an IPv6 default router through the same link",
         [&] { ns->ip("-6 route add default via fe80::1 dev pm0 metric 50"); },
         "satisfied|pm0:wiredEthernet|10.9.0.254,fe80::1%pm0"},
        {"an address that changes nothing is not reported; a second uplink with a higher metric",
         [&] {
             // The extra address leaves the summary unchanged; the comparison of neighbouring
             // reports at the end of the test would catch a repeated path.
             ns->ip("addr add 10.9.0.2/24 dev pm0");
             ns->ip("route add default via 10.8.0.254 dev pm1 metric 100");
         },
         "satisfied|pm0:wiredEthernet,pm1:wiredEthernet|10.9.0.254,fe80::1%pm0,10.8.0.254"},
        {"the preferred uplink loses its default routes",
         [&] {
             ns->ip("route del default via 10.9.0.254 dev pm0");
             ns->ip("-6 route del default via fe80::1 dev pm0");
         },
         "satisfied|pm1:wiredEthernet|10.8.0.254"},
        {"its cable is pulled (carrier lost, the route stays)", [&] { pm1.detach(); }, "unsatisfied||"},
        {"and plugged in again", [&] { pm1.attach(); }, "satisfied|pm1:wiredEthernet|10.8.0.254"},
        {"a default route through a tunnel does not count",
         [&] {
             ns->ip("route del default via 10.8.0.254 dev pm1");
             ns->ip("route add default dev tn0");
         },
         "unsatisfied||"},
        {"a link taken down loses its routes",
         [&] {
             ns->ip("route add default via 10.9.0.254 dev pm0 metric 5");
             ns->ip("link set pm0 down");
         },
         "unsatisfied||"},
    };
    // EXPECT rather than ASSERT lets the remaining steps run and report after one has failed.
    for (const auto& step : steps) {
        step.change();
        EXPECT_TRUE(collector.waitFor(step.expected)) << step.what << ": got " << collector.last();
    }
    (void)pm0;

    monitor.cancel();
    // The collector's thread is still running here, so its data is read under the lock.
    std::lock_guard lock(collector.mutex);
    EXPECT_FALSE(collector.offThread) << "the handler ran outside the executor's thread";
    // Only neighbours are compared, because a path may rightly come back later: the pm1 path
    // returns after its carrier was lost and restored.
    for (std::size_t i = 1; i < collector.paths.size(); ++i)
        EXPECT_NE(collector.paths[i], collector.paths[i - 1]) << "the same path reported twice at " << i;
}

// The default route names a device but no router, so the interface counts as available while the
// gateway list stays empty.
TEST_F(PathMonitorTest, ReportsInterfaceIndexesAndTheLastPath) {
    device("pm0");
    ns->ip("link set pm0 up");
    ns->ip("route add default dev pm0");
    // Interface indexes are per namespace, so the lookup has to run inside it to be comparable
    // with the monitor's value.
    unsigned index = ns->call([] { return ::if_nametoindex("pm0"); });

    Collector collector;
    PathMonitor monitor(options());
    EXPECT_FALSE(monitor.currentPath());
    ns->call([&] { monitor.start(collector.io.get_executor(), collector.handler()); });
    ASSERT_TRUE(collector.waitFor("satisfied|pm0:wiredEthernet|")) << collector.last();
    auto current = monitor.currentPath();
    ASSERT_TRUE(current);
    ASSERT_EQ(current->availableInterfaces.size(), 1u);
    EXPECT_EQ(current->availableInterfaces[0].index, index);
    EXPECT_TRUE(current->gateways.empty());
    // A monitor that is already started refuses a second start.
    EXPECT_THROW(monitor.start(collector.io.get_executor(), collector.handler()), std::logic_error);
}

// Gives each device a default route and a fake sysfs folder, then takes one snapshot without a
// monitor. The TUN device ww1 is listed because of its uevent file, while tn0, the same kind
// without one, is left out.
TEST_F(PathMonitorTest, ClassifiesInterfacesFromSysfs) {
    struct Case {
        const char* name;
        TunTapDevice::Kind kind;
        const char* sysfsEntry;  // created under <root>/<name>/
        bool isDirectory;
        const char* expected;  // empty: not listed
    };
    const Case cases[] = {
        {"wl0", TunTapDevice::Kind::tap, "wireless", true, "wl0:wifi"},
        {"wl1", TunTapDevice::Kind::tap, "phy80211", true, "wl1:wifi"},
        {"ww0", TunTapDevice::Kind::tap, "uevent", false, "ww0:cellular"},
        {"ww1", TunTapDevice::Kind::tun, "uevent", false, "ww1:cellular"},  // raw-IP modem: not a tunnel
        {"en0", TunTapDevice::Kind::tap, nullptr, false, "en0:wiredEthernet"},
        {"tn0", TunTapDevice::Kind::tun, nullptr, false, ""},
    };
    std::string expected = "satisfied|";
    // Rising metrics, 10 to 15, let the default routes coexist, as the kernel refuses a second one
    // with the same metric. They also fix the order of the expected list.
    unsigned metric = 10;
    for (const auto& c : cases) {
        device(c.name, c.kind);
        ns->ip(std::string("link set ") + c.name + " up");
        ns->ip(std::string("route add default dev ") + c.name + " metric " + std::to_string(metric++));
        auto folder = sysfs.path / c.name;
        std::filesystem::create_directories(folder);
        if (c.sysfsEntry && c.isDirectory) std::filesystem::create_directories(folder / c.sysfsEntry);
        if (c.sysfsEntry && !c.isDirectory)
            std::ofstream(folder / c.sysfsEntry) << "DEVTYPE=wwan\nINTERFACE=" << c.name << "\n";
        // The first entry follows the '|' directly and later ones get a comma:
        // "satisfied|wl0:wifi,wl1:wifi" after two cases.
        if (*c.expected) expected += std::string(expected.back() == '|' ? "" : ",") + c.expected;
    }
    expected += "|";
    NetworkPath path = ns->call([&] { return currentNetworkPath(options()); });
    EXPECT_EQ(summary(path), expected);
}

TEST_F(PathMonitorTest, CancelStopsReportsAlsoFromInsideTheHandler) {
    device("pm0");
    ns->ip("link set pm0 up");

    Collector collector;
    auto monitor = std::make_unique<PathMonitor>(options());
    // Atomic because the io thread increments it while the test thread polls it.
    std::atomic<int> calls{0};
    ns->call([&] {
        monitor->start(collector.io.get_executor(), [&](const NetworkPath&) {
            ++calls;
            monitor->cancel();
        });
    });
    ASSERT_TRUE(testsupport::pollUntil(10s, [&] { return calls > 0; }));

    // A second monitor sees the change; the cancelled one stays silent and can be destroyed
    // while its last operations are still queued.
    PathMonitor witness(options());
    ns->call([&] { witness.start(collector.io.get_executor(), collector.handler()); });
    ASSERT_TRUE(collector.waitFor("unsatisfied||")) << collector.last();
    ns->ip("route add default dev pm0");
    ASSERT_TRUE(collector.waitFor("satisfied|pm0:wiredEthernet|")) << collector.last();
    EXPECT_EQ(calls, 1);
    // Destroyed while the io thread still runs, before the collector goes away.
    monitor.reset();
    witness.cancel();
}

}  // namespace
}  // namespace tulvo::platform

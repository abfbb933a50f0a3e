// Finding the tunnel descriptor among the open ones. Needs root: the devices are made in a
// network namespace of a child process, which reports its findings back.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "TulvoTunnel/EventLog.hpp"
#include "TulvoTunnel/TunnelError.hpp"
#include "TulvoTunnel/UtunDiscovery.hpp"
#include "tests/support/process.hpp"

namespace tulvo {
namespace {

// Creates a device and gives its descriptor, which the caller owns, or -1. The device is not
// persistent, so it goes away when its last descriptor is closed.
int openTun(const char* name, short flags) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    // The struct is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // Until this call succeeds the descriptor belongs to no interface, so on failure it is closed
    // here.
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs `body` in a child with its own network namespace; gives "" when it succeeds, else what
// went wrong.
std::string inNamespace(const std::function<std::string()>& body) {
    // Only the child leaves the namespace, so the devices never show up in the parent's. A failed
    // EXPECT in a child process would not count in the parent, hence bodies return text, which
    // travels back over stdout.
    const auto result = testsupport::runInChild([&] {
        const std::string failure = unshare(CLONE_NEWNET) == 0 ? body() : "unshare failed";
        std::fputs(failure.c_str(), stdout);
        return failure.empty() ? 0 : 1;
    });
    if (result.ok()) return std::string();
    // A child that ended badly without printing still gives a non-empty text, so it cannot pass
    // for success.
    return result.output.empty() ? "the child ended with " + std::to_string(result.exitCode) : result.output;
}

class UtunDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
    }
};

TEST_F(UtunDiscoveryTest, NoTunnelDescriptorMeansNotFound) {
    EXPECT_EQ(inNamespace([] {
                  const auto scan = UtunDiscovery::scan();
                  if (!scan.interfaces.empty()) return std::string("found some");
                  // Standard input, output and error alone make three.
                  if (scan.openDescriptors < 3) return std::string("did not count the open descriptors");
                  EventLog events;
                  try {
                      scan.select(std::nullopt, events);
                      return std::string("no error");
                  } catch (const TunnelError& e) {
                      if (e.kind() != TunnelError::Case::utunNotFound) return std::string("wrong error");
                  }
                  return events.events().empty() ? std::string() : std::string("recorded an event");
              }),
              "");
}

TEST_F(UtunDiscoveryTest, ListsOnlyUtunTunDevicesAndPicksTheReportedOne) {
    EXPECT_EQ(
        inNamespace([] {
            // Two that belong in the list and two that do not: utun42 has the right name but is a
            // TAP device, tun43 is a TUN device with another name.
            const int a = openTun("utun41", IFF_TUN);
            const int tap = openTun("utun42", IFF_TAP | IFF_NO_PI);
            const int other = openTun("tun43", IFF_TUN);
            const int b = openTun("utun44", IFF_TUN);
            if (a < 0 || tap < 0 || other < 0 || b < 0) return std::string("could not make the devices");
            const auto scan = UtunDiscovery::scan();
            const std::vector<UtunDiscovery::Interface> expected = {{a, "utun41"}, {b, "utun44"}};
            if (scan.interfaces != expected) return std::string("wrong list");

            EventLog events;
            const auto chosen = scan.select(std::string("utun44"), events);
            // The choice must be a duplicate, so that closing it leaves the scanned descriptor b
            // open.
            if (chosen.name != "utun44" || chosen.fileDescriptor == b) return std::string("wrong choice");
            // A plain dup does not carry the close-on-exec flag over, so the duplicate needs it
            // set for itself.
            if ((fcntl(chosen.fileDescriptor, F_GETFD) & FD_CLOEXEC) == 0)
                return std::string("not close-on-exec");
            if (UtunDiscovery::interfaceName(chosen.fileDescriptor) != std::optional<std::string>("utun44")) {
                return std::string("duplicate names another device");
            }
            close(chosen.fileDescriptor);
            try {
                // A reported name that matches nothing must fail, not fall back to one of the
                // others.
                scan.select(std::string("utun99"), events);
                return std::string("matched a name that is not there");
            } catch (const TunnelError&) {
            }
            // The same log is used below, where exactly one event is expected.
            if (!events.events().empty()) return std::string("an unmatched name recorded an event");

            // Two and no reported name: one event naming both, in descriptor order.
            try {
                scan.select(std::nullopt, events);
                return std::string("picked one of two");
            } catch (const TunnelError&) {
            }
            const auto list = events.events();
            if (list.size() != 1 ||
                list[0].message !=
                    "Several tunnel interfaces are open (utun41, utun44) and the system did not "
                    "say which is ours") {
                return std::string("wrong event");
            }
            // A descriptor closed between scan and choice is not handed out.
            close(a);
            // A hand-made list with a stale number: with a single entry and no reported name it
            // would be the obvious pick, so only a look at the descriptor itself can turn it down.
            UtunDiscovery one;
            one.interfaces = {{a, "utun41"}};
            try {
                one.select(std::nullopt, events);
                return std::string("handed out a closed descriptor");
            } catch (const TunnelError&) {
            }
            return std::string();
        }),
        "");
}

}  // namespace
}  // namespace tulvo

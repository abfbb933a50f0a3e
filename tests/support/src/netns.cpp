/*
 * Makes short-lived network namespaces, and veth pairs that join two of them, by running the ip
 * command. Their names come from uniqueName, so that tests running side by side do not collide.
 * Destructors delete what constructors made, and a pair does so through the name of its first
 * namespace, so it must be destroyed before that namespace. Constructors that fail halfway undo
 * their own steps, as no destructor runs for them.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <random>
#include <stdexcept>

namespace tulvo::testsupport {

namespace {

std::string base36(unsigned long v) {
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    // The test comes at the end so that 0 gives "0" and not an empty string. Digits are put in
    // front: 71 gives "z" for 35, then "1", so "1z".
    do {
        s.insert(s.begin(), digits[v % 36]);
        v /= 36;
    } while (v);
    return s;
}

}  // namespace

std::string uniqueName(std::string_view prefix, std::size_t maxLength) {
    static std::atomic<unsigned> counter{0};
    // Process ids come round again within minutes, and what an earlier test process left behind
    // (a wireguard-go still holding its interface's control socket, say) must not meet our names:
    // a random part drawn once per process tells two processes of the same id apart.
    static const std::string salt = [] {
        // The modulus is 36 to the fourth power, so there are at most four digits and the
        // subtraction below cannot wrap; 71 is padded to "001z".
        std::string s = base36(std::random_device{}() % (36UL * 36 * 36 * 36));
        return std::string(4 - s.size(), '0') + s;
    }();
    // In process 4321 with the salt "001z", the first tail is "3c1x0001z" and the second
    // "3c1x1001z". The counter is atomic, so two threads do not get the same number.
    std::string tail =
        base36(static_cast<unsigned long>(getpid())) + "x" + base36(counter.fetch_add(1)) + salt;
    std::string head(prefix);
    // Only the prefix is cut, since the tail is what makes the name unique: with room for 15 and a
    // tail of 9, the prefix keeps 6 letters. A tail longer than maxLength leaves no prefix and is
    // not cut itself.
    if (head.size() + tail.size() > maxLength)
        head.resize(maxLength > tail.size() ? maxLength - tail.size() : 0);
    return head + tail;
}

NetNamespace::NetNamespace(std::string_view prefix) : name_(uniqueName(prefix, 32)) {
    testsupport::runChecked({"ip", "netns", "add", name_});
    try {
        // The loopback device of a new namespace is down until it is set up.
        testsupport::runChecked({"ip", "-n", name_, "link", "set", "lo", "up"});
    } catch (...) {
        testsupport::runCommand({"ip", "netns", "del", name_});
        throw;
    }
}

NetNamespace::NetNamespace(NetNamespace&& other) noexcept : name_(std::move(other.name_)) {
    // An empty name tells the destructor that there is nothing to delete; otherwise both objects
    // could delete the same namespace.
    other.name_.clear();
}

NetNamespace::~NetNamespace() {
    if (!name_.empty()) testsupport::runCommand({"ip", "netns", "del", name_});
}

std::vector<std::string> NetNamespace::execPrefix() const {
    return {"ip", "netns", "exec", name_};
}

CommandResult NetNamespace::run(const std::vector<std::string>& argv) const {
    auto full = execPrefix();
    full.insert(full.end(), argv.begin(), argv.end());
    return runCommand(full);
}

std::string NetNamespace::runChecked(const std::vector<std::string>& argv) const {
    auto full = execPrefix();
    full.insert(full.end(), argv.begin(), argv.end());
    return testsupport::runChecked(full);
}

// Splits at spaces and drops empty pieces, so "link  set lo up" gives four arguments. There is no
// quoting, so an argument cannot contain a space.
void NetNamespace::ip(std::string_view arguments) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    std::size_t start = 0;
    while (start < arguments.size()) {
        std::size_t end = arguments.find(' ', start);
        if (end == std::string_view::npos) end = arguments.size();
        if (end > start) argv.emplace_back(arguments.substr(start, end - start));
        start = end + 1;
    }
    testsupport::runChecked(argv);
}

void NetNamespace::joinThisThread() const {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open namespace " + name_);
    // Moves only the calling thread; threads that it starts later inherit the namespace. The
    // descriptor is not needed once the thread is inside.
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0) throw std::runtime_error("setns into " + name_ + " failed");
}

VethPair::VethPair(const NetNamespace& a, std::string_view addressA, const NetNamespace& b,
                   std::string_view addressB)
    : a_(a), nameA_(uniqueName("tva")), nameB_(uniqueName("tvb")) {
    // Both ends start out in this process's namespace and are then moved, so their names must be
    // free here as well.
    runChecked({"ip", "link", "add", nameA_, "type", "veth", "peer", "name", nameB_});
    try {
        runChecked({"ip", "link", "set", nameA_, "netns", a.name()});
        runChecked({"ip", "link", "set", nameB_, "netns", b.name()});
        auto addr = [](const NetNamespace& ns, const std::string& dev, std::string_view address) {
            std::vector<std::string> cmd{"ip",  "-n", ns.name(), "addr", "add", std::string(address),
                                         "dev", dev};
            // A colon means IPv6, where duplicate address detection would keep the address
            // unusable for a moment; nodad skips it.
            if (address.find(':') != std::string_view::npos) cmd.push_back("nodad");
            runChecked(cmd);
            runChecked({"ip", "-n", ns.name(), "link", "set", dev, "up"});
        };
        addr(a, nameA_, addressA);
        addr(b, nameB_, addressB);
    } catch (...) {
        // The failure may have come before or after this end was moved, so both places are tried.
        // runCommand does not throw when the command fails, so the original exception goes on.
        runCommand({"ip", "link", "del", nameA_});
        runCommand({"ip", "-n", a.name(), "link", "del", nameA_});
        throw;
    }
}

VethPair::~VethPair() {
    // Deleting one end of a veth pair removes the other with it.
    runCommand({"ip", "-n", a_.name(), "link", "del", nameA_});
}

}  // namespace tulvo::testsupport

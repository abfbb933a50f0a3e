/*
 * Runs external commands and packet tools inside network namespaces for the tunnel tests, and
 * turns their results into assertions that carry the command's output. A test first builds a
 * topology with direct() or routed(), then calls startPeer() and startEngine(), which need the
 * namespaces made by that step; TearDown() takes everything down again. Results are checked from
 * outside, through ping, iperf3 and nftables counters, or from inside, through the engine's JSON
 * statistics. For malformed traffic, Capture records outgoing datagrams on its own thread,
 * garbage() derives variants from genuine ones, and sendUdp() or sendRawIp() injects packets from
 * a chosen namespace.
 */
#include "suite.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/poll.hpp"

namespace tulvo::testsupport::suite {

namespace {

// Keeps the end of the text, where a failing command tends to say why. The dots mark a cut and
// come on top of max, so 5000 bytes become 3003.
std::string tail(const std::string& text, size_t max = 3000) {
    return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

::testing::AssertionResult commandFailure(const NetNamespace& ns, const Argv& argv, const CommandResult& r,
                                          const char* expectation) {
    // The expectation continues the sentence after the command, as in "`ping ...` must succeed
    // (exit 1)", so pass a verb phrase.
    return ::testing::AssertionFailure() << "in " << ns.name() << ": `" << joinCommand(argv) << "` "
                                         << expectation << " (exit " << r.exitCode << ")\n"
                                         << tail(r.output);
}

// Leaves -1 in the caller's variable, which makes a second call harmless. Capture::stop() depends
// on that when the destructor calls it again.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---- steps ----

::testing::AssertionResult Ok(const NetNamespace& ns, const Argv& argv) {
    CommandResult r = ns.run(argv);
    if (r.ok()) return ::testing::AssertionSuccess();
    return commandFailure(ns, argv, r, "must succeed");
}

::testing::AssertionResult Fails(const NetNamespace& ns, const Argv& argv) {
    CommandResult r = ns.run(argv);
    // An exit code of -1 stands for a command that could not be run. That proves nothing about the
    // refusal a test expects, so it counts as a failure too.
    if (!r.ok() && r.exitCode != -1) return ::testing::AssertionSuccess();
    return commandFailure(ns, argv, r, r.ok() ? "must fail" : "must fail, but could not be run");
}

::testing::AssertionResult Eventually(const NetNamespace& ns, const Argv& argv,
                                      std::chrono::milliseconds timeout) {
    // Outlives the polling lambda so that a timeout can report the output of the latest attempt.
    CommandResult last;
    if (pollUntil(
            timeout, [&] { return (last = ns.run(argv)).ok(); }, 100ms))
        return ::testing::AssertionSuccess();
    return commandFailure(ns, argv, last,
                          ("must succeed within " + std::to_string(timeout.count()) + " ms").c_str());
}

::testing::AssertionResult EventuallyTrue(const std::string& what, std::chrono::milliseconds timeout,
                                          const std::function<bool()>& condition,
                                          std::chrono::milliseconds interval) {
    if (pollUntil(timeout, condition, interval)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": not within " << timeout.count() << " ms";
}

Argv ping(const std::string& address, const Argv& extra) {
    // One request with a one-second wait: a lost reply gives a non-zero exit quickly, which lets
    // Eventually() try again. Extra options have to stand before the address.
    Argv argv{"ping", "-n", "-c", "1", "-W", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(address);
    return argv;
}

::testing::AssertionResult Flood(const NetNamespace& ns, const std::string& address, int count) {
    // The deadline of 60 seconds ends a flood through a dead tunnel; such a run has then sent too
    // few packets or lost too many replies, and fails below.
    const Argv argv{"ping", "-n", "-q", "-f", "-c", std::to_string(count), "-w", "60", address};
    CommandResult r = ns.run(argv);
    // Both stay at -1 when ping printed no summary, and the comparison with count then fails.
    long sent = -1, received = -1;
    const size_t at = r.output.find(" packets transmitted, ");
    if (at != std::string::npos) {
        // Steps back to the start of the summary line. From "1000 packets transmitted, 995
        // received" this reads 1000 as sent, and the second stol stops after 995.
        size_t start = r.output.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        sent = std::stol(r.output.substr(start, at - start));
        received = std::stol(r.output.substr(at + std::strlen(" packets transmitted, ")));
    }
    // Whole-number form of 99%: of 1000 sent, 990 replies pass (99000 >= 99000) and 989 do not.
    // The exit code plays no part.
    if (sent == count && received * 100 >= sent * 99) return ::testing::AssertionSuccess();
    return commandFailure(ns, argv, r, "must get at least 99% of its replies");
}

::testing::AssertionResult Iperf(const NetNamespace& ns, const NetNamespace& serverNs,
                                 const std::string& address, bool udp, bool reverse) {
    // A server of its own for each run, serving that one client (-1): a server shared by runs in a row may
    // still be closing the last one when the next client comes and turn it away as busy.
    Argv serverArgv = serverNs.execPrefix();
    serverArgv.insert(serverArgv.end(), {"iperf3", "-s", "-1", "-p", "5201"});
    ChildProcess server(serverArgv);
    // The client must not connect before the port is open. grep finds nothing until then, so the
    // pipeline fails and is tried again for up to 20 seconds.
    if (auto listening = Eventually(serverNs, {"sh", "-c", "ss -Hltn 'sport = :5201' | grep -q LISTEN"}, 20s);
        !listening)
        return listening << "\n---- iperf3 server ----\n" << tail(server.output());
    Argv argv{"iperf3", "-c", address, "-p", "5201", "-t", "2", "-J", "--connect-timeout", "5000"};
    // 1200 bytes of payload with 8 of UDP and 40 of IPv6 header make 1248, which fits the 1280
    // that startPeer() and startEngine() require for IPv6 inside the tunnel.
    if (udp) argv.insert(argv.end(), {"-u", "-b", "20M", "-l", "1200"});
    // Reverse mode makes the server send, so data flows against the direction of the connection.
    if (reverse) argv.push_back("-R");
    CommandResult r = ns.run(argv);
    // The server ends with its client; its account of the run goes with any failure.
    pollUntil(10s, [&] { return !server.running(); });
    // Built late on purpose: the server's output is read when a check fails, after the wait for
    // its exit.
    const auto failure = [&](const char* expectation) {
        return commandFailure(ns, argv, r, expectation) << "\n---- iperf3 server ----\n"
                                                        << tail(server.output());
    };
    if (!r.ok()) return failure("must succeed");
    // With exceptions turned off, output that is not JSON gives a discarded value, so it ends in a
    // failure with both logs instead of a bare parse error.
    json doc = json::parse(r.output, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return failure("must print JSON");
    if (doc.contains("error")) return failure("must report no error");
    // Missing figures read as none (a report without them is a failed run, shown with its output).
    const auto figure = [&doc](const char* path, double none) {
        return doc.value(json::json_pointer(path), none);
    };
    if (udp) {
        // The fallbacks fail the check below: no packets, or 100% lost. At 20 Mbit/s for two
        // seconds about 4166 datagrams are sent, of which some 416 may be lost.
        const double packets = figure("/end/sum/packets", 0.0);
        const double lost = figure("/end/sum/lost_percent", 100.0);
        if (packets > 0 && lost <= 10.0) return ::testing::AssertionSuccess();
        return failure("must carry its datagrams") << "\n" << packets << " datagrams, " << lost << "% lost";
    }
    // TCP throughput is not judged; a single byte at the receiver is enough.
    if (figure("/end/sum_received/bytes", 0.0) > 0) return ::testing::AssertionSuccess();
    return failure("must receive something");
}

// ---- nftables ----

void nft(const NetNamespace& ns, const std::string& command) {
    ns.runChecked({"nft", command});
}

// Must run once in a namespace before nftCount() is used there. Priority -300 comes before
// connection tracking and NAT, so the prerouting counters see addresses as they were on the wire.
void nftSuiteTable(const NetNamespace& ns) {
    nft(ns, "add table inet suite");
    nft(ns, "add chain inet suite pre { type filter hook prerouting priority -300; }");
    nft(ns, "add chain inet suite out { type filter hook output priority -300; }");
}

void nftCount(const NetNamespace& ns, const std::string& chain, const std::string& counter,
              const std::string& match) {
    // The named counter has to exist before a rule can refer to it. With chain "pre", counter
    // "oversized" and match "meta length > 1340", the rule becomes "pre meta length > 1340 counter
    // name oversized"; it counts packets and lets them pass.
    nft(ns, "add counter inet suite " + counter);
    nft(ns, "add rule inet suite " + chain + " " + match + " counter name " + counter);
}

std::uint64_t nftPackets(const NetNamespace& ns, const std::string& counter) {
    const std::string out = ns.runChecked({"nft", "-j", "list", "counter", "inet", "suite", counter});
    const json doc = json::parse(out);
    // The array also holds a metainfo object, so the counter is searched for rather than taken by
    // position.
    for (const json& item : doc.at("nftables")) {
        if (item.contains("counter")) return item["counter"].at("packets").get<std::uint64_t>();
    }
    // Returning zero here would let a check for "no such packets" pass on a counter that was never
    // set up.
    throw std::runtime_error("no counter " + counter + " in " + out);
}

// Sets the count back to zero while the rules go on using the counter, so a test can measure a
// later phase by itself.
void nftReset(const NetNamespace& ns, const std::string& counter) {
    ns.runChecked({"nft", "reset", "counter", "inet", "suite", counter});
}

// ---- raw datagrams ----

Capture::Capture(const NetNamespace& ns, const std::string& ifname, std::uint16_t port) : port_(port) {
    // A socket stays in the namespace it was created in, so the capture thread can read it without
    // entering. The interface name has to be looked up in there as well.
    ns.enter([&] {
        // SOCK_DGRAM strips the link-layer header, so buffers begin at the IP header. ETH_P_ALL is
        // needed because sockets for a single protocol are not shown outgoing packets.
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0) throw std::runtime_error("packet socket: " + std::string(std::strerror(errno)));
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
        // Index 0 means the name is unknown, but bind() would take it as "all interfaces", so it
        // is refused first.
        if (addr.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            closeFd(fd_);
            throw std::runtime_error("cannot capture on " + ifname);
        }
    });
    // Started last, since loop() reads the descriptor without a lock.
    thread_ = std::thread([this] { loop(); });
}

Capture::~Capture() {
    stop();
}

void Capture::loop() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_.load()) {
        // The 50 ms timeout limits how long stop() waits on a quiet interface before the loop
        // looks at the flag again.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The socket sees both directions of the interface; packets that arrive are dropped here.
        if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
        const auto size = static_cast<size_t>(n);
        size_t udp = 0;
        // 28 bytes are the shortest IPv4 header plus the UDP header, and byte 9 is the protocol.
        if (size >= 28 && buf[0] >> 4 == 4 && buf[9] == IPPROTO_UDP) {
            // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options move
            // the UDP header further back.
            udp = static_cast<size_t>(buf[0] & 0x0F) * 4;
            // The mask covers the more-fragments flag and the high offset bits but leaves out
            // 0x40, don't-fragment, so packets with that flag are kept.
            if ((buf[6] & 0x3F) != 0 || buf[7] != 0) continue;  // a fragment
        } else if (size >= 48 && buf[0] >> 4 == 6 && buf[6] == IPPROTO_UDP) {
            // Byte 6 named UDP as the next header, so it follows the fixed 40 bytes directly.
            // Packets with extension headers, IPv6 fragments among them, fall through to the
            // branch below.
            udp = 40;
        } else {
            continue;
        }
        // An IPv4 header with options can be up to 60 bytes, so the size is checked again before
        // the destination port is read, high byte first: 0xCA 0x6C is 51820.
        if (udp + 8 > size || ((buf[udp + 2] << 8) | buf[udp + 3]) != port_) continue;
        std::lock_guard lock(mutex_);
        // Stored from the IP header on, which is the form udpPayload() expects.
        packets_.emplace_back(buf.begin(), buf.begin() + n);
    }
}

// Can be polled while the capture is running, as loop() appends under the same mutex.
size_t Capture::count() {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

std::vector<Bytes> Capture::stop() {
    // The order matters: the thread has to be joined before the descriptor is closed, or it could
    // poll a number that another socket has taken over. Calling this again returns the same
    // packets.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    closeFd(fd_);
    std::lock_guard lock(mutex_);
    return packets_;
}

Bytes udpPayload(const Bytes& ip) {
    // Expects a complete packet and checks no lengths. For 0x45 it drops 20 + 8 = 28 bytes, for
    // IPv6 48.
    const size_t udp = ip[0] >> 4 == 4 ? static_cast<size_t>(ip[0] & 0x0F) * 4 : 40;
    return Bytes(ip.begin() + static_cast<long>(udp + 8), ip.end());
}

namespace {

// Keeps a burst below what a receiving socket's default buffer holds.
void pace(size_t sent) {
    // The callers count from 0, so the pauses come after the 32nd packet, the 64th and so on.
    if (sent % 32 == 31) std::this_thread::sleep_for(2ms);
}

}  // namespace

void sendRawIp(const NetNamespace& ns, const std::vector<Bytes>& packets) {
    ns.enter([&] {
        // IPPROTO_RAW means that the packets bring their own IP header, source address included.
        // Both sockets are opened inside enter() so that they belong to that namespace.
        int fd4 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        int fd6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (fd4 < 0 || fd6 < 0) {
            closeFd(fd4);
            closeFd(fd6);
            throw std::runtime_error("raw socket: " + std::string(std::strerror(errno)));
        }
        size_t i = 0;
        for (const Bytes& p : packets) {
            ssize_t rc;
            if (p[0] >> 4 == 4) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                // The kernel still wants a destination for routing, so it is copied from the
                // packet: bytes 16 to 19 in IPv4, 24 to 39 in IPv6.
                std::memcpy(&to.sin_addr, p.data() + 16, 4);
                rc = ::sendto(fd4, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            } else {
                sockaddr_in6 to{};
                to.sin6_family = AF_INET6;
                std::memcpy(&to.sin6_addr, p.data() + 24, 16);
                rc = ::sendto(fd6, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            if (rc < 0) {
                // Saved first, because close() may overwrite errno.
                const int err = errno;
                closeFd(fd4);
                closeFd(fd6);
                throw std::runtime_error("raw send: " + std::string(std::strerror(err)));
            }
            pace(i++);
        }
        closeFd(fd4);
        closeFd(fd6);
    });
}

void sendUdp(const NetNamespace& ns, const std::string& address, std::uint16_t port,
             const std::vector<Bytes>& payloads) {
    ns.enter([&] {
        sockaddr_storage to{};
        socklen_t toLen;
        int family;
        // A colon tells IPv6 from IPv4, so the address must come bare, without brackets or a port.
        if (address.find(':') != std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            toLen = sizeof(sockaddr_in6);
            family = AF_INET6;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            toLen = sizeof(sockaddr_in);
            family = AF_INET;
        }
        // One unbound socket for the whole batch, so the payloads share a source port picked by
        // the kernel.
        int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("udp socket: " + std::string(std::strerror(errno)));
        size_t i = 0;
        for (const Bytes& p : payloads) {
            // Refused datagrams (ICMP port unreachable) show as ECONNREFUSED on a later send; they are not
            // ours to judge here.
            (void)::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen);
            pace(i++);
        }
        closeFd(fd);
    });
}

std::vector<Bytes> garbage(size_t count, const std::vector<Bytes>& genuine, unsigned seed) {
    // The seed fixes the sequence, so a failing run can be repeated with the same standard
    // library.
    std::mt19937 rng(seed);
    auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    // Builds a plausible header, the type and three zero reserved bytes, over random contents.
    // Such a message can get past checks of type and length and has to be turned down by what
    // comes after them.
    auto message = [&](std::uint8_t type, size_t size) {
        Bytes b = randomBytes(size);
        if (size > 0) b[0] = type;
        for (size_t i = 1; i < 4 && i < size; ++i) b[i] = 0;
        return b;
    };
    std::vector<Bytes> out;
    out.reserve(count);
    while (out.size() < count) {
        // Kinds 6 to 9 pick from the genuine datagrams and are left out when there are none. Those
        // passed in must not be empty themselves, since size() - 1 would wrap around.
        const size_t kind = uniform(0, genuine.empty() ? 5 : 9);
        switch (kind) {
            case 0:
                out.push_back(randomBytes(uniform(0, 1600)));
                break;
            case 1:
                // Types 1 to 3 are the handshake initiation, the response and the cookie reply,
                // with their exact WireGuard sizes.
                out.push_back(message(1, 148));
                break;
            case 2:
                out.push_back(message(2, 92));
                break;
            case 3:
                out.push_back(message(3, 64));
                break;
            case 4:
                // 32 bytes are the data header and tag around an empty payload; steps of 16 follow
                // WireGuard's padding, up to 32 + 16 * 90 = 1472.
                out.push_back(message(4, 32 + 16 * uniform(0, 90)));
                break;
            case 5: {  // a known type with a size one off, or with reserved bytes set
                const std::uint8_t type = static_cast<std::uint8_t>(uniform(1, 4));
                const size_t sizes[] = {0, 148, 92, 64, 32};
                // The table is indexed by type, so entry 0 is a filler. Types 1 to 3 get up to one
                // byte more than listed; type 4 gets 31 or 32, at or just under the smallest data
                // message.
                Bytes b = message(type, sizes[type] + (uniform(0, 1) ? 1 : 0) - (type == 4 ? 1 : 0));
                if (uniform(0, 1) && b.size() > 3)
                    b[uniform(1, 3)] = static_cast<std::uint8_t>(uniform(1, 255));
                out.push_back(std::move(b));
                break;
            }
            case 6: {  // a genuine datagram cut short
                const Bytes& g = genuine[uniform(0, genuine.size() - 1)];
                // The length kept is at most size - 1, so at least one byte is missing.
                out.emplace_back(g.begin(), g.begin() + static_cast<long>(uniform(0, g.size() - 1)));
                break;
            }
            case 7: {  // a genuine datagram with one bit flipped
                Bytes g = genuine[uniform(0, genuine.size() - 1)];
                g[uniform(0, g.size() - 1)] ^= static_cast<std::uint8_t>(1u << uniform(0, 7));
                out.push_back(std::move(g));
                break;
            }
            case 8: {  // a genuine datagram with bytes appended
                Bytes g = genuine[uniform(0, genuine.size() - 1)];
                Bytes more = randomBytes(uniform(1, 64));
                g.insert(g.end(), more.begin(), more.end());
                out.push_back(std::move(g));
                break;
            }
            default: {  // a genuine data message's receiver index with a random counter and body
                const Bytes& g = genuine[uniform(0, genuine.size() - 1)];
                // At least 32 bytes, so a short original still gives a full header and tag, and
                // there is room for the index copied next.
                Bytes b = message(4, std::max<size_t>(g.size(), 32));
                // In a data message bytes 4 to 7 name the receiver's session. With a genuine index
                // the packet can pass the session lookup and reach decryption.
                if (g.size() >= 8) std::copy(g.begin() + 4, g.begin() + 8, b.begin() + 4);
                out.push_back(std::move(b));
                break;
            }
        }
    }
    return out;
}

// ---- processes ----

std::uint64_t residentKiB(pid_t pid) {
    // The kernel gives this figure in units of 1024 bytes; stoull reads the number and ignores
    // text after it.
    if (auto rss = testsupport::processStatus(pid, "VmRSS")) return std::stoull(*rss);
    throw std::runtime_error("no VmRSS for pid " + std::to_string(pid));
}

std::uint64_t snmpCounter(const NetNamespace& ns, const std::string& group, const std::string& name) {
    std::stringstream in(ns.runChecked({"cat", "/proc/net/snmp"}));
    std::string header, values;
    // The file comes in pairs of lines, names first and values second, so two are read at a time.
    while (std::getline(in, header) && std::getline(in, values)) {
        // The colon keeps "Udp" from matching the "UdpLite:" lines.
        if (header.rfind(group + ":", 0) != 0) continue;
        std::stringstream h(header), v(values);
        std::string key, value;
        // Both lines start with the group label, so reading them word by word keeps names and
        // values in step.
        while (h >> key && v >> value) {
            if (key == name) return std::stoull(value);
        }
    }
    throw std::runtime_error("no " + group + " " + name + " in /proc/net/snmp");
}

// ---- configuration documents ----

json EnginePeer::toJson() const {
    json j = {{"public_key", publicKey}, {"allowed_ips", allowedIps}};
    // An unset option is left out of the document instead of being written as null.
    if (endpoint) j["endpoint"] = *endpoint;
    if (keepalive) j["persistent_keepalive"] = *keepalive;
    return j;
}

std::string EngineConfig::dump() const {
    json doc = {{"private_key", privateKey}, {"listen_port", listenPort}, {"mtu", mtu}};
    if (bindInterfaceIndex) doc["bind_interface_index"] = *bindInterfaceIndex;
    // Set even without peers, so the document then holds an empty array rather than no key.
    doc["peers"] = json::array();
    for (const EnginePeer& p : peers) doc["peers"].push_back(p.toJson());
    return doc.dump();
}

// ---- the fixture ----

std::optional<std::string> Suite::unavailable() {
    // Returns the first obstacle found, as the text of the skip message; nullopt means that the
    // tests can run.
    if (auto why = netnsUnavailable()) return why;
    auto missing = missingPrograms({"wireguard-go", "wg", "ping", "ip", "ss", "nft", "iperf3"});
    if (!missing.empty()) return "missing " + missing.front();
    return std::nullopt;
}

void Suite::SetUp() {
    // The sanitizer build keeps freed memory in quarantine; without it the host's resident memory is what the
    // engine holds. (Only processes started from here on see this.)
    static const bool once = [] {
        // Options from the environment are kept and the new one goes last, where it wins over an
        // earlier setting: "a=1" becomes "a=1:quarantine_size_mb=0".
        const char* asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS",
                 ((asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=0").c_str(), 1);
        return true;
    }();
    (void)once;
    if (auto why = unavailable()) {
        // The test bodies return at once on this flag. TearDown() still runs, so it has to cope
        // with members that were never set.
        skipped = true;
        GTEST_SKIP() << *why;
    }
}

void Suite::TearDown() {
    // The logs have to be printed before the resets below destroy the objects that hold them.
    if (HasFailure()) {
        if (host) {
            const auto lines = host->logLines();
            std::string text;
            // Starts at 20 for 100 lines and at 0 for 30; a plain subtraction would wrap around
            // for fewer than 80.
            for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
                text += lines[i] + "\n";
            std::cerr << "---- engine log (last lines) ----\n" << text;
        }
        if (peer.wg) std::cerr << "---- wireguard-go log ----\n" << tail(peer.wg->log(), 4000) << "\n";
    }
    // What runs in the namespaces goes first, then the links between them, and the namespaces
    // last.
    children.clear();
    host.reset();
    peer.wg.reset();
    veths.clear();
    peer.ns.reset();
    routerNs.reset();
    engineNs.reset();
}

namespace {

void addAddress(const NetNamespace& ns, const std::string& dev, const std::string& address) {
    Argv argv{"ip", "addr", "add", address, "dev", dev};
    // Duplicate address detection would leave the address tentative for a while, and packets sent
    // from it right after setup would fail.
    if (address.find(':') != std::string::npos) argv.push_back("nodad");
    ns.runChecked(argv);
}

}  // namespace

void Suite::direct() {
    engineNs = std::make_unique<NetNamespace>("tse");
    peer.ns = std::make_unique<NetNamespace>("tsp");
    // The A end of this pair is the engine's and the B end the peer's. Both share one subnet per
    // family, so no routes are needed.
    veths.push_back(std::make_unique<VethPair>(*engineNs, std::string(kEngineOuter4) + "/24", *peer.ns,
                                               std::string(kPeerOuter4) + "/24"));
    addAddress(*engineNs, veths[0]->nameA(), std::string(kEngineOuter6) + "/64");
    addAddress(*peer.ns, veths[0]->nameB(), std::string(kPeerOuter6) + "/64");
}

// Tests rely on the order of the pairs: veths[0] joins engine and router, veths[1] router and
// peer, and the router holds end B of the first and end A of the second.
void Suite::routed(bool nat) {
    engineNs = std::make_unique<NetNamespace>("tse");
    routerNs = std::make_unique<NetNamespace>("tsr");
    peer.ns = std::make_unique<NetNamespace>("tsp");
    veths.push_back(std::make_unique<VethPair>(*engineNs, std::string(kEngineOuter4) + "/24", *routerNs,
                                               std::string(kRouterToEngine4) + "/24"));
    veths.push_back(std::make_unique<VethPair>(*routerNs, std::string(kRouterToPeer4) + "/24", *peer.ns,
                                               std::string(kPeerBehindRouter4) + "/24"));
    addAddress(*engineNs, veths[0]->nameA(), std::string(kEngineOuter6) + "/64");
    addAddress(*routerNs, veths[0]->nameB(), "fd00:101::fe/64");
    addAddress(*routerNs, veths[1]->nameA(), "fd00:102::fe/64");
    addAddress(*peer.ns, veths[1]->nameB(), "fd00:102::2/64");
    // The two links are separate subnets, so both ends need the router as their gateway to reach
    // the other.
    engineNs->runChecked({"ip", "route", "add", "default", "via", kRouterToEngine4});
    engineNs->runChecked({"ip", "-6", "route", "add", "default", "via", "fd00:101::fe"});
    peer.ns->runChecked({"ip", "route", "add", "default", "via", kRouterToPeer4});
    peer.ns->runChecked({"ip", "-6", "route", "add", "default", "via", "fd00:102::fe"});
    // Without forwarding the router would drop packets that are not addressed to itself.
    routerNs->runChecked({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    routerNs->runChecked({"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"});
    if (nat) {
        // Covers IPv4 alone. The peer then sees the engine at the router's address on the second
        // link, while IPv6 passes untranslated.
        nft(*routerNs, "add table ip nat");
        nft(*routerNs, "add chain ip nat post { type nat hook postrouting priority 100; }");
        nft(*routerNs, "add rule ip nat post oifname " + veths[1]->nameA() + " masquerade");
    }
}

void Suite::startPeer(const std::optional<std::string>& endpointOfEngine, int mtu) {
    peer.wg = std::make_unique<WireguardGoPeer>(*peer.ns, peer.keys.privateKey, kPeerPort,
                                                std::string(kPeerInner4) + "/24");
    const std::string dev = peer.wg->interfaceName();
    peer.ns->runChecked({"ip", "link", "set", dev, "mtu", std::to_string(mtu)});
    // IPv6 needs a link of at least 1280 bytes, and Linux refuses such addresses on a smaller one.
    // The MTU is therefore set first, and a tunnel of 68 carries IPv4 alone.
    if (mtu >= 1280) addAddress(*peer.ns, dev, std::string(kPeerInner6) + "/64");
    Argv args{"allowed-ips", std::string(kEngineInner4) + "/32," + kEngineInner6 + "/128"};
    // Without an endpoint the peer cannot start a handshake; it learns the address from the
    // engine's first authenticated message.
    if (endpointOfEngine) args.insert(args.end(), {"endpoint", *endpointOfEngine});
    peer.wg->setPeer(engineKeys.publicKey, args);
}

void Suite::startEngine(const EngineConfig& config, int tunMtu) {
    host = std::make_unique<EngineHost>(*engineNs, uniqueName("tut"), 3);
    // The device is there as soon as the host is, so it gets its MTU, addresses and up state
    // before the engine starts. tunMtu sets the device and config.mtu the engine: a test that
    // changes one has to keep the other in step.
    engineNs->runChecked({"ip", "link", "set", tun(), "mtu", std::to_string(tunMtu)});
    addAddress(*engineNs, tun(), std::string(kEngineInner4) + "/24");
    if (tunMtu >= 1280) addAddress(*engineNs, tun(), std::string(kEngineInner6) + "/64");
    engineNs->runChecked({"ip", "link", "set", tun(), "up"});
    std::string error;
    // Thrown rather than asserted, so the test stops here instead of going on without an engine.
    if (!host->start(config.dump(), &error)) throw std::runtime_error("tulvo_start failed: " + error);
}

EnginePeer Suite::peerEntry(const std::optional<std::string>& endpoint) const {
    // The host-sized prefixes limit this peer to its own two inner addresses; the last value
    // leaves keepalive unset.
    return EnginePeer{peer.keys.publicKey,
                      endpoint,
                      {std::string(kPeerInner4) + "/32", std::string(kPeerInner6) + "/128"},
                      std::nullopt};
}

EngineConfig Suite::configFor(const std::optional<std::string>& endpoint) const {
    // The listen port, MTU and interface binding keep the defaults of EngineConfig, so a test sets
    // just the fields it is about.
    EngineConfig c;
    c.privateKey = engineKeys.privateKey;
    c.peers.push_back(peerEntry(endpoint));
    return c;
}

json Suite::stats() {
    auto text = host->stats();
    if (!text) throw std::runtime_error("tulvo_stats_json gave NULL");
    return json::parse(*text);
}

json Suite::peerStats(const std::string& publicKey) {
    const json all = stats();
    // Peers are matched by key and not by position. A missing one throws with the whole document,
    // so the message shows what the engine did report.
    for (const json& p : all.at("peers")) {
        if (p.at("public_key") == publicKey) return p;
    }
    throw std::runtime_error("no statistics for peer " + publicKey + " in " + all.dump());
}

}  // namespace tulvo::testsupport::suite

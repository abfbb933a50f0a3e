// Throughput through the tunnel, in two network namespaces joined by one veth pair:
//   engine (TUN, 10.66.0.1) <-> wireguard-go (10.66.0.2)
//   wireguard-go (10.67.0.1) <-> wireguard-go (10.67.0.2)
//   engine (10.68.0.1) <-> engine (10.68.0.2), with --engine-pair: what the engine does when its peer keeps
//   up
// iperf3 TCP in both directions over each tunnel, in the same run; prints Mbit/s and the ratio.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/engine_host/engine_host.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

using namespace tulvo::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

double iperf(const NetNamespace& client, const char* server, int seconds, bool reverse) {
    std::vector<std::string> argv = client.execPrefix();
    argv.insert(argv.end(), {"iperf3", "-c", server, "-t", std::to_string(seconds), "-J", "-O", "1"});
    if (reverse) argv.push_back("-R");
    CommandResult r = runCommand(argv);
    const size_t brace = r.output.find('{');
    if (!r.ok() || brace == std::string::npos) {
        std::cerr << "iperf3 failed: " << r.output << "\n";
        return 0;
    }
    json j = json::parse(r.output.substr(brace), nullptr, false);
    if (j.is_discarded()) return 0;
    return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

// Kernel counters of a namespace that tell where packets were lost: datagrams dropped at a full UDP receive
// buffer, TCP segments sent again, packets dropped at a tunnel interface's queue.
struct Losses {
    uint64_t udp_rcvbuf = 0, tcp_retrans = 0, link_drops = 0;
};

Losses losses(const NetNamespace& ns) {
    Losses l;
    CommandResult r = ns.run({"nstat", "-az"});
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        uint64_t value = 0;
        if (!(fields >> name >> value)) continue;  // the "#kernel" header
        if (name == "UdpRcvbufErrors" || name == "Udp6RcvbufErrors") l.udp_rcvbuf += value;
        if (name == "TcpRetransSegs") l.tcp_retrans += value;
    }
    r = ns.run({"ip", "-s", "-j", "link"});
    json links = json::parse(r.output, nullptr, false);
    if (links.is_array()) {
        for (const json& link : links) {
            if (link.contains("stats64")) {
                l.link_drops += link["stats64"]["tx"].value("dropped", uint64_t{0});
                l.link_drops += link["stats64"]["rx"].value("dropped", uint64_t{0});
            }
        }
    }
    return l;
}

struct Measured {
    double mbits = 0;
    Losses a, b;  // what each namespace lost during the run
};

Measured measure(const NetNamespace& a, const NetNamespace& b, const char* server, int seconds,
                 bool reverse) {
    const Losses a0 = losses(a), b0 = losses(b);
    Measured m;
    m.mbits = iperf(a, server, seconds, reverse);
    const Losses a1 = losses(a), b1 = losses(b);
    m.a = {a1.udp_rcvbuf - a0.udp_rcvbuf, a1.tcp_retrans - a0.tcp_retrans, a1.link_drops - a0.link_drops};
    m.b = {b1.udp_rcvbuf - b0.udp_rcvbuf, b1.tcp_retrans - b0.tcp_retrans, b1.link_drops - b0.link_drops};
    return m;
}

void print_losses(const char* what, const Measured& out, const Measured& in) {
    std::printf(
        "  %-32s A->B: udp drops A %lu B %lu, retransmits %lu, link drops %lu | "
        "B->A: udp drops A %lu B %lu, retransmits %lu, link drops %lu\n",
        what, (unsigned long)out.a.udp_rcvbuf, (unsigned long)out.b.udp_rcvbuf,
        (unsigned long)(out.a.tcp_retrans + out.b.tcp_retrans),
        (unsigned long)(out.a.link_drops + out.b.link_drops), (unsigned long)in.a.udp_rcvbuf,
        (unsigned long)in.b.udp_rcvbuf, (unsigned long)(in.a.tcp_retrans + in.b.tcp_retrans),
        (unsigned long)(in.a.link_drops + in.b.link_drops));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    bool hold = false;  // keep the namespaces and wait for Enter before measuring (for profiling)
    bool engine_pair = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        if (a == "--hold") hold = true;
        if (a == "--engine-pair") engine_pair = true;
    }
    if (auto why = netnsUnavailable()) {
        std::cerr << "cannot run: " << *why << "\n";
        return 2;
    }
    if (auto missing = missingPrograms({"wireguard-go", "wg", "iperf3", "ping", "ip"}); !missing.empty()) {
        std::cerr << "missing " << missing.front() << "\n";
        return 2;
    }
    NetNamespace a("ben");
    NetNamespace b("bgo");
    VethPair veth(a, "10.77.0.1/24", b, "10.77.0.2/24");

    const WgKeyPair engine_keys = wgGenerateKeyPair(), peer_keys = wgGenerateKeyPair();
    const WgKeyPair pair_a = wgGenerateKeyPair(), pair_b = wgGenerateKeyPair();

    WireguardGoPeer peer(b, peer_keys.privateKey, 51820, "10.66.0.2/24");
    peer.setPeer(engine_keys.publicKey, {"allowed-ips", "10.66.0.1/32"});
    EngineHost host(a, uniqueName("utun"), 1);
    a.runChecked({"ip", "addr", "add", "10.66.0.1/24", "dev", host.tunName()});
    a.runChecked({"ip", "link", "set", host.tunName(), "mtu", "1420", "up"});
    json config = {{"private_key", engine_keys.privateKey},
                   {"listen_port", 51830},
                   {"mtu", 1420},
                   {"peers", json::array({{{"public_key", peer_keys.publicKey},
                                           {"endpoint", "10.77.0.2:51820"},
                                           {"allowed_ips", {"10.66.0.2/32"}}}})}};
    std::string error;
    if (!host.start(config.dump(), &error)) {
        std::cerr << "engine did not start: " << error << "\n";
        return 1;
    }

    WireguardGoPeer go_a(a, pair_a.privateKey, 51821, "10.67.0.1/24");
    WireguardGoPeer go_b(b, pair_b.privateKey, 51822, "10.67.0.2/24");
    go_a.setPeer(pair_b.publicKey, {"allowed-ips", "10.67.0.2/32", "endpoint", "10.77.0.2:51822"});
    go_b.setPeer(pair_a.publicKey, {"allowed-ips", "10.67.0.1/32", "endpoint", "10.77.0.1:51821"});

    // Two more engines, one in each namespace, peered with each other.
    std::unique_ptr<EngineHost> ea, eb;
    if (engine_pair) {
        const WgKeyPair ka = wgGenerateKeyPair(), kb = wgGenerateKeyPair();
        ea = std::make_unique<EngineHost>(a, uniqueName("utun"), 1);
        eb = std::make_unique<EngineHost>(b, uniqueName("utun"), 1);
        a.runChecked({"ip", "addr", "add", "10.68.0.1/24", "dev", ea->tunName()});
        a.runChecked({"ip", "link", "set", ea->tunName(), "mtu", "1420", "up"});
        b.runChecked({"ip", "addr", "add", "10.68.0.2/24", "dev", eb->tunName()});
        b.runChecked({"ip", "link", "set", eb->tunName(), "mtu", "1420", "up"});
        const auto doc = [](const WgKeyPair& self, int port, const WgKeyPair& other, const char* endpoint,
                            const char* allowed) {
            return json{{"private_key", self.privateKey},
                        {"listen_port", port},
                        {"peers", json::array({{{"public_key", other.publicKey},
                                                {"endpoint", endpoint},
                                                {"allowed_ips", {allowed}}}})}}
                .dump();
        };
        if (!ea->start(doc(ka, 51840, kb, "10.77.0.2:51841", "10.68.0.2/32"), &error) ||
            !eb->start(doc(kb, 51841, ka, "10.77.0.1:51840", "10.68.0.1/32"), &error)) {
            std::cerr << "engine pair did not start: " << error << "\n";
            return 1;
        }
    }

    std::vector<std::string> server = b.execPrefix();
    server.insert(server.end(), {"iperf3", "-s"});
    ChildProcess iperf_server(server);
    std::vector<const char*> targets = {"10.66.0.2", "10.67.0.2"};
    if (engine_pair) targets.push_back("10.68.0.2");
    for (const char* target : targets) {
        if (!pollUntil(
                20s,
                [&] {
                    return a.run({"ping", "-c", "1", "-W", "1", target}).ok();
                },
                100ms)) {
            std::cerr << "no tunnel to " << target << "\n";
            return 1;
        }
    }
    pollUntil(
        5s,
        [&] {
            return a.run({"iperf3", "-c", "10.67.0.2", "-t", "1"}).ok();
        },
        200ms);
    if (hold) {
        std::cout << "engine host ready in namespace " << a.name() << "; press Enter to measure" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }

    const Measured eo = measure(a, b, "10.66.0.2", seconds, false);
    const Measured ei = measure(a, b, "10.66.0.2", seconds, true);
    const Measured po = measure(a, b, "10.67.0.2", seconds, false);
    const Measured pi = measure(a, b, "10.67.0.2", seconds, true);
    Measured bo, bi;
    if (engine_pair) {
        bo = measure(a, b, "10.68.0.2", seconds, false);
        bi = measure(a, b, "10.68.0.2", seconds, true);
    }
    const double engine_out = eo.mbits, engine_in = ei.mbits, pair_out = po.mbits, pair_in = pi.mbits;
    const double both_out = bo.mbits, both_in = bi.mbits;
    std::printf("%-34s %12s %12s\n", "iperf3 TCP, Mbit/s", "A -> B", "B -> A");
    std::printf("%-34s %12.0f %12.0f\n", "engine <-> wireguard-go", engine_out, engine_in);
    std::printf("%-34s %12.0f %12.0f\n", "wireguard-go <-> wireguard-go", pair_out, pair_in);
    std::printf("%-34s %12.2f %12.2f\n", "ratio", pair_out > 0 ? engine_out / pair_out : 0.0,
                pair_in > 0 ? engine_in / pair_in : 0.0);
    if (engine_pair) std::printf("%-34s %12.0f %12.0f\n", "engine <-> engine", both_out, both_in);
    std::printf("losses (A = engine side namespace):\n");
    print_losses("engine <-> wireguard-go", eo, ei);
    print_losses("wireguard-go <-> wireguard-go", po, pi);
    if (engine_pair) print_losses("engine <-> engine", bo, bi);
    return 0;
}

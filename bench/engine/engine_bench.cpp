// Throughput and CPU cost through three tunnel pairs on the same veth pair between two network namespaces,
// A and B, measured in one run:
//   engine pair         tulvo-engine-host (10.68.0.1)  <-> tulvo-engine-host (10.68.0.2)
//   wireguard-go pair   wireguard-go (10.67.0.1)       <-> wireguard-go (10.67.0.2)
//   forwarder pair      tulvo-bench-forwarder (10.69.0.1) <-> tulvo-bench-forwarder (10.69.0.2): the same
//                       per-packet system calls without crypto or queues, the limit of the design
// and, with --mixed, the engine against wireguard-go (10.66.0.1 <-> 10.66.0.2).
//
// Each case (iperf3 TCP and UDP, A -> B and B -> A) runs --repeat times per pair, the pairs taking turns, and
// the figures are medians with their spread: the received rate, the cores each end's process used (user and
// system time from /proc/PID/stat over the run) and the CPU seconds both ends spent per transferred gigabit.
// The ratios against the goals are medians of the ratios within each repetition. For the engine pair it also
// shows where its time went: each worker thread's busy share, its context switches per datagram and, with
// --profile (needs perf), a sampled profile of the engines and the forwarders: CPU time per datagram by what
// each end was doing.
//
// It measures two set-ups in turn: pinned, every process of the pairs and iperf3 on the first --pinned (6)
// of the cores the bench may use, and unpinned, on all of them (--setups pinned|unpinned|both).
//
// Run on demand as root; taskset limits the cores it may use.
//   tulvo_engine_bench [--seconds N] [--repeat N] [--profile] [--mixed] [--only tcp|udp] [--hold]
//                      [--pinned N] [--setups pinned|unpinned|both]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine_host/engine_host.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

using namespace tulvo::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kMtu = 1420;
// An iperf3 UDP datagram that fills the tunnel's MTU: 1420 - 20 (IPv4) - 8 (UDP).
constexpr int kUdpPayload = kMtu - 28;
constexpr int kProfileHz = 997;

// ---- reading the processes ----

double clock_ticks() {
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return ticks;
}

// The fields after the command name of a /proc stat line (field 3, the state, is at index 0).
std::vector<std::string> stat_fields(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) return fields;
    std::istringstream rest(line.substr(paren + 2));
    std::string f;
    while (rest >> f) fields.push_back(f);
    return fields;
}

struct CpuTime {
    double user = 0, system = 0;
    double total() const { return user + system; }
};

CpuTime cpu_of(const std::string& stat_path) {
    const auto f = stat_fields(stat_path);
    if (f.size() < 13) return {};
    return {std::stod(f[11]) / clock_ticks(), std::stod(f[12]) / clock_ticks()};
}

CpuTime process_cpu(pid_t pid) {
    return cpu_of("/proc/" + std::to_string(pid) + "/stat");
}

struct ThreadSample {
    std::string name;
    CpuTime cpu;
    uint64_t voluntary = 0, involuntary = 0;
};

std::map<pid_t, ThreadSample> thread_samples(pid_t pid) {
    std::map<pid_t, ThreadSample> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string dir = entry.path().string();
        ThreadSample s;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Name:") fields >> s.name;
            if (key == "voluntary_ctxt_switches:") fields >> s.voluntary;
            if (key == "nonvoluntary_ctxt_switches:") fields >> s.involuntary;
        }
        s.cpu = cpu_of(dir + "/stat");
        out[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = s;
    }
    return out;
}

// ---- where the processes run ----

// The cores this process may run on.
std::vector<int> allowed_cores() {
    std::vector<int> cores;
    cpu_set_t mask;
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &mask)) cores.push_back(c);
        }
    }
    return cores;
}

std::string core_list(const std::vector<int>& cores) {
    std::string text;
    for (int c : cores) text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

// Puts this process (so the iperf3 clients it starts) and every thread of `processes` on `cores`; threads
// made later inherit it.
void pin(const std::vector<pid_t>& processes, const std::vector<int>& cores) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int c : cores) CPU_SET(c, &mask);
    ::sched_setaffinity(0, sizeof mask, &mask);
    for (pid_t pid : processes) {
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            const auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            if (::sched_setaffinity(tid, sizeof mask, &mask) != 0) {
                std::cerr << "could not move thread " << tid << " of process " << pid << "\n";
            }
        }
    }
}

// ---- the namespaces' counters ----

// What a namespace counted: datagrams dropped at a full UDP receive buffer, TCP segments sent again, packets
// dropped at an interface's queue, and the packets through its end of the veth (the tunnels' datagrams).
struct Counters {
    uint64_t udp_rcvbuf = 0, tcp_retrans = 0, link_drops = 0, veth_packets = 0;
    Counters operator-(const Counters& o) const {
        return {udp_rcvbuf - o.udp_rcvbuf, tcp_retrans - o.tcp_retrans, link_drops - o.link_drops,
                veth_packets - o.veth_packets};
    }
};

Counters counters(const NetNamespace& ns, const std::string& veth) {
    Counters c;
    CommandResult r = ns.run({"nstat", "-az"});
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        uint64_t value = 0;
        if (!(fields >> name >> value)) continue;  // the "#kernel" header
        if (name == "UdpRcvbufErrors" || name == "Udp6RcvbufErrors") c.udp_rcvbuf += value;
        if (name == "TcpRetransSegs") c.tcp_retrans += value;
    }
    r = ns.run({"ip", "-s", "-j", "link"});
    json links = json::parse(r.output, nullptr, false);
    if (links.is_array()) {
        for (const json& link : links) {
            if (!link.contains("stats64")) continue;
            const json& s = link["stats64"];
            c.link_drops += s["tx"].value("dropped", uint64_t{0}) + s["rx"].value("dropped", uint64_t{0});
            if (link.value("ifname", "") == veth) {
                c.veth_packets +=
                    s["tx"].value("packets", uint64_t{0}) + s["rx"].value("packets", uint64_t{0});
            }
        }
    }
    return c;
}

// ---- what is measured ----

struct Case {
    const char* name;
    bool udp;
    bool reverse;  // B -> A
};

const Case kCases[] = {
    {"TCP A->B", false, false},
    {"TCP B->A", false, true},
    {"UDP A->B", true, false},
    {"UDP B->A", true, true},
};

struct Pair {
    std::string name;
    std::string server;  // the tunnel address in B
    pid_t a = -1, b = -1;
    bool engine = false;  // both ends are engines: their threads are shown
};

struct Sample {
    bool ok = false;
    double mbits = 0;
    double gigabits = 0;  // received
    double wall = 0;      // seconds
    CpuTime a, b;
    Counters ca, cb;
    std::map<pid_t, ThreadSample> ta, tb;  // thread deltas

    // Context switches of all of one end's threads per 1000 datagrams through the veth.
    double switches(bool end_a) const {
        uint64_t n = 0;
        for (const auto& [tid, t] : end_a ? ta : tb) n += t.voluntary + t.involuntary;
        return double(n) * 1000 / double(std::max<uint64_t>(1, ca.veth_packets));
    }

    double cores_a() const { return wall > 0 ? a.total() / wall : 0; }
    double cores_b() const { return wall > 0 ? b.total() / wall : 0; }
    double cpu_per_gigabit() const { return gigabits > 0 ? (a.total() + b.total()) / gigabits : 0; }
};

std::map<pid_t, ThreadSample> thread_delta(const std::map<pid_t, ThreadSample>& before,
                                           const std::map<pid_t, ThreadSample>& after) {
    std::map<pid_t, ThreadSample> out;
    for (const auto& [tid, s] : after) {
        auto it = before.find(tid);
        if (it == before.end()) continue;
        ThreadSample d = s;
        d.cpu.user -= it->second.cpu.user;
        d.cpu.system -= it->second.cpu.system;
        d.voluntary -= it->second.voluntary;
        d.involuntary -= it->second.involuntary;
        out[tid] = d;
    }
    return out;
}

struct Bench {
    const NetNamespace& a;
    const NetNamespace& b;
    std::string veth_a, veth_b;
    int seconds = 10;

    // One iperf3 run through a pair, with the processes' CPU and the namespaces' counters around it.
    Sample run(const Pair& pair, const Case& c) const {
        Sample s;
        const Counters ca0 = counters(a, veth_a), cb0 = counters(b, veth_b);
        const std::map<pid_t, ThreadSample> ta0 = thread_samples(pair.a), tb0 = thread_samples(pair.b);
        const CpuTime a0 = process_cpu(pair.a), b0 = process_cpu(pair.b);
        const auto start = std::chrono::steady_clock::now();

        std::vector<std::string> argv = a.execPrefix();
        argv.insert(argv.end(), {"timeout", std::to_string(seconds + 30), "iperf3", "-c", pair.server, "-t",
                                 std::to_string(seconds), "-J"});
        if (c.udp) argv.insert(argv.end(), {"-u", "-b", "0", "-l", std::to_string(kUdpPayload)});
        if (c.reverse) argv.push_back("-R");
        CommandResult r = runCommand(argv);

        s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const CpuTime a1 = process_cpu(pair.a), b1 = process_cpu(pair.b);
        s.a = {a1.user - a0.user, a1.system - a0.system};
        s.b = {b1.user - b0.user, b1.system - b0.system};
        s.ta = thread_delta(ta0, thread_samples(pair.a));
        s.tb = thread_delta(tb0, thread_samples(pair.b));
        s.ca = counters(a, veth_a) - ca0;
        s.cb = counters(b, veth_b) - cb0;

        const size_t brace = r.output.find('{');
        if (!r.ok() || brace == std::string::npos) {
            std::cerr << pair.name << ", " << c.name << ": iperf3 failed: " << r.output.substr(0, 400)
                      << "\n";
            return s;
        }
        json j = json::parse(r.output.substr(brace), nullptr, false);
        if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) return s;
        const json& received = j["end"]["sum_received"];
        s.mbits = received.value("bits_per_second", 0.0) / 1e6;
        s.gigabits = received.value("bytes", 0.0) * 8 / 1e9;
        s.ok = s.gigabits > 0;
        return s;
    }
};

// ---- statistics ----

struct Spread {
    double median = 0, low = 0, high = 0;
    bool valid = false;
};

Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    s.valid = true;
    return s;
}

std::string show(const Spread& s, const char* format) {
    if (!s.valid) return "-";
    const auto one = [format](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, format, v);
        return std::string(buf);
    };
    return one(s.median) + " [" + one(s.low) + "-" + one(s.high) + "]";
}

template <class F>
Spread over(const std::vector<Sample>& samples, F f) {
    std::vector<double> v;
    for (const Sample& s : samples) {
        if (s.ok) v.push_back(f(s));
    }
    return spread(v);
}

// ---- the profile ----

// The system call a user-space frame makes: "sendto" for __libc_sendto, "readv" for __GI___readv.
std::string syscall_name(std::string sym) {
    for (const char* prefix : {"__GI___", "__libc_", "__"}) {
        if (sym.rfind(prefix, 0) == 0) {
            sym.erase(0, std::string(prefix).size());
            break;
        }
    }
    if (sym.find("pthread_cond") != std::string::npos || sym.find("futex") != std::string::npos)
        return "futex";
    return sym;
}

// What a sampled process was doing, from the sample's stack (leaf first): user-space code by its library, and
// kernel time by the system call it serves (named by the first user-space frame), with switching threads
// (sleeping, being woken, being preempted) and waking another thread told apart.
std::string classify(const std::vector<std::string>& symbols, const std::vector<std::string>& dsos) {
    if (symbols.empty()) return "other";
    const auto in_kernel = [&](size_t i) { return dsos[i].find("kernel") != std::string::npos; };
    if (!in_kernel(0)) {
        const std::string& dso = dsos.front();
        if (dso.find("libsodium") != std::string::npos) return "crypto (libsodium)";
        if (dso.find("libcrypto") != std::string::npos) return "crypto (libcrypto)";
        if (dso.find("tulvo-") != std::string::npos) return "own code";
        if (dso.find("libc.so") != std::string::npos || dso.find("libstdc++") != std::string::npos ||
            dso.find("ld-linux") != std::string::npos)
            return "C and C++ libraries";
        return "other";
    }
    bool schedule = false, wake = false, softirq = false;
    std::string call;
    for (size_t i = 0; i < symbols.size(); ++i) {
        const std::string& sym = symbols[i];
        if (!in_kernel(i)) {
            call = syscall_name(sym);
            break;
        }
        if (sym == "__schedule" || sym.rfind("finish_task_switch", 0) == 0) schedule = true;
        if (sym == "try_to_wake_up") wake = true;
        if (sym == "handle_softirqs" || sym == "__do_softirq") softirq = true;
    }
    if (schedule) return "kernel: switching threads";
    if (wake) return "kernel: waking another thread";
    if (call == "sendto" || call == "recvfrom" || call == "readv" || call == "writev") {
        return "kernel: " + call + (softirq ? ", the receiver's side" : "");
    }
    if (call.rfind("epoll", 0) == 0) return "kernel: epoll";
    if (call == "futex" || call.rfind("lll_", 0) == 0) return "kernel: futex";
    return "kernel: other";
}

// Sample shares per end ("A" or "B") and category, from `perf script` over a recording of both engines.
std::map<std::string, std::map<std::string, uint64_t>> profile_shares(const std::string& data, pid_t a,
                                                                      pid_t b) {
    std::map<std::string, std::map<std::string, uint64_t>> out;
    CommandResult r = runCommand({"perf", "script", "-i", data, "-F", "pid,ip,sym,dso"});
    std::istringstream in(r.output);
    std::string line, end;
    std::vector<std::string> symbols, dsos;
    const auto flush = [&] {
        if (!end.empty() && !symbols.empty()) ++out[end][classify(symbols, dsos)];
        symbols.clear();
        dsos.clear();
        end.clear();
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] != '\t') {  // "<pid> ", right-aligned
            flush();
            const pid_t pid = static_cast<pid_t>(std::atol(line.c_str()));
            end = pid == a ? "A" : pid == b ? "B" : "";
            continue;
        }
        // "\t<ip> <symbol> (<dso>)"
        std::istringstream frame(line);
        std::string ip;
        frame >> ip;
        std::string rest;
        std::getline(frame, rest);
        const size_t open = rest.rfind(" (");
        std::string sym = open == std::string::npos ? rest : rest.substr(0, open);
        sym.erase(0, sym.find_first_not_of(' '));
        const size_t plus = sym.find("+0x");
        if (plus != std::string::npos) sym.erase(plus);
        symbols.push_back(sym);
        dsos.push_back(open == std::string::npos ? "" : rest.substr(open + 2));
    }
    flush();
    return out;
}

// ---- one set-up: measuring ----

// What one set-up measures: the cases through the pairs, with the bench that runs them.
struct Setup {
    const Bench& bench;
    const std::vector<Pair>& pairs;
    const std::vector<Case>& cases;
    int repeat = 5;
    bool profile = false;
};

// samples[case][pair][repetition]
using Samples = std::vector<std::vector<std::vector<Sample>>>;

// Every case through every pair `repeat` times, the pairs taking turns.
Samples measure(const Setup& setup) {
    Samples samples(setup.cases.size(), std::vector<std::vector<Sample>>(setup.pairs.size()));
    for (int rep = 0; rep < setup.repeat; ++rep) {
        for (size_t c = 0; c < setup.cases.size(); ++c) {
            for (size_t p = 0; p < setup.pairs.size(); ++p) {
                samples[c][p].push_back(setup.bench.run(setup.pairs[p], setup.cases[c]));
            }
        }
        std::fprintf(stderr, "repetition %d of %d done\n", rep + 1, setup.repeat);
    }
    return samples;
}

// One sampled run of a case through a pair.
struct Profile {
    Sample sample;
    std::map<std::string, std::map<std::string, uint64_t>> shares;  // end -> category -> samples
};

constexpr size_t kProfiled[] = {0, 2};  // engine pair, forwarder pair

// profiles[case][of kProfiled]: one more run of each case through the engine pair and the forwarder pair,
// sampled by perf.
std::vector<std::vector<Profile>> profile_runs(const Setup& setup) {
    std::vector<std::vector<Profile>> profiles(setup.cases.size());
    for (size_t c = 0; c < setup.cases.size(); ++c) {
        for (size_t p : kProfiled) {
            const Pair& pair = setup.pairs[p];
            const std::string data = "/tmp/tulvo-bench-perf-" + std::to_string(::getpid()) + ".data";
            ChildProcess recorder({"perf", "record", "-q", "-g", "-e", "cpu-clock", "-F",
                                   std::to_string(kProfileHz), "-p",
                                   std::to_string(pair.a) + "," + std::to_string(pair.b), "-o", data, "--",
                                   "sleep", std::to_string(setup.bench.seconds)});
            Profile prof;
            prof.sample = setup.bench.run(pair, setup.cases[c]);
            pollUntil(30s, [&] { return !recorder.running(); });
            prof.shares = profile_shares(data, pair.a, pair.b);
            if (prof.shares.empty()) std::cerr << "perf recorded nothing: " << recorder.output() << "\n";
            ::unlink(data.c_str());
            profiles[c].push_back(std::move(prof));
        }
    }
    return profiles;
}

// ---- one set-up: the report ----

void print_header(const Setup& setup, const std::string& name, const std::string& cores,
                  const std::string& load_before, const std::string& load_after) {
    std::printf(
        "Throughput through three tunnel pairs on one veth pair, %d run%s of %d s per case and pair\n",
        setup.repeat, setup.repeat == 1 ? "" : "s", setup.bench.seconds);
    std::printf("%s: every process of the pairs and iperf3 on cores %s\n", name.c_str(), cores.c_str());
    std::printf("load average before: %s", load_before.c_str());
    std::printf("load average after:  %s", load_after.c_str());
    std::printf(
        "Figures are medians [lowest-highest]. Mbit/s as received; cores: CPU time of each end's process\n"
        "over the run (user + system, /proc/PID/stat) per second; CPU s/Gbit: both ends' CPU seconds per\n"
        "received gigabit; switches: context switches of all of an end's threads per 1000 datagrams.\n");
}

// Per case: each pair's throughput, cores, cost and switches, then each pair's losses.
void print_figures(const Setup& setup, const Samples& samples) {
    const std::vector<Pair>& pairs = setup.pairs;
    for (size_t c = 0; c < setup.cases.size(); ++c) {
        std::printf("\n%-24s %-20s %-18s %-18s %-18s %-16s %-16s\n", setup.cases[c].name, "Mbit/s", "cores A",
                    "cores B", "CPU s/Gbit", "switches A", "switches B");
        for (size_t p = 0; p < pairs.size(); ++p) {
            const auto& v = samples[c][p];
            std::printf("  %-22s %-20s %-18s %-18s %-18s %-16s %-16s\n", pairs[p].name.c_str(),
                        show(over(v, [](const Sample& s) { return s.mbits; }), "%.0f").c_str(),
                        show(over(v, [](const Sample& s) { return s.cores_a(); }), "%.2f").c_str(),
                        show(over(v, [](const Sample& s) { return s.cores_b(); }), "%.2f").c_str(),
                        show(over(v, [](const Sample& s) { return s.cpu_per_gigabit(); }), "%.2f").c_str(),
                        show(over(v, [](const Sample& s) { return s.switches(true); }), "%.0f").c_str(),
                        show(over(v, [](const Sample& s) { return s.switches(false); }), "%.0f").c_str());
        }
        for (size_t p = 0; p < pairs.size(); ++p) {
            const auto& v = samples[c][p];
            std::printf(
                "  %-22s losses: UDP receive buffer A %s B %s, TCP retransmits %s, queue drops %s\n",
                pairs[p].name.c_str(),
                show(over(v, [](const Sample& s) { return double(s.ca.udp_rcvbuf); }), "%.0f").c_str(),
                show(over(v, [](const Sample& s) { return double(s.cb.udp_rcvbuf); }), "%.0f").c_str(),
                show(over(v, [](const Sample& s) { return double(s.ca.tcp_retrans + s.cb.tcp_retrans); }),
                     "%.0f")
                    .c_str(),
                show(over(v, [](const Sample& s) { return double(s.ca.link_drops + s.cb.link_drops); }),
                     "%.0f")
                    .c_str());
        }
    }
}

// The ratios of the engine pair's figures (pair 0) against the goals, medians of the ratios within each
// repetition.
void print_goals(const Setup& setup, const Samples& samples) {
    const std::vector<Case>& cases = setup.cases;
    const auto ratio = [&](size_t c, size_t p, size_t q, auto f) {
        std::vector<double> v;
        for (size_t r = 0; r < samples[c][p].size(); ++r) {
            const Sample& x = samples[c][p][r];
            const Sample& y = samples[c][q][r];
            if (x.ok && y.ok && f(y) > 0) v.push_back(f(x) / f(y));
        }
        return spread(v);
    };
    const auto mbits = [](const Sample& s) { return s.mbits; };
    const auto cost = [](const Sample& s) { return s.cpu_per_gigabit(); };
    // Both workers on one direction's packets can beat a forwarder with one thread per direction in UDP;
    // TCP's acknowledgements keep the other direction busy too.
    struct Goal {
        const char* name;
        size_t against;
        bool throughput;
        double tcp, udp;  // the target by the case's protocol
    };
    const Goal goals[] = {
        {"engine / wireguard-go, Mbit/s", 1, true, 1.30, 1.30},
        {"engine / wireguard-go, CPU s/Gbit", 1, false, 0.50, 0.50},
        {"engine / forwarder, Mbit/s", 2, true, 0.80, 1.00},
    };
    std::printf(
        "\nAgainst the goals (median of the ratios within each run [lowest-highest]; + met, - not met)\n");
    std::printf("  %-36s %-14s", "", "goal TCP, UDP");
    for (const Case& c : cases) std::printf(" %-20s", c.name);
    std::printf("\n");
    for (const Goal& g : goals) {
        const char* relation = g.throughput ? ">=" : "<=";
        std::printf("  %-36s %s %.2f, %.2f ", g.name, relation, g.tcp, g.udp);
        for (size_t c = 0; c < cases.size(); ++c) {
            const double target = cases[c].udp ? g.udp : g.tcp;
            const Spread s = g.throughput ? ratio(c, 0, g.against, mbits) : ratio(c, 0, g.against, cost);
            const bool met = s.valid && (g.throughput ? s.median >= target : s.median <= target);
            std::printf(" %-20s", (show(s, "%.2f") + (s.valid ? (met ? " +" : " -") : "")).c_str());
        }
        std::printf("\n");
    }
}

// Each worker thread of one end ("A" or "B") of the engine pair: its busy share and switches, medians over
// the runs of a case, the threads lined up by their rank in CPU time within each run.
void print_workers(const char* end, const std::vector<Sample>& runs) {
    const bool is_a = end[0] == 'A';
    std::vector<std::vector<std::array<double, 4>>> ranked;  // [run][rank] {user, sys, vol, invol}
    for (const Sample& s : runs) {
        if (!s.ok) continue;
        const auto& threads = is_a ? s.ta : s.tb;
        const double datagrams = double(std::max<uint64_t>(1, s.ca.veth_packets));
        std::vector<std::array<double, 4>> workers;
        for (const auto& [tid, t] : threads) {
            if (t.name != "tulvo-engine") continue;
            workers.push_back({t.cpu.user / s.wall * 100, t.cpu.system / s.wall * 100,
                               double(t.voluntary) * 1000 / datagrams,
                               double(t.involuntary) * 1000 / datagrams});
        }
        std::sort(workers.begin(), workers.end(),
                  [](const auto& x, const auto& y) { return x[0] + x[1] > y[0] + y[1]; });
        ranked.push_back(workers);
    }
    if (ranked.empty()) return;
    for (size_t w = 0; w < ranked.front().size(); ++w) {
        std::vector<double> user, sys, vol, invol;
        for (const auto& run : ranked) {
            if (w >= run.size()) continue;
            user.push_back(run[w][0]);
            sys.push_back(run[w][1]);
            vol.push_back(run[w][2]);
            invol.push_back(run[w][3]);
        }
        std::printf("    %s worker %zu: busy %3.0f%% (user %2.0f%%, system %2.0f%%), switches %.1f + %.1f\n",
                    end, w + 1, spread(user).median + spread(sys).median, spread(user).median,
                    spread(sys).median, spread(vol).median, spread(invol).median);
    }
}

// The sampled runs of one case: CPU microseconds per datagram through the veth, by what the process did.
void print_profile(const std::vector<Profile>& profiles) {
    std::map<std::string, std::array<double, 4>> rows;  // engine A, engine B, forwarder A, forwarder B
    std::array<double, 4> totals{};
    for (size_t p = 0; p < 2; ++p) {
        const Profile& prof = profiles[p];
        const double datagrams = double(std::max<uint64_t>(1, prof.sample.ca.veth_packets));
        for (size_t e = 0; e < 2; ++e) {
            const auto it = prof.shares.find(e == 0 ? "A" : "B");
            if (it == prof.shares.end()) continue;
            for (const auto& [what, n] : it->second) {
                const double us = double(n) / kProfileHz / datagrams * 1e6;
                rows[what][p * 2 + e] += us;
                totals[p * 2 + e] += us;
            }
        }
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [what, v] : rows) order.push_back({v[0] + v[1], what});
    std::sort(order.rbegin(), order.rend());
    std::printf("    sampled, CPU us per datagram    engine A  engine B  forwarder A  forwarder B\n");
    for (const auto& [sum, what] : order) {
        const auto& v = rows[what];
        if (v[0] + v[1] + v[2] + v[3] < 0.05) continue;
        std::printf("      %-32s %6.2f    %6.2f    %6.2f       %6.2f\n", what.c_str(), v[0], v[1], v[2],
                    v[3]);
    }
    std::printf("      %-32s %6.2f    %6.2f    %6.2f       %6.2f\n", "all", totals[0], totals[1], totals[2],
                totals[3]);
}

// Where the engine pair's time goes, per case: its worker threads, and with the profile what it did.
void print_where_time_goes(const Setup& setup, const Samples& samples,
                           const std::vector<std::vector<Profile>>& profiles) {
    std::printf(
        "\nWhere the engine pair's time goes (medians over the runs; per worker thread: busy share of the\n"
        "run as user + system, context switches per 1000 datagrams on the veth as voluntary + "
        "involuntary)\n");
    for (size_t c = 0; c < setup.cases.size(); ++c) {
        std::printf("  %s\n", setup.cases[c].name);
        for (const char* end : {"A", "B"}) print_workers(end, samples[c][0]);
        if (setup.profile && profiles[c].size() == 2) print_profile(profiles[c]);
    }
}

// Runs every case through every pair `repeat` times, the pairs taking turns, then reports the figures, the
// ratios against the goals and where the engine's time goes.
void measure_and_report(const Setup& setup, const std::string& name, const std::string& cores) {
    const std::string load_before = runCommand({"cat", "/proc/loadavg"}).output;
    const Samples samples = measure(setup);
    const std::vector<std::vector<Profile>> profiles =
        setup.profile ? profile_runs(setup) : std::vector<std::vector<Profile>>(setup.cases.size());
    const std::string load_after = runCommand({"cat", "/proc/loadavg"}).output;
    print_header(setup, name, cores, load_before, load_after);
    print_figures(setup, samples);
    print_goals(setup, samples);
    print_where_time_goes(setup, samples, profiles);
}

// ---- the command line ----

struct Options {
    int seconds = 10, repeat = 5, pinned = 6;
    bool hold = false, profile = false, mixed = false;
    std::string only, setups = "both";
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) o.seconds = std::atoi(argv[++i]);
        if (arg == "--repeat" && i + 1 < argc) o.repeat = std::max(1, std::atoi(argv[++i]));
        if (arg == "--only" && i + 1 < argc) o.only = argv[++i];
        if (arg == "--pinned" && i + 1 < argc) o.pinned = std::max(1, std::atoi(argv[++i]));
        if (arg == "--setups" && i + 1 < argc) o.setups = argv[++i];
        if (arg == "--hold") o.hold = true;
        if (arg == "--profile") o.profile = true;
        if (arg == "--mixed") o.mixed = true;
    }
    return o;
}

// Why the bench cannot run here (no namespaces, a program missing); none when it can.
std::optional<std::string> cannot_run(const Options& options) {
    if (auto why = netnsUnavailable()) return "cannot run: " + *why;
    std::vector<std::string> needed = {"wireguard-go", "wg", "iperf3", "ping", "ip", "nstat", "timeout"};
    if (options.profile) needed.push_back("perf");
    if (auto missing = missingPrograms(needed); !missing.empty()) return "missing " + missing.front();
    return std::nullopt;
}

// The cases --only leaves.
std::vector<Case> cases_of(const std::string& only) {
    std::vector<Case> cases;
    for (const Case& c : kCases) {
        if (only.empty() || (only == "udp") == c.udp) cases.push_back(c);
    }
    return cases;
}

// The set-ups --setups asks for: pinned, on the first --pinned of the cores the bench may use, and unpinned,
// on all of them (when that is more).
struct Choice {
    const char* name;
    std::vector<int> cores;
};

std::vector<Choice> choices_of(const Options& options, const std::vector<int>& usable_cores) {
    std::vector<int> pinned_cores(
        usable_cores.begin(),
        usable_cores.begin() + std::min<std::ptrdiff_t>(options.pinned, std::ssize(usable_cores)));
    std::vector<Choice> choices;
    if (options.setups != "unpinned") choices.push_back({"pinned", pinned_cores});
    if (options.setups != "pinned" && usable_cores.size() > pinned_cores.size())
        choices.push_back({"unpinned", usable_cores});
    return choices;
}

// ---- the tunnel pairs ----

void up(const NetNamespace& ns, const std::string& dev, const char* address) {
    ns.runChecked({"ip", "addr", "add", address, "dev", dev});
    ns.runChecked({"ip", "link", "set", dev, "mtu", std::to_string(kMtu), "up"});
}

// An engine's configuration with one peer.
std::string engine_document(const WgKeyPair& self, int port, const std::string& other, const char* endpoint,
                            const char* allowed) {
    return json{
        {"private_key", self.privateKey},
        {"listen_port", port},
        {"mtu", kMtu},
        {"peers", json::array({{{"public_key", other}, {"endpoint", endpoint}, {"allowed_ips", {allowed}}}})}}
        .dump();
}

// The tunnel pairs between A and B, each end running until the pairs go.
class Tunnels {
  public:
    Tunnels(const NetNamespace& a, const NetNamespace& b) : a_(a), b_(b) {}

    // Starts the engine pair, the wireguard-go pair, the forwarder pair and with `mixed` the engine against
    // wireguard-go; false, with why on stderr, when one does not start.
    bool start(bool mixed) {
        if (!startEnginePair()) return false;
        startWireguardGoPair();
        if (!startForwarderPair()) return false;
        return !mixed || startMixedPair();
    }

    std::vector<Pair> pairs() const {
        std::vector<Pair> pairs = {
            {"engine pair", "10.68.0.2", ea_->pid(), eb_->pid(), true},
            {"wireguard-go pair", "10.67.0.2", goA_->pid(), goB_->pid(), false},
            {"forwarder pair", "10.69.0.2", fa_.pid(), fb_.pid(), false},
        };
        if (em_) pairs.push_back({"engine <-> wireguard-go", "10.66.0.2", em_->pid(), gm_->pid(), false});
        return pairs;
    }

  private:
    bool startEnginePair() {
        const WgKeyPair ka = wgGenerateKeyPair(), kb = wgGenerateKeyPair();
        ea_.emplace(a_, uniqueName("utun"), 1);
        eb_.emplace(b_, uniqueName("utun"), 1);
        up(a_, ea_->tunName(), "10.68.0.1/24");
        up(b_, eb_->tunName(), "10.68.0.2/24");
        std::string error;
        if (!ea_->start(engine_document(ka, 51840, kb.publicKey, "10.77.0.2:51841", "10.68.0.2/32"),
                        &error) ||
            !eb_->start(engine_document(kb, 51841, ka.publicKey, "10.77.0.1:51840", "10.68.0.1/32"),
                        &error)) {
            std::cerr << "engine pair did not start: " << error << "\n";
            return false;
        }
        return true;
    }

    void startWireguardGoPair() {
        const WgKeyPair ga = wgGenerateKeyPair(), gb = wgGenerateKeyPair();
        goA_.emplace(a_, ga.privateKey, 51821, "10.67.0.1/24");
        goB_.emplace(b_, gb.privateKey, 51822, "10.67.0.2/24");
        goA_->setPeer(gb.publicKey, {"allowed-ips", "10.67.0.2/32", "endpoint", "10.77.0.2:51822"});
        goB_->setPeer(ga.publicKey, {"allowed-ips", "10.67.0.1/32", "endpoint", "10.77.0.1:51821"});
    }

    bool startForwarderPair() {
        const std::string fa_tun = uniqueName("fwd"), fb_tun = uniqueName("fwd");
        const auto forwarder = [](const NetNamespace& ns, const std::string& tun, const char* port,
                                  const char* peer) {
            std::vector<std::string> args = ns.execPrefix();
            args.insert(args.end(),
                        {TULVO_BENCH_FORWARDER_PATH, "--tun", tun, "--listen", port, "--peer", peer});
            return ChildProcess(args);
        };
        fa_ = forwarder(a_, fa_tun, "51850", "10.77.0.2:51851");
        fb_ = forwarder(b_, fb_tun, "51851", "10.77.0.1:51850");
        for (ChildProcess* f : {&fa_, &fb_}) {
            if (!pollUntil(10s, [&] { return f->output().find("ready") != std::string::npos; })) {
                std::cerr << "forwarder did not start: " << f->output() << "\n";
                return false;
            }
        }
        up(a_, fa_tun, "10.69.0.1/24");
        up(b_, fb_tun, "10.69.0.2/24");
        return true;
    }

    bool startMixedPair() {
        const WgKeyPair km = wgGenerateKeyPair(), gmk = wgGenerateKeyPair();
        em_.emplace(a_, uniqueName("utun"), 1);
        up(a_, em_->tunName(), "10.66.0.1/24");
        gm_.emplace(b_, gmk.privateKey, 51820, "10.66.0.2/24");
        gm_->setPeer(km.publicKey, {"allowed-ips", "10.66.0.1/32"});
        std::string error;
        if (!em_->start(engine_document(km, 51830, gmk.publicKey, "10.77.0.2:51820", "10.66.0.2/32"),
                        &error)) {
            std::cerr << "engine did not start: " << error << "\n";
            return false;
        }
        return true;
    }

    const NetNamespace& a_;
    const NetNamespace& b_;
    std::optional<EngineHost> ea_, eb_;
    std::optional<WireguardGoPeer> goA_, goB_;
    ChildProcess fa_, fb_;
    std::optional<EngineHost> em_;
    std::optional<WireguardGoPeer> gm_;
};

// Waits until a ping goes through every pair, then until iperf3 gets through the first; false, with the pair
// on stderr, when a pair carries nothing.
bool wait_for_tunnels(const NetNamespace& a, const std::vector<Pair>& pairs) {
    for (const Pair& p : pairs) {
        if (!pollUntil(
                20s,
                [&] {
                    return a.run({"ping", "-c", "1", "-W", "1", p.server}).ok();
                },
                100ms)) {
            std::cerr << "no tunnel through the " << p.name << "\n";
            return false;
        }
    }
    pollUntil(
        5s,
        [&] {
            return a.run({"iperf3", "-c", pairs[0].server, "-t", "1"}).ok();
        },
        200ms);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (auto why = cannot_run(options)) {
        std::cerr << *why << "\n";
        return 2;
    }
    const std::vector<int> usable_cores = allowed_cores();

    NetNamespace a("ben");
    NetNamespace b("bgo");
    VethPair veth(a, "10.77.0.1/24", b, "10.77.0.2/24");
    Tunnels tunnels(a, b);
    if (!tunnels.start(options.mixed)) return 1;
    const std::vector<Pair> pairs = tunnels.pairs();

    std::vector<std::string> server = b.execPrefix();
    server.insert(server.end(), {"iperf3", "-s"});
    ChildProcess iperf_server(server);
    if (!wait_for_tunnels(a, pairs)) return 1;
    if (options.hold) {
        std::cout << "ready in namespaces " << a.name() << " and " << b.name() << "; engines " << pairs[0].a
                  << " and " << pairs[0].b << "; press Enter to measure" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }

    const std::vector<Case> cases = cases_of(options.only);
    const Bench bench{a, b, veth.nameA(), veth.nameB(), options.seconds};
    const Setup setup{bench, pairs, cases, options.repeat, options.profile};
    std::vector<pid_t> processes = {iperf_server.pid()};
    for (const Pair& p : pairs) processes.insert(processes.end(), {p.a, p.b});
    const std::vector<Choice> choices = choices_of(options, usable_cores);
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) std::printf("\n\n");
        pin(processes, choices[i].cores);
        measure_and_report(setup, choices[i].name, core_list(choices[i].cores));
        std::fflush(stdout);
    }
    return 0;
}

#pragma once
// What the app's benchmarks share: their command line (the sizes of the tunnel list and the rounds
// per size), the machine's load, the tunnel texts they store and the medians they report.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TulvoKit/WGKey.hpp"

namespace tulvo::bench {

struct RunOptions {
    std::vector<int> sizes{1, 10, 100, 250};
    int repeat = 7;
    bool profile = false;  // only where `allowProfile`
};

// The options of the command line, or none (after a usage line) when it cannot be read.
inline std::optional<RunOptions> readOptions(int argc, char** argv, bool allowProfile) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (allowProfile && arg == "--profile") {
            options.profile = true;
        } else if (arg == "--sizes" && i + 1 < argc) {
            options.sizes.clear();
            std::stringstream in(argv[++i]);
            for (std::string part; std::getline(in, part, ',');)
                options.sizes.push_back(std::atoi(part.c_str()));
        } else if (arg == "--repeat" && i + 1 < argc) {
            options.repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--sizes 1,10,100,250] [--repeat N]%s\n", argv[0],
                         allowProfile ? " [--profile]" : "");
            return std::nullopt;
        }
    }
    return options;
}

// The 1-, 5- and 15-minute load averages.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A tunnel text of its own for every number: its own keys, address and endpoint.
inline std::string tunnelText(int number) {
    const WGKey key = WGKey::generatePrivate();
    const WGKey peer = WGKey::generatePrivate().publicKey();
    return "[Interface]\nPrivateKey = " + key.base64() + "\nAddress = 10." +
           std::to_string(number / 250 % 250) + "." + std::to_string(number % 250 + 1) +
           ".2/32\nDNS = 10.0.0.1\n\n[Peer]\nPublicKey = " + peer.base64() + "\nEndpoint = vpn" +
           std::to_string(number) + ".example.net:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n";
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tulvo::bench

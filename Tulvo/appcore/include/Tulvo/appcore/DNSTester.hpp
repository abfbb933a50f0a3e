#pragma once
// One host-name lookup with the system's own resolver, timed, for the diagnostics window's DNS
// test, and the texts that show and speak its result.

#include <netdb.h>

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::appcore {

namespace DNSTester {

struct Result {
    std::string name;                  // as it was looked up
    std::vector<std::string> answers;  // numeric addresses, each once, in the resolver's order
    double milliseconds = 0;           // how long the resolver call took
    std::optional<std::string> error;  // the resolver's message on failure

    friend bool operator==(const Result&, const Result&) = default;
};

// The resolver call, replaceable in tests: getaddrinfo's signature and contract (the list is
// freed with freeaddrinfo).
using Resolver = std::function<int(const char* name, const addrinfo* hints, addrinfo** list)>;

// Looks the name up with getaddrinfo (datagram sockets, any family, no flags), timed on the
// boot-time clock, which keeps counting while the computer sleeps. Blocks; any thread.
Result resolveNow(const std::string& name, const Resolver& resolver = {});

// resolveNow on a worker thread; the caller resumes on the main thread. Never throws.
QCoro::Task<Result> resolve(std::string name);

}  // namespace DNSTester

// The text shown for a result ("example.org (12 ms)" and the addresses on the lines after, or
// "example.org: <reason> (12 ms)"), or with `spoken` the text read aloud for it, with the unit
// written out.
std::string dnsResultText(const DNSTester::Result& result, bool spoken);

}  // namespace tulvo::appcore

/*
 * Turns endpoint host names into numeric "address:port" texts, preferring IPv4. resolve() spawns
 * one answer() per distinct name; each runs the blocking lookup() on a small thread pool, where
 * handleReply() gathers replies until the address families are settled or time runs out. choose()
 * then picks one text, staying with the earlier address if it is still offered. A name without a
 * usable answer is simply absent from the result.
 */
#include "TulvoTunnel/EndpointResolver.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "TulvoTunnel/Engine.hpp"
#include "TulvoTunnel/ProviderLog.hpp"

namespace tulvo::EndpointResolver {

namespace {

// The lookups' concurrent queue, created on first use and kept for the process.
asio::thread_pool& queue() {
    // Four lookups can block at once and a fifth waits for a thread; its timeout starts only
    // inside lookup(), so the waiting is not counted. The pool is never deleted, so process exit
    // does not join threads still in a lookup.
    static asio::thread_pool* pool = new asio::thread_pool(4);
    return *pool;
}

std::mutex& serversMutex() {
    static std::mutex m;
    return m;
}

// Access only with serversMutex() held.
std::vector<std::string>& testServers() {
    static std::vector<std::string> servers;
    return servers;
}

// Keeps the order of arrival, which matters because choose() falls back to the first entry.
void appendOnce(std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

void setServersForTesting(std::vector<std::string> servers) {
    std::lock_guard g(serversMutex());
    testServers() = std::move(servers);
}

// Tells whether a resolved address can serve as a remote endpoint. Null and families other than
// IPv4 and IPv6 are refused.
bool isUsable(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        // Converted to host order so that the masks and ranges read from the most significant
        // byte: 0xA9FE0307 masked with 0xFFFF0000 gives 0xA9FE0000 and is refused as link-local.
        const std::uint32_t a = ntohl(in->sin_addr.s_addr);
        const std::uint32_t first = a >> 24;
        if (first == 0 || first == 127) return false;
        if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
        if (a >= 0xE0000000u) return false;                  // 224.0.0.0 and above
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        // A scoped address has meaning only on one link of this host.
        if (in6->sin6_scope_id != 0) return false;
        const std::uint8_t* b = in6->sin6_addr.s6_addr;
        // The prefix is ten bits long, so only the top two bits of the second byte count: 0x80 to
        // 0xBF all mask to 0x80.
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
        if (b[0] == 0xFF) return false;                           // ff00::/8
        bool zero12 = true;
        for (int i = 0; i < 12; ++i) zero12 = zero12 && b[i] == 0;
        if (zero12) return false;  // ::/96, which holds :: and ::1
        // An IPv4 address in IPv6 form would otherwise get past the IPv4 checks above.
        bool mapped = b[10] == 0xFF && b[11] == 0xFF;
        for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
        if (mapped) return false;  // ::ffff:0:0/96
        return true;
    }
    return false;
}

// NI_NUMERICHOST formats the address itself, so no reverse lookup is made.
std::optional<std::string> numericHost(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
    return std::string(host);
}

bool hasUsableIPv4(const std::optional<std::string>& interface) {
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, IPv4 is assumed, so that its addresses are still asked
    // for.
    if (getifaddrs(&list) != 0) return true;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        const std::string name = i->ifa_name;
        // With a named interface only that one counts. Otherwise names starting with "lo" or
        // "utun" are passed over, so that a tunnel's own address does not pass for IPv4
        // connectivity.
        if (interface) {
            if (name != *interface) continue;
        } else if (name.rfind("lo", 0) == 0 || name.rfind("utun", 0) == 0) {
            continue;
        }
        const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        // Loopback and link-local addresses do not show that IPv4 reaches beyond this link.
        if ((a >> 24) == 127 || (a & 0xFFFF0000u) == 0xA9FE0000u) continue;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// Adds one reply to the answers. A family first becomes seen, and done only when a reply arrives
// with nothing more to come, because further addresses may still follow in the same batch.
void handleReply(Answers& answers, const platform::AddressReply& reply) {
    const auto* address = reinterpret_cast<const sockaddr*>(&reply.address);
    const bool v4 = reply.family == platform::AddressFamily::ipv4;
    if (reply.status == platform::ReplyStatus::answer) {
        std::optional<std::string> text;
        if (isUsable(address)) text = numericHost(address, reply.addressLength);
        if (text) {
            appendOnce(v4 ? answers.v4 : answers.v6, std::move(*text));
        } else {
            ++answers.discarded;
        }
    }
    // Answers, negative replies and failures alike settle their family.
    (v4 ? answers.v4Seen : answers.v6Seen) = true;
    // If IPv4 arrives with more coming and IPv6 then ends the batch, both become done here. If
    // IPv4 ends a batch alone, IPv6 stays open.
    if (!reply.moreComing) {
        if (answers.v4Seen) answers.v4Done = true;
        if (answers.v6Seen) answers.v6Done = true;
    }
}

// Blocks its thread for up to about timeout seconds. Failure to start, expiry and a lack of usable
// addresses all give an empty list.
std::vector<std::string> lookup(const std::string& host, std::uint16_t port,
                                const std::optional<std::string>& interface, double timeout) {
    unsigned index = 0;
    if (interface) {
        index = if_nametoindex(interface->c_str());
        // The lookup goes on unscoped with index 0, and the IPv4 test below then considers the
        // other interfaces too.
        if (index == 0)
            providerlog::resolver().error("scoping interface has gone; using the default resolver");
    }
    const bool ipv4 = hasUsableIPv4(index != 0 ? interface : std::nullopt);
    Answers answers;
    // Without IPv4 no such query is made, so the family counts as done from the start; the loop
    // would otherwise wait for a reply that cannot come.
    answers.v4Done = !ipv4;

    platform::LookupOptions options;
    options.host = host;
    options.interfaceIndex = index;
    options.ipv4 = ipv4;
    options.ipv6 = true;
    {
        // Copied under the lock, as the test setter may run on another thread.
        std::lock_guard g(serversMutex());
        options.servers = testServers();
    }
    std::optional<platform::AddressLookup> query;
    try {
        query.emplace(options);
    } catch (const platform::LookupError& e) {
        providerlog::resolver().error("lookup of %{private}s could not start: %{public}d", host, e.detail());
        return {};
    }

    auto clock = continuousClock();
    // Fixed once, so wake-ups and partial replies do not extend it. A timeout of 2.5 gives 2500
    // milliseconds.
    const auto deadline =
        clock->now() + std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000.0));
    // Finished IPv4 with at least one address is enough, whatever IPv6 does. If IPv4 ended empty,
    // the loop goes on until IPv6 is done as well.
    while (!(answers.v4Done && (!answers.v4.empty() || answers.v6Done))) {
        // The cast drops fractions of a millisecond, so 0.4 ms left counts as expired. With 2500
        // ms left the poll waits 1001 ms, the extra one making up for the rounding.
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now());
        if (remaining.count() <= 0) break;
        // The resolver's retransmissions run from process(), so the wait also ends at least
        // once a second to let them fire.
        const long wait = std::min<long>({static_cast<long>(remaining.count()), 60000L, 1000L}) + 1;
        pollfd pfd{query->descriptor(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(wait));
        if (ready < 0) {
            // A signal leads back to the loop head, which works out the remaining time afresh.
            if (errno == EINTR) continue;
            break;
        }
        for (const auto& reply : query->process()) handleReply(answers, reply);
        // No further replies can come, so marking both families done ends the loop even without an
        // address.
        if (query->finished()) {
            answers.v4Done = true;
            answers.v6Done = true;
        }
    }

    std::vector<std::string> texts;
    // IPv6 texts are used only if there is no IPv4 address at all. Their brackets separate the
    // address's own colons from the port.
    if (!answers.v4.empty()) {
        for (const auto& a : answers.v4) texts.push_back(a + ":" + std::to_string(port));
    } else {
        for (const auto& a : answers.v6) texts.push_back("[" + a + "]:" + std::to_string(port));
    }
    const std::string scope = index != 0 ? "scoped to " + *interface : std::string("default resolver");
    if (!texts.empty()) {
        providerlog::resolver().info(
            "lookup of %{private}s (%{public}s): %{public}ld address(es), %{public}ld discarded", host, scope,
            static_cast<long>(texts.size()), static_cast<long>(answers.discarded));
    } else {
        providerlog::resolver().error(
            "lookup of %{private}s failed (%{public}s); %{public}ld unusable answer(s) discarded", host,
            scope, static_cast<long>(answers.discarded));
    }
    return texts;
}

// The earlier text wins wherever it stands in the list, so a server that rotates its answers does
// not move the peer. The comparison includes the port, so an address kept under another port does
// not match.
std::optional<std::string> choose(const std::vector<std::string>& texts,
                                  const std::optional<std::string>& keeping) {
    if (keeping && std::find(texts.begin(), texts.end(), *keeping) != texts.end()) return keeping;
    if (!texts.empty()) return texts.front();
    return std::nullopt;
}

asio::awaitable<std::pair<std::string, std::optional<std::string>>> answer(
    Endpoint endpoint, double timeout, std::optional<std::string> keeping,
    std::optional<std::string> interface) {
    const std::string host = endpoint.host;
    const std::uint16_t port = endpoint.port;
    // Captures copies because the work runs on a pool thread.
    std::function<std::optional<std::string>()> work = [host, port, interface, timeout, keeping]() {
        return choose(lookup(host, port, interface, timeout), keeping);
    };
    // Only this coroutine waits; the executor that runs it stays free for other work while the
    // pool thread blocks.
    std::optional<std::string> chosen =
        co_await runOnQueue<std::optional<std::string>>(queue().get_executor(), std::move(work));
    co_return std::make_pair(endpoint.description(), std::move(chosen));
}

asio::awaitable<Resolutions> resolve(std::vector<Endpoint> endpoints, double timeout, Resolutions keeping,
                                     std::optional<std::string> interface) {
    std::vector<Endpoint> names;
    std::set<std::string> seen;
    for (auto& e : endpoints) {
        // Literal addresses need no lookup, and a name shared by several peers is looked up once
        // per description. The endpoint is moved only after its description has been taken.
        if (!e.isIPLiteral() && seen.insert(e.description()).second) names.push_back(std::move(e));
    }
    auto executor = co_await asio::this_coro::executor;
    std::vector<async::Task<std::pair<std::string, std::optional<std::string>>>> children;
    for (const auto& e : names) {
        std::optional<std::string> earlier;
        if (auto it = keeping.find(e.description()); it != keeping.end()) earlier = it->second;
        // All lookups are spawned before the first join, so they can overlap instead of adding up
        // their timeouts.
        children.push_back(async::spawn(executor, answer(e, timeout, earlier, interface)));
    }
    Resolutions result;
    for (auto& child : children) {
        auto [name, address] = co_await child.join();
        // The entry is left out rather than set to an empty text, even if keeping held an earlier
        // address for that name.
        if (address) result[name] = *address;
    }
    co_return result;
}

}  // namespace tulvo::EndpointResolver

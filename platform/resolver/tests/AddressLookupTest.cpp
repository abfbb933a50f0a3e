/*
 * Runs AddressLookup against small DNS servers inside private network namespaces and compares its
 * results as text. The fixture builds a client and a server namespace, relays frames between them
 * and starts a DnsResponder on the server side. A test adjusts the LookupOptions, builds the
 * lookup inside the client namespace and passes it to drive, which polls and processes until it
 * finishes and folds the replies into one string. Query counters in the responder, shared between
 * its thread and the test, show what was really asked. The addresses must be configured before a
 * responder binds to them.
 */
#include "platform/resolver/AddressLookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/tuntap.hpp"

namespace tulvo::platform {
namespace {

using namespace std::chrono_literals;
using Netns = testsupport::NetNamespace;
using testsupport::TunTapDevice;

// A tiny authoritative DNS server on UDP: A and AAAA records per name, a chosen response code,
// or silence. Unknown names get NXDOMAIN.
class DnsResponder {
  public:
    // What one name answers. A non-zero rcode suppresses the addresses, and silent wins over both;
    // two empty lists with rcode 0 give a successful reply without records.
    struct Entry {
        std::vector<std::string> a, aaaa;
        int rcode = 0;
        bool silent = false;
    };

    // Returns only once the socket is bound, so a query sent right afterwards is not lost to a
    // slow start. A failure in the thread travels through the promise and is rethrown here.
    DnsResponder(const Netns& ns, std::string address, unsigned short port, std::map<std::string, Entry> zone)
        : zone_(std::move(zone)) {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        std::promise<void> ready;
        auto bound = ready.get_future();
        thread_ = std::thread([&, address, port] {
            try {
                // A namespace is a property of the thread, and a socket belongs to the namespace
                // it was created in, so the join has to come before the socket call.
                ns.joinThisThread();
                fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in sin{};
                sin.sin_family = AF_INET;
                sin.sin_port = htons(port);
                ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
                if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
                    throw std::runtime_error("responder bind " + address);
                ready.set_value();
            } catch (...) {
                ready.set_exception(std::current_exception());
                return;
            }
            serve();
        });
        try {
            bound.get();
        } catch (...) {
            // The destructor does not run when a constructor throws, and destroying a thread that
            // is still joinable would terminate the process.
            thread_.join();
            throw;
        }
    }
    // Wakes the thread through the eventfd, waits for it, and only then closes the descriptors it
    // was polling.
    ~DnsResponder() {
        // An eventfd takes writes of exactly eight bytes, hence the 64-bit type.
        std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(stop_);
    }
    // Type 1 reads the A counter and any other type the second one, matching how answer counts.
    // Retries count too, so tests look for zero or a minimum rather than an exact number.
    int queries(int qtype) const { return qtype == 1 ? aQueries_.load() : aaaaQueries_.load(); }

  private:
    // Handles one datagram at a time until the eventfd becomes readable. The poll has no time-out,
    // so that event is what ends the thread.
    void serve() {
        unsigned char buf[1500];
        while (true) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // Checked before the socket, so a stop takes precedence over queries still waiting.
            if (fds[1].revents) return;
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // A DNS header is 12 bytes; this also drops the -1 of a failed receive before it is
            // converted to an unsigned size.
            if (n < 12) continue;
            std::vector<unsigned char> reply = answer(buf, static_cast<std::size_t>(n));
            if (!reply.empty())
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }

    // Builds the reply to one query, or returns an empty vector to send nothing. It reads the
    // first question only.
    std::vector<unsigned char> answer(const unsigned char* q, std::size_t n) {
        // The question follows the 12-byte header. For six.tulvo.test the labels take 4, 6 and 5
        // bytes, so pos goes 12, 16, 22, 27 and stops on the zero byte; questionEnd is then 32.
        std::size_t pos = 12;
        std::string name;
        while (pos < n && q[pos] != 0) {
            std::size_t len = q[pos];
            // Labels hold at most 63 bytes, and a larger value would be a compression pointer,
            // which is not followed here. The second test keeps the label inside the datagram.
            if (len > 63 || pos + 1 + len > n) return {};
            if (!name.empty()) name += '.';
            // DNS names compare without regard to case, while the zone map is keyed in lower case.
            for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[pos + 1 + i]));
            pos += 1 + len;
        }
        // The closing zero, two bytes of type and two of class must all be present. This also
        // catches a name that ran to the end of the datagram without its zero.
        if (pos + 5 > n) return {};
        int qtype = (q[pos + 1] << 8) | q[pos + 2];
        std::size_t questionEnd = pos + 5;
        (qtype == 1 ? aQueries_ : aaaaQueries_)++;

        auto it = zone_.find(name);
        int rcode = it == zone_.end() ? 3 : it->second.rcode;
        // Comes after the counter, so a query left unanswered is still counted.
        if (it != zone_.end() && it->second.silent) return {};
        std::vector<std::vector<unsigned char>> rdata;
        // A known name without addresses of the wanted type keeps rcode 0 and gets no records,
        // which differs from the code 3 of an unknown name.
        if (it != zone_.end() && rcode == 0) {
            for (const auto& text : qtype == 1    ? it->second.a
                                    : qtype == 28 ? it->second.aaaa
                                                  : std::vector<std::string>{}) {
                unsigned char bytes[16];
                int family = qtype == 1 ? AF_INET : AF_INET6;
                ::inet_pton(family, text.c_str(), bytes);
                rdata.emplace_back(bytes, bytes + (qtype == 1 ? 4 : 16));
            }
        }
        // Starting from the query keeps its ID and question, which a resolver matches against what
        // it sent. Anything after the question, such as an EDNS record, is cut off.
        std::vector<unsigned char> r(q, q + questionEnd);
        r[2] = static_cast<unsigned char>(0x84 | (q[2] & 0x01));  // response, authoritative, RD copied
        r[3] = static_cast<unsigned char>(0x80 | rcode);          // RA, response code
        // The counts are rewritten to fit the shortened message: one question, the answers, and
        // zero in the other two sections.
        r[4] = 0;
        r[5] = 1;
        r[6] = 0;
        r[7] = static_cast<unsigned char>(rdata.size());
        r[8] = r[9] = r[10] = r[11] = 0;
        for (const auto& d : rdata) {
            // The name is a pointer to offset 12, where the question's name starts. Then come
            // type, class 1, a TTL of 60 seconds and the data length, 12 bytes in all. Two A
            // records for both.tulvo.test thus add 2 * (12 + 4) = 32 bytes to the 33 of header and
            // question.
            const unsigned char head[] = {0xc0, 0x0c, 0, static_cast<unsigned char>(qtype),   0, 1, 0, 0,
                                          0,    60,   0, static_cast<unsigned char>(d.size())};
            r.insert(r.end(), head, head + sizeof head);
            r.insert(r.end(), d.begin(), d.end());
        }
        return r;
    }

    std::map<std::string, Entry> zone_;
    int fd_ = -1;
    int stop_ = -1;
    // Atomic because the serving thread increments them while the test thread reads.
    std::atomic<int> aQueries_{0}, aaaaQueries_{0};
    std::thread thread_;
};

// Gives an empty string for an address of neither family, which then shows up as a mismatch in the
// compared text.
std::string addressText(const AddressReply& r) {
    char text[INET6_ADDRSTRLEN] = {};
    if (r.address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(r.address).sin_addr, text, sizeof text);
    else if (r.address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(r.address).sin6_addr, text, sizeof text);
    return text;
}

const char* statusWord(ReplyStatus s) {
    switch (s) {
        case ReplyStatus::answer:
            return "answer";
        case ReplyStatus::noRecords:
            return "noRecords";
        case ReplyStatus::noSuchName:
            return "noSuchName";
        case ReplyStatus::timedOut:
            return "timedOut";
        case ReplyStatus::serverFailure:
            return "serverFailure";
        case ReplyStatus::failed:
            return "failed";
    }
    return "?";
}

// Drives a lookup as a caller would: poll its descriptor, process, until every family is done.
// Returns "A: 192.0.2.10,192.0.2.11 | AAAA: noRecords" (families in the order asked), or
// "unfinished: ..." when the deadline passes first.
std::string drive(AddressLookup& lookup, std::chrono::milliseconds limit = 15s) {
    // Collects by family, since replies of the two families may arrive interleaved; within a
    // family the order of arrival is kept.
    std::map<AddressFamily, std::vector<std::string>> seen;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!lookup.finished()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{lookup.descriptor(), POLLIN, 0};
        // The cast above truncates, so one millisecond is added: with 1.7 ms left, poll waits 2
        // rather than 1. On a time-out the loop goes back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) == 0) continue;
        auto batch = lookup.process();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& r = batch[i];
            // Within a batch every reply but the last must announce another one: three replies
            // carry true, true, false.
            EXPECT_EQ(r.moreComing, i + 1 < batch.size())
                << "moreComing of reply " << i << " of " << batch.size();
            if (r.status == ReplyStatus::answer) {
                EXPECT_EQ(r.address.ss_family, r.family == AddressFamily::ipv4 ? AF_INET : AF_INET6);
                seen[r.family].push_back(addressText(r));
            } else {
                seen[r.family].push_back(statusWord(r.status));
            }
        }
    }
    std::string out = lookup.finished() ? "" : "unfinished: ";
    bool first = true;
    // IPv4 is printed first whichever family answered first, so expected strings do not depend on
    // timing. A family without replies is left out.
    for (auto family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
        if (!seen.count(family)) continue;
        if (!first) out += " | ";
        first = false;
        out += family == AddressFamily::ipv4 ? "A: " : "AAAA: ";
        for (std::size_t i = 0; i < seen[family].size(); ++i) out += (i ? "," : "") + seen[family][i];
    }
    return out;
}

// Two namespaces joined by a relayed pair of TAP devices: the client at 10.53.0.1 (tc0), the
// DNS server at 10.53.0.2. The client has a second link, tx0, that leads nowhere.
class AddressLookupTest : public ::testing::Test {
  protected:
    // When namespaces are unavailable the members stay null; the test body is then skipped, and
    // the resets in TearDown do nothing.
    void SetUp() override {
        if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
        client = std::make_unique<Netns>("trc");
        server = std::make_unique<Netns>("trs");
        tc0 = std::make_unique<TunTapDevice>(*client, "tc0");
        ts0 = std::make_unique<TunTapDevice>(*server, "ts0");
        tx0 = std::make_unique<TunTapDevice>(*client, "tx0");
        client->ip("addr add 10.53.0.1/24 dev tc0");
        client->ip("link set tc0 up");
        // This link is up and has an address, but the relay joins only tc0 and ts0, so nothing
        // answers a query sent out here.
        client->ip("addr add 10.54.0.1/24 dev tx0");
        client->ip("link set tx0 up");
        server->ip("addr add 10.53.0.2/24 dev ts0");
        server->ip("link set ts0 up");
        relay = std::make_unique<testsupport::FrameRelay>(*tc0, *ts0);
        dns = std::make_unique<DnsResponder>(*server, "10.53.0.2", 53, zone());
    }
    // Takes things down from the top: the responder's thread, the relay built on two of the
    // devices, the devices, and last the namespaces.
    void TearDown() override {
        dns.reset();
        relay.reset();
        tc0.reset();
        ts0.reset();
        tx0.reset();
        client.reset();
        server.reset();
    }
    // Codes 2 and 5 are the DNS server failure and refusal. nowhere.tulvo.test is absent on
    // purpose, to get the unknown-name reply.
    static std::map<std::string, DnsResponder::Entry> zone() {
        std::map<std::string, DnsResponder::Entry> z;
        z["both.tulvo.test"] = {{"192.0.2.10", "192.0.2.11"}, {"2001:db8::1"}, 0, false};
        z["six.tulvo.test"] = {{}, {"2001:db8::6"}, 0, false};
        z["fail.tulvo.test"] = {{}, {}, 2, false};
        z["refuse.tulvo.test"] = {{}, {}, 5, false};
        z["silent.tulvo.test"] = {{}, {}, 0, true};
        return z;
    }
    // Interface indexes are per namespace, so the name is looked up inside the client's.
    unsigned index(const std::string& name) {
        return client->call([&] { return ::if_nametoindex(name.c_str()); });
    }
    LookupOptions options(std::string host) {
        LookupOptions o;
        o.host = std::move(host);
        o.servers = {"10.53.0.2"};
        // Generous for servers that answer (a lookup ends with the answer); the cases that
        // expect silence shorten it.
        o.attemptTimeout = 1000ms;
        o.attempts = 3;
        return o;
    }
    static void expectSilence(LookupOptions& o) {
        o.attemptTimeout = 200ms;
        o.attempts = 2;
    }
    // Both construction and driving happen inside the client namespace, so sockets opened in
    // either step belong to it.
    std::string lookup(const LookupOptions& o) {
        return client->call([&] {
            AddressLookup l(o);
            return drive(l);
        });
    }

    std::unique_ptr<Netns> client, server;
    std::unique_ptr<TunTapDevice> tc0, ts0, tx0;
    std::unique_ptr<testsupport::FrameRelay> relay;
    std::unique_ptr<DnsResponder> dns;
};

TEST_F(AddressLookupTest, AnswersAndNegativeRepliesPerFamily) {
    struct Case {
        const char* host;
        bool ipv4, ipv6;
        const char* expected;
    };
    const Case cases[] = {
        {"both.tulvo.test", true, true, "A: 192.0.2.10,192.0.2.11 | AAAA: 2001:db8::1"},
        {"BOTH.tulvo.test", true, false, "A: 192.0.2.10,192.0.2.11"},
        {"six.tulvo.test", true, true, "A: noRecords | AAAA: 2001:db8::6"},
        {"nowhere.tulvo.test", true, true, "A: noSuchName | AAAA: noSuchName"},
        {"fail.tulvo.test", true, true, "A: serverFailure | AAAA: serverFailure"},
        {"refuse.tulvo.test", true, true, "A: serverFailure | AAAA: serverFailure"},
        {"silent.tulvo.test", true, true, "A: timedOut | AAAA: timedOut"},
    };
    for (const auto& c : cases) {
        auto o = options(c.host);
        o.ipv4 = c.ipv4;
        o.ipv6 = c.ipv6;
        // The expected text selects the short time-outs, so a new silent case needs no extra flag.
        if (std::string(c.expected).find("timedOut") != std::string::npos) expectSilence(o);
        EXPECT_EQ(lookup(o), c.expected) << c.host;
    }
}

TEST_F(AddressLookupTest, AsksOnlyForTheFamiliesWanted) {
    auto o = options("both.tulvo.test");
    o.ipv4 = false;
    EXPECT_EQ(lookup(o), "AAAA: 2001:db8::1");
    // The responder is new for each test, so zero means that no A query arrived at all.
    EXPECT_EQ(dns->queries(1), 0);
    EXPECT_GE(dns->queries(28), 1);
}

TEST_F(AddressLookupTest, FailingServersAreSkippedForWorkingOnes) {
    // Shares the server's address but listens on port 5300 and knows the name only as refused, so
    // addresses in the result can come only from the responder on port 53.
    DnsResponder refuser(*server, "10.53.0.2", 5300, {{"both.tulvo.test", {{}, {}, 5, false}}});
    struct Case {
        std::vector<std::string> servers;
        const char* expected;
    };
    const Case cases[] = {
        {{"10.53.0.2:5300"}, "A: serverFailure | AAAA: serverFailure"},
        {{"10.53.0.2:5300", "10.53.0.2"}, "A: 192.0.2.10,192.0.2.11 | AAAA: 2001:db8::1"},
    };
    for (const auto& c : cases) {
        auto o = options("both.tulvo.test");
        o.servers = c.servers;
        EXPECT_EQ(lookup(o), c.expected) << c.servers.size() << " server(s)";
    }
}

TEST_F(AddressLookupTest, ScopedLookupsLeaveThroughTheNamedInterface) {
    // A second responder on the client's loopback, as a local caching stub would be.
    DnsResponder stub(*client, "127.0.0.1", 5353, zone());
    struct Case {
        const char* what;
        const char* interface;
        std::vector<std::string> servers;
        // The interface the lookup should report as bound; empty when it should not be bound to
        // one.
        const char* bound;
        const char* expected;
    };
    const Case cases[] = {
        {"through the link to the server", "tc0", {"10.53.0.2"}, "tc0", "A: 192.0.2.10,192.0.2.11"},
        {"through a link that leads nowhere", "tx0", {"10.53.0.2"}, "tx0", "A: timedOut"},
        {"a loopback server is asked unbound", "tx0", {"127.0.0.1:5353"}, "", "A: 192.0.2.10,192.0.2.11"},
        {"loopback servers are dropped beside others",
         "tc0",
         {"127.0.0.1:5353", "10.53.0.2"},
         "tc0",
         "A: 192.0.2.10,192.0.2.11"},
    };
    for (const auto& c : cases) {
        auto o = options("both.tulvo.test");
        o.ipv6 = false;
        o.interfaceIndex = index(c.interface);
        o.servers = c.servers;
        if (std::string(c.expected).find("timedOut") != std::string::npos) expectSilence(o);
        // The stub serves all the cases and the third one does query it, so the last case compares
        // against a count taken just before its own lookup.
        int stubBefore = stub.queries(1);
        std::string bound;
        std::string result = client->call([&] {
            AddressLookup l(o);
            bound = l.boundInterface();
            return drive(l);
        });
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(bound, c.bound) << c.what;
        // Only the last case has both tc0 and more than one server; it must not add to the stub's
        // count.
        if (std::string(c.bound) == "tc0" && c.servers.size() > 1) {
            EXPECT_EQ(stub.queries(1), stubBefore) << c.what << ": the loopback server was asked";
        }
    }
}

TEST_F(AddressLookupTest, RefusesToStartOnBadInput) {
    struct Case {
        const char* what;
        LookupOptions options;
        LookupErrorCode code;
    };
    // Starts from options that work and applies one change, so the expected error can be traced to
    // that change.
    auto with = [&](auto change) {
        auto o = options("both.tulvo.test");
        change(o);
        return o;
    };
    const Case cases[] = {
        {"no host", with([](LookupOptions& o) { o.host.clear(); }), LookupErrorCode::invalidArgument},
        {"no family", with([](LookupOptions& o) { o.ipv4 = o.ipv6 = false; }),
         LookupErrorCode::invalidArgument},
        {"zero time-out", with([](LookupOptions& o) { o.attemptTimeout = 0ms; }),
         LookupErrorCode::invalidArgument},
        {"interface gone", with([](LookupOptions& o) { o.interfaceIndex = 999999; }),
         LookupErrorCode::noSuchInterface},
        {"malformed server", with([](LookupOptions& o) { o.servers = {"10.53.0.2,10.53.0.3"}; }),
         LookupErrorCode::invalidServer},
        {"server that is no address", with([](LookupOptions& o) { o.servers = {"dns.example"}; }),
         LookupErrorCode::invalidServer},
    };
    for (const auto& c : cases) {
        client->call([&] {
            try {
                AddressLookup l(c.options);
                // Reached only when the constructor did not throw; these errors are expected from
                // construction, before any polling.
                ADD_FAILURE() << c.what << ": started";
            } catch (const LookupError& e) {
                EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
            }
        });
    }
}

TEST_F(AddressLookupTest, DroppingARunningLookupIsSafe) {
    auto o = options("silent.tulvo.test");
    // Far longer than the 50 ms poll below, so the query is still pending when the lookup is
    // destroyed at the end of the lambda.
    o.attemptTimeout = 5000ms;
    client->call([&] {
        AddressLookup l(o);
        pollfd p{l.descriptor(), POLLIN, 0};
        ::poll(&p, 1, 50);
        EXPECT_TRUE(l.process().empty());
        EXPECT_FALSE(l.finished());
    });
}

}  // namespace
}  // namespace tulvo::platform

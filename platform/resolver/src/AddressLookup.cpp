/*
 * Runs one name lookup on a private c-ares channel and exposes it as a single epoll descriptor.
 * The constructor validates the options, opens the descriptors and the channel, chooses servers
 * and interface, and then starts the queries; that order matters because each step uses what the
 * previous ones set up. c-ares reports socket changes and results through static callbacks, which
 * update the epoll set and append replies to a pending list. process() feeds ready sockets and due
 * time-outs back to c-ares, rearms the timer and hands the pending replies over.
 */
#include "platform/resolver/AddressLookup.hpp"

#include <ares.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace tulvo::platform {

namespace {

// The library is initialised once per process, also when lookups start on several threads. The
// status is kept, so after a failure each later lookup throws the same error without trying again.
void initLibrary() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (status != ARES_SUCCESS)
        throw LookupError(LookupErrorCode::resolverUnavailable, status,
                          std::string("resolver library: ") + ares_strerror(status));
}

void checkOptions(const LookupOptions& options) {
    // The host is later passed on as a C string, so an embedded null character would silently
    // shorten the name being asked.
    if (options.host.empty() || options.host.find('\0') != std::string::npos)
        throw LookupError(LookupErrorCode::invalidArgument, 0, "no host name to look up");
    if (!options.ipv4 && !options.ipv6)
        throw LookupError(LookupErrorCode::invalidArgument, 0, "no address family to look up");
    if (options.attemptTimeout && options.attemptTimeout->count() <= 0)
        throw LookupError(LookupErrorCode::invalidArgument, 0, "the attempt time-out must be positive");
    if (options.attempts && *options.attempts <= 0)
        throw LookupError(LookupErrorCode::invalidArgument, 0, "the number of attempts must be positive");
}

// The name of the interface the lookup is scoped to; empty for 0 (any interface).
std::string interfaceNameOf(unsigned index) {
    if (index == 0) return {};
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name))
        throw LookupError(LookupErrorCode::noSuchInterface, errno,
                          "no interface with index " + std::to_string(index));
    return name;
}

[[noreturn]] void throwResolverError(int rc) {
    throw LookupError(LookupErrorCode::resolverUnavailable, rc,
                      std::string("resolver: ") + ares_strerror(rc));
}

// Translates a failed query's status. Success without a usable address does not come here;
// onAddrInfo turns it into noRecords itself.
ReplyStatus statusFor(int aresStatus) {
    switch (aresStatus) {
        case ARES_ENODATA:
            return ReplyStatus::noRecords;
        case ARES_ENOTFOUND:
            return ReplyStatus::noSuchName;
        case ARES_ETIMEOUT:
            return ReplyStatus::timedOut;
        // This c-ares reports a refusal or failure of the last server as ECONNREFUSED.
        case ARES_ESERVFAIL:
        case ARES_EFORMERR:
        case ARES_EBADRESP:
        case ARES_EREFUSED:
        case ARES_ENOTIMP:
        case ARES_ECONNREFUSED:
            return ReplyStatus::serverFailure;
        default:
            return ReplyStatus::failed;
    }
}

bool isLoopback(const ares_addr_port_node& n) {
    if (n.family == AF_INET) return (ntohl(n.addr.addr4.s_addr) >> 24) == 127;
    if (n.family == AF_INET6) {
        const auto* a = reinterpret_cast<const in6_addr*>(&n.addr.addr6);
        if (IN6_IS_ADDR_LOOPBACK(a)) return true;
        return IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

// Everything the c-ares callbacks touch. The channel keeps raw pointers to this object and to its
// queries, so it lives on the heap and must not move while the channel exists.
struct AddressLookup::State {
    struct Query {
        State* state = nullptr;
        AddressFamily family = AddressFamily::ipv4;
        bool asked = false;
        bool done = false;
    };

    ares_channel channel = nullptr;
    int epoll = -1;
    int timer = -1;
    int wake = -1;
    bool destroying = false;
    // Sockets currently registered in the epoll set. It decides between adding and modifying, and
    // lets process() skip events of sockets that are gone.
    std::set<int> sockets;
    Query queries[2];
    // Replies waiting for the next process() call. The constructor may already fill it, since
    // c-ares can complete a query inside ares_getaddrinfo.
    std::vector<AddressReply> pending;
    std::string boundInterface;

    ~State() {
        // Destroying the channel ends outstanding queries through onAddrInfo, and the flag makes
        // that callback discard them. The channel goes before the descriptors because closing its
        // sockets can call onSocketState, which still needs the epoll set.
        destroying = true;
        if (channel) ares_destroy(channel);
        for (int fd : {epoll, timer, wake})
            if (fd >= 0) ::close(fd);
    }

    static void onSocketState(void* data, ares_socket_t socket, int readable, int writable) {
        auto* self = static_cast<State*>(data);
        epoll_event ev{};
        ev.data.fd = socket;
        ev.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
        // Neither direction wanted means c-ares is finished with the socket. It must leave the set
        // too, as the kernel may reuse the number for a new socket.
        if (!readable && !writable) {
            ::epoll_ctl(self->epoll, EPOLL_CTL_DEL, socket, nullptr);
            self->sockets.erase(socket);
        } else if (self->sockets.count(socket)) {
            ::epoll_ctl(self->epoll, EPOLL_CTL_MOD, socket, &ev);
        } else if (::epoll_ctl(self->epoll, EPOLL_CTL_ADD, socket, &ev) == 0) {
            self->sockets.insert(socket);
        }
    }

    // Receives the final result of one family and owns the result list, so each way out frees it.
    // It adds one reply per address or a single negative one.
    static void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
        auto* query = static_cast<Query*>(arg);
        State* self = query->state;
        if (self->destroying || query->done) {
            if (result) ares_freeaddrinfo(result);
            return;
        }
        query->done = true;
        int wanted = query->family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
        // Comparing the size afterwards shows whether this query added an address; replies of the
        // other family may already be in the list.
        std::size_t before = self->pending.size();
        if (status == ARES_SUCCESS && result) {
            for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
                // The length check keeps the copy below within sockaddr_storage.
                if (n->ai_family != wanted || !n->ai_addr || n->ai_addrlen > sizeof(sockaddr_storage))
                    continue;
                AddressReply r;
                r.family = query->family;
                r.status = ReplyStatus::answer;
                std::memcpy(&r.address, n->ai_addr, n->ai_addrlen);
                r.addressLength = static_cast<socklen_t>(n->ai_addrlen);
                self->pending.push_back(r);
            }
        }
        if (self->pending.size() == before) {
            AddressReply r;
            r.family = query->family;
            r.status = status == ARES_SUCCESS ? ReplyStatus::noRecords : statusFor(status);
            self->pending.push_back(r);
        }
        if (result) ares_freeaddrinfo(result);
        // Makes the descriptor readable even when the query ended without network traffic, for
        // instance inside the constructor. Written during process(), it causes one more readable
        // round, which may return no replies.
        std::uint64_t one = 1;
        (void)!::write(self->wake, &one, sizeof one);
    }

    // The epoll set the caller waits on, with the time-out timer and the wake-up of a finished query.
    void openDescriptors() {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Descriptors that did open are closed by the State destructor; those still at -1 are
        // skipped there.
        if (epoll < 0 || timer < 0 || wake < 0)
            throw LookupError(LookupErrorCode::resolverUnavailable, errno,
                              std::string("lookup descriptors: ") + std::strerror(errno));
        for (int fd : {timer, wake}) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    // The channel, with its sockets in the epoll set and the options' time-out and attempts.
    void openChannel(const LookupOptions& options) {
        ares_options opts{};
        // The mask tells c-ares which fields of opts are set. Time-out and attempts are added when
        // given, otherwise the system's configuration holds.
        int mask = ARES_OPT_SOCK_STATE_CB;
        opts.sock_state_cb = &State::onSocketState;
        opts.sock_state_cb_data = this;
        if (options.attemptTimeout) {
            mask |= ARES_OPT_TIMEOUTMS;
            // c-ares takes an int, so longer values are capped at 2^30 ms, about 12 days.
            opts.timeout = static_cast<int>(std::min<long long>(options.attemptTimeout->count(), 1 << 30));
        }
        if (options.attempts) {
            mask |= ARES_OPT_TRIES;
            opts.tries = *options.attempts;
        }
        int rc = ares_init_options(&channel, &opts, mask);
        if (rc != ARES_SUCCESS) {
            // Keeps the destructor from destroying a channel that was never set up.
            channel = nullptr;
            throwResolverError(rc);
        }
    }

    // The given servers instead of the system's (none given: the system's stay).
    void useServers(const std::vector<std::string>& servers) {
        if (servers.empty()) return;
        std::string csv;
        for (const auto& server : servers) {
            if (server.empty() || server.find_first_of(", \t\n") != std::string::npos)
                throw LookupError(LookupErrorCode::invalidServer, 0, "malformed server address");
            if (!csv.empty()) csv += ",";
            csv += server;
        }
        int rc = ares_set_servers_ports_csv(channel, csv.c_str());
        if (rc != ARES_SUCCESS)
            throw LookupError(LookupErrorCode::invalidServer, rc, "malformed server address");
    }

    // Scopes the lookup to the interface: the loopback servers, which cannot be reached through it,
    // are left out when there are others, and the sockets bound to it. With only loopback servers
    // the lookup stays unscoped.
    void bindTo(const std::string& interfaceName) {
        ares_addr_port_node* servers = nullptr;
        int rc = ares_get_servers_ports(channel, &servers);
        if (rc != ARES_SUCCESS) throwResolverError(rc);
        std::vector<ares_addr_port_node> reachable;
        bool anyLoopback = false;
        for (ares_addr_port_node* n = servers; n; n = n->next) {
            if (isLoopback(*n)) {
                anyLoopback = true;
            } else {
                // Copied by value because the c-ares list is freed below. The copied next pointers
                // then dangle, so they are relinked before the vector is used as a list.
                reachable.push_back(*n);
            }
        }
        ares_free_data(servers);
        if (reachable.empty()) return;
        if (anyLoopback) {
            for (std::size_t i = 0; i < reachable.size(); ++i)
                reachable[i].next = i + 1 < reachable.size() ? &reachable[i + 1] : nullptr;
            rc = ares_set_servers_ports(channel, reachable.data());
            if (rc != ARES_SUCCESS) throwResolverError(rc);
        }
        // Applies to sockets opened from now on, so it has to precede the first query.
        ares_set_local_dev(channel, interfaceName.c_str());
        boundInterface = interfaceName;
    }

    // One query per family asked for; a family not asked for counts as done.
    void ask(const LookupOptions& options) {
        // Both entries are complete before the first query starts, as its callback may run at
        // once. For an IPv4-only lookup the second starts as done, so finished() does not wait for
        // it.
        queries[0] = {this, AddressFamily::ipv4, options.ipv4, !options.ipv4};
        queries[1] = {this, AddressFamily::ipv6, options.ipv6, !options.ipv6};
        for (auto& q : queries) {
            if (!q.asked) continue;
            ares_addrinfo_hints hints{};
            // Keeps the addresses in the order received instead of having c-ares sort them by
            // preference.
            hints.ai_flags = ARES_AI_NOSORT;
            hints.ai_family = q.family == AddressFamily::ipv4 ? AF_INET : AF_INET6;
            hints.ai_socktype = SOCK_DGRAM;
            ares_getaddrinfo(channel, options.host.c_str(), nullptr, &hints, &State::onAddrInfo, &q);
        }
    }

    // Sets the timer to the channel's next deadline. With no query outstanding ares_timeout
    // returns null, and the zero spec switches the timer off.
    void armTimer() {
        timeval buffer{};
        timeval* next = ares_timeout(channel, nullptr, &buffer);
        itimerspec spec{};
        if (next) {
            spec.it_value.tv_sec = next->tv_sec;
            spec.it_value.tv_nsec = static_cast<long>(next->tv_usec) * 1000;
            // A zero value would disarm the timer, so a deadline that is already due becomes one
            // nanosecond.
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        }
        ::timerfd_settime(timer, 0, &spec, nullptr);
    }
};

// The arguments are checked before anything is opened. If a later step throws, state_ is already a
// complete member and its destructor releases what was acquired.
AddressLookup::AddressLookup(const LookupOptions& options) : state_(std::make_unique<State>()) {
    checkOptions(options);
    const std::string interfaceName = interfaceNameOf(options.interfaceIndex);
    initLibrary();
    State& s = *state_;
    s.openDescriptors();
    s.openChannel(options);
    s.useServers(options.servers);
    if (!interfaceName.empty()) s.bindTo(interfaceName);
    s.ask(options);
    s.armTimer();
}

AddressLookup::~AddressLookup() = default;

int AddressLookup::descriptor() const noexcept {
    return state_->epoll;
}

std::vector<AddressReply> AddressLookup::process() {
    State& s = *state_;
    epoll_event events[16];
    int n;
    do {
        // A zero time-out keeps the call from blocking. Beyond 16 ready descriptors the rest stay
        // ready and show up in the next call. If the wait fails, the loop is skipped but due
        // time-outs are still handled.
        n = ::epoll_wait(s.epoll, events, 16, 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == s.timer || fd == s.wake) {
            // Reading resets the timer or event counter; left unread, it would keep the descriptor
            // readable.
            std::uint64_t count;
            (void)!::read(fd, &count, sizeof count);
            continue;
        }
        // Errors and hang-ups count as readable so that c-ares reads the socket and discovers the
        // failure itself.
        bool readable = events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP);
        bool writable = events[i].events & EPOLLOUT;
        if (!s.sockets.count(fd)) continue;  // closed by an earlier step of this round
        ares_process_fd(s.channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
    }
    // Retransmissions and time-outs that are due.
    ares_process_fd(s.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    // Comes after the processing, which can finish queries or move their deadlines.
    s.armTimer();

    std::vector<AddressReply> replies;
    replies.swap(s.pending);
    // Three replies get true, true, false. Writing i + 1 < size() avoids the unsigned wrap of
    // size() - 1 on an empty batch.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) replies[i].moreComing = true;
    return replies;
}

bool AddressLookup::finished() const noexcept {
    // Replies not yet collected keep the lookup unfinished, so a caller looping on finished()
    // still fetches those that were ready when the constructor returned.
    return state_->queries[0].done && state_->queries[1].done && state_->pending.empty();
}

const std::string& AddressLookup::boundInterface() const noexcept {
    return state_->boundInterface;
}

}  // namespace tulvo::platform

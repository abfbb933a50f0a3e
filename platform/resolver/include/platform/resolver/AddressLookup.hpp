// One name lookup for IPv4 and/or IPv6 addresses, optionally scoped to a network interface.
//
// The lookup runs on its own c-ares channel: the system's resolver configuration
// (/etc/resolv.conf, /etc/hosts) unless servers are given, its sockets bound to the scoping
// interface (SO_BINDTODEVICE). Servers on loopback addresses, such as a local caching stub,
// cannot be reached through a physical interface; they are asked unbound (and dropped from
// a scoped lookup that also has other servers).
//
// It is driven like a descriptor: poll descriptor() for input and call process(), which
// returns the replies that have arrived. Each asked family ends with either its answers (one
// reply per address) or one negative reply. A lookup is used by one thread at a time.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tulvo::platform {

enum class AddressFamily { ipv4, ipv6 };

enum class ReplyStatus {
    answer,         // one address
    noRecords,      // the name exists but has no address of this family
    noSuchName,     // the name does not exist
    timedOut,       // no server answered in time
    serverFailure,  // no usable reply: the servers failed, refused, sent malformed replies or
                    // could not be reached (other servers are tried first)
    failed,         // anything else
};

struct AddressReply {
    AddressFamily family = AddressFamily::ipv4;
    ReplyStatus status = ReplyStatus::failed;
    sockaddr_storage address{};  // for ReplyStatus::answer; port 0
    socklen_t addressLength = 0;
    bool moreComing = false;  // more replies follow in the same batch
};

struct LookupOptions {
    std::string host;
    unsigned interfaceIndex = 0;  // 0: any interface
    bool ipv4 = true;
    bool ipv6 = true;
    // "192.0.2.53", "192.0.2.53:5353", "2001:db8::53", "[2001:db8::53]:53"; empty: the system's.
    std::vector<std::string> servers;
    // Time a server has to answer one attempt, and how many attempts; unset: the system's
    // configuration (c-ares defaults: 5 s, 4 attempts, growing per round).
    std::optional<std::chrono::milliseconds> attemptTimeout;
    std::optional<int> attempts;
};

enum class LookupErrorCode { invalidArgument, noSuchInterface, invalidServer, resolverUnavailable };

class LookupError : public std::runtime_error {
  public:
    LookupError(LookupErrorCode code, int detail, const std::string& text)
        : std::runtime_error(text), code_(code), detail_(detail) {}
    LookupErrorCode code() const noexcept { return code_; }
    // The number behind the failure (a c-ares status or errno), 0 when there is none.
    int detail() const noexcept { return detail_; }

  private:
    LookupErrorCode code_;
    int detail_;
};

class AddressLookup {
  public:
    // Starts the queries. Throws LookupError when the lookup cannot start: no host or no
    // family asked for, an interface index that does not exist, a malformed server text, or a
    // resolver that cannot be set up.
    explicit AddressLookup(const LookupOptions& options);
    ~AddressLookup();  // cancels what is still running
    AddressLookup(const AddressLookup&) = delete;
    AddressLookup& operator=(const AddressLookup&) = delete;

    // Readable when process() has something to do. Owned by the lookup.
    int descriptor() const noexcept;

    // Handles pending network input and expired retransmission timers without blocking;
    // returns the replies that arrived (possibly none), in arrival order.
    std::vector<AddressReply> process();

    // Every asked family has delivered its final reply.
    bool finished() const noexcept;

    // The interface the queries are bound to ("" when none): empty for an unscoped lookup and
    // when every server is on loopback.
    const std::string& boundInterface() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tulvo::platform

#pragma once

#include <sys/socket.h>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TulvoTunnel/Kit.hpp"
#include "TulvoTunnel/SessionEnvironment.hpp"
#include "platform/resolver/AddressLookup.hpp"

namespace tulvo::EndpointResolver {

// What one lookup has gathered.
struct Answers {
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    bool v4Done = false;
    bool v6Done = false;
    bool v4Seen = false;
    bool v6Seen = false;
    int discarded = 0;
};

// The endpoints' host names resolved in parallel; only answered names appear. An earlier answer
// is kept while it is still among the new ones.
asio::awaitable<Resolutions> resolve(std::vector<Endpoint> endpoints, double timeout, Resolutions keeping,
                                     std::optional<std::string> interface);

asio::awaitable<std::pair<std::string, std::optional<std::string>>> answer(
    Endpoint endpoint, double timeout, std::optional<std::string> keeping,
    std::optional<std::string> interface);

// Blocks for at most the time-out; the address texts, IPv4 first ("192.0.2.10:51820",
// "[2001:db8::1]:51820").
std::vector<std::string> lookup(const std::string& host, std::uint16_t port,
                                const std::optional<std::string>& interface, double timeout);

// One reply of the lookup.
void handleReply(Answers& answers, const platform::AddressReply& reply);

bool hasUsableIPv4(const std::optional<std::string>& interface);
bool isUsable(const sockaddr* address);
std::optional<std::string> numericHost(const sockaddr* address, socklen_t length);

// The chosen address of a lookup: the earlier answer when it is among the texts, else the first.
std::optional<std::string> choose(const std::vector<std::string>& texts,
                                  const std::optional<std::string>& keeping);

// DNS servers for every lookup instead of the system's (tests point this at their own server).
void setServersForTesting(std::vector<std::string> servers);

}  // namespace tulvo::EndpointResolver

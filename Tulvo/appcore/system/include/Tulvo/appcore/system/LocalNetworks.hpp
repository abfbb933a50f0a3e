#pragma once
// The networks this computer is attached to, for the configuration checks that warn about
// tunnel routes and addresses overlapping them. No Qt; any thread.

#include <ifaddrs.h>

#include <vector>

#include "TulvoKit/IPCIDR.hpp"

namespace tulvo::appcore::system {

// The IPv4 and IPv6 networks of the interfaces that are up, read afresh: each address's network
// with the prefix of its netmask, without repeats, in interface-list order. Loopback and
// point-to-point interfaces (by their flags), interfaces without a hardware address or of a
// tunnel's link type (by the list's link-layer entries), whatever their names, and link-local
// addresses are left out. Empty when the interface list cannot be read.
std::vector<IPCIDR> localNetworks();
// The same for an interface list already read.
std::vector<IPCIDR> localNetworks(const struct ifaddrs* list);

}  // namespace tulvo::appcore::system

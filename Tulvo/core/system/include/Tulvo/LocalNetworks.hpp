#pragma once
// The networks this computer is attached to, for the configuration checks that warn about
// tunnel routes and addresses overlapping them. No Qt; any thread.

#include <ifaddrs.h>

#include <vector>

#include "TulvoKit/IPCIDR.hpp"

namespace tulvo {

// The IPv4 and IPv6 networks of the interfaces that are up, read afresh: each address's network
// with the prefix of its netmask, without repeats, in interface-list order. Tunnel ("utun…") and
// loopback ("lo…") interfaces and link-local addresses are left out. Empty when the interface
// list cannot be read.
std::vector<IPCIDR> localNetworks();
// The same for an interface list already read.
std::vector<IPCIDR> localNetworks(const struct ifaddrs* list);

}  // namespace tulvo

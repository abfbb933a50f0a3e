#pragma once
// Replaces host names, search domains and IP addresses in a diagnostics report with numbered
// placeholders (host-1, domain-1, ipv4-1, ipv6-1 …), the same value always with the same
// placeholder within one call. Keys are removed separately, before. No Qt; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tulvo::appcore::system {

// `hosts`: the endpoint host names to replace; `domains`: the DNS search domains. Names are
// replaced where they stand as whole words (ignoring case); every IPv4 and IPv6 address the
// system's parser accepts is replaced, except 0.0.0.0 and ::. Never fails.
std::string redactAddresses(std::string_view text, const std::vector<std::string>& hosts,
                            const std::vector<std::string>& domains);

}  // namespace tulvo::appcore::system

// Feeds arbitrary bytes to the route dump parser as if the kernel had sent them, and the listing
// it makes to the table text. Checks that a listing is either entries or a failure, and that every
// entry is one the table can print.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Tulvo/appcore/system/RouteTable.hpp"

namespace {

std::optional<std::string> names(std::uint32_t index) {
    if (index % 3 == 0) return std::nullopt;
    return "if" + std::to_string(index % 100);
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tulvo::appcore::system;
    const RouteTable::Listing listing = RouteTable::parseDump(std::span(data, size), names);
    check(!listing.failure || listing.entries.empty());
    for (const auto& entry : listing.entries) {
        check(!entry.destination.empty() && !entry.gateway.empty() && !entry.interface.empty());
        RouteTable::text(listing, entry.interface);
    }
    return 0;
}

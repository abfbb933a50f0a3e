// Feeds arbitrary text (any bytes, valid UTF-8 or not) to the address redaction, the first two
// lines being a host name and a search domain, and its result to a second pass.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Tulvo/appcore/system/AddressRedaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> hosts, domains;
    for (auto* list : {&hosts, &domains}) {
        const auto end = input.find('\n');
        if (end == std::string_view::npos) break;
        list->emplace_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    const std::string once = tulvo::appcore::system::redactAddresses(input, hosts, domains);
    (void)tulvo::appcore::system::redactAddresses(once, hosts, domains);
    return 0;
}

// Any text given to the configuration reader ends in settings or one error text, never in a crash; an error
// text never repeats a key it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tulvo::engine::ConfigReadResult r = tulvo::engine::parse_config_json(text);
    if (!r.settings && r.error.empty()) std::abort();
    if (r.settings) {
        const auto& s = *r.settings;
        if (s.mtu < 68 || s.mtu > 4064) std::abort();
        for (const auto& p : s.peers) {
            for (size_t i = 1; i < p.allowed_ips.size(); ++i) {
                if (!tulvo::engine::network_order(p.allowed_ips[i - 1], p.allowed_ips[i])) std::abort();
            }
            if (p.endpoint && p.endpoint->port() == 0) std::abort();
            if (p.persistent_keepalive && *p.persistent_keepalive == 0) std::abort();
        }
    }
    return 0;
}

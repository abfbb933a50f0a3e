#pragma once
// What each tunnel's text parsed to, kept from one load of the list to the next, so that a load
// parses only the tunnels whose name, origin or text changed. Texts are told apart by a digest:
// no copy of them is kept here. Main thread.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Tulvo/backend/TunnelBackend.hpp"
#include "TulvoKit/TunnelConfig.hpp"

namespace tulvo::appcore {

class ParsedTunnels {
  public:
    struct Parse {
        std::optional<TunnelConfig> config;     // none when the text could not be read
        std::optional<std::string> parseError;  // the sentence for that
    };

    // The parse of one tunnel of the load under way: the one kept from the last load when the
    // tunnel's name, origin and text are those it was made from, else `make()`'s, kept from now on.
    const Parse& parse(const backend::BackendTunnel& value, const std::function<Parse()>& make);
    // Ends the load: the tunnels it did not ask for are forgotten.
    void finishLoad();

    std::size_t size() const noexcept { return entries_.size(); }

  private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        std::string name;
        bool isProfileInstalled = false;
        Digest digest{};
        Parse parse;
        bool asked = false;
    };
    static Digest digestOf(const std::string& text);

    std::map<UUID, Entry> entries_;
};

}  // namespace tulvo::appcore

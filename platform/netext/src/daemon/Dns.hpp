// DNS servers of the tunnel interface: through systemd-resolved when it runs, else through
// resolvconf when it is installed, else not at all (the caller logs a warning). Both serve only
// the host's own network namespace, so in any other namespace the automatic choice is "none".
#pragma once

#include "platform/netext/Types.hpp"

#include <optional>
#include <string>

namespace tulvo::netd {

class Dns {
  public:
    enum class Mode { automatic, resolved, resolvconf, off };

    Dns(Mode mode, std::string resolvconfPath);

    // Returns why nothing was configured, or none when it was.
    std::optional<std::string> apply(int index, const std::string& name, const netext::DNSSettings& settings);
    void revert(int index, const std::string& name);

    // Removes a resolvconf entry left behind by an earlier run.
    void revertLeftover(const std::string& name);

  private:
    enum class Backend { none, resolved, resolvconf };
    Backend backend();
    std::optional<std::string> applyResolved(int index, const netext::DNSSettings& settings);
    std::optional<std::string> applyResolvconf(const std::string& name, const netext::DNSSettings& settings);

    Mode mode_;
    std::string resolvconf_;
    std::optional<Backend> used_;
};

}  // namespace tulvo::netd

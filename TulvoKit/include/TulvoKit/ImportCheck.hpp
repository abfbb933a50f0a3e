// The one call that turns wg-quick text and a tunnel name into a configuration and its findings.
#pragma once

#include <optional>
#include <vector>

#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/TunnelConfig.hpp"

namespace tulvo {

struct ImportCheck {
    // Absent when the text could not be read.
    std::optional<TunnelConfig> config;
    // Every finding, all errors before all warnings.
    std::vector<ConfigIssue> issues;

    std::vector<ConfigIssue> errors() const;
    std::vector<ConfigIssue> warnings() const;
    // A configuration was read and no error was found; warnings never block.
    bool canSave() const;

    bool operator==(const ImportCheck&) const = default;
};

}  // namespace tulvo

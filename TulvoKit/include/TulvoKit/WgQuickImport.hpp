// The result of reading wg-quick text: the configuration and the import notes.
#pragma once

#include <vector>

#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/WgQuickError.hpp"

namespace tulvo {

struct WgQuickImport {
    TunnelConfig config;
    // Warnings about settings that were merged, replaced, ignored or only partly honoured.
    std::vector<ConfigIssue> notes;

    bool operator==(const WgQuickImport&) const = default;
};

}  // namespace tulvo

#pragma once
// The request to open the tunnel editor, for a new tunnel or a stored one. The app model holds
// the pending one; the main window shows the editor while there is one.

#include <optional>
#include <string>

#include "TulvoKit/TunnelPreferences.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::appcore {

struct EditorRequest {
    UUID id = UUID();                             // fresh for every request
    std::optional<UUID> tunnelID = std::nullopt;  // none for a new tunnel
    std::string name = {};
    std::string wgQuick = {};  // the configuration text to edit
    TunnelPreferences preferences = {};

    friend bool operator==(const EditorRequest&, const EditorRequest&) = default;
};

}  // namespace tulvo::appcore

#pragma once
// What the status dot of a tunnel and the rate label of its traffic show: symbols, inks, texts
// and spoken labels. QtCore only (the texts are localised); StatusDot and RateLabel
// (Tulvo/components/StatusDot.hpp, Tulvo/components/RateLabel.hpp) draw them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/components/core/Appearance.hpp"

namespace tulvo::components::core {

struct StatusDotLook {
    std::string_view symbol;
    Ink ink;
    // Off, connecting and healthy dots are decoration beside a text that says as much; degraded
    // and failed ones speak for themselves.
    bool hiddenFromAccessibility;
    std::string accessibilityLabel;  // the health's title
};

StatusDotLook statusDotLook(backend::DisplayHealth health);

// The width a dot of a given symbol size takes; its symbol is centred in it.
constexpr double statusDotWidth(double size) noexcept {
    return size + 5;
}

enum class RateDirection { download, upload };

struct RateRow {
    RateDirection direction;
    std::string_view symbol;
    std::string text;                // shown
    std::string accessibilityLabel;  // spoken, for the whole row
};

// The download row, then the upload row, of the newest sample (none before the first).
std::array<RateRow, 2> rateRows(const std::optional<backend::RateSample>& sample);

}  // namespace tulvo::components::core

// Name rules behind TunnelConfig's name operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/TunnelNameProblem.hpp"

namespace tulvo::names {

inline constexpr std::int64_t kMaximumNameLength = TunnelConfig::maximumNameLength;

// The first rule that the name breaks, or nullopt when it is accepted.
std::optional<TunnelNameProblem> nameProblem(std::string_view name);
// Repairs text into a name, falling back to "Tunnel" when the rest is still refused.
std::string sanitizedName(std::string_view text);

}  // namespace tulvo::names

// The keys that the wg-quick texts of the tests name, each the canonical base64 text of a WireGuard key.
#pragma once

#include <string>

namespace tulvo {

inline const std::string K1 = "18Blzn/wKwuCzSsw5zGPTabxZ8keyS+YgImdCYyTPIQ=";
inline const std::string K2 = "jXotKabDsMkRW4PccBn6Wl9Oeqjk3HqlRSLczmQSBoU=";
inline const std::string K3 = "yJ4xE/SGCpuMmRoyQOPERvIWughSyAyfvdc4Jwg5HYo=";

}  // namespace tulvo

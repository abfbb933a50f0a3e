// tulvo-netd's own errors (the domain and codes of NetdErrorCode).
#pragma once

#include "platform/netext/Types.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace tulvo::netd {

inline netext::Error netdError(netext::NetdErrorCode code, std::string message) {
    return netext::Error{netext::netdErrorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

}  // namespace tulvo::netd

#pragma once

#include <exception>
#include <string>

#include "platform/netext/Types.hpp"

namespace tulvo {

// The error the provider hands to the system: the provider's domain, a numeric code and a
// redacted description. Codes 1 to 11 come from TunnelError, 100 from any other error.
using ProviderError = netext::Error;

// The provider's one error type. Each case carries a fixed English text for the user.
class TunnelError : public std::exception {
  public:
    enum class Case {
        missingConfiguration = 1,
        invalidConfiguration = 2,
        settingsRejected = 3,
        utunNotFound = 4,
        engineStartFailed = 5,
        engineStopped = 6,
        cancelled = 7,
        notRunning = 8,
        interfaceGone = 9,
        storedOnly = 10,
        storeFailed = 11,
    };

    static TunnelError missingConfiguration() { return TunnelError(Case::missingConfiguration); }
    static TunnelError invalidConfiguration(std::string detail) {
        return TunnelError(Case::invalidConfiguration, std::move(detail));
    }
    static TunnelError settingsRejected(std::string detail) {
        return TunnelError(Case::settingsRejected, std::move(detail));
    }
    static TunnelError utunNotFound() { return TunnelError(Case::utunNotFound); }
    static TunnelError engineStartFailed(std::string detail) {
        return TunnelError(Case::engineStartFailed, std::move(detail));
    }
    static TunnelError engineStopped() { return TunnelError(Case::engineStopped); }
    static TunnelError cancelled() { return TunnelError(Case::cancelled); }
    static TunnelError notRunning() { return TunnelError(Case::notRunning); }
    static TunnelError interfaceGone() { return TunnelError(Case::interfaceGone); }
    static TunnelError storedOnly() { return TunnelError(Case::storedOnly); }
    static TunnelError storeFailed(std::string detail) {
        return TunnelError(Case::storeFailed, std::move(detail));
    }

    Case kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    int code() const noexcept { return static_cast<int>(kind_); }

    // The case's user-facing text.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The error in the provider's domain, with the redacted text.
    ProviderError nsError() const;

    // Any error in the provider's domain: a TunnelError keeps its code, anything else is 100
    // with its own (redacted) description.
    static ProviderError nsError(const std::exception& error);
    static ProviderError nsError(std::exception_ptr error);

    friend bool operator==(const TunnelError& a, const TunnelError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

  private:
    explicit TunnelError(Case kind, std::string detail = {});

    Case kind_;
    std::string detail_;
    std::string message_;
};

// Code of errors that are not TunnelError.
inline constexpr int foreignErrorCode = 100;

}  // namespace tulvo

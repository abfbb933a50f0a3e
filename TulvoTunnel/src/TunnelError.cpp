/*
 * Turns each kind of tunnel failure into a numbered error with a readable text for the system. The
 * constructor joins a fixed sentence, adapted to the platform, with an optional detail. The
 * nsError functions then build the provider error: a TunnelError keeps its own code, while other
 * exceptions share foreignErrorCode. Texts taken from an error pass through the redactor on the
 * way out, whereas the stored message stays as it was built.
 */
#include "TulvoTunnel/TunnelError.hpp"

#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoTunnel/Kit.hpp"

namespace tulvo {

namespace {

// Texts that end in a colon and a space expect a detail after them.
const char* caseText(TunnelError::Case kind) {
    switch (kind) {
        case TunnelError::Case::missingConfiguration:
            return "This tunnel's configuration is not on this Mac yet. Open Tulvo and connect this tunnel "
                   "once.";
        case TunnelError::Case::invalidConfiguration:
            return "The WireGuard configuration is invalid: ";
        case TunnelError::Case::settingsRejected:
            return "macOS rejected the tunnel network settings: ";
        case TunnelError::Case::utunNotFound:
            return "The tunnel interface could not be located.";
        case TunnelError::Case::engineStartFailed:
            return "The WireGuard engine failed to start: ";
        case TunnelError::Case::engineStopped:
            return "The WireGuard engine stopped unexpectedly.";
        case TunnelError::Case::cancelled:
            return "The tunnel was stopped before it finished starting.";
        case TunnelError::Case::notRunning:
            return "The tunnel is not running.";
        case TunnelError::Case::interfaceGone:
            return "The tunnel's network interface was closed by the system.";
        case TunnelError::Case::storedOnly:
            return "The tunnel configuration was stored; no connection was requested.";
        case TunnelError::Case::storeFailed:
            return "The tunnel configuration could not be stored: ";
    }
    // Reached only for a value outside the enumeration. Without a default case, compilers can warn
    // when a new case has no text.
    return "";
}

const std::string& domain() {
    static const std::string d(TulvoIdentifiers::extensionBundleID);
    return d;
}

}  // namespace

// Only the fixed text is adapted to the platform; the detail is appended unchanged.
TunnelError::TunnelError(Case kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), message_(onThisPlatform(caseText(kind)) + detail_) {}

ProviderError TunnelError::nsError() const {
    return {domain(), code(), Redactor::redact(message_)};
}

ProviderError TunnelError::nsError(const std::exception& error) {
    if (const auto* tunnel = dynamic_cast<const TunnelError*>(&error)) return tunnel->nsError();
    return {domain(), foreignErrorCode, Redactor::redact(error.what())};
}

ProviderError TunnelError::nsError(std::exception_ptr error) {
    try {
        // A null pointer must not be rethrown, so it skips to the unknown error below, as does an
        // exception not derived from std::exception.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return nsError(e);
    } catch (...) {
    }
    return {domain(), foreignErrorCode, "unknown error"};
}

}  // namespace tulvo

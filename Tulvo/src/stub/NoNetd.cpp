/*
 * Supplies the default service factories for a build without the network-extension service: each
 * throws when called, so callers never receive a null pointer.
 */
#include <stdexcept>

#include "Tulvo/SystemExtensions.hpp"
#include "Tulvo/VPNConfiguration.hpp"

namespace tulvo {

std::shared_ptr<ne::VPNService> makeDefaultVPNService() {
    throw std::runtime_error("built without the network-extension service");
}

std::shared_ptr<sx::ExtensionManager> makeDefaultExtensionManager() {
    throw std::runtime_error("built without the network-extension service");
}

}  // namespace tulvo

#pragma once
// The app's side of the system-extension manager: properties and activation requests for the
// packet-tunnel extension, answered through a delegate. On Linux the manager is tulvo-netd
// (NetdExtensionManager), which reports the installed provider and takes activations.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Tulvo/backend/Errors.hpp"
#include "platform/netext/Types.hpp"

namespace tulvo::backend {

// The error domain of failed requests, and the codes the app tells apart.
inline constexpr const char* errorDomain = netext::activationErrorDomain;
namespace ErrorCode {
inline constexpr std::int64_t unsupportedParentBundleLocation = 3;
inline constexpr std::int64_t forbiddenBySystemPolicy = 10;
inline constexpr std::int64_t requestCanceled = netext::ActivationErrorCode::requestCanceled;
inline constexpr std::int64_t authorizationRequired = 13;
}  // namespace ErrorCode

using Properties = netext::ExtensionProperties;

enum class ReplacementAction { cancel, replace };
enum class RequestResult { completed, willCompleteAfterReboot };

// One request; delegates tell requests apart by identity.
struct Request {
    enum class Kind { activation, properties };
    Kind kind = Kind::properties;
    std::string extensionIdentifier;
    // For an activation: the versions of the extension the app carries.
    std::string bundleShortVersion = {};
    std::string bundleVersion = {};
};
using RequestPtr = std::shared_ptr<const Request>;

// Called on the main thread.
class RequestDelegate {
  public:
    virtual ~RequestDelegate() = default;
    virtual ReplacementAction actionForReplacingExtension(const RequestPtr& request,
                                                          const Properties& existing,
                                                          const Properties& replacement) = 0;
    virtual void requestNeedsUserApproval(const RequestPtr& request) = 0;
    virtual void didFinishWithResult(const RequestPtr& request, RequestResult result) = 0;
    virtual void didFailWithError(const RequestPtr& request, const SystemError& error) = 0;
    virtual void foundProperties(const RequestPtr& request, const std::vector<Properties>& properties) = 0;
};

class ExtensionManager {
  public:
    virtual ~ExtensionManager() = default;
    // Submits the request; the delegate hears of it until it finished or failed (a properties
    // request ends with foundProperties or didFailWithError). The delegate is held weakly.
    virtual void submitRequest(RequestPtr request, std::weak_ptr<RequestDelegate> delegate) = 0;
};

}  // namespace tulvo::backend

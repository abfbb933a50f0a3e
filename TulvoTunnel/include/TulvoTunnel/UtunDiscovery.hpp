#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulvo {

class EventLog;

// Finds the tunnel device's descriptor among the process's open descriptors and makes a
// private duplicate of it for the engine.
struct UtunDiscovery {
    struct Interface {
        std::int32_t fileDescriptor = -1;
        std::string name;
        friend bool operator==(const Interface&, const Interface&) = default;
    };

    std::vector<Interface> interfaces;  // ascending descriptor order
    long openDescriptors = 0;

    static constexpr int descriptorLimit = 4096;

    static UtunDiscovery scan();

    // The utun interface behind a descriptor, or none when it is not one.
    static std::optional<std::string> interfaceName(std::int32_t fd);

    // The interface that belongs to this tunnel, with a close-on-exec duplicate that the caller
    // owns. Throws TunnelError::utunNotFound.
    Interface select(const std::optional<std::string>& reportedName, EventLog& events) const;
};

}  // namespace tulvo

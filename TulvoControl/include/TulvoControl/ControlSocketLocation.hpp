// Where the control socket lives, and the private directory around it.
#pragma once

#include <string>

namespace tulvo {

namespace ControlSocketLocation {
inline constexpr const char* directoryName = "control";

// $XDG_DATA_HOME (default ~/.local/share), then the app's bundle identifier, then
// "control/control.sock". Computed on each call; nothing is created or tested.
std::string defaultSocketPath();
}  // namespace ControlSocketLocation

// The directory part of a path: the path without its last component ("." when it has
// only one relative component, "/" for a component right under the root).
std::string controlDirectoryOf(const std::string& path);

// Makes sure directory is a real directory (not a symbolic link) owned by the effective
// user with permission bits exactly 0700, creating it (and its parents, with default
// modes) when missing. An existing directory is only tested, never repaired.
// Throws ControlTransportError::insecureDirectory(directory).
void ensurePrivateDirectory(const std::string& directory);

}  // namespace tulvo

// What the provider keeps of root's privileges: it parses packets from the network, so it runs
// with only the capabilities it uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tulvo {

// Keeps only `keep` (CAP_* numbers, those the process has) in the calling thread's effective and
// permitted capabilities; the inheritable and ambient sets are emptied, the others leave the
// bounding set where the process may still change it, and nothing executed later regains any
// (no_new_privs). Capabilities are per thread: call it before the process starts one. Gives the
// reason when it could not; the process then holds no more than before.
std::optional<std::string> keepOnlyCapabilities(const std::vector<int>& keep);

}  // namespace tulvo

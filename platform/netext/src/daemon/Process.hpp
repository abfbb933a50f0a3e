// Starting programs from tulvo-netd: a clean environment, no inherited descriptors.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::netd {

// Why `path` must not be run as root: it must be a regular executable file owned by root and
// writable by nobody else, in directories that only root may change (a sticky directory
// counts as safe). Empty when it is safe.
std::string unsafeExecutableReason(const std::string& path);

// Starts `path` with `args` and the minimal environment; `channelFD`, when not -1, becomes
// descriptor 3 of the child. Returns the pid, or -1 with `error` set.
pid_t spawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnvironment, int channelFD, std::string* error);

// Runs `path` with `args`, feeding `input` on standard input, and waits at most `timeout`.
// Returns the exit status, or nullopt when it could not be run or was killed at the time-out.
std::optional<int> runProgram(const std::string& path, const std::vector<std::string>& args,
                              const std::string& input, std::chrono::milliseconds timeout);

}  // namespace tulvo::netd

// Talking to a program's Unix socket from a test.
#pragma once

#include <chrono>
#include <string>

namespace tulvo::testsupport {

// Whether something accepts connections at `path` (a full backlog counts as no: the probe does not
// wait for it).
bool unixSocketAnswers(const std::string& path);

// Sends `line` (with its line end) to the socket at `path` and gives the first line that comes
// back within `timeout`, without its line end (empty when none).
std::string exchangeLine(const std::string& path, const std::string& line,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tulvo::testsupport

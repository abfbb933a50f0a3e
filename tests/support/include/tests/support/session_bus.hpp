// Message buses of a test's own: starting one, a session bus's configuration, and whether a
// Secret Service answers on a bus.
#pragma once

#include <string>

#include "tests/support/process.hpp"

namespace tulvo::testsupport {

// A dbus-daemon run with the configuration at `configPath`, which listens at `socket`, started as
// `options` says. Throws std::runtime_error with what it wrote when its socket does not answer
// within 30 s.
ChildProcess startBus(const std::string& configPath, const std::string& socket,
                      const ChildOptions& options = {});

// A session bus listening at `address` (unix:path=...) that lets everyone own and call anything;
// with `allowRoot`, root may connect too (the bus belongs to another user); with `activation`, it
// starts the session's services from their standard folders on demand, and with a
// `serviceDirectory`, from the activation files there.
std::string sessionBusConfig(const std::string& address, bool allowRoot, bool activation = false,
                             const std::string& serviceDirectory = {});

// Whether a Secret Service answers on the bus at `address` (and, with `needCollection`, has a
// default collection).
bool secretServiceAnswers(const std::string& address, bool needCollection);

}  // namespace tulvo::testsupport

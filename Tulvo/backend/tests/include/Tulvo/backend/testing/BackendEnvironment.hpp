#pragma once
// The backend's environment in a test: the service the test chose, and the defaults in a file of
// the test's own folder. A test sets its own waits and timers on top.

#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <utility>

#include "Tulvo/backend/NetworkExtensionBackend.hpp"

namespace tulvo::backend::testing {

inline NetworkExtensionBackend::Environment backendEnvironment(std::shared_ptr<VPNService> service,
                                                               const QTemporaryDir& dir) {
    NetworkExtensionBackend::Environment environment;
    environment.service = std::move(service);
    environment.defaults = std::make_shared<QSettings>(dir.filePath("defaults.conf"), QSettings::IniFormat);
    return environment;
}

}  // namespace tulvo::backend::testing

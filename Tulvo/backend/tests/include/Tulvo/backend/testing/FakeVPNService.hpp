/*
 * Keeps the configurations, their listing order and their statuses in three public containers tied
 * together by identifier, which a test may read and change directly. Saving, adding and removing
 * keep the three in step. Loads, saves and starts are noted before a preset error is thrown, so
 * failed attempts show up too. Optional hooks take over what a start or a message does. Nothing is
 * locked, so the service and its test belong on one thread.
 */
#pragma once
// A VPN service in memory for tests of the backend's own logic: configurations, statuses, start
// and message behaviour and disconnect errors are set by the test; every call completes at once.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/backend/VPNConfiguration.hpp"

namespace tulvo::backend::testing {

// The coroutines wait for nothing and QCoro starts them eagerly, so their effects happen during
// the call itself; a thrown error is kept in the task and surfaces when it is awaited.
class FakeVPNService final : public VPNService {
  public:
    QCoro::Task<std::optional<std::vector<Configuration>>> loadAllConfigurations() override {
        ++loads;
        if (loadError) throw *loadError;
        // No list at all, which differs from the empty list of a service without configurations.
        if (missingList) co_return std::nullopt;
        std::vector<Configuration> out;
        // at() throws when order names an identifier that configurations lacks, so a test that
        // edits one must edit the other.
        for (const auto& id : order) out.push_back(configurations.at(id));
        co_return out;
    }
    QCoro::Task<Configuration> loadConfiguration(std::string identifier) override {
        auto it = configurations.find(identifier);
        if (it == configurations.end()) throw SystemError("tulvo-netd", 2, "No such configuration.");
        // A copy: QCoro moves from a non-const lvalue given to co_return.
        co_return Configuration(it->second);
    }
    QCoro::Task<Configuration> saveConfiguration(Configuration configuration) override {
        ++saves;
        if (saveError) throw *saveError;
        // Only an empty identifier is given a name, a place in order and a status. Any other is
        // taken as known: its configuration is replaced, its place and status stay.
        if (configuration.identifier.empty()) {
            configuration.identifier = "config-" + std::to_string(++nextIdentifier);
            order.push_back(configuration.identifier);
            statuses[configuration.identifier] = VPNStatus::disconnected;
        }
        configurations[configuration.identifier] = configuration;
        // Emitted after the containers are updated, so a directly connected slot that asks back
        // sees the new state.
        Q_EMIT configurationDidChange();
        co_return configuration;
    }
    QCoro::Task<void> removeConfiguration(std::string identifier) override {
        if (removeError) throw *removeError;
        // An unknown identifier erases nothing, yet the change is still signalled. A removed one
        // reads as invalid from then on.
        configurations.erase(identifier);
        std::erase(order, identifier);
        statuses.erase(identifier);
        Q_EMIT configurationDidChange();
        co_return;
    }
    VPNStatus status(const std::string& identifier) const override {
        auto it = statuses.find(identifier);
        return it == statuses.end() ? VPNStatus::invalid : it->second;
    }
    QCoro::Task<void> startTunnel(std::string identifier, std::optional<Dictionary> options) override {
        starts.push_back({identifier, options});
        if (startError) throw *startError;
        // A hook replaces the default entirely, including the status change. Without one the
        // tunnel stays at connecting until the test calls setStatus.
        if (onStart) {
            onStart(identifier, options);
        } else {
            setStatus(identifier, VPNStatus::connecting);
        }
        co_return;
    }
    void stopTunnel(const std::string& identifier) override {
        stops.push_back(identifier);
        // The check keeps setStatus from creating a status for an unknown identifier; the stop is
        // recorded either way.
        if (status(identifier) != VPNStatus::invalid) setStatus(identifier, VPNStatus::disconnected);
    }
    void sendProviderMessage(const std::string& identifier, Data message, ReplyHandler reply,
                             FailureHandler failed) override {
        messages.push_back({identifier, std::string(message.begin(), message.end())});
        // Without a hook neither handler is called, so the message stays unanswered.
        if (onMessage) onMessage(identifier, std::string(message.begin(), message.end()), reply, failed);
    }
    QCoro::Task<std::optional<SystemError>> fetchLastDisconnectError(std::string identifier) override {
        auto it = lastErrors.find(identifier);
        if (it == lastErrors.end()) co_return std::nullopt;
        co_return std::optional<SystemError>(it->second);
    }

    // Adds a configuration as if someone else had saved it.
    std::string add(Configuration configuration, VPNStatus status = VPNStatus::disconnected) {
        // Unlike a save, this emits no signal and is not counted. A given identifier must be new,
        // because it is appended to order without a check.
        if (configuration.identifier.empty())
            configuration.identifier = "config-" + std::to_string(++nextIdentifier);
        order.push_back(configuration.identifier);
        statuses[configuration.identifier] = status;
        configurations[configuration.identifier] = configuration;
        return configuration.identifier;
    }
    void setStatus(const std::string& identifier, VPNStatus status) {
        // Creates a missing entry, and signals even when the value is the same. The signal names
        // no identifier, so listeners must ask for the status.
        statuses[identifier] = status;
        Q_EMIT statusDidChange();
    }
    // The configuration whose provider configuration names this tunnel.
    Configuration* configurationOf(const std::string& tunnelID) {
        // The pointer leads into the map and holds until that entry is erased; changes made
        // through it emit no signal. A "TunnelID" that is not a string makes std::get throw.
        for (auto& [id, c] : configurations) {
            if (!c.protocolConfiguration) continue;
            auto it = c.protocolConfiguration->providerConfiguration.find("TunnelID");
            if (it != c.protocolConfiguration->providerConfiguration.end() &&
                std::get<std::string>(it->second) == tunnelID) {
                return &c;
            }
        }
        return nullptr;
    }

    struct Start {
        std::string identifier;
        std::optional<Dictionary> options;
    };
    struct Message {
        std::string identifier;
        std::string text;
    };

    std::map<std::string, Configuration> configurations;
    // Needed beside the map, which sorts by text and would put "config-10" before "config-2".
    std::vector<std::string> order;
    std::map<std::string, VPNStatus> statuses;
    std::map<std::string, SystemError> lastErrors;
    // Each stays in force for every later call until the test resets it.
    std::optional<SystemError> loadError, saveError, removeError, startError;
    bool missingList = false;
    std::function<void(const std::string&, const std::optional<Dictionary>&)> onStart;
    std::function<void(const std::string&, const std::string&, ReplyHandler, FailureHandler)> onMessage;
    std::vector<Start> starts;
    std::vector<std::string> stops;
    std::vector<Message> messages;
    int loads = 0, saves = 0;
    int nextIdentifier = 0;
};

}  // namespace tulvo::backend::testing

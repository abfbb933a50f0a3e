/*
 * Starts and stops tunnels according to their on-demand rules and the current network. Netlink
 * events restart a debounce timer; when it expires, the network is read again, and only a real
 * difference leads to evaluate(), which applies the rules to each eligible configuration through
 * the tunnel runner. A simulated network, once set, takes the place of the real one. start() must
 * come before any network event, since it creates the timer and the first snapshot.
 */
#include "OnDemand.hpp"

#include "Log.hpp"
#include "TunnelRunner.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace tulvo::netd {

using netext::Status;
using netext::StopReason;
using Entry = ConfigurationRegistry::Entry;

namespace {

// Disconnecting does not count as up; evaluate() tests for it separately.
bool isUp(Status s) {
    return s == Status::connecting || s == Status::connected || s == Status::reasserting;
}

}  // namespace

// The first matching rule decides, so order matters. With a Wi-Fi rule for "home" that
// disconnects, followed by an any rule that connects, "home" disconnects while "cafe" fails the
// name test and connects. No match gives nullopt, which leaves the tunnel as it is.
std::optional<netext::OnDemandRuleAction> evaluateRules(const std::vector<netext::OnDemandRule>& rules,
                                                        const NetworkInfo& network) {
    // Without a network not even an any rule applies, so losing the connection does not itself
    // start or stop a tunnel.
    if (network.type == InterfaceType::none) return std::nullopt;
    for (const auto& rule : rules) {
        bool typeMatches = false;
        switch (rule.interfaceTypeMatch) {
            case netext::InterfaceTypeMatch::any:
                typeMatches = true;
                break;
            case netext::InterfaceTypeMatch::ethernet:
                typeMatches = network.type == InterfaceType::ethernet;
                break;
            case netext::InterfaceTypeMatch::wifi:
                typeMatches = network.type == InterfaceType::wifi;
                break;
            case netext::InterfaceTypeMatch::cellular:
                typeMatches = network.type == InterfaceType::cellular;
                break;
        }
        if (!typeMatches) continue;
        if (!rule.ssidMatch.empty()) {
            // A list of names limits the rule to Wi-Fi even when its interface type is any.
            if (network.type != InterfaceType::wifi) continue;
            if (std::find(rule.ssidMatch.begin(), rule.ssidMatch.end(), network.ssid) == rule.ssidMatch.end())
                continue;
        }
        return rule.action;
    }
    return std::nullopt;
}

OnDemand::OnDemand(asio::io_context& io, const Options& options, ConfigurationRegistry& configurations,
                   TunnelRunner& tunnels)
    : io_(io), options_(options), configurations_(configurations), tunnels_(tunnels) {}

OnDemand::~OnDemand() {
    // A pending wait keeps the watch alive, so releasing our pointer alone would not end it.
    if (watch_) watch_->stop();
}

void OnDemand::start() {
    debounce_ = std::make_unique<asio::steady_timer>(io_);
    lastNetwork_ = currentNetwork();
    if (options_.watchNetwork) {
        try {
            watch_ = std::make_shared<NetworkWatch>(io_.get_executor(), [this] { onNetworkChange(); });
            watch_->start();
        } catch (const std::system_error& e) {
            log::warning("ondemand", std::string("network changes cannot be watched: ") + e.what());
        }
    }
}

void OnDemand::stop() {
    stopped_ = true;
    if (watch_) watch_->stop();
    if (debounce_) debounce_->cancel();
}

// Only stores the value; it takes effect at the next evaluate(). Passing nullopt returns to the
// real network, which is still tracked meanwhile.
void OnDemand::simulate(std::optional<NetworkInfo> network) {
    simulated_ = std::move(network);
}

NetworkInfo OnDemand::effectiveNetwork() const {
    return simulated_ ? *simulated_ : lastNetwork_;
}

void OnDemand::onNetworkChange() {
    // Setting a new expiry cancels the earlier wait, whose handler returns on the error. With a
    // delay of 1 s, events at 0 s and 0.6 s cause one reading at 1.6 s.
    debounce_->expires_after(options_.networkDebounce);
    debounce_->async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        NetworkInfo now = currentNetwork();
        if (now == lastNetwork_) return;
        lastNetwork_ = now;
        log::info("ondemand", std::string("network is now ") + interfaceTypeName(now.type) +
                                  (now.interfaceName.empty() ? "" : " (" + now.interfaceName + ")"));
        if (!simulated_) evaluate();
    });
}

void OnDemand::evaluate() {
    if (stopped_) return;
    NetworkInfo network = effectiveNetwork();
    std::vector<std::string> identifiers;
    // The identifiers are copied and each entry looked up again, so no iterator into the registry
    // is held across calls to the tunnel runner.
    for (const auto& [identifier, e] : configurations_.entries()) identifiers.push_back(identifier);
    for (const auto& identifier : identifiers) {
        Entry* found = configurations_.find(identifier);
        if (!found) continue;
        Entry& e = *found;
        if (e.removed || !e.configuration.isEnabled || !e.configuration.isOnDemandEnabled ||
            !e.configuration.onDemandRules)
            continue;
        // A tunnel root stopped stays stopped until its owner starts it.
        if (e.stoppedByAdministrator) continue;
        auto action = evaluateRules(*e.configuration.onDemandRules, network);
        if (!action) continue;
        if (*action == netext::OnDemandRuleAction::connect) {
            if (isUp(e.status) || e.status == Status::disconnecting || !tunnels_.idle()) continue;
            log::info("ondemand", "connecting " + identifier + " on demand");
            if (auto error = tunnels_.requestStart(e, std::nullopt, e.owner.value_or(0), true))
                log::warning("ondemand",
                             identifier + " not started on demand: " + error->localizedDescription);
        } else if (*action == netext::OnDemandRuleAction::disconnect) {
            // stopActive() takes no identifier, so this check keeps a rule from stopping another
            // configuration's tunnel.
            if (tunnels_.isRunningOrStarting(identifier)) {
                log::info("ondemand", "disconnecting " + identifier + " on demand");
                tunnels_.stopActive(StopReason::none);
            }
        }
    }
}

}  // namespace tulvo::netd

/*
 * Answers test requests by handing a sleep, a wake or a network to the tunnel runner and the
 * on-demand rules. simulateSleep replies later from a callback, the other two before they return.
 */
#include "TestHooks.hpp"

#include <net/if.h>

#include <memory>
#include <string>

namespace tulvo::netd {

TestHooks::TestHooks(RequestServer& server, TunnelRunner& tunnels, OnDemand& onDemand)
    : server_(server), tunnels_(tunnels), onDemand_(onDemand) {}

void TestHooks::simulateSleep(const Request& rq) {
    ++rq.connection->inFlight;
    // The callback holds the connection only weakly, so a client that leaves during the wait is
    // not kept alive, and it copies the id because the request may be gone by then.
    std::weak_ptr<Connection> weak = rq.connection;
    wire::Json id = rq.id;
    tunnels_.relaySleep([this, weak, id](bool relayed) {
        server_.finishInFlight(weak, [&](const ConnectionPtr& c) {
            server_.reply(c, id, {{"relayed", relayed}});
        });
    });
}

void TestHooks::simulateWake(const Request& rq) {
    tunnels_.relayWake();
    server_.reply(rq.connection, rq.id, wire::Json::object());
}

void TestHooks::simulateNetwork(const Request& rq) {
    if (auto n = rq.arguments.optionalObject("network")) {
        NetworkInfo info;
        std::string type = n->string("interfaceType", 16);
        if (type == "none") {
            info.type = InterfaceType::none;
        } else if (type == "ethernet") {
            info.type = InterfaceType::ethernet;
        } else if (type == "wifi") {
            info.type = InterfaceType::wifi;
        } else if (type == "cellular") {
            info.type = InterfaceType::cellular;
        } else if (type == "other") {
            info.type = InterfaceType::other;
        } else {
            n->fail("interfaceType", "must be none, ethernet, wifi, cellular or other");
        }
        info.interfaceName = n->optionalString("interfaceName", IFNAMSIZ).value_or("");
        info.ssid = n->optionalString("ssid", 32).value_or("");
        onDemand_.simulate(info);
    } else {
        onDemand_.simulate(std::nullopt);
    }
    server_.reply(rq.connection, rq.id, wire::Json::object());
    // Evaluated only after the reply is sent, so the answer confirms the new network, not what the
    // rules did with it.
    onDemand_.evaluate();
}

}  // namespace tulvo::netd

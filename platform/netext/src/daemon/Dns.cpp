/*
 * Gives the tunnel interface's DNS servers and domains to the host's resolver and takes them back.
 * apply() chooses the backend anew each time, then calls systemd-resolved over D-Bus or runs
 * resolvconf, and records in used_ which one took the settings. revert() undoes them through that
 * same backend, whatever would be chosen by then. The bus calls and programs are waited for, so
 * the calling thread is held meanwhile.
 */
#include "Dns.hpp"

#include "Log.hpp"
#include "Netlink.hpp"
#include "Process.hpp"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace tulvo::netd {

namespace {

constexpr const char* resolveService = "org.freedesktop.resolve1";
constexpr const char* resolvePath = "/org/freedesktop/resolve1";
constexpr const char* resolveManager = "org.freedesktop.resolve1.Manager";
// Counts for each call on its own: the two that go through call() in applyResolved() can together
// hold the thread for ten seconds.
constexpr std::uint64_t busTimeoutMicroseconds = 5'000'000;

// Whether tulvo-netd shares the network namespace of PID 1. Looking at PID 1's takes capabilities
// no smaller than PID 1's; a tulvo-netd whose capabilities are bounded (as its service unit bounds
// them) is refused, and runs where its unit puts it, in the host's namespace.
bool inHostNetworkNamespace() {
    struct stat self {
    }, init{};
    if (stat("/proc/self/ns/net", &self) != 0) return false;
    if (stat("/proc/1/ns/net", &init) != 0) return errno == EACCES || errno == EPERM;
    // stat() follows the link to the namespace itself. Inode numbers are unique only within one
    // device, so both have to match.
    return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

// Flushing before closing sends what is still queued. Each function opens its own connection and
// drops it at the end of its scope.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

Bus systemBus() {
    sd_bus* bus = nullptr;
    // A null Bus stands for failure, and callers test for it.
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return Bus(bus);
}

bool resolvedRuns() {
    Bus bus = systemBus();
    if (!bus) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The question goes to the bus daemon and not to systemd-resolved, since a call to the service
    // itself could start it through D-Bus activation.
    int rc = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s", resolveService);
    sd_bus_error_free(&err);
    if (rc < 0) return false;
    Message owned(reply);
    // sd-bus stores a "b" value in an int, so a C++ bool would be too small here.
    int has = 0;
    if (sd_bus_message_read(reply, "b", &has) < 0) return false;
    return has != 0;
}

// True when the tunnel is to serve every name: no list, an empty list, or a list with an empty
// string in it. {"corp.example", ""} therefore matches everything, and {"corp.example"} does not.
bool matchesAll(const netext::DNSSettings& s) {
    if (!s.matchDomains || s.matchDomains->empty()) return true;
    for (const auto& d : *s.matchDomains)
        if (d.empty()) return true;
    return false;
}

// Returns a negative number on failure. The error's details are dropped, as callers only report
// which step was refused.
int call(sd_bus* bus, sd_bus_message* m) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int rc = sd_bus_call(bus, m, busTimeoutMicroseconds, &err, nullptr);
    sd_bus_error_free(&err);
    return rc;
}

}  // namespace

Dns::Dns(Mode mode, std::string resolvconfPath) : mode_(mode), resolvconf_(std::move(resolvconfPath)) {
    // An empty path asks for a search, in which the first executable candidate wins. If none is
    // found the path stays empty, which the rest of the class reads as "not installed".
    if (resolvconf_.empty()) {
        for (const char* p : {"/usr/sbin/resolvconf", "/sbin/resolvconf"})
            if (access(p, X_OK) == 0) {
                resolvconf_ = p;
                break;
            }
    }
}

Dns::Backend Dns::backend() {
    switch (mode_) {
        case Mode::off:
            return Backend::none;
        case Mode::resolved:
            // A mode that was set explicitly is not probed: if the service does not run, that
            // shows as a failure in apply().
            return Backend::resolved;
        case Mode::resolvconf:
            return resolvconf_.empty() ? Backend::none : Backend::resolvconf;
        case Mode::automatic:
            if (!inHostNetworkNamespace()) return Backend::none;
            if (resolvedRuns()) return Backend::resolved;
            if (!resolvconf_.empty() && unsafeExecutableReason(resolvconf_).empty())
                return Backend::resolvconf;
            return Backend::none;
    }
    return Backend::none;
}

std::optional<std::string> Dns::apply(int index, const std::string& name,
                                      const netext::DNSSettings& settings) {
    Backend b = backend();
    std::optional<std::string> failure;
    switch (b) {
        case Backend::none:
            return std::string(mode_ == Mode::off
                                   ? "DNS configuration is switched off"
                                   : "neither systemd-resolved nor resolvconf is available here");
        case Backend::resolved:
            failure = applyResolved(index, settings);
            break;
        case Backend::resolvconf:
            failure = applyResolvconf(name, settings);
            break;
    }
    // Recorded only on success, as revert() acts on nothing else. After a failure the value of an
    // earlier successful apply() stays.
    if (!failure) used_ = b;
    return failure;
}

std::optional<std::string> Dns::applyResolved(int index, const netext::DNSSettings& s) {
    Bus bus = systemBus();
    if (!bus) return std::string("the system bus cannot be reached");
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, resolveService, resolvePath, resolveManager,
                                       "SetLinkDNS") < 0)
        return std::string("systemd-resolved cannot be asked");
    Message m(raw);
    sd_bus_message_append(raw, "i", index);
    sd_bus_message_open_container(raw, 'a', "(iay)");
    for (const auto& server : s.servers) {
        auto a = IpAddress::parse(server);
        // A server that is not an IP address is skipped, and the others are still set.
        if (!a) continue;
        sd_bus_message_open_container(raw, 'r', "iay");
        sd_bus_message_append(raw, "i", a->family);
        sd_bus_message_append_array(raw, 'y', a->bytes.data(), a->length());
        sd_bus_message_close_container(raw);
    }
    sd_bus_message_close_container(raw);
    if (call(bus.get(), raw) < 0) return std::string("systemd-resolved refused the DNS servers");

    raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, resolveService, resolvePath, resolveManager,
                                       "SetLinkDomains") < 0)
        return std::string("systemd-resolved cannot be asked");
    Message d(raw);
    sd_bus_message_append(raw, "i", index);
    sd_bus_message_open_container(raw, 'a', "(sb)");
    if (s.searchDomains)
        for (const auto& domain : *s.searchDomains) sd_bus_message_append(raw, "(sb)", domain.c_str(), 0);
    // The flag 1 marks a domain that only routes lookups to this link; 0 marks one that is also
    // used for searching. Search {"lan"} with match {"corp.example"} gives ("lan", 0) and
    // ("corp.example", 1). The root domain "." routes all names here.
    if (matchesAll(s)) {
        sd_bus_message_append(raw, "(sb)", ".", 1);
    } else {
        for (const auto& domain : *s.matchDomains) sd_bus_message_append(raw, "(sb)", domain.c_str(), 1);
    }
    sd_bus_message_close_container(raw);
    if (call(bus.get(), raw) < 0) return std::string("systemd-resolved refused the DNS domains");

    sd_bus_error err = SD_BUS_ERROR_NULL;
    // The result is not looked at: servers and domains are set by now, and the settings count as
    // applied even if this call fails.
    sd_bus_call_method(bus.get(), resolveService, resolvePath, resolveManager, "SetLinkDefaultRoute", &err,
                       nullptr, "ib", index, matchesAll(s) ? 1 : 0);
    sd_bus_error_free(&err);
    return std::nullopt;
}

std::optional<std::string> Dns::applyResolvconf(const std::string& name, const netext::DNSSettings& s) {
    std::string text;
    for (const auto& server : s.servers) text += "nameserver " + server + "\n";
    if (s.searchDomains && !s.searchDomains->empty()) {
        text += "search";
        for (const auto& domain : *s.searchDomains) text += " " + domain;
        text += "\n";
    }
    // The entry is filed under the interface name, and revert() must pass the same name to delete
    // it. No exit status and a status other than 0 both count as failure.
    auto status = runProgram(resolvconf_, {"-a", name}, text, std::chrono::seconds(10));
    if (!status || *status != 0) return std::string("resolvconf failed");
    return std::nullopt;
}

void Dns::revert(int index, const std::string& name) {
    if (!used_) return;
    if (*used_ == Backend::resolved) {
        if (Bus bus = systemBus()) {
            sd_bus_error err = SD_BUS_ERROR_NULL;
            sd_bus_call_method(bus.get(), resolveService, resolvePath, resolveManager, "RevertLink", &err,
                               nullptr, "i", index);
            sd_bus_error_free(&err);
        }
    } else if (*used_ == Backend::resolvconf) {
        runProgram(resolvconf_, {"-d", name}, "", std::chrono::seconds(10));
    }
    // Cleared even if the backend could not be reached, so the undoing is tried once and a second
    // revert() does nothing.
    used_.reset();
}

// used_ is empty in a new process, so this goes by the mode and the path. In automatic mode it
// runs even where systemd-resolved would be chosen now, as the earlier run may have chosen
// resolvconf.
void Dns::revertLeftover(const std::string& name) {
    if (!resolvconf_.empty() && mode_ != Mode::off && mode_ != Mode::resolved)
        runProgram(resolvconf_, {"-d", name}, "", std::chrono::seconds(10));
}

}  // namespace tulvo::netd

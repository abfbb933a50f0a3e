/*
 * Starts a private message bus for tests, builds the configuration text such a bus reads, and
 * probes whether the secret service is usable on it. The configuration is returned as a string,
 * while startBus takes the path of a file, so the caller stores it in between. startBus returns
 * once the bus's socket accepts connections, and secretServiceAnswers makes one attempt over a
 * connection of its own, so it can be called again until it gives true.
 */
#include "tests/support/session_bus.hpp"

#include <gio/gio.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/poll.hpp"
#include "tests/support/unix_socket.hpp"

namespace tulvo::testsupport {

ChildProcess startBus(const std::string& configPath, const std::string& socket, const ChildOptions& options) {
    // With --nofork the daemon stays the direct child, so running() and output() tell about the
    // bus itself and not about a launcher that has already exited.
    ChildProcess bus({"dbus-daemon", "--config-file=" + configPath, "--nofork", "--nopidfile"}, options);
    // The wait also ends when the daemon exits, so a refused configuration fails at once instead
    // of after 30 seconds. The second running() check tells that ending from a socket that
    // answers.
    if (!pollUntil(std::chrono::seconds(30), [&] { return unixSocketAnswers(socket) || !bus.running(); }) ||
        !bus.running())
        throw std::runtime_error("the message bus did not start: " + bus.output());
    return bus;
}

// The address and the directory go into the XML as they are, so they must already be valid there.
// An empty directory adds no servicedir element.
std::string sessionBusConfig(const std::string& address, bool allowRoot, bool activation,
                             const std::string& serviceDirectory) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>" +
           address + "</listen><auth>EXTERNAL</auth>" +
           (activation ? "<standard_session_servicedirs/>" : "") +
           (serviceDirectory.empty() ? "" : "<servicedir>" + serviceDirectory + "</servicedir>") +
           "<policy context=\"default\">" + (allowRoot ? "<allow user=\"root\"/>" : "") +
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
}

namespace {

// Calls a method on the bus at `address` and gives its reply, or nothing.
GVariant* call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
    // A failed call leaves the reply null and its error is dropped here. The caller owns a reply
    // it gets and must unref it.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_clear_error(&error);
    return reply;
}

}  // namespace

bool secretServiceAnswers(const std::string& address, bool needCollection) {
    GError* error = nullptr;
    // The message bus flag makes GIO send the Hello that a bus demands before other calls.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    bool ready = false;
    // The question goes to the bus, not to the service, so asking does not start the service by
    // activation.
    if (GVariant* owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
        gboolean has = FALSE;
        g_variant_get(owner, "(b)", &has);
        g_variant_unref(owner);
        ready = has;
    }
    if (ready && needCollection) {
        ready = false;
        if (GVariant* alias =
                call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"))) {
            // "&o" borrows the path from the reply, so it is compared before the unref. The path
            // "/" means that no collection has the alias.
            const gchar* path = nullptr;
            g_variant_get(alias, "(&o)", &path);
            ready = path && std::string(path) != "/";
            g_variant_unref(alias);
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ready;
}

}  // namespace tulvo::testsupport

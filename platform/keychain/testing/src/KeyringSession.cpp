/*
 * Gives tests a real keyring apart from the user's, and a store in memory for tests that need
 * none. A private D-Bus daemon is started once per process and its address put in the environment,
 * where libsecret looks for it; a session then runs a keyring daemon on that bus with its own
 * temporary directories. Startup is detected by polling with a deadline, and failure throws. A
 * session's end drops the library's connection, stops the daemon and waits for its bus name to go
 * before the next may start. The memory store counts its calls and can be set to fail them.
 */
#include "platform/keychain/testing/KeyringSession.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tulvo::keychain::testing {

namespace {

bool inPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // Falls back to the usual system directories when PATH is not set. For this fallback, 13
    // characters long, the loop tries the parts at 0 and 9 and stops when start reaches 14.
    std::string rest = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(':', start);
        if (end == std::string::npos) end = rest.size();
        std::string candidate = rest.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The environment with `overrides` (NAME=value) replacing the variables of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Whole names are compared, up to the equals sign: an override of HOME drops HOME=/root
        // but keeps HOMEPAGE=1. Dropping the old entry matters because a program may use the first
        // of two.
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

// Starts a program with the given environment, its input read from a file and its output appended
// to a log. Returns the child's pid, or -1 when the fork fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& input, const std::string& log) {
    // The argument and environment arrays are built before the fork, since allocating in the child
    // could hang if another thread held the allocator's lock. They point into the caller's
    // strings.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // A process group of its own keeps a Ctrl-C in the terminal from reaching the daemon
        // before the test has stopped it.
        setpgid(0, 0);
        execvpe(args[0], args.data(), env.data());
        // Reached only when the program could not be run. _exit leaves out the parent's exit
        // handlers and buffered output, and the parent sees a child that ended early.
        _exit(127);
    }
    return pid;
}

void stopProcess(pid_t& pid) {
    // kill() gives 0 and -1 a wider meaning, the caller's group and every process it may signal,
    // so an unset pid must not get that far.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // waitpid gives 0 while the child still runs. After three seconds it is killed outright, and
    // the wait that follows may block because SIGKILL cannot be ignored.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Marks the process as gone, so stopping it a second time does nothing.
    pid = -1;
}

bool exited(pid_t pid) {
    int status = 0;
    // Does not block. Finding an ended child also collects it, so its pid no longer belongs to
    // this process afterwards.
    return waitpid(pid, &status, WNOHANG) == pid;
}

void removeTree(const std::string& dir) {
    // Contents are visited before their directory, which can be removed only when empty. Symbolic
    // links are removed, not followed, so nothing outside the tree is touched.
    nftw(
        dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

// Calls a method on the bus at `address` and gives its reply, or nothing.
GVariant* call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    // The reason for a failure is dropped: while a daemon starts up, errors are expected and the
    // caller simply tries again. A reply must be released by the caller.
    g_clear_error(&error);
    return reply;
}

// Whether the keyring answers on the bus (and, with `needCollection`, has a default collection).
bool keyringReady(const std::string& address, bool needCollection) {
    GError* error = nullptr;
    // Opens a connection of its own for each check instead of GIO's shared one, so polling leaves
    // nothing behind in the process.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    bool ready = false;
    // Asking the bus who owns the name, instead of calling the keyring, gives a plain no while the
    // daemon is not there yet.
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
            const gchar* path = nullptr;
            g_variant_get(alias, "(&o)", &path);
            // The service answers with the path "/" when the alias has no collection. The path is
            // borrowed from the reply, so it is compared before the release.
            ready = path && std::string(path) != "/";
            g_variant_unref(alias);
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ready;
}

}  // namespace

std::optional<std::string> KeyringSession::unavailable() {
    // Names the first program that is missing; an empty result means that sessions can be started.
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
        if (!inPath(program)) return std::string("needs ") + program;
    }
    return std::nullopt;
}

// The process's private session bus: started by the first session and kept until the process
// ends, so that the library's shared connection to it stays valid from one session to the next.
class PrivateBus {
  public:
    static PrivateBus& shared() {
        // If the constructor throws, the static stays unset and the next call tries again.
        static PrivateBus bus;
        return bus;
    }
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }

    ~PrivateBus() {
        stopProcess(pid_);
        // The variable is put back as it was, which includes removing it if it was not set before.
        if (previousAddress_) {
            setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        removeTree(dir_);
    }

  private:
    PrivateBus() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array, not a literal.
        char pattern[] = "/tmp/tulvo-bus-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        const std::string socket = dir_ + "/bus";
        address_ = "unix:path=" + socket;
        {
            // The inner block closes the file, so the whole configuration is on disk before the
            // daemon reads it.
            std::ofstream config(dir_ + "/bus.conf");
            config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>"
                   << address_
                   << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                      "<allow own=\"*\"/></policy></busconfig>\n";
        }
        // Kept from forking, the daemon is the very process whose pid is stored, so it can be
        // watched and stopped later.
        pid_ = spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"},
                     environmentWith({}), "/dev/null", dir_ + "/bus.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The socket file appears once the daemon listens, so its presence is the sign that
        // clients can connect.
        while (access(socket.c_str(), F_OK) != 0) {
            if (exited(pid_) || std::chrono::steady_clock::now() > deadline) {
                pid_ = -1;
                removeTree(dir_);
                throw std::runtime_error("the session bus did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The environment is changed only after the bus has started, so a failed start leaves it
        // alone. The old address is saved before it is overwritten.
        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = previous;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    std::string dir_;
    std::string address_;
    std::optional<std::string> previousAddress_;
    pid_t pid_ = -1;
};

KeyringSession::KeyringSession(bool unlock) {
    if (auto why = unavailable()) throw std::runtime_error(*why);
    PrivateBus& bus = PrivateBus::shared();
    address_ = bus.address();
    char pattern[] = "/tmp/tulvo-keyring-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Separate directories, open to the user alone, take the place of the home and XDG ones, so
    // the daemon neither finds nor changes the user's real keyrings.
    for (const char* sub : {"/home", "/run", "/data", "/config", "/cache"}) mkdir((dir_ + sub).c_str(), 0700);
    {
        std::ofstream password(dir_ + "/password");
        password << "pass";  // no line end: the keyring takes the whole input as the password
    }
    const auto environment =
        environmentWith({"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run",
                         "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CONFIG_HOME=" + dir_ + "/config",
                         "XDG_CACHE_HOME=" + dir_ + "/cache", "DBUS_SESSION_BUS_ADDRESS=" + address_});
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    // Goes in at index 2, which gives --foreground, --unlock, --components=secrets. The password
    // file is the daemon's input only in this case.
    if (unlock) args.insert(args.begin() + 2, "--unlock");
    keyring_ = spawn(args, environment, unlock ? dir_ + "/password" : "/dev/null", dir_ + "/keyring.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // An unlocked session also waits for its default collection, since adding an item needs one. A
    // session that is not unlocked may have none, so the bus name is enough.
    while (!keyringReady(address_, unlock)) {
        if (exited(keyring_) || std::chrono::steady_clock::now() > deadline) {
            if (!exited(keyring_)) stopProcess(keyring_);
            keyring_ = -1;
            removeTree(dir_);
            throw std::runtime_error("the keyring did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Drops a service object that libsecret may still hold from an earlier keyring, so that the
    // next call meets this one.
    disconnectSecretService();
}

KeyringSession::~KeyringSession() {
    // The library lets go of the service before its daemon is stopped.
    disconnectSecretService();
    stopProcess(keyring_);
    // The next session's keyring must not meet this one's name on the bus.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Gives up after five seconds, since a destructor should neither hang nor throw.
    while (keyringReady(address_, false) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    removeTree(dir_);
}

void KeyringSession::lock() {
    GError* error = nullptr;
    // The collections have to be loaded here, or the list taken from the service below would be
    // empty.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        throw std::runtime_error("no secret service to lock");
    }
    GList* collections = secret_service_get_collections(service);
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    if (error) {
        // Copied first, because clearing the error frees its message.
        std::string message = error->message;
        g_clear_error(&error);
        throw std::runtime_error("locking failed: " + message);
    }
}

Status MemoryItemStore::copyData(const ItemQuery& query, std::string& data) {
    ++calls;
    // Checked after the call is counted, so a test sees failed calls in the count too. The other
    // operations do the same with their own status.
    if (failCopyData != errSecSuccess) return failCopyData;
    for (const auto& [key, item] : items) {
        // A query without an account matches any account of the service; the first match in the
        // container's order is returned.
        if (key.first == query.service && (!query.account || key.second == query.account)) {
            data = item.data;
            return errSecSuccess;
        }
    }
    return errSecItemNotFound;
}

Status MemoryItemStore::copyItems(const ItemQuery& query, std::vector<FoundItem>& found) {
    ++calls;
    if (failCopyItems != errSecSuccess) return failCopyItems;
    // A forced failure above leaves the caller's list alone, but a search that finds nothing
    // empties it.
    found.clear();
    for (const auto& [key, item] : items) {
        if (key.first == query.service && (!query.account || key.second == query.account)) {
            found.push_back({key.second, item.label});
        }
    }
    return found.empty() ? errSecItemNotFound : errSecSuccess;
}

Status MemoryItemStore::update(const ItemQuery& query, const ItemAttributes& attributes) {
    ++calls;
    if (failUpdate != errSecSuccess) return failUpdate;
    bool any = false;
    for (auto& [key, item] : items) {
        if (key.first == query.service && (!query.account || key.second == query.account)) {
            // Changes all matches and replaces both label and data, as the Secret Service store
            // does.
            item = {attributes.label, attributes.data};
            any = true;
        }
    }
    return any ? errSecSuccess : errSecItemNotFound;
}

Status MemoryItemStore::add(const ItemQuery& query, const ItemAttributes& attributes) {
    ++calls;
    if (failAdd != errSecSuccess) return failAdd;
    // The service and account are the key, so adding the same pair twice leaves one item with the
    // later label and data.
    items[{query.service, query.account}] = {attributes.label, attributes.data};
    return errSecSuccess;
}

Status MemoryItemStore::remove(const ItemQuery& query) {
    ++calls;
    if (failRemove != errSecSuccess) return failRemove;
    const auto before = items.size();
    std::erase_if(items, [&](const auto& entry) {
        return entry.first.first == query.service && (!query.account || entry.first.second == query.account);
    });
    // The size tells whether anything matched: from three items with two matches one is left,
    // which is success, while an unchanged three means not found.
    return items.size() == before ? errSecItemNotFound : errSecSuccess;
}

}  // namespace tulvo::keychain::testing

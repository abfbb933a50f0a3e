/*
 * Gives tests two secret stores: a real gnome-keyring-daemon on a private session bus, and an
 * in-memory item store whose calls are counted and can be made to fail. The first keyring session
 * starts the bus, which stays up until the process ends, while each session has its own keyring
 * process and its own directory under /tmp. A session's constructor returns once the keyring
 * answers, and its destructor waits for it to leave the bus, so sessions have to follow one
 * another and not overlap. In the memory store one matching rule serves lookup, update and
 * removal: the service must be equal, and the account counts when the query names one.
 */
#include "tests/support/keychain.hpp"

#include <ftw.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/poll.hpp"
#include "tests/support/session_bus.hpp"

namespace tulvo::testsupport {

namespace {

using keychain::errSecItemNotFound;
using keychain::errSecSuccess;
using keychain::FoundItem;
using keychain::ItemAttributes;
using keychain::ItemQuery;
using keychain::Status;

// FTW_DEPTH hands over a directory's contents before the directory itself, since remove() takes
// only an empty one. FTW_PHYS keeps the walk from following symbolic links out of the tree. A
// nonzero result from remove() ends the walk at that entry.
void removeTree(const std::string& dir) {
    nftw(
        dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

std::optional<std::string> KeyringSession::unavailable() {
    // The loop returns on its first pass, so only the first missing program is named; an empty
    // list falls through to nullopt.
    for (const auto& program : missingPrograms({"dbus-daemon", "gnome-keyring-daemon"})) {
        return "needs " + program;
    }
    return std::nullopt;
}

// The process's private session bus: started by the first session and kept until the process
// ends, so that the library's shared connection to it stays valid from one session to the next.
class PrivateBus {
  public:
    static PrivateBus& shared() {
        // Built on the first call and destroyed at process exit. If the constructor throws, the
        // next call tries again.
        static PrivateBus bus;
        return bus;
    }
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return bus_.pid(); }

    // The bus is stopped before its directory goes, because its socket and configuration are in
    // there. The environment variable gets its old value back, or is removed if there was none.
    ~PrivateBus() {
        bus_.stop(std::chrono::seconds(3));
        if (previousAddress_) {
            setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        removeTree(dir_);
    }

  private:
    PrivateBus() {
        char pattern[] = "/tmp/tulvo-bus-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        const std::string socket = dir_ + "/bus";
        address_ = "unix:path=" + socket;
        {
            std::ofstream config(dir_ + "/bus.conf");
            config << sessionBusConfig(address_, false);
        }
        // The destructor does not run for an object whose constructor throws, so a failed start
        // has to remove the directory here.
        try {
            bus_ = startBus(dir_ + "/bus.conf", socket);
        } catch (const std::exception&) {
            removeTree(dir_);
            throw;
        }
        // Saved only after the bus is up, so that a failed start leaves the environment as it was.
        // The value is copied into a string because setenv may invalidate the pointer that getenv
        // gave.
        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = previous;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    std::string dir_;
    std::string address_;
    // Empty when the variable was not set at all, which the destructor treats differently from a
    // variable set to an empty text.
    std::optional<std::string> previousAddress_;
    ChildProcess bus_;
};

pid_t KeyringSession::busPid() {
    // Starts the bus if no session has done so yet.
    return PrivateBus::shared().pid();
}

KeyringSession::KeyringSession(bool unlock) {
    if (auto why = unavailable()) throw std::runtime_error(*why);
    PrivateBus& bus = PrivateBus::shared();
    address_ = bus.address();
    char pattern[] = "/tmp/tulvo-keyring-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* sub : {"/home", "/run", "/data", "/config", "/cache"}) mkdir((dir_ + sub).c_str(), 0700);
    {
        std::ofstream password(dir_ + "/password");
        password << "pass";  // no line end: the keyring takes the whole input as the password
    }
    const std::vector<std::string> environment{"HOME=" + dir_ + "/home",
                                               "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                               "XDG_DATA_HOME=" + dir_ + "/data",
                                               "XDG_CONFIG_HOME=" + dir_ + "/config",
                                               "XDG_CACHE_HOME=" + dir_ + "/cache",
                                               "DBUS_SESSION_BUS_ADDRESS=" + address_};
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    // Goes in at index 2, which gives gnome-keyring-daemon --foreground --unlock
    // --components=secrets. With --unlock the daemon reads the password from its standard input,
    // hence the password file as input below; otherwise the input is /dev/null.
    if (unlock) args.insert(args.begin() + 2, "--unlock");
    keyring_ = ChildProcess(args, environment, unlock ? dir_ + "/password" : "/dev/null");
    // The poll also ends when the daemon dies, so that a failed start does not cost the full 15
    // seconds. A true result therefore does not yet mean success, and running() is asked once more
    // afterwards.
    const bool ready = pollUntil(std::chrono::seconds(15), [&] {
        return secretServiceAnswers(address_, unlock) || !keyring_.running();
    });
    if (!ready || !keyring_.running()) {
        const std::string output = keyring_.output();
        keyring_.stop(std::chrono::seconds(3));
        removeTree(dir_);
        throw std::runtime_error("the keyring did not start: " + output);
    }
    keychain::disconnectSecretService();
}

KeyringSession::~KeyringSession() {
    keychain::disconnectSecretService();
    keyring_.stop(std::chrono::seconds(3));
    // The next session's keyring must not meet this one's name on the bus.
    pollUntil(
        std::chrono::seconds(5), [&] { return !secretServiceAnswers(address_, false); },
        std::chrono::milliseconds(5));
    // Last, because the running keyring has its home, runtime and data directories in here.
    removeTree(dir_);
}

void KeyringSession::lock() {
    GError* error = nullptr;
    // The collections have to be loaded with the service, or secret_service_get_collections would
    // give NULL and there would be nothing to lock.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        throw std::runtime_error("no secret service to lock");
    }
    GList* collections = secret_service_get_collections(service);
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    // Both the list and a reference to each collection in it belong to the caller.
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    if (error) {
        // The message belongs to the GError, so it is copied before the error is freed.
        std::string message = error->message;
        g_clear_error(&error);
        throw std::runtime_error("locking failed: " + message);
    }
}

Status MemoryItemStore::copyData(const ItemQuery& query, std::string& data) {
    // Counted before the injected failure is looked at, here and in the methods below, so failed
    // calls count too.
    ++calls;
    if (failCopyData != errSecSuccess) return failCopyData;
    for (const auto& [key, item] : items) {
        // A query without an account matches every item of the service, including one stored
        // without an account. The first match settles the result: if it is locked the search ends
        // there, even if a later match is not.
        if (key.first == query.service && (!query.account || key.second == query.account)) {
            // Locking goes by account name alone, so a locked "a" is locked under every service,
            // and an item without an account cannot be locked.
            if (key.second && locked.count(*key.second)) return keychain::errSecInteractionNotAllowed;
            data = item.data;
            return errSecSuccess;
        }
    }
    return errSecItemNotFound;
}

Status MemoryItemStore::copyItems(const ItemQuery& query, std::vector<FoundItem>& found) {
    ++calls;
    if (failCopyItems != errSecSuccess) return failCopyItems;
    // Comes after the failure check, so an injected failure leaves the caller's list as it was.
    // Locked items are listed as well, since only the account and label are given out.
    found.clear();
    for (const auto& [key, item] : items) {
        if (key.first == query.service && (!query.account || key.second == query.account)) {
            found.push_back({key.second, item.label});
        }
    }
    return found.empty() ? errSecItemNotFound : errSecSuccess;
}

Status MemoryItemStore::copyItemsWithData(const ItemQuery& query, std::vector<keychain::FoundSecret>& found) {
    ++calls;
    if (failCopyItemsWithData != errSecSuccess) return failCopyItemsWithData;
    keychain::wipeSecrets(found);
    for (const auto& [key, item] : items) {
        if (key.first == query.service && (!query.account || key.second == query.account)) {
            // A locked item stays in the result with nullopt for its data, so a service whose
            // items are all locked still gives errSecSuccess.
            const bool isLocked = key.second && locked.count(*key.second);
            found.push_back({key.second, isLocked ? std::nullopt : std::optional<std::string>(item.data)});
        }
    }
    return found.empty() ? errSecItemNotFound : errSecSuccess;
}

Status MemoryItemStore::update(const ItemQuery& query, const ItemAttributes& attributes) {
    ++calls;
    if (failUpdate != errSecSuccess) return failUpdate;
    bool any = false;
    // Every match is overwritten: without an account in the query, three items of one service all
    // get the same label and data.
    for (auto& [key, item] : items) {
        if (key.first == query.service && (!query.account || key.second == query.account)) {
            item = {attributes.label, attributes.data};
            any = true;
        }
    }
    return any ? errSecSuccess : errSecItemNotFound;
}

Status MemoryItemStore::add(const ItemQuery& query, const ItemAttributes& attributes) {
    ++calls;
    if (failAdd != errSecSuccess) return failAdd;
    // An item already stored under the same service and account is replaced, and the call still
    // succeeds.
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
    // The size tells whether anything matched: 3 items before and 1 after is success, 3 and 3 is
    // not found.
    return items.size() == before ? errSecItemNotFound : errSecSuccess;
}

}  // namespace tulvo::testsupport

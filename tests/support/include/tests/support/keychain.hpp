// The user's secret store for tests: a private session bus with its own GNOME Keyring, and an
// in-memory item store for the code above the item calls.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/keychain/Keychain.hpp"
#include "tests/support/process.hpp"

namespace tulvo::testsupport {

// Starts a gnome-keyring-daemon (secrets component only) with a temporary home on a private
// session bus. The bus is a dbus-daemon on a temporary socket, started with the process's first
// session and kept until the process ends; this process's session bus address points at it from
// then on. With `unlock`, the keyring's login collection is created and unlocked with a
// password; without, the keyring has no usable collection. Dropping the session stops the
// keyring and forgets the library's connection to it. One session at a time per process.
class KeyringSession {
  public:
    // Why sessions cannot run here (a program is missing), or nothing.
    static std::optional<std::string> unavailable();

    explicit KeyringSession(bool unlock = true);
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    const std::string& busAddress() const noexcept { return address_; }
    // The process ids of the keyring and of the private bus.
    pid_t keyringPid() const { return keyring_.pid(); }
    static pid_t busPid();
    // Locks every collection; nothing can unlock them again, since there is no one to ask.
    void lock();

  private:
    std::string dir_;
    std::string address_;
    ChildProcess keyring_;
};

// Items in memory, with failures on demand, for tests of the code above the item calls.
class MemoryItemStore final : public keychain::ItemStore {
  public:
    struct Item {
        std::string label;
        std::string data;
    };

    keychain::Status copyData(const keychain::ItemQuery& query, std::string& data) override;
    keychain::Status copyItems(const keychain::ItemQuery& query,
                               std::vector<keychain::FoundItem>& items) override;
    keychain::Status copyItemsWithData(const keychain::ItemQuery& query,
                                       std::vector<keychain::FoundSecret>& items) override;
    keychain::Status update(const keychain::ItemQuery& query,
                            const keychain::ItemAttributes& attributes) override;
    keychain::Status add(const keychain::ItemQuery& query,
                         const keychain::ItemAttributes& attributes) override;
    keychain::Status remove(const keychain::ItemQuery& query) override;

    // Every call of that kind answers `status` (0: works again).
    keychain::Status failCopyData = keychain::errSecSuccess;
    keychain::Status failCopyItems = keychain::errSecSuccess;
    keychain::Status failCopyItemsWithData = keychain::errSecSuccess;
    keychain::Status failUpdate = keychain::errSecSuccess;
    keychain::Status failAdd = keychain::errSecSuccess;
    keychain::Status failRemove = keychain::errSecSuccess;

    // Items by (service, account); an item without account has the account nullopt.
    std::map<std::pair<std::string, std::optional<std::string>>, Item> items;
    // Accounts whose items are locked: found, but their secrets are not given.
    std::set<std::string> locked;
    int calls = 0;
};

}  // namespace tulvo::testsupport

#pragma once
// The wg-quick text of every app-made tunnel, keys included, as one password item of the user's
// secret store per tunnel: service TulvoIdentifiers::keychainService, account the tunnel's UUID
// in upper case, label "Tulvo: " and the tunnel's name, the text as UTF-8 bytes.
// Stateless; called on the main thread only.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/backend/Errors.hpp"
#include "TulvoKit/UUID.hpp"
#include "platform/keychain/Keychain.hpp"

namespace tulvo::backend {

class KeychainStore {
  public:
    // A tunnel's text could not be written.
    class KeychainError : public UserFacingError {
      public:
        std::optional<std::string> errorDescription() const override;
    };

    // Every tunnel's text as one search of the secret store found it. The texts are wiped when it
    // goes.
    class Texts {
      public:
        Texts() = default;
        Texts(Texts&&) noexcept = default;
        Texts& operator=(Texts&&) noexcept;
        Texts(const Texts&) = delete;
        Texts& operator=(const Texts&) = delete;
        ~Texts();

        // The tunnel's text, or none when it has no item, as read() gives it. Throws
        // BackendError::configurationUnreadable (and logs it as a failed read) when its item could
        // not be read.
        std::optional<std::string> text(const UUID& id) const;
        // The tunnels that have an item, as list() gives them.
        const std::vector<UUID>& ids() const noexcept { return ids_; }

      private:
        friend class KeychainStore;
        struct Entry {
            std::optional<std::string> data;  // none: unreadable
            keychain::Status status = keychain::errSecSuccess;
        };
        void wipe() noexcept;

        std::map<std::string, Entry> entries_;  // by account; the first item of an account wins
        std::vector<UUID> ids_;
    };

    // The attributes that find one tunnel's item.
    static keychain::ItemQuery baseQuery(const UUID& id);

    // The tunnel's text, or none when it has no item. Throws BackendError::configurationUnreadable.
    static std::optional<std::string> read(const UUID& id);
    // Every tunnel's text in one search of the secret store. Throws
    // BackendError::configurationUnreadable when the search fails.
    static Texts readAll();
    // Updates the item, or creates it when there is none. Throws KeychainError.
    static void write(const std::string& text, const UUID& id, const std::string& name);
    // Deletes the item; a missing item counts as deleted. Throws SystemError in
    // keychain::statusErrorDomain whose code is the status.
    static void deleteItem(const UUID& id);
    // The tunnels that have an item, in the order the store gives them; items whose account is
    // not a UUID are left out. Throws BackendError::configurationUnreadable.
    static std::vector<UUID> list();
};

}  // namespace tulvo::backend
